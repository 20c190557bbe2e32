// One OpenOCD command round trip of the link (command lines and end marker
// out, answer read to the end marker) beside two references, measured in
// turns in one loop so that load on the shared machine hits all alike:
//
//   echo    a raw loopback TCP round trip: a 20-byte line and its echo
//   bare    the same command to the same server by a bare socket client that
//           sends it in one write and scans for the quoted end marker
//   link    ZVRK_Openocd_Port::command
//
// Ratios: link / echo (target at most 2 against the simulated server; the real
// server's own command handling dominates there) and link / bare (what the
// link itself adds). The slowest round trip shows any 40 ms Nagle stall.
// Servers: the simulated one ("mdw 0x4201bff0 0x4", the mailbox poll) and, when
// installed, openocd with its dummy adapter ("adapter speed"). Also one whole
// mailbox frame against the simulated server, in echo round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "link/zvrk_com_if_openocd.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "sim_openocd.hpp"

namespace {

using namespace zvrk;
using Clk = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Stats {
    double median_us;
    double max_us;
};

Stats measure(int rounds, const std::function<void()>& once) {
    for (int i = 0; i < rounds / 10; ++i) once();  // warm-up
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clk::now();
        once();
        t.push_back(Micros(Clk::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.back()};
}

// An echo peer on the loopback address: the raw round trip.
class EchoPeer {
public:
    EchoPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        thread_ = std::thread([this] {
            const int fd = ::accept(listen_, nullptr, nullptr);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[256];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) ::send(fd, buf, static_cast<std::size_t>(n), 0);
            ::close(fd);
        });
        ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~EchoPeer() {
        ::close(client_);
        thread_.join();
        ::close(listen_);
    }
    void ping() {
        char msg[20] = "mdw 0x4201bff0 0x4\n";
        ::send(client_, msg, sizeof msg, 0);
        std::size_t got = 0;
        while (got < sizeof msg) {
            const ssize_t n = ::recv(client_, msg, sizeof msg - got, 0);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
    }

private:
    int listen_ = -1;
    int client_ = -1;
    std::thread thread_;
};

// A bare telnet client: one write per command, reads until the quoted marker.
class BareClient {
public:
    explicit BareClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        exchange("");
    }
    ~BareClient() { ::close(fd_); }
    void exchange(const std::string& lines) {
        const std::string out = lines + "WaitCmd\n";
        ::send(fd_, out.data(), out.size(), 0);
        std::string in;
        char buf[4096];
        while (in.find("\"WaitCmd\"") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) std::abort();
            in.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// The three round trips in turns.
struct Turns {
    Stats echo, bare, link;
};

Turns in_turns(int rounds, EchoPeer& echo, BareClient& bare, ZVRK_Openocd_Port& link, const std::string& cmd) {
    std::vector<double> te, tb, tl;
    const auto time = [](std::vector<double>& into, const std::function<void()>& f) {
        const auto t0 = Clk::now();
        f();
        into.push_back(Micros(Clk::now() - t0).count());
    };
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        if (i == rounds / 10) te.clear(), tb.clear(), tl.clear();  // warm-up done
        time(te, [&] { echo.ping(); });
        time(tb, [&] { bare.exchange(cmd); });
        time(tl, [&] { link.command(cmd); });
    }
    const auto stats = [](std::vector<double>& t) {
        std::sort(t.begin(), t.end());
        return Stats{t[t.size() / 2], t.back()};
    };
    return {stats(te), stats(tb), stats(tl)};
}

void print_turns(const char* name, const Turns& t) {
    std::printf(
        "%-5s echo %7.1f us   bare %7.1f us   link %7.1f us   link/echo %5.2f   link/bare %5.2f   slowest link %7.1f "
        "us%s\n",
        name, t.echo.median_us, t.bare.median_us, t.link.median_us, t.link.median_us / t.echo.median_us,
        t.link.median_us / t.bare.median_us, t.link.max_us, t.link.max_us >= 40000 ? "  (STALL)" : "");
}

bool openocd_installed() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    const std::string dirs = path;
    for (std::size_t s = 0; s <= dirs.size();) {
        const std::size_t e = std::min(dirs.find(':', s), dirs.size());
        if (::access((dirs.substr(s, e - s) + "/openocd").c_str(), X_OK) == 0) return true;
        s = e + 1;
    }
    return false;
}

}  // namespace

int main() {
    constexpr int kRounds = 2000;
    EchoPeer echo;

    auto board = std::make_shared<sim::Board>(sim::BoardConfig{});
    sim::OpenocdServer server(board);
    OpenocdSettings s;
    s.program = "";
    s.port = server.port();
    ZVRK_Openocd_Port link(s);
    link.if_init("", 4000, "zv320");
    {
        BareClient bare(server.port());
        print_turns("sim", in_turns(kRounds, echo, bare, link, "mdw 0x4201bff0 0x4\n"));
    }

    const Bytes file = sim::build_eflash_loader_image("zv320");
    link.halt_cpu();
    link.if_raw_write("22010000", ByteView(file).subspan(192));
    link.set_pc_msp("", "");
    if (link.if_shakehand() != "OK") {
        std::printf("handshake with the simulated eflash loader failed\n");
        return 1;
    }
    const Stats frame = measure(kRounds / 4, [&] {
        link.if_write(Bytes{0x3A, 0x00, 0x00, 0x00});
        if (link.if_deal_ack() != "OK") std::abort();
    });
    const Stats echo_now = measure(kRounds, [&] { echo.ping(); });
    std::printf(
        "frame one status-only command through the mailbox: %7.1f us = %4.1f echo round trips, slowest %7.1f us\n",
        frame.median_us, frame.median_us / echo_now.median_us, frame.max_us);
    link.if_close();

    if (!openocd_installed()) {
        std::printf("real  skipped: openocd is not installed\n");
        return 0;
    }
    const auto cfg =
        std::filesystem::temp_directory_path() / ("zvrk_bench_openocd_" + std::to_string(::getpid()) + ".cfg");
    std::ofstream(cfg) << "adapter driver dummy\nbindto 127.0.0.1\ngdb_port disabled\ntcl_port disabled\n";
    OpenocdSettings r;
    r.config_file = cfg.string();
    r.port = 0;
    ZVRK_Openocd_Port real(r);
    real.if_init("", 1000, "zv320");
    if (!real.connected()) {
        std::printf("real  openocd did not start\n");
        std::filesystem::remove(cfg);
        return 1;
    }
    {
        BareClient bare(real.port());
        print_turns("real", in_turns(kRounds / 4, echo, bare, real, "adapter speed\n"));
    }
    real.if_close();
    std::filesystem::remove(cfg);
    return 0;
}
