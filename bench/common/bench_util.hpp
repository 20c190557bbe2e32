#pragma once
// What the benchmark programs share: where the programs are, a scratch
// directory, a clock to time a piece of work, the middle of repeated runs,
// and zvrk_board_sim as a process of its own.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"

namespace zvrk::bench {

namespace fs = std::filesystem;

// The programs and their data tree: ZVRK_BIN_DIR, or <build>/bin beside this <build>/bench.
inline fs::path program_dir() {
    if (const char* d = std::getenv("ZVRK_BIN_DIR")) return d;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path() / "bin";
}

// A fresh directory under /tmp ("zvrk_bench_<name>_XXXXXX"), removed with what it holds.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) {
        std::string pattern = (fs::temp_directory_path() / ("zvrk_bench_" + name + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A firmware file of `n` bytes that do not repeat within a flash sector; its name.
inline std::string write_image(const fs::path& file, std::size_t n) {
    Bytes image(n);
    for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    write_file_bytes(file.string(), image);
    return file.string();
}

// Wall seconds `work` takes on the steady clock.
inline double seconds_of(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle one of `runs` ordered by `key` (the upper middle of an even count).
template <class T, class Key>
T median_by(std::vector<T> runs, Key key) {
    std::sort(runs.begin(), runs.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return runs.at(runs.size() / 2);
}

// A program run to its end with its output thrown away: its exit status, or
// -1 when it could not be started (a program looked up on PATH may be missing).
inline int run_quietly(const std::vector<std::string>& argv) {
    test::ChildOptions o;
    o.output_file = "/dev/null";
    o.search_path = true;
    try {
        test::ChildProcess child(argv, o);
        return child.wait(std::chrono::hours(1));
    } catch (const std::runtime_error&) {
        return -1;
    }
}

// zvrk_board_sim serving zv320 boards with line timing on pseudo-terminals,
// its output in <dir>/sim.txt; ended with SIGTERM.
class BoardSimProcess {
public:
    BoardSimProcess(const fs::path& dir, int boards)
        : sim_(test::command_line(program_dir() / "zvrk_board_sim",
                                  {"--family", "zv320", "--boards", std::to_string(boards), "--line-timing",
                                   "--ports-file", fresh(dir / "ports.txt")}),
               output_in(dir)) {
        const auto ports = test::read_ports_file(dir / "ports.txt", std::chrono::seconds(5));
        if (ports.empty()) throw std::runtime_error("the simulator published no port");
        port_ = ports.front();
    }
    ~BoardSimProcess() {
        sim_.signal(SIGTERM);
        sim_.wait();
    }
    BoardSimProcess(const BoardSimProcess&) = delete;
    BoardSimProcess& operator=(const BoardSimProcess&) = delete;

    // The first board's device.
    const std::string& port() const { return port_; }
    pid_t pid() const { return sim_.pid(); }

private:
    // A file left by an earlier simulator would name its port.
    static std::string fresh(const fs::path& file) {
        fs::remove(file);
        return file.string();
    }
    static test::ChildOptions output_in(const fs::path& dir) {
        test::ChildOptions o;
        o.output_file = dir / "sim.txt";
        return o;
    }

    test::ChildProcess sim_;
    std::string port_;
};

}  // namespace zvrk::bench
