#pragma once
// A real pseudo-terminal pair for serial-layer tests: the test holds the master
// side (the "board") and opens the slave by name through the layer under test.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "util/zvrk_utils.hpp"

namespace zvrk::test {

class PtyPair {
public:
    PtyPair() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        name_ = name;
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair() {
        ::close(master_);
        ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& name() const { return name_; }
    int master() const { return master_; }
    // The test's own descriptor on the slave: it sees the tty's settings the layer made.
    int slave() const { return slave_; }

    void board_writes(ByteView data) const {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::write(master_, data.data() + done, data.size() - done);
            if (n <= 0) throw std::runtime_error("pty master write failed");
            done += static_cast<std::size_t>(n);
        }
    }
    // What the layer sent, up to `count` bytes; waits for it at most `limit`.
    Bytes board_reads(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[4096];
            const auto n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // Waits until bytes written by the board are readable on the slave side.
    bool slave_readable(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        pollfd p{slave_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

}  // namespace zvrk::test
