#pragma once
// The line report: boards per hour, yield per station and per slot, failures
// by tool error code, and the last boards of a period, from the records
// database or from a station's own record files; as text and as a web page.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/records/zvrk_record_line.hpp"

namespace zvrk::report {

// [from_ms, to_ms): milliseconds since the epoch.
struct Period {
    long long from_ms = 0;
    long long to_ms = 0;
    bool operator==(const Period&) const = default;
};

struct Count {
    long long boards = 0;
    long long passed = 0;
    long long failed() const { return boards - passed; }
    bool operator==(const Count&) const = default;
};

struct HourRow {
    long long hour_ms = 0;  // start of the hour
    Count count;
    bool operator==(const HourRow&) const = default;
};

struct StationRow {
    std::string station;
    Count count;
    bool operator==(const StationRow&) const = default;
};

struct SlotRow {
    std::string station;
    int slot = 0;
    Count count;
    bool operator==(const SlotRow&) const = default;
};

struct ErrorRow {
    std::string code;
    std::string message;
    long long boards = 0;
    bool operator==(const ErrorRow&) const = default;
};

struct Image {
    std::string file;
    std::string sha256;
    bool operator==(const Image&) const = default;
};

struct BoardRow {
    long long time_ms = 0;
    std::string station;
    int slot = 0;
    std::string mac;
    std::vector<Image> images;  // the flash files with their digests
    std::string result;
    std::string error_code;
    bool operator==(const BoardRow&) const = default;
};

inline constexpr std::size_t kLastBoards = 50;

struct Report {
    Period period;
    Count total;
    std::vector<HourRow> hours;        // hours with boards, oldest first
    std::vector<StationRow> stations;  // by name
    std::vector<SlotRow> slots;        // by station, then slot
    std::vector<ErrorRow> errors;      // most boards first
    std::vector<BoardRow> last;        // newest first, at most kLastBoards
    bool operator==(const Report&) const = default;
};

// The numbers of the records that fall into the period.
Report report_from_records(const std::vector<records::LineRecord>& records, const Period& period);
// Over the record files of the directories (log/records-YYYYMMDD.jsonl);
// `station` names the station of records that name none.
Report report_from_files(const std::vector<std::filesystem::path>& dirs, const Period& period,
                         const std::string& station);
// How long one of the report's database queries took.
struct QueryTime {
    std::string query;
    double ms = 0;
};
// Over the records database; PgError when it does not answer within `timeout`.
// `times` (optional) gets the time of each query.
Report report_from_database(const std::string& conninfo, const Period& period, std::chrono::milliseconds timeout,
                            std::vector<QueryTime>* times = nullptr);

// The period of the last `hours` before `now_ms`, or from..to as given in local
// time ("2026-12-17T08:00", with seconds or an offset too). Error for a text
// that is no time, or a period that ends before it starts.
Period period_last_hours(long long now_ms, double hours);
Period period_between(const std::string& from, const std::string& to, long long now_ms);
// "YYYY-MM-DD HH:MM" (with ":SS" when `seconds`) in local time.
std::string local_time_text(long long ms, bool seconds = false);

// The report as text, for a shell or a mail.
std::string report_text(const Report& r, const std::string& source);

struct PageOptions {
    std::string source;  // where the numbers come from, shown on the page
    int refresh_seconds = 30;
    std::string error;  // shown instead of numbers when not empty
};
// The report as one HTML page with server-made SVG charts and no script.
// Every text from a record is escaped.
std::string report_page(const Report& r, const PageOptions& o);
std::string html_escape(std::string_view s);

}  // namespace zvrk::report
