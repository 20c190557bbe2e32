#pragma once
// A record per board: every board a slot finishes appends one JSON line to
// log/records-YYYYMMDD.jsonl, so a factory can tell which board got which image.
// Fields: docs/board_records.md.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk::station {

struct FileRecord {
    std::string file;
    std::optional<std::uint32_t> address;  // none: the configuration's address is no number
    std::optional<std::uint64_t> size;     // none: the loader did not read the file
    std::string sha256;                    // of the bytes the loader sent, hex; empty: none sent
    std::optional<bool> digest_matched;    // the chip's digest against the host's; none: not reached
};

struct EfuseRecord {
    std::string file;
    std::string data_sha256;  // digest of the data the loader sent, never the data; empty: not read
    std::string mask_sha256;
    bool written = false;   // the chip acknowledged every write of the image
    bool verified = false;  // read back under its mask and matched
};

struct BoardRecord {
    std::string id;       // given by RecordWriter::append
    std::string station;  // station name (settings mfg_station, else the host name)
    std::chrono::system_clock::time_point time;
    int slot = 0;
    std::string interface;  // "uart", "jlink", "openocd"
    std::string device;     // port or probe serial number
    std::string chip;       // chip directory
    std::string family;
    std::string mac;       // hex; empty when not read
    std::string jedec_id;  // six hex digits; empty when not read
    std::vector<FileRecord> files;
    std::optional<EfuseRecord> efuse;
    int attempts = 0;
    long long duration_ms = 0;
    std::string result;         // "success" or "failure"
    std::string status;         // the slot's status text
    std::string error_code;     // tool error code of a failure ("0005", ...), empty on success
    std::string error_message;  // the code's meaning from the tool error table, empty on success
};

std::string record_json(const BoardRecord& r);
std::string sha256_hex(ByteView data);

// Appends records to `dir`/records-YYYYMMDD.jsonl (local date of each record).
// A record goes in whole or not at all, and always on a line of its own.
class RecordWriter {
public:
    // `run_start`: the start of this station run, part of every record's id.
    explicit RecordWriter(std::filesystem::path dir,
                          std::chrono::system_clock::time_point run_start = std::chrono::system_clock::now());
    // Gives the record its id (station/run start/sequence number) and appends
    // it. Error naming the file and the reason when it cannot: the file is then
    // as it was before.
    void append(BoardRecord& r);
    std::filesystem::path file_for(std::chrono::system_clock::time_point t) const;
    // Records that could not be written (append errors, and those a caller counts).
    std::size_t failures() const { return failures_.load(); }
    void count_failure() { ++failures_; }
    // The run part of the ids: UTC start with milliseconds and the process id.
    const std::string& run_stamp() const { return run_stamp_; }

private:
    std::filesystem::path dir_;
    std::string run_stamp_;
    std::mutex mutex_;
    std::uint64_t sequence_ = 0;  // guarded by mutex_
    std::atomic<std::size_t> failures_{0};
};

// Lines printed by the thread named `name` are handed to `tap` as they are
// printed (the console redirection dispatches them). Taps run inside the
// console lock: keep them short and print nothing.
class ThreadLineTap {
public:
    ThreadLineTap(std::string name, std::function<void(std::string_view)> tap);
    ~ThreadLineTap();
    ThreadLineTap(const ThreadLineTap&) = delete;
    ThreadLineTap& operator=(const ThreadLineTap&) = delete;

private:
    std::string name_;
};
// Hands a console line ("[Task<name>] text") to the tap of that thread, if any.
void dispatch_thread_line(std::string_view line);

}  // namespace zvrk::station
