// Board records: JSON lines, their file, and the run observer that fills them.
#include "station/zvrk_board_record.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "station/zvrk_log_file.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

namespace {

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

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

std::string starts_after(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return {};
    return std::string(text.substr(prefix.size()));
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

std::string sha256_hex(ByteView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 failed");
    return bytes_to_hex(ByteView(digest, len));
}

std::string record_json(const BoardRecord& r) {
    std::string j = "{";
    j += "\"time\":" + json_string(iso_time(r.time));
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
        j += std::string(",\"written\":") + (r.efuse->written ? "true" : "false") + "}";
    } else {
        j += ",\"efuse\":null";
    }
    j += ",\"attempts\":" + std::to_string(r.attempts);
    j += ",\"duration_ms\":" + std::to_string(r.duration_ms);
    j += ",\"result\":" + json_string(r.result);
    j += ",\"status\":" + json_string(r.status);
    j += ",\"error_code\":" + json_string(r.error_code);
    return j + "}";
}

RecordWriter::RecordWriter(fs::path dir) : dir_(std::move(dir)) {}

fs::path RecordWriter::file_for(std::chrono::system_clock::time_point t) const {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char name[40];
    std::strftime(name, sizeof name, "records-%Y%m%d.jsonl", &tm);
    return dir_ / name;
}

void RecordWriter::append(const BoardRecord& r) {
    const std::string line = record_json(r) + "\n";
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::create_directories(dir_, ec);
    const fs::path file = file_for(r.time);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot open " + file.string() + ": " + std::strerror(errno));
    // One write of the whole line: readers never see half a record.
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size()))
        throw Error("cannot write " + file.string() + ": " + (n < 0 ? std::strerror(err) : "short write"));
}

void RunObserver::line(std::string_view text) {
    if (text == "program start") {
        ++attempts_;
        file_index_ = -1;
        verdicts_.clear();
        return;
    }
    if (text == "read flash jedec id") {
        jedec_next_ = true;
        return;
    }
    if (jedec_next_) {
        const std::string data = starts_after(text, "readdata: ");
        if (!data.empty()) {
            jedec_id_ = data.substr(0, 6);
            jedec_next_ = false;
        }
        return;
    }
    if (const std::string index = starts_after(text, "dealing index "); !index.empty()) {
        file_index_ = std::atoi(index.c_str());
        if (file_index_ >= 0 && verdicts_.size() <= static_cast<std::size_t>(file_index_))
            verdicts_.resize(static_cast<std::size_t>(file_index_) + 1);
        return;
    }
    if (file_index_ < 0) return;
    auto& v = verdicts_[static_cast<std::size_t>(file_index_)];
    if (text == "verify success") {
        if (!v) v = true;  // a later failure of the same file wins
    } else if (text == "verify fail") {
        v = false;
    }
}

std::optional<bool> RunObserver::digest_matched(std::size_t index) const {
    return index < verdicts_.size() ? verdicts_[index] : std::nullopt;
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
