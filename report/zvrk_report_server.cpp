// The report page over HTTP (cpp-httplib), read-only.
#include "report/zvrk_report_server.hpp"

#include <httplib.h>

#include <cstdlib>

#include "station/records/zvrk_pg.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::report {

namespace {

// Serves the report over HTTP as a page at / and as text at /report.txt, each request reading the
// period from its query and loading fresh numbers from the configured source. A bad query answers
// 400 with a 24-hour period and no reload. A source that fails answers 503 and keeps reloading.
// serve_report hands ready the bound port and a stop function before it blocks in listen.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Period period_of(const httplib::Request& req) {
    // With from present, an absent to comes back as an empty text, which period_between takes as
    // now.
    if (req.has_param("from")) return period_between(req.get_param_value("from"), req.get_param_value("to"), now_ms());
    double hours = 24;
    if (req.has_param("hours")) {
        const std::string h = req.get_param_value("hours");
        char* end = nullptr;
        hours = std::strtod(h.c_str(), &end);
        // Only a whole-text number is accepted; its range is checked by period_last_hours.
        if (h.empty() || *end != '\0') throw Error("hours must be a number");
    }
    return period_last_hours(now_ms(), hours);
}

void set_headers(httplib::Response& res) {
    // No script runs on this page, and nothing is loaded from anywhere.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

Report ReportSource::load(const Period& period) const {
    if (database) return report_from_database(conninfo, period, timeout);
    return report_from_files(dirs, period, station);
}

std::string ReportSource::describe() const {
    if (database) return "from the records database";
    std::string s = "from the record files in";
    for (const auto& d : dirs) s += " " + d.string();
    return s;
}

// rfind keeps the colons of an IPv6 host: "[::1]:8080" gives host ::1 and port 8080. A port of 0
// is allowed and means any free port.
std::pair<std::string, int> parse_listen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw Error("--listen wants HOST:PORT, as 127.0.0.1:8080");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port_text = text.substr(colon + 1);
    char* end = nullptr;
    const long port = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || port < 0 || port > 65535)
        throw Error("--listen wants HOST:PORT with a port from 0 to 65535");
    return {host, static_cast<int>(port)};
}

void serve_report(const ReportSource& source, const std::string& host, int port, int refresh_seconds,
                  const std::function<void(int, std::function<void()>)>& ready) {
    httplib::Server server;
    // Captures source by reference; serve_report blocks until the server stops, so source outlives
    // every request.
    const auto answer = [&source, refresh_seconds](const httplib::Request& req, httplib::Response& res, bool text) {
        set_headers(res);
        PageOptions o;
        o.source = source.describe();
        o.refresh_seconds = refresh_seconds;
        Report r;
        try {
            const Period period = period_of(req);
            r.period = period;
            try {
                // On failure r keeps the period set just before, so the page still shows which
                // period failed.
                r = source.load(period);
            } catch (const std::exception& e) {
                // The page stays up and reloads: the numbers come back with the database.
                res.status = 503;
                o.error = std::string("The records cannot be read now: ") + e.what();
            }
        } catch (const std::exception& e) {
            res.status = 400;
            o.error = e.what();
            o.refresh_seconds = 0;
            // A period is set only so the page's header and form have times to show.
            r.period = period_last_hours(now_ms(), 24);
        }
        if (text) {
            res.set_content(o.error.empty() ? report_text(r, o.source) : o.error + "\n", "text/plain; charset=utf-8");
        } else {
            res.set_content(report_page(r, o), "text/html; charset=utf-8");
        }
    };
    server.Get("/", [&](const httplib::Request& req, httplib::Response& res) { answer(req, res, false); });
    server.Get("/report.txt", [&](const httplib::Request& req, httplib::Response& res) { answer(req, res, true); });
    // bind_to_any_port returns the chosen port or -1; bind_to_port only reports success, so the
    // requested port is used.
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw Error("cannot listen on " + host + ":" + std::to_string(port));
    // ready runs before listening starts; the stop function it gets makes listen_after_bind
    // return.
    ready(bound, [&server] { server.stop(); });
    server.listen_after_bind();
}

}  // namespace zvrk::report
