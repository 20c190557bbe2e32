// The report as text and as an HTML page with SVG charts.
#include <algorithm>
#include <cstdio>

#include "report/zvrk_line_report.hpp"

namespace zvrk::report {

namespace {

// Renders a Report as fixed-width text and as one HTML page with inline style and SVG charts. The
// small helpers shared by both (yield, padding, digests, base names) keep the two outputs showing
// the same values. Every text taken from a record passes through html_escape before it reaches the
// page. A non-empty error in the page options replaces all numbers after the period form.
std::string yield_text(const Count& c) {
    if (c.boards == 0) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * static_cast<double>(c.passed) / static_cast<double>(c.boards));
    return buf;
}

std::string pad(std::string s, std::size_t width) {
    // Width in characters, not bytes: station names may be Chinese.
    std::size_t chars = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "站1" is 4 bytes but 2
    // characters. A text already at the width or longer is not cut.
    for (const char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < width) s.append(width - chars, ' ');
    return s;
}

std::string num(long long n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*lld", width, n);
    return buf;
}

std::string short_digest(const std::string& d) { return d.size() > 12 ? d.substr(0, 12) : d; }

// Splits only at '/'; a path without one is returned whole.
std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string images_text(const std::vector<Image>& images) {
    std::string out;
    for (const auto& i : images) {
        if (!out.empty()) out += ", ";
        out += base_name(i.file) + " " + (i.sha256.empty() ? "-" : short_digest(i.sha256));
    }
    return out.empty() ? "-" : out;
}

}  // namespace

// Times of the period and hours are shown without seconds and last boards with seconds; the
// columns are aligned by num and pad.
std::string report_text(const Report& r, const std::string& source) {
    std::string t = "line report " + local_time_text(r.period.from_ms) + " .. " + local_time_text(r.period.to_ms) +
                    " (local time), " + source + "\n";
    t += "boards " + std::to_string(r.total.boards) + "  passed " + std::to_string(r.total.passed) + "  failed " +
         std::to_string(r.total.failed()) + "  yield " + yield_text(r.total) + "\n";
    t += "\nboards per hour\n";
    for (const auto& h : r.hours)
        t += "  " + local_time_text(h.hour_ms) + num(h.count.boards, 8) + " boards" + num(h.count.passed, 8) +
             " passed" + num(h.count.failed(), 6) + " failed\n";
    t += "\nyield per station\n";
    for (const auto& s : r.stations)
        t += "  " + pad(s.station, 24) + num(s.count.boards, 8) + " boards" + num(s.count.passed, 8) + " passed  " +
             yield_text(s.count) + "\n";
    t += "\nyield per slot\n";
    for (const auto& s : r.slots)
        t += "  " + pad(s.station, 24) + " slot " + std::to_string(s.slot) + num(s.count.boards, 8) + " boards" +
             num(s.count.passed, 8) + " passed  " + yield_text(s.count) + "\n";
    t += "\nfailures by error code\n";
    for (const auto& e : r.errors)
        t += "  " + pad(e.code.empty() ? "-" : e.code, 6) + num(e.boards, 8) + "  " +
             (e.message.empty() ? "-" : e.message) + "\n";
    t += "\nlast boards\n";
    for (const auto& b : r.last)
        t += "  " + local_time_text(b.time_ms, true) + "  " + pad(b.station, 16) + " slot " + std::to_string(b.slot) +
             "  " + pad(b.mac.empty() ? "-" : b.mac, 12) + "  " + pad(b.result, 7) + " " +
             pad(b.error_code.empty() ? "" : b.error_code, 4) + "  " + images_text(b.images) + "\n";
    return t;
}

// Escapes both quote kinds as well, so the result is also usable inside attribute values; other
// bytes, UTF-8 included, pass unchanged.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

