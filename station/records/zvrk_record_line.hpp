#pragma once
// One board record as the sink and the line report read it from a line of
// log/records-YYYYMMDD.jsonl. Records written before records carried their
// station and id get both on read: the station of the reader, and an id made
// of the station, the file name, the line's byte offset and a hash of the
// line, which stays the same however often the file is read, since record
// files only grow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/records/zvrk_json.hpp"

namespace zvrk::records {

struct LineRecord {
    std::string id;
    std::string station;
    long long time_ms = 0;  // the record's time, milliseconds since the epoch
    int slot = 0;
    std::string interface;
    std::string device;
    std::string chip;
    std::string family;
    std::string mac;       // empty: not read
    std::string jedec_id;  // empty: not read
    JsonValue files;       // array of {file, address, size, sha256, digest_matched}
    JsonValue efuse;       // {file, data_sha256, mask_sha256, written} or null
    int attempts = 0;
    long long duration_ms = 0;
    std::string result;  // "success" or "failure"
    std::string status;
    std::string error_code;
    std::string error_message;

    // files[].sha256, in order (empty text for a file without one).
    std::vector<std::string> digests() const;
};

// Where a line comes from, for the fields old records lack.
struct LineOrigin {
    std::string file_name;  // records-YYYYMMDD.jsonl
    std::uint64_t offset = 0;
    std::string station;  // the reader's station name
};

// The record of one line; none when the line is no record (no JSON object, or
// no time, slot or result). Only the fields named in LineRecord are taken, and
// of files and efuse only their known members: whatever else a line carries
// never reaches the database or the page.
std::optional<LineRecord> read_record_line(std::string_view line, const LineOrigin& origin);

// The columns of board_records that append_copy_row gives, in its order.
inline constexpr const char* kCopyColumns =
    "id, station, finished_at, slot, interface, device, chip, family, mac, jedec_id, files, efuse, attempts, "
    "duration_ms, result, status, error_code, error_message";
// The record as one row of COPY's text format (kCopyColumns; files and efuse
// as JSON; an empty MAC or JEDEC id and no efuse as NULL), ended by a line
// break, appended to `out`.
void append_copy_row(std::string& out, const LineRecord& r);

// Milliseconds since the epoch as a timestamp the database reads exactly:
// "YYYY-MM-DD HH:MM:SS.fff+00", years before 1 as "... BC".
std::string timestamp_text(long long ms);

// "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM|+HHMM)" as milliseconds since the epoch.
std::optional<long long> parse_iso_time(std::string_view text);

// The station name when the settings name none: the host name.
std::string host_station_name();

}  // namespace zvrk::records
