// The report's numbers from records, from record files and from the database.
#include "report/zvrk_line_report.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "station/records/zvrk_pg.hpp"
#include "station/records/zvrk_record_files.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::report {

namespace fs = std::filesystem;

namespace {

// Builds the line report's counts for a half-open period from records in memory, from daily record
// files, or from the records database. The file path collects the records that parse and hands
// them to report_from_records, which filters them by period and counts each board into the total,
// its hour, its station and its slot. The database path runs four queries in one read-only
// snapshot: hour tables cover the whole hours and single board rows cover the partial hours at
// either end. Both paths end in sort_rows, so their rows come out in the same order.
constexpr long long kHourMs = 3600 * 1000;
constexpr long long kDayMs = 24 * kHourMs;

// Rounds toward negative infinity, unlike C++ division: floor_div(-1, 3600000) is -1, not 0, so a
// time just before the epoch lands in the hour starting at -3600000.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Gives every list the order the Report declares; the last boards are left to each caller, which
// orders them with newer.
void sort_rows(Report& r) {
    std::sort(r.stations.begin(), r.stations.end(),
              [](const StationRow& a, const StationRow& b) { return a.station < b.station; });
    std::sort(r.slots.begin(), r.slots.end(), [](const SlotRow& a, const SlotRow& b) {
        return a.station != b.station ? a.station < b.station : a.slot < b.slot;
    });
    std::sort(r.errors.begin(), r.errors.end(), [](const ErrorRow& a, const ErrorRow& b) {
        return a.boards != b.boards ? a.boards > b.boards : a.code < b.code;
    });
    std::sort(r.hours.begin(), r.hours.end(), [](const HourRow& a, const HourRow& b) { return a.hour_ms < b.hour_ms; });
}

// Newest first; boards in the same millisecond fall back to station and slot, so the order, and
// which boards make the last-boards cut, does not depend on input order.
bool newer(const BoardRow& a, const BoardRow& b) {
    if (a.time_ms != b.time_ms) return a.time_ms > b.time_ms;
    if (a.station != b.station) return a.station < b.station;
    return a.slot < b.slot;
}

// Days since the epoch of a record file's date (records-YYYYMMDD.jsonl).
std::optional<long long> file_day(const fs::path& p) {
    // Assumes the name starts with the eight characters of "records-" and reads the date from
    // characters 8 to 15 as UTC midnight; a date that does not parse gives nullopt.
    const std::string n = p.filename().string();
    const auto t =
        records::parse_iso_time(n.substr(8, 4) + "-" + n.substr(12, 2) + "-" + n.substr(14, 2) + "T00:00:00Z");
    if (!t) return std::nullopt;
    return *t / kDayMs;
}

// A text without an offset is read as local wall time, with T or a space before the hour and with
// or without seconds; mktime with tm_isdst -1 lets the C library decide daylight saving.
std::optional<long long> local_ms(const std::string& text) {
    if (const auto t = records::parse_iso_time(text)) return t;  // with its offset
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char extra = 0;
    const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &extra);
    const int m = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &extra);
    // 5 fields means no seconds and 6 means seconds; any trailing character fills extra and makes
    // 7. For 2026-12-17T08:00 the T pattern gives 5 and the space pattern 3, so it passes.
    if ((n != 5 && n != 6) && (m != 5 && m != 6)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<long long>(t) * 1000;
}

}  // namespace

Report report_from_records(const std::vector<records::LineRecord>& recs, const Period& period) {
    Report r;
    r.period = period;
    std::map<long long, Count> hours;
    std::map<std::string, Count> stations;
    std::map<std::pair<std::string, int>, Count> slots;
    std::map<std::string, ErrorRow> errors;
    std::vector<BoardRow> boards;
    for (const auto& rec : recs) {
        if (rec.time_ms < period.from_ms || rec.time_ms >= period.to_ms) continue;
        const bool ok = rec.result == "success";
        // One board counts toward the total, its hour, its station and its station-slot pair;
        // operator[] creates a zero Count for a new key, and only a result of exactly "success"
        // counts as passed.
        for (Count* c : {&r.total, &hours[floor_div(rec.time_ms, kHourMs) * kHourMs], &stations[rec.station],
                         &slots[{rec.station, rec.slot}]}) {
            ++c->boards;
            if (ok) ++c->passed;
        }
        if (!ok) {
            // All failures with one code, the empty code included, share a row that keeps the
            // first non-empty message.
            ErrorRow& e = errors[rec.error_code];
            e.code = rec.error_code;
            if (e.message.empty()) e.message = rec.error_message;
            ++e.boards;
        }
        std::vector<Image> images;
        // A missing or non-text file or sha256 field becomes an empty string; a record without a
        // files array gets no images.
        if (const auto* files = rec.files.array()) {
            for (const auto& f : *files) {
                const auto* name = f.find("file");
                const auto* sha = f.find("sha256");
                images.push_back({name != nullptr && name->text() != nullptr ? *name->text() : "",
                                  sha != nullptr && sha->text() != nullptr ? *sha->text() : ""});
            }
        }
        boards.push_back({rec.time_ms, rec.station, rec.slot, rec.mac, std::move(images), rec.result, rec.error_code});
    }
    for (const auto& [h, c] : hours) r.hours.push_back({h, c});
    for (const auto& [s, c] : stations) r.stations.push_back({s, c});
    for (const auto& [k, c] : slots) r.slots.push_back({k.first, k.second, c});
    for (const auto& [code, e] : errors) r.errors.push_back(e);
    // partial_sort orders only the first n by newer and the rest is dropped; with 3 boards, n is 3
    // and all are kept.
    const std::size_t n = std::min(boards.size(), kLastBoards);
    std::partial_sort(boards.begin(), boards.begin() + static_cast<std::ptrdiff_t>(n), boards.end(), newer);
    boards.resize(n);
    r.last = std::move(boards);
    sort_rows(r);
    return r;
}

