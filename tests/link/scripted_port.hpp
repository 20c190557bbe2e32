#pragma once
// A scripted peer for reply forms the board simulator cannot produce: it plays
// given reply bytes, one reply per frame the host writes (or bytes already
// waiting), and runs its time-outs on the calling thread's clock.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "link/serial_port.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk::test {

struct Script {
    std::mutex mutex;
    Bytes incoming;              // bytes the host can read now
    std::deque<Bytes> replies;   // the next reply goes out after each host write
    std::vector<Bytes> written;  // every write of the host
    std::uint32_t baud = 0;
    std::vector<std::chrono::milliseconds> timeouts;  // every read time-out the host set
    int opens = 0;
};

class ScriptedPort final : public SerialPort {
public:
    ScriptedPort(std::shared_ptr<Script> script, const SerialSettings& s)
        : script_(std::move(script)), timeout_(s.read_timeout) {
        std::lock_guard lock(script_->mutex);
        script_->baud = s.baud;
        ++script_->opens;
    }
    void set_baud_rate(std::uint32_t baud) override {
        std::lock_guard lock(script_->mutex);
        script_->baud = baud;
    }
    std::uint32_t baud_rate() const override {
        std::lock_guard lock(script_->mutex);
        return script_->baud;
    }
    void set_read_timeout(std::chrono::milliseconds t) override {
        timeout_ = t;
        std::lock_guard lock(script_->mutex);
        script_->timeouts.push_back(t);
    }
    std::chrono::milliseconds read_timeout() const override { return timeout_; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    Bytes read(std::size_t count) override {
        Bytes out;
        {
            std::lock_guard lock(script_->mutex);
            const std::size_t n = std::min(count, script_->incoming.size());
            out.assign(script_->incoming.begin(), script_->incoming.begin() + static_cast<std::ptrdiff_t>(n));
            script_->incoming.erase(script_->incoming.begin(),
                                    script_->incoming.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (out.size() < count) clock().idle_for(timeout_);
        return out;
    }
    std::size_t bytes_waiting() override {
        std::lock_guard lock(script_->mutex);
        return script_->incoming.size();
    }
    void write(ByteView data) override {
        std::lock_guard lock(script_->mutex);
        script_->written.emplace_back(data.begin(), data.end());
        if (!script_->replies.empty()) {
            const Bytes& r = script_->replies.front();
            script_->incoming.insert(script_->incoming.end(), r.begin(), r.end());
            script_->replies.pop_front();
        }
    }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }
    void cancel() override {}

private:
    std::shared_ptr<Script> script_;
    std::chrono::milliseconds timeout_;
    bool open_ = true;
};

// Registers a scripted device under `name` for the life of the object.
class ScriptedDevice {
public:
    explicit ScriptedDevice(std::string name) : name_(std::move(name)), script_(std::make_shared<Script>()) {
        auto script = script_;
        register_serial_device(name_,
                               [script](const SerialSettings& s) { return std::make_unique<ScriptedPort>(script, s); });
    }
    ~ScriptedDevice() { unregister_serial_device(name_); }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    const std::string& name() const { return name_; }
    Script& script() { return *script_; }
    void preload(const Bytes& b) {
        std::lock_guard lock(script_->mutex);
        script_->incoming.insert(script_->incoming.end(), b.begin(), b.end());
    }
    void reply_with(const Bytes& b) {
        std::lock_guard lock(script_->mutex);
        script_->replies.push_back(b);
    }

private:
    std::string name_;
    std::shared_ptr<Script> script_;
};

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace zvrk::test
