// What one board costs as a process: zvrk_eflash_loader -p -t flash against
// zvrk_board_sim --line-timing on a pseudo-terminal, boot and load rate both
// 2,000,000 baud, for a 4 KiB and a 1 MiB file.
//
//   whole       wall time of the program, start to exit (best of the runs)
//   wire        line time of every byte the program wrote to or read from the
//               port (10 bits per byte)
//   waits       time the program spent in sleeps and in reads that ran out
//               of time: the fixed pauses around the boot-ROM handshake, run
//               and load, and the handshake time-outs the protocol asks for
//   overhead    whole - wire - waits (target: 0.3 s or less)
//   calls/frame system calls per data frame, counted as the difference
//               between the two file sizes over the difference in frames
//               (target: 3 or less); "port" counts only reads, writes and
//               polls of the port
//   cpu ms/MiB  the program's user + system CPU per MiB, the same difference
//
// Waits and call counts come from a second run of each size under strace
// (which slows the run, not the sleeps or time-outs); whole time and CPU from
// runs without it. Last, the CPU share of an idle simulator (4 boards, no
// host) over 10 s (target: below 1 %).
//
//   bench_loader_process [repetitions]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_util.hpp"
#include "util/zvrk_utils.hpp"

namespace {

using namespace zvrk;
using namespace zvrk::bench;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

constexpr int kBaud = 2000000;
constexpr int kTxSize = 4104;  // the shipped configuration's frame size

// (user + system) CPU seconds of a process so far, from /proc.
double proc_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks, start after its ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
    double seconds = 0;
    double cpu = 0;  // user + system of the program (and of strace's tracee only)
};

Run run_program(const std::vector<std::string>& args, const fs::path& cwd) {
    // The program starts in `cwd`: it finds its configuration there.
    test::ChildOptions o;
    o.cwd = cwd;
    o.output_file = cwd / "out.txt";
    const auto t0 = Clk::now();
    test::ChildProcess program(args, o);
    const int status = program.wait(std::chrono::hours(1));
    const auto t1 = Clk::now();
    if (status != 0) throw Error("the run failed:\n" + program.output());
    return {std::chrono::duration<double>(t1 - t0).count(), program.cpu_seconds()};
}

struct Trace {
    long calls = 0;       // every system call the program made
    long port_calls = 0;  // reads, writes and polls of the port
    long long port_bytes = 0;
    double waits = 0;  // seconds in sleeps and in polls that timed out
};

// Reads `strace -f -T` output: "PID name(args) = ret <secs>", split into
// "<unfinished ...>" and "<... name resumed>" halves when threads interleave.
Trace read_trace(const fs::path& file, const std::string& port) {
    Trace t;
    std::set<int> port_fds;
    std::map<int, std::pair<std::string, int>> pending;  // pid -> (call, fd)
    std::ifstream in(file);
    std::string line;
    auto duration = [](const std::string& l) {
        const auto open = l.rfind('<');
        return open == std::string::npos ? 0.0 : std::atof(l.c_str() + open + 1);
    };
    auto result = [](const std::string& l) {
        // strace pads the call to a column before " = ".
        const auto eq = l.rfind(" = ");
        return eq == std::string::npos ? -1LL : std::atoll(l.c_str() + eq + 3);
    };
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int pid = 0;
        if (!(words >> pid)) continue;
        std::string body = line.substr(line.find(' ') + 1);
        while (!body.empty() && body.front() == ' ') body.erase(0, 1);
        if (body.rfind("+++", 0) == 0 || body.rfind("---", 0) == 0) continue;
        std::string call;
        int fd = -1;
        if (body.rfind("<... ", 0) == 0) {
            const auto it = pending.find(pid);
            if (it == pending.end()) continue;
            std::tie(call, fd) = it->second;
            pending.erase(it);
        } else {
            ++t.calls;
            const auto paren = body.find('(');
            if (paren == std::string::npos) continue;
            call = body.substr(0, paren);
            fd = std::atoi(body.c_str() + paren + 1);
            if (call == "poll" || call == "ppoll") fd = std::atoi(body.c_str() + paren + 6);  // ([{fd=N
            const bool port_call =
                (call == "read" || call == "write" || call == "poll" || call == "ppoll") && port_fds.count(fd) != 0;
            if (port_call) ++t.port_calls;
            if (body.find("<unfinished ...>") != std::string::npos) {
                pending[pid] = {call, fd};
                continue;
            }
        }
        const long long ret = result(body);
        if (call == "openat" && body.find("\"" + port + "\"") != std::string::npos && ret >= 0) {
            port_fds.insert(static_cast<int>(ret));
        } else if (call == "close") {
            port_fds.erase(fd);
        } else if ((call == "read" || call == "write") && port_fds.count(fd) != 0 && ret > 0) {
            t.port_bytes += ret;
        } else if (call == "clock_nanosleep" || call == "nanosleep") {
            t.waits += duration(body);
        } else if ((call == "poll" || call == "ppoll") && body.find("= 0 (Timeout)") != std::string::npos) {
            t.waits += duration(body);
        }
    }
    return t;
}