namespace {

const char* kStyle =
    "body{font-family:'Noto Sans','Noto Sans CJK SC',sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.5em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.4em 0 .4em}"
    "table{border-collapse:collapse}td,th{padding:.2em .7em;border-bottom:1px solid #ddd;text-align:left}"
    "td.n,th.n{text-align:right}.fail{color:#b00020}.ok{color:#1b7f2a}.muted{color:#777}"
    "form{margin:.6em 0}form a{margin-left:.6em}.grid{display:flex;flex-wrap:wrap;gap:2em}"
    "code{font-size:.9em}.problem{background:#fde8e8;padding:.6em;border:1px solid #b00020}";

// A row with no boards has no failures and so counts as "ok".
std::string cls(const Count& c) { return c.failed() == 0 ? "ok" : "fail"; }

std::string count_cells(const Count& c) {
    return "<td class=\"n boards\">" + std::to_string(c.boards) + "</td><td class=\"n passed\">" +
           std::to_string(c.passed) + "</td><td class=\"n failed\">" + std::to_string(c.failed()) +
           "</td><td class=\"n yield " + cls(c) + "\">" + html_escape(yield_text(c)) + "</td>";
}

// A small bar: the yield as a green part of a fixed width.
std::string yield_bar(const Count& c) {
    const int w = 120;
    // Integer arithmetic: 7 passed of 9 gives 120 * 7 / 9 = 93 green pixels over the pink bar.
    const int ok = c.boards == 0 ? 0 : static_cast<int>(w * c.passed / c.boards);
    return "<svg width=\"" + std::to_string(w) + "\" height=\"10\" role=\"img\"><rect width=\"" + std::to_string(w) +
           "\" height=\"10\" fill=\"#f3c5cb\"/><rect width=\"" + std::to_string(ok) +
           "\" height=\"10\" fill=\"#4caf50\"/></svg>";
}

std::string hours_chart(const Report& r) {
    if (r.hours.empty()) return "<p class=\"muted\">No boards in this period.</p>";
    const long long first = r.hours.front().hour_ms;
    const long long last = r.hours.back().hour_ms;
    // One column per hour from the first to the last hour with boards, gaps included: hours at
    // 08:00 and 11:00 give n = 4.
    const long long n = (last - first) / 3600000 + 1;
    // Starting at 1 keeps the divisions below from dividing by zero.
    long long top = 1;
    for (const auto& h : r.hours) top = std::max(top, h.count.boards);
    // 24 hours give 720 / 24 = 30, clamped to 24; 168 hours give 4; 1000 hours give 0, raised to
    // 2.
    const int bar = static_cast<int>(std::clamp<long long>(720 / n, 2, 24));
    const int width = std::max(static_cast<int>(n) * bar + 40, 360);  // room for the two time labels
    const int height = 160;
    std::string s = "<svg id=\"hours-chart\" width=\"" + std::to_string(width) + "\" height=\"" +
                    std::to_string(height + 20) + "\" role=\"img\" aria-label=\"boards per hour\">";
    s += "<text x=\"0\" y=\"10\" font-size=\"10\" fill=\"#777\">" + std::to_string(top) + "</text>";
    for (const auto& h : r.hours) {
        const long long i = (h.hour_ms - first) / 3600000;
        const int x = 30 + static_cast<int>(i) * bar;
        // Heights scale to the busiest hour, whose bar reaches the full 160; passed is drawn in
        // green from the bottom, and failed is stacked above it in red.
        const int hp = static_cast<int>(height * h.count.passed / top);
        const int hf = static_cast<int>(height * h.count.failed() / top);
        s += "<g class=\"hour\" data-hour=\"" + html_escape(local_time_text(h.hour_ms)) + "\" data-boards=\"" +
             std::to_string(h.count.boards) + "\" data-passed=\"" + std::to_string(h.count.passed) + "\"><title>" +
             html_escape(local_time_text(h.hour_ms)) + ": " + std::to_string(h.count.boards) + " boards, " +
             std::to_string(h.count.failed()) + " failed</title>";
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height - hp) + "\" width=\"" +
             std::to_string(std::max(1, bar - 1)) + "\" height=\"" + std::to_string(hp) + "\" fill=\"#4caf50\"/>";
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height - hp - hf) + "\" width=\"" +
             std::to_string(std::max(1, bar - 1)) + "\" height=\"" + std::to_string(hf) + "\" fill=\"#d32f2f\"/></g>";
    }
    s += "<text x=\"30\" y=\"" + std::to_string(height + 15) + "\" font-size=\"10\" fill=\"#777\">" +
         html_escape(local_time_text(first)) + "</text>";
    s += "<text x=\"" + std::to_string(width - 5) + "\" y=\"" + std::to_string(height + 15) +
         "\" font-size=\"10\" fill=\"#777\" text-anchor=\"end\">" + html_escape(local_time_text(last)) + "</text>";
    return s + "</svg>";
}

std::string datetime_value(long long ms) {
    std::string t = local_time_text(ms);
    // Turns "YYYY-MM-DD HH:MM" into the "YYYY-MM-DDTHH:MM" form a datetime-local input expects, by
    // replacing the space at index 10.
    t[10] = 'T';
    return t;
}

}  // namespace

