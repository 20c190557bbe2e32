// How much latency the board simulator itself adds to a full-size frame, as a
// fraction of that frame's line time at 2,000,000 baud (target: below 1 %).
//
//   processing  the board alone: feed a 4104-byte flash write frame and take
//               its reply, line timing off (pure simulator time)
//   in-process  through the in-process port on the steady clock with line
//               timing on: round trip minus the line time of frame and reply
//   pty         the same through a pseudo-terminal and the transport thread
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

#include "sim_board.hpp"
#include "sim_image.hpp"
#include "sim_pty.hpp"
#include "util/zvrk_error.hpp"

namespace {

using namespace zvrk;
using namespace zvrk::sim;
using Clk = std::chrono::steady_clock;

constexpr std::uint32_t kBaud = 2000000;
constexpr std::size_t kFrame = 4104;
constexpr int kRounds = 200;

Bytes frame(std::uint8_t id, ByteView payload) {
    Bytes f(4 + payload.size());
    f[0] = id;
    f[2] = static_cast<std::uint8_t>(payload.size());
    f[3] = static_cast<std::uint8_t>(payload.size() >> 8);
    unsigned sum = f[2] + f[3];
    for (std::size_t i = 0; i < payload.size(); ++i) sum += (f[4 + i] = payload[i]);
    f[1] = static_cast<std::uint8_t>(sum);
    return f;
}

Bytes write_frame(std::uint32_t address) {
    Bytes p(kFrame - 4, 0);
    put_u32_le(p, 0, address);
    for (std::size_t i = 4; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
    return frame(0x31, p);
}

double line_ms(std::size_t bytes) { return bytes * 10.0 / kBaud * 1000.0; }

struct Stats {
    double mean, median, p95;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()), v[v.size() / 2],
            v[v.size() * 95 / 100]};
}

Stats report(const char* name, const std::vector<double>& added_ms) {
    const Stats s = stats(added_ms);
    const double frame_ms = line_ms(kFrame);
    std::printf(
        "%-11s added per %zu-byte frame: mean %.4f ms, median %.4f ms, p95 %.4f ms = %.3f %% (median %.3f %%) of its "
        "%.3f ms line time\n",
        name, kFrame, s.mean, s.median, s.p95, 100.0 * s.mean / frame_ms, 100.0 * s.median / frame_ms, frame_ms);
    return s;
}

// A board running its eflash loader at 2,000,000 baud, reached in process.
std::shared_ptr<Board> loader_board(bool line_timing) {
    BoardConfig cfg;
    cfg.line_timing = line_timing;
    auto board = std::make_shared<Board>(cfg);
    board->debug_reset(true);
    const Bytes file = build_eflash_loader_image("zv320");
    board->ram_write(board->ram_load_address(), ByteView(file).subspan(192));
    board->debug_write_register(15, board->ram_load_address());
    board->debug_resume();
    board->feed(Bytes(1200, 0x55), kBaud, zvrk::clock().now());
    board->take_output(SIZE_MAX, kBaud, Clock::time_point::max());
    return board;
}

std::vector<double> processing() {
    auto board = loader_board(false);
    std::vector<double> out;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes f = write_frame(static_cast<std::uint32_t>(i % 512) * 4096);
        const auto t0 = Clk::now();
        board->feed(f, kBaud, zvrk::clock().now());
        const Bytes r = board->take_output(SIZE_MAX, kBaud, zvrk::clock().now());
        const auto t1 = Clk::now();
        if (r.size() != 2 || r[0] != 'O') throw Error("unexpected reply");
        out.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return out;
}

std::vector<double> inprocess() {
    auto board = loader_board(true);
    auto port = make_inproc_port(board, SerialSettings{kBaud, std::chrono::milliseconds(2000)});
    std::vector<double> out;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes f = write_frame(static_cast<std::uint32_t>(i % 512) * 4096);
        const auto t0 = Clk::now();
        port->write(f);
        const Bytes r = port->read(2);
        const auto t1 = Clk::now();
        if (r.size() != 2 || r[0] != 'O') throw Error("unexpected reply");
        out.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - line_ms(kFrame + 2));
    }
    return out;
}

std::vector<double> pty() {
    auto board = loader_board(true);
    PtyTransport transport(board);
    const int fd = ::open(transport.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open the pseudo-terminal");
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B2000000);
    ::tcsetattr(fd, TCSANOW, &tio);
    // A fresh open resets the board: sync and start its loader through the mailbox again.
    auto wait_bytes = [&](std::size_t n) {
        Bytes got;
        while (got.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) throw Error("no reply over the pseudo-terminal");
            std::uint8_t buf[64];
            const ssize_t k = ::read(fd, buf, sizeof buf);
            if (k > 0) got.insert(got.end(), buf, buf + k);
        }
        return got;
    };
    auto send = [&](const Bytes& b) {
        if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) throw Error("short write");
    };
    send(Bytes(1200, 0x55));
    wait_bytes(2);
    board->debug_reset(true);
    const Bytes file = build_eflash_loader_image("zv320");
    board->ram_write(board->ram_load_address(), ByteView(file).subspan(192));
    board->debug_write_register(15, board->ram_load_address());
    board->debug_resume();
    send(Bytes(1200, 0x55));
    wait_bytes(2);
    std::vector<double> out;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes f = write_frame(static_cast<std::uint32_t>(i % 512) * 4096);
        const auto t0 = Clk::now();
        send(f);
        const Bytes r = wait_bytes(2);
        const auto t1 = Clk::now();
        if (r[0] != 'O') throw Error("unexpected reply");
        out.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - line_ms(kFrame + 2));
    }
    ::close(fd);
    return out;
}

}  // namespace

int main() {
    // The host side of this measurement wakes at the reply's due time; the
    // default 50 us timer slack would be counted against the simulator.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    try {
        std::printf("board simulator latency, %d frames of %zu bytes at %u baud\n", kRounds, kFrame, kBaud);
        const Stats own = report("processing", processing());
        const Stats inproc = report("in-process", inprocess());
        report("pty", pty());
        // The headline: the simulator's own work per frame, and what a host on
        // the in-process port sees (median; the mean also carries the
        // machine's scheduling delays).
        std::printf(
            "simulator added latency: %.3f %% of the frame's line time (own work), %.3f %% in-process median; target "
            "below 1 %%\n",
            100.0 * own.mean / line_ms(kFrame), 100.0 * inproc.median / line_ms(kFrame));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sim_latency: %s\n", e.what());
        return 1;
    }
}
