/*
 * Presents a pseudo-terminal device, opened by path, as a SerialPort in raw mode, so the frame
 * helpers can talk to a board that runs in real time on its own thread. The constructor opens the
 * descriptor without blocking, sets the rate and drops any input already queued. read waits with
 * poll against one deadline until it has the count, the timeout passes or cancel is called. write
 * loops until every byte is out. cancelled_ is atomic so that another thread can stop a read that
 * is in progress.
 */
#pragma once
// A host's end of a pseudo-terminal, in plain POSIX calls, as a SerialPort for
// the frame helpers. Real time: the board behind it runs on its own thread.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "link/serial_port.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim::testing {

// Only the eight listed rates map to a termios constant; any other rate throws Error before
// tcsetattr runs, so the port's rate and baud_ stay as they were.
inline speed_t speed_code(std::uint32_t baud) {
    switch (baud) {
        case 9600: return B9600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 2000000: return B2000000;
        default: throw Error("no speed code for " + std::to_string(baud));
    }
}

class PtyHostPort final : public SerialPort {
public:
    PtyHostPort(const std::string& path, std::uint32_t baud) {
        // O_NONBLOCK makes read and write return EAGAIN instead of blocking, and the loops below
        // then wait in poll; O_NOCTTY keeps the device from becoming the process's controlling
        // terminal.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
        set_baud_rate(baud);
        ::tcflush(fd_, TCIFLUSH);
    }
    ~PtyHostPort() override { close(); }

    void set_baud_rate(std::uint32_t baud) override {
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        // CREAD turns on the receiver and CLOCAL ignores the modem control lines, which this port
        // never drives.
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetspeed(&tio, speed_code(baud));
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) throw Error("cannot set the rate");
        // baud_ changes only after tcsetattr has succeeded.
        baud_ = baud;
    }
    std::uint32_t baud_rate() const override { return baud_; }
    void set_read_timeout(std::chrono::milliseconds t) override { timeout_ = t; }
    std::chrono::milliseconds read_timeout() const override { return timeout_; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}

    Bytes read(std::size_t count) override {
        Bytes got;
        // The deadline is fixed once per call, so the timeout bounds the whole read and not each
        // chunk.
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (got.size() < count && !cancelled_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) break;
            pollfd p{fd_, POLLIN, 0};
            // One is added to the poll timeout so that a remainder truncated to 0 ms still waits
            // briefly; for example, 0.6 ms left gives a 1 ms poll. A poll timeout or error ends
            // the read with whatever has been gathered, which may be nothing.
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
            // A hang-up is reported only when no data is pending, so bytes written before the
            // other end closed are still drained.
            if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) throw Error("device hung up");
            std::uint8_t buf[4096];
            // Reads at most what is still wanted, capped by the 4096-byte buffer; an EAGAIN result
            // goes round the loop to poll again.
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
            // End of file and EIO are both treated as the other end having gone.
            if (n == 0 || (n < 0 && errno == EIO)) throw Error("device hung up");
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    // Always reports nothing waiting.
    std::size_t bytes_waiting() override { return 0; }
    void write(ByteView data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                throw Error(std::string("write failed: ") + std::strerror(errno));
            }
        }
    }
    void close() override {
        // A second call finds fd_ already at -1 and does nothing, so the destructor can follow an
        // explicit close.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool is_open() const override { return fd_ >= 0; }
    // The flag is never cleared: after cancel, every later read returns at once with no bytes.
    void cancel() override { cancelled_ = true; }

private:
    int fd_ = -1;
    std::uint32_t baud_ = 115200;
    std::chrono::milliseconds timeout_{2000};
    std::atomic<bool> cancelled_{false};
};

}  // namespace zvrk::sim::testing