std::string report_page(const Report& r, const PageOptions& o) {
    std::string p = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    // A refresh of 0, as the server sets for a bad query, leaves out the reload.
    if (o.refresh_seconds > 0)
        p += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(o.refresh_seconds) + "\">";
    p += "<title>Line report</title><style>" + std::string(kStyle) + "</style></head><body>\n";
    p += "<h1>Line report</h1><p class=\"muted\">From <span id=\"period-from\">" +
         html_escape(local_time_text(r.period.from_ms)) + "</span> to <span id=\"period-to\">" +
         html_escape(local_time_text(r.period.to_ms)) + "</span> (local time), " + html_escape(o.source) + "</p>\n";
    p += "<form method=\"get\" action=\"/\">from <input type=\"datetime-local\" name=\"from\" value=\"" +
         html_escape(datetime_value(r.period.from_ms)) + "\"> to <input type=\"datetime-local\" name=\"to\" value=\"" +
         html_escape(datetime_value(r.period.to_ms)) +
         "\"> <button type=\"submit\">Show</button> last <a href=\"/?hours=1\">hour</a><a href=\"/?hours=8\">8 "
         "hours</a><a href=\"/?hours=24\">24 hours</a><a href=\"/?hours=168\">7 days</a></form>\n";
    // With an error the page ends after the form, so the period can still be changed.
    if (!o.error.empty()) {
        p += "<p class=\"problem\" id=\"problem\">" + html_escape(o.error) + "</p></body></html>\n";
        return p;
    }
    p += "<table id=\"totals\"><tr><th class=\"n\">boards</th><th class=\"n\">passed</th><th class=\"n\">failed</th>"
         "<th class=\"n\">yield</th></tr><tr class=\"total\">" +
         count_cells(r.total) + "</tr></table>\n";
    p += "<h2>Boards per hour</h2>" + hours_chart(r) + "\n<div class=\"grid\"><div>";
    p += "<h2>Yield per station</h2><table id=\"stations\"><tr><th>station</th><th class=\"n\">boards</th>"
         "<th class=\"n\">passed</th><th class=\"n\">failed</th><th class=\"n\">yield</th><th></th></tr>";
    for (const auto& s : r.stations)
        p += "<tr class=\"station\"><td class=\"name\">" + html_escape(s.station) + "</td>" + count_cells(s.count) +
             "<td>" + yield_bar(s.count) + "</td></tr>";
    p += "</table></div><div><h2>Yield per slot</h2><table id=\"slots\"><tr><th>station</th><th class=\"n\">slot</th>"
         "<th class=\"n\">boards</th><th class=\"n\">passed</th><th class=\"n\">failed</th><th class=\"n\">yield</th>"
         "<th></th></tr>";
    for (const auto& s : r.slots)
        p += "<tr class=\"slot\"><td class=\"name\">" + html_escape(s.station) + "</td><td class=\"n slot\">" +
             std::to_string(s.slot) + "</td>" + count_cells(s.count) + "<td>" + yield_bar(s.count) + "</td></tr>";
    p += "</table></div><div><h2>Failures by error code</h2><table id=\"errors\"><tr><th>code</th><th>meaning</th>"
         "<th class=\"n\">boards</th></tr>";
    for (const auto& e : r.errors)
        p += "<tr class=\"error\"><td class=\"code\"><code>" + html_escape(e.code.empty() ? "-" : e.code) +
             "</code></td><td class=\"message\">" + html_escape(e.message) + "</td><td class=\"n boards\">" +
             std::to_string(e.boards) + "</td></tr>";
    p += "</table></div></div>\n<h2>Last boards</h2><table id=\"last\"><tr><th>time</th><th>station</th>"
         "<th class=\"n\">slot</th><th>MAC</th><th>images (SHA-256)</th><th>result</th></tr>";
    for (const auto& b : r.last) {
        p += "<tr class=\"board\"><td class=\"time\">" + html_escape(local_time_text(b.time_ms, true)) +
             "</td><td class=\"station\">" + html_escape(b.station) + "</td><td class=\"n slot\">" +
             std::to_string(b.slot) + "</td><td class=\"mac\"><code>" + html_escape(b.mac.empty() ? "-" : b.mac) +
             "</code></td><td class=\"images\">";
        for (const auto& i : b.images)
            p += "<span class=\"image\" title=\"" + html_escape(i.file + "\n" + i.sha256) + "\"><span class=\"file\">" +
                 html_escape(base_name(i.file)) + "</span> <code>" +
                 html_escape(i.sha256.empty() ? "-" : short_digest(i.sha256)) + "</code></span> ";
        // Only a result of exactly "success" gets the ok class.
        p += "</td><td class=\"result " + std::string(b.result == "success" ? "ok" : "fail") + "\">" +
             html_escape(b.result) + (b.error_code.empty() ? "" : " " + html_escape(b.error_code)) + "</td></tr>";
    }
    // The period's end stands for the time the page was made; for a last-hours period that is now
    // plus one millisecond.
    p += "</table>\n<p class=\"muted\">Made " + html_escape(local_time_text(r.period.to_ms, true)) +
         "; the page reloads itself.</p></body></html>\n";
    return p;
}

}  // namespace zvrk::report
