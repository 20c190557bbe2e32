// Board records: JSON lines and the file they are appended to, whole.
#include "station/zvrk_board_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "station/records/zvrk_json.hpp"
#include "station/zvrk_log_file.hpp"
#include "util/zvrk_files.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

namespace {

// One writer of JSON text for the records and the sink that reads them back.
std::string json_string(std::string_view s) { return records::json_quote(s); }

std::string json_opt_bool(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "null"; }

// Local time with its offset: 2024-03-01T10:20:30.250+01:00.
std::string iso_time(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &tm);  // +0100
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    std::string z(zone);
    if (z.size() == 5) z.insert(z.begin() + 3, ':');
    return std::string(base) + frac + z;
}

std::mutex& taps_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::function<void(std::string_view)>, std::less<>>& taps() {
    static std::map<std::string, std::function<void(std::string_view)>, std::less<>> t;
    return t;
}

}  // namespace

std::string sha256_hex(ByteView data) { return bytes_to_hex(sha256(data)); }

std::string record_json(const BoardRecord& r) {
    std::string j = "{";
    j += "\"id\":" + json_string(r.id);
    j += ",\"station\":" + json_string(r.station);
    j += ",\"time\":" + json_string(iso_time(r.time));
    j += ",\"slot\":" + std::to_string(r.slot);
    j += ",\"interface\":" + json_string(r.interface);
    j += ",\"device\":" + json_string(r.device);
    j += ",\"chip\":" + json_string(r.chip);
    j += ",\"family\":" + json_string(r.family);
    j += ",\"mac\":" + (r.mac.empty() ? std::string("null") : json_string(r.mac));
    j += ",\"jedec_id\":" + (r.jedec_id.empty() ? std::string("null") : json_string(r.jedec_id));
    j += ",\"files\":[";
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const auto& f = r.files[i];
        if (i != 0) j += ",";
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08x", f.address.value_or(0));
        j += "{\"file\":" + json_string(f.file) + ",\"address\":" + (f.address ? json_string(addr) : "null");
        j += ",\"size\":" + (f.size ? std::to_string(*f.size) : std::string("null"));
        j += ",\"sha256\":" + (f.sha256.empty() ? std::string("null") : json_string(f.sha256));
        j += ",\"digest_matched\":" + json_opt_bool(f.digest_matched) + "}";
    }
    j += "]";
    if (r.efuse) {
        j += ",\"efuse\":{\"file\":" + json_string(r.efuse->file);
        j += ",\"data_sha256\":" + (r.efuse->data_sha256.empty() ? "null" : json_string(r.efuse->data_sha256));
        j += ",\"mask_sha256\":" + (r.efuse->mask_sha256.empty() ? "null" : json_string(r.efuse->mask_sha256));
        j += std::string(",\"written\":") + (r.efuse->written ? "true" : "false");
        j += std::string(",\"verified\":") + (r.efuse->verified ? "true" : "false") + "}";
    } else {
        j += ",\"efuse\":null";
    }
    j += ",\"attempts\":" + std::to_string(r.attempts);
    j += ",\"duration_ms\":" + std::to_string(r.duration_ms);
    j += ",\"result\":" + json_string(r.result);
    j += ",\"status\":" + json_string(r.status);
    j += ",\"error_code\":" + json_string(r.error_code);
    j += ",\"error_message\":" + json_string(r.error_message);
    return j + "}";
}

namespace {

// 20261217T093000.250Z-4711: UTC, so a change of the local clock's zone
// cannot repeat it, and the process id, so two stations started in one
// millisecond on one host still differ.
std::string stamp_of(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y%m%dT%H%M%S", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    char rest[40];
    std::snprintf(rest, sizeof rest, ".%03dZ-%ld", static_cast<int>(ms), static_cast<long>(::getpid()));
    return std::string(base) + rest;
}

std::string errno_text(int err) { return std::strerror(err); }

// Appends `line` (ending in a line feed) to `file` whole or not at all. A file
// whose last line has no end (a record cut off by a crash or another program)
// gets its line ended first, so the new record starts a line of its own.
void append_whole_line(const fs::path& file, const std::string& line) {
    // Read and write: the last byte is looked at before the record goes in.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw Error("cannot open " + file.string() + ": " + errno_text(errno));
    // Two stations may append to one file: the cut back below must never take
    // another writer's record with it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw Error("cannot lock " + file.string() + ": " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error("cannot examine " + file.string() + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) throw Error("cannot append to " + file.string() + ": it is not a regular file");
    const off_t end = st.st_size;
    std::string out;
    if (end > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, end - 1) != 1)
            throw Error("cannot read the end of " + file.string() + ": " + errno_text(errno));
        if (last != '\n') out = "\n";
    }
    out += line;

    int err = 0;
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // On the disk, not only in the cache: a full disk can refuse it only now.
    if (err == 0 && ::fdatasync(fd.get()) != 0) err = errno;
    if (err != 0) {
        // Half a record would end the file for every JSON-lines reader: take it back.
        const bool cut = ::ftruncate(fd.get(), end) == 0;
        throw Error("cannot write " + file.string() + ": " + errno_text(err) +
                    (cut ? "" : " (and the part written could not be taken back)"));
    }
    if (const int close_err = fd.close(); close_err != 0)
        throw Error("cannot write " + file.string() + ": " + errno_text(close_err));
}

}  // namespace

RecordWriter::RecordWriter(fs::path dir, std::chrono::system_clock::time_point run_start)
    : dir_(std::move(dir)), run_stamp_(stamp_of(run_start)) {}

fs::path RecordWriter::file_for(std::chrono::system_clock::time_point t) const {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char name[40];
    std::strftime(name, sizeof name, "records-%Y%m%d.jsonl", &tm);
    return dir_ / name;
}

void RecordWriter::append(BoardRecord& r) {
    std::lock_guard lock(mutex_);
    // A number used by a record that could not be written is not given again.
    r.id = r.station + "/" + run_stamp_ + "/" + std::to_string(++sequence_);
    try {
        const std::string line = record_json(r) + "\n";
        std::error_code ec;
        fs::create_directories(dir_, ec);
        append_whole_line(file_for(r.time), line);
    } catch (...) {
        count_failure();
        throw;
    }
}

ThreadLineTap::ThreadLineTap(std::string name, std::function<void(std::string_view)> tap) : name_(std::move(name)) {
    std::lock_guard lock(taps_mutex());
    taps()[name_] = std::move(tap);
}

ThreadLineTap::~ThreadLineTap() {
    std::lock_guard lock(taps_mutex());
    taps().erase(name_);
}

void dispatch_thread_line(std::string_view line) {
    if (line.substr(0, 5) != "[Task") return;
    const auto close = line.find("] ");
    if (close == std::string_view::npos) return;
    const std::string_view name = line.substr(5, close - 5);
    std::lock_guard lock(taps_mutex());
    const auto it = taps().find(name);
    if (it != taps().end()) it->second(line.substr(close + 2));
}

}  // namespace zvrk::station
