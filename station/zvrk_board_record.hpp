#pragma once
// A record per board: every board a slot finishes appends one JSON line to
// log/records-YYYYMMDD.jsonl, so a factory can tell which board got which image.
// Fields: docs/board_records.md.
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
    std::optional<std::uint64_t> size;     // none: the file could not be read
    std::string sha256;                    // host digest of the file, hex
    std::optional<bool> digest_matched;    // the chip's digest against the host's; none: not reached
};

struct EfuseRecord {
    std::string file;
    std::string data_sha256;  // digest of the data, never the data
    std::string mask_sha256;
    bool written = false;  // the run that carried it succeeded
};

struct BoardRecord {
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
    std::string result;      // "success" or "failure"
    std::string status;      // the slot's status text
    std::string error_code;  // tool error code of a failure ("0005", ...), empty on success
};

std::string record_json(const BoardRecord& r);
std::string sha256_hex(ByteView data);

// Appends records to `dir`/records-YYYYMMDD.jsonl (local date of each record),
// one whole line per write.
class RecordWriter {
public:
    explicit RecordWriter(std::filesystem::path dir);
    void append(const BoardRecord& r);
    std::filesystem::path file_for(std::chrono::system_clock::time_point t) const;

private:
    std::filesystem::path dir_;
    std::mutex mutex_;
};

// Follows the console lines of one loader run (one thread) and picks out what
// the record needs: attempts, JEDEC id, the digest verdict of each file.
class RunObserver {
public:
    void line(std::string_view text);  // a console line without its task prefix
    int attempts() const { return attempts_; }
    const std::string& jedec_id() const { return jedec_id_; }
    // Verdict of file i of the last attempt; none when not reached.
    std::optional<bool> digest_matched(std::size_t index) const;

private:
    int attempts_ = 0;
    std::string jedec_id_;
    bool jedec_next_ = false;
    int file_index_ = -1;
    std::vector<std::optional<bool>> verdicts_;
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