struct Size {
    std::string name;
    std::size_t bytes;
    Run best;
    Trace trace;
    std::size_t frames() const { return (bytes + kTxSize - 8 - 1) / (kTxSize - 8); }
};

void write_config(const fs::path& file, const std::string& port, const fs::path& image) {
    QZConfigParser c((program_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
    c.set("LOAD_CFG", "device", port);
    c.set("LOAD_CFG", "speed_uart_boot", std::to_string(kBaud));
    c.set("LOAD_CFG", "speed_uart_load", std::to_string(kBaud));
    c.set("LOAD_CFG", "tx_size", std::to_string(kTxSize));
    c.set("FLASH_CFG", "file", image.string());
    c.set("FLASH_CFG", "address", "0");
    c.write(file.string());
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    try {
        set_console_sink([](std::string_view) {});
        const ScratchDir scratch("process");
        const fs::path& dir = scratch.path();
        set_app_path(program_dir());
        const std::string loader = (program_dir() / "zvrk_eflash_loader").string();
        const bool have_strace = ::access("/usr/bin/strace", X_OK) == 0;

        std::vector<Size> sizes{{"4 KiB", 4096, {}, {}}, {"1 MiB", 1024 * 1024, {}, {}}};
        for (Size& s : sizes) {
            const fs::path image_file = write_image(dir / ("image_" + std::to_string(s.bytes) + ".bin"), s.bytes);
            s.best.seconds = 1e9;
            s.best.cpu = 1e9;
            // Other work on a shared machine only adds time: the least of the runs is the closest.
            for (int r = 0; r < reps; ++r) {
                BoardSimProcess sim(dir, 1);
                write_config(dir / "eflash_loader_cfg.ini", sim.port(), image_file);
                const Run run = run_program({loader, "-p", "-t", "flash"}, dir);
                s.best.seconds = std::min(s.best.seconds, run.seconds);
                s.best.cpu = std::min(s.best.cpu, run.cpu);
            }
            if (have_strace) {
                BoardSimProcess sim(dir, 1);
                write_config(dir / "eflash_loader_cfg.ini", sim.port(), image_file);
                const fs::path trace = dir / "trace.txt";
                run_program({"/usr/bin/strace", "-f", "-qq", "-T", "-s", "2", "-o", trace.string(), loader, "-p", "-t",
                             "flash"},
                            dir);
                s.trace = read_trace(trace, sim.port());
            }
        }

        std::printf("zvrk_eflash_loader -p -t flash to zvrk_board_sim --line-timing, %d baud, tx_size %d, best of %d\n",
                    kBaud, kTxSize, reps);
        std::printf("%6s %8s %8s %8s %9s %8s %8s %10s\n", "file", "whole s", "wire s", "waits s", "overhead", "calls",
                    "port", "cpu s");
        for (const Size& s : sizes) {
            const double wire = s.trace.port_bytes * 10.0 / kBaud;
            std::printf("%6s %8.3f %8.3f %8.3f %9.3f %8ld %8ld %10.3f\n", s.name.c_str(), s.best.seconds, wire,
                        s.trace.waits, s.best.seconds - wire - s.trace.waits, s.trace.calls, s.trace.port_calls,
                        s.best.cpu);
        }
        const Size& a = sizes[0];
        const Size& b = sizes[1];
        const double frames = static_cast<double>(b.frames() - a.frames());
        const double mib = static_cast<double>(b.bytes - a.bytes) / 1048576.0;
        if (have_strace) {
            std::printf("system calls per data frame: %.2f (port reads, writes and polls: %.2f)\n",
                        (b.trace.calls - a.trace.calls) / frames, (b.trace.port_calls - a.trace.port_calls) / frames);
        } else {
            std::printf("no /usr/bin/strace: waits, wire time and system calls not measured\n");
        }
        std::printf("cpu per MiB: %.1f ms (whole 1 MiB run: %.1f ms)\n", (b.best.cpu - a.best.cpu) * 1000.0 / mib,
                    b.best.cpu * 1000.0);

        {
            BoardSimProcess idle(dir, 4);
            const double c0 = proc_cpu_seconds(idle.pid());
            const auto t0 = Clk::now();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const double c1 = proc_cpu_seconds(idle.pid());
            const double wall = std::chrono::duration<double>(Clk::now() - t0).count();
            std::printf("idle simulator (4 boards, no host): %.2f %% of one CPU over %.1f s\n",
                        (c1 - c0) / wall * 100.0, wall);
        }
        set_console_sink({});
    } catch (const std::exception& e) {
        set_console_sink({});
        std::fprintf(stderr, "bench_loader_process: %s\n", e.what());
        return 1;
    }
    return 0;
}
