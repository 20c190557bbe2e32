#pragma once
// Shared pieces of the fuzz targets: a scratch folder per process (removed at
// exit, console silenced) and a serial device that plays a fixed byte string
// to the host, so readers of a board's replies can be fed arbitrary bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/serial_port.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::fuzz {

[[noreturn]] inline void fail() { std::abort(); }
inline void check(bool ok) {
    if (!ok) fail();
}

// One scratch folder per process, named after `prefix`; it becomes the data
// tree (app_path) and is removed when the process ends.
inline const std::filesystem::path& scratch(const char* prefix) {
    static std::filesystem::path dir;
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) fail();
        dir = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    set_app_path(dir);
    set_console_sink([](std::string_view) {});
    return dir;
}

// The far end of a played device: bytes the host can read now, and, when the
// peer answers writes, the chunks still to come (each a length byte, then up
// to that many bytes).
struct Played {
    Bytes ready;
    ByteView to_come;
    std::vector<Bytes> writes;  // every write of the host
    std::size_t bytes_read = 0;

    // The next chunk of `to_come` becomes readable.
    void answer() {
        if (to_come.empty()) return;
        const std::size_t n = std::min<std::size_t>(to_come[0], to_come.size() - 1);
        ready.insert(ready.end(), to_come.begin() + 1, to_come.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        to_come = to_come.subspan(1 + n);
    }
    std::size_t unread() const { return ready.size() + to_come.size(); }
};

// A serial port on a played far end; every port opened on one device shares
// it, so a reopened link goes on where the last one stopped. Reads that must
// wait run the read time-out on the calling thread's clock (a virtual clock in
// the targets), so a silent peer costs no real time.
class PlayedPort final : public SerialPort {
public:
    PlayedPort(std::shared_ptr<Played> peer, bool answers_writes, const SerialSettings& s)
        : peer_(std::move(peer)), answers_writes_(answers_writes), baud_(s.baud), timeout_(s.read_timeout) {}
    void set_baud_rate(std::uint32_t baud) override { baud_ = baud; }
    std::uint32_t baud_rate() const override { return baud_; }
    void set_read_timeout(std::chrono::milliseconds t) override { timeout_ = t; }
    std::chrono::milliseconds read_timeout() const override { return timeout_; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    Bytes read(std::size_t count) override {
        Bytes& ready = peer_->ready;
        const std::size_t n = std::min(count, ready.size());
        Bytes out(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
        peer_->bytes_read += n;
        if (n < count) clock().idle_for(timeout_);
        return out;
    }
    std::size_t bytes_waiting() override { return peer_->ready.size(); }
    void write(ByteView data) override {
        peer_->writes.emplace_back(data.begin(), data.end());
        if (answers_writes_) peer_->answer();
    }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }
    void cancel() override {}

private:
    std::shared_ptr<Played> peer_;
    bool answers_writes_;
    std::uint32_t baud_;
    std::chrono::milliseconds timeout_;
    bool open_ = true;
};

// Registers a played device for the life of the object. A stream device holds
// all of `input` ready from the start; an answering device releases one chunk
// of it after each write of the host.
class PlayedDevice {
public:
    enum class Kind { Stream, AnswersWrites };
    PlayedDevice(std::string name, ByteView input, Kind kind = Kind::Stream)
        : name_(std::move(name)), peer_(std::make_shared<Played>()) {
        if (kind == Kind::Stream) {
            peer_->ready.assign(input.begin(), input.end());
        } else {
            peer_->to_come = input;
        }
        auto peer = peer_;
        const bool answers = kind == Kind::AnswersWrites;
        register_serial_device(
            name_, [peer, answers](const SerialSettings& s) { return std::make_unique<PlayedPort>(peer, answers, s); });
    }
    ~PlayedDevice() { unregister_serial_device(name_); }
    PlayedDevice(const PlayedDevice&) = delete;
    PlayedDevice& operator=(const PlayedDevice&) = delete;

    const std::string& name() const { return name_; }
    const Played& peer() const { return *peer_; }
    std::size_t unread() const { return peer_->unread(); }

private:
    std::string name_;
    std::shared_ptr<Played> peer_;
};

}  // namespace zvrk::fuzz
