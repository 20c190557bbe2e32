// The POSIX serial layer: termios raw 8N1 without flow control, any baud rate,
// DTR/RTS, reads with time-outs that another thread can cancel, exclusive open.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "link/serial_port.hpp"
#include "link/serial_port_posix_latency.hpp"
#include "link/serial_port_posix_rate.hpp"
#include "util/zvrk_files.hpp"

namespace zvrk {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(std::string name, int fd, int wake_fd, const SerialSettings& settings)
        : name_(std::move(name)), fd_(fd), wake_fd_(wake_fd), baud_(settings.baud), timeout_(settings.read_timeout) {}

    ~PosixSerialPort() override { close(); }

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    void set_baud_rate(std::uint32_t baud) override {
        Use use(*this);
        use.require("change the baud rate of");
        if (!posix_serial::set_any_baud_rate(use.fd, baud))
            throw Error("cannot set serial port " + name_ + " to " + std::to_string(baud) +
                        " baud: " + errno_text(errno));
        std::lock_guard lock(mutex_);
        baud_ = baud;
    }

    std::uint32_t baud_rate() const override {
        std::lock_guard lock(mutex_);
        return baud_;
    }

    void set_read_timeout(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(mutex_);
        timeout_ = std::max(timeout, std::chrono::milliseconds::zero());
    }

    std::chrono::milliseconds read_timeout() const override {
        std::lock_guard lock(mutex_);
        return timeout_;
    }

    void set_dtr(bool on) override { set_line(TIOCM_DTR, on, "DTR"); }
    void set_rts(bool on) override { set_line(TIOCM_RTS, on, "RTS"); }

    Bytes read(std::size_t count) override {
        Bytes out;
        if (count == 0) return out;
        Use use(*this);
        if (!use.ok) return out;
        // A real device runs on real time: the deadline is the steady clock's.
        const auto deadline = std::chrono::steady_clock::now() + read_timeout();
        out.resize(count);
        std::size_t got = 0;
        bool hung_up = false;
        // Poll first, then read once: a reply is rarely waiting the moment it is
        // asked for, and reading first costs a read that finds nothing.
        while (got < count) {
            const auto left = deadline - std::chrono::steady_clock::now();
            const auto ms = left <= std::chrono::steady_clock::duration::zero()
                                ? 0LL
                                : std::chrono::ceil<std::chrono::milliseconds>(left).count();
            if (wait_for(use, POLLIN, static_cast<int>(std::min<long long>(ms, 1 << 30)), &hung_up) != Wait::ready)
                break;  // timed out or cancelled
            const auto n = ::read(use.fd, out.data() + got, count - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                const int err = errno;
                throw Error("read from serial port " + name_ + " failed: " + errno_text(err));
            }
            // A hung-up terminal (adapter unplugged, pseudo-terminal's other end
            // closed) reads as end of file while poll keeps reporting the hang-up;
            // without this the read would spin until its time-out, every time.
            if (hung_up) throw Error("serial port " + name_ + " went away (hung up)");
        }
        out.resize(got);
        return out;
    }

    std::size_t bytes_waiting() override {
        Use use(*this);
        use.require("count the bytes waiting on");
        int n = 0;
        if (::ioctl(use.fd, TIOCINQ, &n) != 0)
            throw Error("cannot count the bytes waiting on serial port " + name_ + ": " + errno_text(errno));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void write(ByteView data) override {
        Use use(*this);
        use.require("write to");
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::write(use.fd, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                const int err = errno;
                throw Error("write to serial port " + name_ + " failed: " + errno_text(err));
            }
            // No write time-out: wait for room until the bytes go or the port is cancelled.
            if (wait_for(use, POLLOUT, -1) == Wait::cancelled)
                throw Error("write to serial port " + name_ + " was cancelled");
        }
    }

    void close() override {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
        cancel_locked();
        // A reader or writer still inside a call keeps the descriptors; the last one out closes them,
        // so a descriptor number is never reused under its feet.
        if (users_ == 0) release_locked();
    }

    bool is_open() const override {
        std::lock_guard lock(mutex_);
        return !closing_;
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        cancel_locked();
    }

private:
    // One call's hold on the descriptors: they stay open until every call has left.
    struct Use {
        explicit Use(PosixSerialPort& p) : port(p) {
            std::lock_guard lock(port.mutex_);
            if (port.closing_ || port.cancelled_) return;
            ++port.users_;
            fd = port.fd_;
            wake_fd = port.wake_fd_;
            ok = true;
        }
        ~Use() {
            if (!ok) return;
            std::lock_guard lock(port.mutex_);
            if (--port.users_ == 0 && port.closing_) port.release_locked();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        void require(const char* what) const {
            if (!ok) throw Error(std::string("cannot ") + what + " serial port " + port.name_ + ": it is closed");
        }
        PosixSerialPort& port;
        int fd = -1;
        int wake_fd = -1;
        bool ok = false;
    };

    enum class Wait { ready, timed_out, cancelled };