Report report_from_files(const std::vector<fs::path>& dirs, const Period& period, const std::string& station) {
    std::vector<records::LineRecord> recs;
    for (const auto& dir : dirs) {
        for (const auto& file : records::record_files(dir)) {
            // A file holds one local day: skip days far from the period.
            const auto day = file_day(file);
            // Files with an unreadable date are read anyway. Otherwise a file is kept only if its
            // day lies within two days of the period's UTC days: for a period on day 20000 alone,
            // days 19998 to 20002 are read.
            if (day && (*day + 2 < period.from_ms / kDayMs || *day - 2 > period.to_ms / kDayMs)) continue;
            const std::string name = file.filename().string();
            // Reads up to 100000 at a time from offset off; a chunk whose end equals off means the
            // file is exhausted.
            for (std::uint64_t off = 0;;) {
                const auto chunk = records::read_lines(file, off, 100000);
                if (chunk.end == off) break;
                for (const auto& l : chunk.lines) {
                    if (auto rec = records::read_record_line(l.text, {name, l.offset, station}))
                        recs.push_back(std::move(*rec));
                }
                off = chunk.end;
            }
        }
    }
    return report_from_records(recs, period);
}

Report report_from_database(const std::string& conninfo, const Period& period, std::chrono::milliseconds timeout,
                            std::vector<QueryTime>* times) {
    records::PgConnection db(conninfo, timeout);
    db.set_timeout(timeout);
    // The whole hours of the period come from the hour counts, its unfinished
    // hours at either end from the boards' rows: [from, h0) and [h1, to).
    long long h0 = floor_div(period.from_ms + kHourMs - 1, kHourMs) * kHourMs;
    // h0 rounds the start up to a whole hour and h1 rounds the end down. For 08:20 to 11:10, the
    // hour tables give 09:00 to 11:00, and single rows give 08:20 to 09:00 and 11:00 to 11:10.
    long long h1 = floor_div(period.to_ms, kHourMs) * kHourMs;
    // For 08:20 to 08:50, h0 (09:00) lies after h1 (08:00); with both set to the end, the hour
    // range and the range [to, to) are empty.
    if (h0 > h1) h0 = h1 = period.to_ms;  // within one hour: all from the rows
    // $1 and $2 are the period, $3 and $4 the whole-hour bounds, and $5 the result that counts as
    // passed.
    const records::PgParams p{std::to_string(period.from_ms), std::to_string(period.to_ms), std::to_string(h0),
                              std::to_string(h1), std::string("success")};
    const auto at = [](int n) { return "to_timestamp($" + std::to_string(n) + "::bigint / 1000.0)"; };
    const std::string hours = " WHERE hour >= " + at(3) + " AND hour < " + at(4);
    const std::string edges = " FROM board_records WHERE ((finished_at >= " + at(1) + " AND finished_at < " + at(3) +
                              ") OR (finished_at >= " + at(4) + " AND finished_at < " + at(2) + "))";
    // Appends the query's name and elapsed milliseconds only when it returns. SQLSTATE 42P01
    // becomes a PgError that tells how to update the schema; other PgErrors pass through
    // unchanged.
    const auto timed = [&](const char* name, const std::string& sql, const records::PgParams& params) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = [&] {
            try {
                return db.exec(sql, params);
            } catch (const records::PgError& e) {
                // undefined_table: a database no station (or zvrk_records) has brought up to date.
                if (e.sqlstate() != "42P01") throw;
                throw records::PgError(
                    "the records database lacks tables of the report: bring its schema up to date with "
                    "zvrk_records --migrate --database ...",
                    false, e.sqlstate());
            }
        }();
        if (times != nullptr)
            times->push_back(
                {name, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()});
        return res;
    };
    Report r;
    r.period = period;
    db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");  // one picture of the tables for every query
    {
        // An edge board goes to the hour its finished_at falls in, as 1 board and 1 pass when its
        // result equals $5; the total is the sum of the hour rows.
        const auto res = timed("boards per hour",
                               "SELECT (extract(epoch FROM hour) * 1000)::bigint, sum(boards)::bigint, "
                               "sum(passed)::bigint FROM (SELECT hour, boards, passed FROM board_hours" +
                                   hours +
                                   " UNION ALL SELECT to_timestamp(floor(extract(epoch FROM finished_at) / 3600) * "
                                   "3600), 1, (result = $5)::integer" +
                                   edges + ") AS c GROUP BY hour",
                               p);
        for (int i = 0; i < res.rows(); ++i) {
            r.hours.push_back({res.whole(i, 0), {res.whole(i, 1), res.whole(i, 2)}});
            r.total.boards += res.whole(i, 1);
            r.total.passed += res.whole(i, 2);
        }
    }
    {
        // Station rows are summed from the slot rows; the map keeps them in name order.
        const auto res = timed("yield per station and slot",
                               "SELECT station, slot, sum(boards)::bigint, sum(passed)::bigint FROM (SELECT station, "
                               "slot, boards, passed FROM board_hours" +
                                   hours + " UNION ALL SELECT station, slot, 1, (result = $5)::integer" + edges +
                                   ") AS c GROUP BY station, slot",
                               p);
        std::map<std::string, Count> stations;
        for (int i = 0; i < res.rows(); ++i) {
            const std::string st(res.text(i, 0));
            const Count c{res.whole(i, 2), res.whole(i, 3)};
            r.slots.push_back({st, static_cast<int>(res.whole(i, 1)), c});
            stations[st].boards += c.boards;
            stations[st].passed += c.passed;
        }
        for (const auto& [s, c] : stations) r.stations.push_back({s, c});
    }
    {
        // Only edge boards whose result is not $5 join the hour errors; max picks one message when
        // a code has several.
        const auto res = timed("failures by error code",
                               "SELECT error_code, max(error_message), sum(boards)::bigint FROM (SELECT error_code, "
                               "error_message, boards FROM board_hour_errors" +
                                   hours + " UNION ALL SELECT error_code, error_message, 1" + edges +
                                   " AND result <> $5) AS c GROUP BY error_code",
                               p);
        for (int i = 0; i < res.rows(); ++i)
            r.errors.push_back({std::string(res.text(i, 0)), std::string(res.text(i, 1)), res.whole(i, 2)});
    }
    {
        // Last boards come from board_records over the whole period, limited in SQL; here $3 is
        // the limit, not h0.
        const records::PgParams last{p[0], p[1], std::to_string(kLastBoards)};
        const auto res = timed(
            "last boards",
            "SELECT (extract(epoch FROM finished_at) * 1000)::bigint, station, slot, coalesce(mac, ''), "
            "coalesce((SELECT jsonb_agg(jsonb_build_array(f->>'file', f->>'sha256')) FROM jsonb_array_elements(files) "
            "f), '[]')::text, result, error_code FROM board_records WHERE finished_at >= " +
                at(1) + " AND finished_at < " + at(2) + " ORDER BY finished_at DESC, station, slot LIMIT $3::integer",
            last);
        for (int i = 0; i < res.rows(); ++i) {
            BoardRow b{res.whole(i, 0),
                       std::string(res.text(i, 1)),
                       static_cast<int>(res.whole(i, 2)),
                       std::string(res.text(i, 3)),
                       {},
                       std::string(res.text(i, 5)),
                       std::string(res.text(i, 6))};
            // The images arrive as JSON text of [file, sha256] pairs; an entry that is not a
            // two-element array is skipped.
            if (const auto images = records::parse_json(res.text(i, 4)); images && images->array()) {
                for (const auto& pair : *images->array()) {
                    const auto* two = pair.array();
                    if (two == nullptr || two->size() != 2) continue;
                    const auto* f = (*two)[0].text();
                    const auto* d = (*two)[1].text();
                    b.images.push_back({f != nullptr ? *f : "", d != nullptr ? *d : ""});
                }
            }
            r.last.push_back(std::move(b));
        }
    }
    db.exec("COMMIT");
    sort_rows(r);
    std::sort(r.last.begin(), r.last.end(), newer);
    return r;
}

Period period_last_hours(long long now_ms, double hours) {
    // !(hours > 0) also rejects NaN. The end is now_ms + 1, so a board at now_ms still falls
    // inside; 1.5 hours starts 5400000 ms before now.
    if (!(hours > 0) || hours > 24 * 3660) throw Error("the period must be more than 0 hours and at most ten years");
    return {now_ms - static_cast<long long>(std::llround(hours * kHourMs)), now_ms + 1};
}

Period period_between(const std::string& from, const std::string& to, long long now_ms) {
    const auto f = local_ms(from);
    if (!f) throw Error("\"" + from + "\" is no time (2026-12-17T08:00)");
    long long t = now_ms + 1;
    if (!to.empty()) {
        const auto tt = local_ms(to);
        if (!tt) throw Error("\"" + to + "\" is no time (2026-12-17T20:00)");
        t = *tt;
    }
    if (t <= *f) throw Error("the period ends before it starts");
    return {*f, t};
}

std::string local_time_text(long long ms, bool seconds) {
    // Flooring makes -1 ms show as the second before the epoch; localtime_r uses the process's
    // time zone.
    const std::time_t t = static_cast<std::time_t>(floor_div(ms, 1000));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &tm);
    return buf;
}

}  // namespace zvrk::report