    // Waits until the device is ready for `events` (or hung up: the next read or
    // write reports it), the time runs out or the port is cancelled.
    // `hung_up` learns whether the device reported a hang-up or an error.
    Wait wait_for(const Use& use, short events, int timeout_ms, bool* hung_up = nullptr) {
        pollfd fds[2] = {{use.fd, events, 0}, {use.wake_fd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw Error("waiting on serial port " + name_ + " failed: " + errno_text(errno));
            if (fds[1].revents != 0) return Wait::cancelled;
            if (r == 0) return Wait::timed_out;
            if (hung_up != nullptr && (fds[0].revents & (POLLHUP | POLLERR)) != 0) *hung_up = true;
            return Wait::ready;
        }
    }

    void set_line(int bit, bool on, const char* line) {
        Use use(*this);
        use.require("change the modem lines of");
        int bits = bit;
        if (::ioctl(use.fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return;
        const int err = errno;
        if (err == ENOTTY) {
            // Pseudo-terminals have no modem lines: say so once per port, not on every pulse.
            if (!no_modem_lines_noted_.exchange(true))
                printf("no modem lines on ", name_, ", dtr/rts changes are skipped");
            return;
        }
        throw Error(std::string("cannot set ") + line + (on ? " on" : " off") + " on serial port " + name_ + ": " +
                    errno_text(err));
    }

    void cancel_locked() {
        cancelled_ = true;
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            // The counter stays non-zero, so every later poll wakes at once too.
            [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
        }
    }

    void release_locked() {
        if (fd_ >= 0) ::close(fd_);  // also drops the flock
        if (wake_fd_ >= 0) ::close(wake_fd_);
        fd_ = -1;
        wake_fd_ = -1;
    }

    const std::string name_;
    mutable std::mutex mutex_;
    int fd_;
    int wake_fd_;
    int users_ = 0;
    bool closing_ = false;
    bool cancelled_ = false;
    std::uint32_t baud_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> no_modem_lines_noted_{false};
};

[[noreturn]] void throw_busy(const std::string& name) {
    throw Error("serial port " + name + " is busy: another program holds it");
}

}  // namespace

namespace posix_serial {

std::optional<std::string> set_low_latency_timer(const std::filesystem::path& sysfs_devices, const std::string& tty) {
    namespace fs = std::filesystem;
    const fs::path file = sysfs_devices / tty / "latency_timer";
    std::error_code ec;
    if (tty.empty() || !fs::is_regular_file(file, ec)) return std::nullopt;
    std::string before;
    {
        std::ifstream in(file);
        if (!(in >> before)) return std::nullopt;
    }
    if (before == "1") return std::nullopt;
    if (::access(file.c_str(), W_OK) != 0) return std::nullopt;
    {
        std::ofstream out(file);
        out << "1\n";
        out.flush();
        if (!out) return std::nullopt;
    }
    return "latency timer of " + tty + " set to 1 ms (was " + before + " ms)";
}

std::string access_group_name(unsigned gid) {
    if (gid == 0) return "dialout";
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->gr_name == nullptr)
        return "dialout";
    return found->gr_name;
}

std::string open_failure_text(const std::string& name, int err) {
    std::string text = "cannot open serial port " + name + ": " + errno_text(err);
    if (err != EACCES && err != EPERM) return text;
    struct stat st {};
    const std::string group = access_group_name(::stat(name.c_str(), &st) == 0 ? st.st_gid : 0);
    return text + "; join the group " + group + " to use serial ports (sudo usermod -aG " + group +
           " $USER, then log in again)";
}

}  // namespace posix_serial

std::unique_ptr<SerialPort> open_posix_serial_port(const std::string& name, const SerialSettings& settings) {
    if (name.empty()) throw Error("no serial port name given");
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == EBUSY) throw_busy(name);
        throw Error(posix_serial::open_failure_text(name, err));
    }
    if (::isatty(fd.get()) == 0) throw Error("cannot open serial port " + name + ": it is not a serial device");
    // TIOCEXCL does not stop root, so an advisory lock guards against our own programs too.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) throw_busy(name);
        throw Error("cannot lock serial port " + name + ": " + errno_text(err));
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0)
        throw Error("cannot open serial port " + name + " exclusively: " + errno_text(errno));

    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0)
        throw Error("cannot read the settings of serial port " + name + ": " + errno_text(errno));
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // HUPCL is off: closing the port (as a rate change does) must not drop DTR/RTS and reset the board.
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0)
        throw Error("cannot set serial port " + name + " to raw 8N1: " + errno_text(errno));
    if (!posix_serial::set_any_baud_rate(fd.get(), settings.baud))
        throw Error("cannot set serial port " + name + " to " + std::to_string(settings.baud) +
                    " baud: " + errno_text(errno));
    ::tcflush(fd.get(), TCIFLUSH);

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0)
        throw Error("cannot create the wake-up event for serial port " + name + ": " + errno_text(errno));

    std::error_code ec;
    const auto real = std::filesystem::canonical(name, ec);
    if (!ec) {
        if (auto note = posix_serial::set_low_latency_timer("/sys/bus/usb-serial/devices", real.filename().string()))
            printf(*note);
    }

    const int port_fd = fd.release();
    return std::make_unique<PosixSerialPort>(name, port_fd, wake.release(), settings);
}

std::unique_ptr<SerialPort> open_serial_port(const std::string& name, const SerialSettings& settings) {
    if (auto opener = find_serial_device(name)) return opener(settings);
    return open_posix_serial_port(name, settings);
}

}  // namespace zvrk
