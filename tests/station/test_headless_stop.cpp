// The headless station program and what ends it: stop signals (a hang-up
// among them), a standard output that goes away, a link frozen inside a call,
// and settings it refuses before any board is contacted. Boards are those of
// zvrk_board_sim, on pseudo-terminals or behind simulated J-Link probes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bin_dir;
using test::ChildProcess;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ext) out.push_back(e.path());
    }
    return out;
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

// An environment variable set for the programs a test starts, and unset after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

class HeadlessStop : public ::testing::Test {
public:
    void start_boards(int n, std::vector<std::string> extra = {}) {
        fs::remove(dir_.file("ports.txt"));
        std::vector<std::string> args{"--family",        "zv320",          "--boards",
                                      std::to_string(n), "--ports-file",   dir_.file("ports.txt"),
                                      "--dump",          dir_.file("dump")};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_.emplace(bin_dir() / "zvrk_board_sim", args, dir_.path(), dir_.path() / "sim.out");
        ports_ = test::read_ports_file(dir_.file("ports.txt"));
        ASSERT_EQ(ports_.size(), static_cast<std::size_t>(n)) << sim_->output();
    }
    Settings settings() {
        Settings s;
        s.chip = "ZV320/322";
        s.flash = true;
        s.address = "0x0000";
        s.imgpath_flash = dir_.file("image.bin");
        for (std::size_t i = 0; i < ports_.size(); ++i) s.slots[i] = {true, ports_[i], ""};
        return s;
    }
    fs::path work() const { return dir_.path() / "work"; }
    void save(const Settings& s) {
        fs::create_directories(work());
        save_settings(s, (work() / "config.toml").string());
    }
    ChildProcess station(std::vector<std::string> args) {
        fs::create_directories(work());
        return ChildProcess(bin_dir() / "zelvor_mass_production_tool", std::move(args), work(), work() / "out.txt");
    }
    // Ends the simulator (also a stopped one) and writes its dump.
    void stop_boards() {
        sim_->signal(SIGCONT);
        sim_->signal(SIGTERM);
        ASSERT_EQ(sim_->wait(), 0) << sim_->output();
    }
    std::string board_commands(int board) const {
        return file_text(dir_.path() / "dump" / ("board" + std::to_string(board)) / "commands.log");
    }
    std::string log_text() const {
        const auto logs = files_in(work() / "log", ".log");
        return logs.size() == 1 ? file_text(logs[0]) : "(" + std::to_string(logs.size()) + " log files)";
    }
    std::vector<std::string> record_lines() const {
        const auto records = files_in(work() / "log", ".jsonl");
        std::vector<std::string> out;
        for (const auto& r : records) {
            std::ifstream in(r);
            for (std::string l; std::getline(in, l);) out.push_back(l);
        }
        return out;
    }

    TempDir dir_;
    std::optional<ChildProcess> sim_;
    std::vector<std::string> ports_;
};

// A hang-up (the SSH session dropped) stops as SIGTERM does: the slot at work
// shows 中止, a board already programmed keeps its record, the summary is in
// the log (the console may be gone), and the exit status is that of a stop.
TEST_F(HeadlessStop, HangUpStopsAsTerminateDoes) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGTERM");
        start_boards(2, {"--fault", "1/silence:0x31*always"});  // board 1 never answers a flash write
        write_file_bytes(dir_.file("image.bin"), pattern(8000, 3));
        save(settings());
        auto p = station({"--headless"});
        ASSERT_TRUE(p.wait_output("[Task1] 成功", 60s)) << p.output();
        p.signal(sig);
        EXPECT_EQ(p.wait(10s), 1) << p.output();
        stop_boards();
        const std::string summary = "summary: [Task1] 成功 [Task2] 中止";
        EXPECT_NE(p.output().find(summary), std::string::npos) << p.output();
        EXPECT_NE(log_text().find(" - INFO - " + summary), std::string::npos) << log_text();
        const auto records = record_lines();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("\"slot\":1"), std::string::npos) << records[0];
        fs::remove_all(work());
        fs::remove_all(dir_.path() / "dump");
    }
}

// Standard output into a reader that goes away (`| head`): the slots go on,
// every board is programmed, and the log file has the rest.
TEST_F(HeadlessStop, ClosedStandardOutputDoesNotStopProgramming) {
    // Board 1 answers each flash write 30 ms late: it is still at work when the reader goes.
    start_boards(2, {"--fault", "1/late:0x31*always=30"});
    const Bytes image = pattern(100000, 4);
    write_file_bytes(dir_.file("image.bin"), image);
    save(settings());
    test::ChildOptions o;
    o.cwd = work();
    ChildProcess p(test::command_line(bin_dir() / "zelvor_mass_production_tool", {"--headless"}), o);
    ASSERT_TRUE(p.wait_output("[Task1] 成功", 60s)) << p.output();
    EXPECT_EQ(p.output().find("[Task2] 成功"), std::string::npos) << "board 1 ended too early for the test";
    p.close_output();
    EXPECT_EQ(p.wait(60s), 0);
    stop_boards();
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(
            read_file_bytes((dir_.path() / "dump" / ("board" + std::to_string(b)) / "flash_00000000.bin").string()),
            image);
    }
    EXPECT_NE(log_text().find("summary: [Task1] 成功 [Task2] 成功"), std::string::npos) << log_text();
    EXPECT_EQ(record_lines().size(), 2u);
}

// Settings the station cannot run on are refused at once, naming what is
// wrong, before any board is contacted; a file that is no settings file at
// all (a pipe, far too large) is never read.
TEST_F(HeadlessStop, SettingsRefusedBeforeAnyBoardIsContacted) {
    start_boards(2);
    write_file_bytes(dir_.file("image.bin"), pattern(4000, 5));
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;  // on the settings saved as config.toml
        std::string settings_file;              // empty: config.toml
        std::string expected;
    };
    const fs::path link = dir_.path() / "port-link";
    fs::create_symlink(ports_[0], link);
    std::string double_slash = ports_[0];
    double_slash.insert(double_slash.find('/', 1), "/");  // "/dev//pts/N"
    const std::vector<Case> cases{
        {"pipe as settings", {}, "fifo.toml", "fifo.toml is not a regular file"},
        {"settings larger than 1 MiB", {}, "big.toml", "big.toml is larger than 1048576 bytes"},
        {"unknown mode", [](Settings& s) { s.mode = 7; }, "", "mfg_mode 7 is not a mode"},
        {"unknown encryption", [](Settings& s) { s.encrypt = 7; }, "", "mfg_encrypt = 7 is not an encryption choice"},
        {"unknown rate", [](Settings& s) { s.uartspeed = 9; }, "", "mfg_uartspeed 9 "},
        {"one port through a link",
         [&](Settings& s) {
             s.slots[0].uart = link.string();
             s.slots[1].uart = double_slash;
         },
         "", "slots 1 and 2 reach one device, " + ports_[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        Settings s = settings();
        if (c.change) c.change(s);
        save(s);
        if (c.settings_file == "fifo.toml") {
            ASSERT_EQ(::mkfifo((work() / "fifo.toml").c_str(), 0600), 0);
        }
        if (c.settings_file == "big.toml") {
            std::ofstream big(work() / "big.toml");
            big << file_text(work() / "config.toml") << "# " << std::string(2u << 20, 'x') << "\n";
        }
        const std::string file = c.settings_file.empty() ? "config.toml" : c.settings_file;
        auto p = station({"--headless", "--settings", file});
        const int rc = p.wait(10s);
        if (rc == -1) {
            p.signal(SIGKILL);
            p.wait();
        }
        EXPECT_EQ(rc, 1) << p.output();
        EXPECT_NE(p.output().find(c.expected), std::string::npos) << p.output();
    }
    stop_boards();
    EXPECT_EQ(board_commands(0), "");
    EXPECT_EQ(board_commands(1), "");
}

// The child processes of a process (its link programs), from every thread's list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t c = 0; in >> c;) out.push_back(c);
    }
    return out;
}

// True while a process exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid) { return !test::process_gone(pid); }

// The station writes the flash on every slot of `slots` ("load 4088/200000");
// then `freeze` stops what serves the links, so that each slot is inside a
// link call that does not return, and SIGTERM stops the station: it ends
// within its give-up time, with every slot's final status and the summary on
// the console and in the log.
void expect_stop_ends_frozen_run(HeadlessStop& t, int slots, const std::function<void(pid_t station)>& freeze) {
    auto p = t.station({"--headless"});
    const auto writing = [&t, slots] {
        const std::string log = t.log_text();
        for (int i = 1; i <= slots; ++i) {
            if (!std::regex_search(log, std::regex("\\[Task" + std::to_string(i) + "\\] load \\d+/"))) return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !writing() && p.wait(0ms) == -1)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(writing()) << p.output() << t.log_text();
    freeze(p.pid());
    std::this_thread::sleep_for(200ms);
    p.signal(SIGTERM);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = p.wait(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (rc == -1) {
        p.signal(SIGKILL);
        p.wait();
    }
    EXPECT_EQ(rc, 1) << p.output();
    EXPECT_LT(took, 3s);
    std::string summary = "summary:";
    for (int i = 1; i <= slots; ++i) {
        const std::string task = "[Task" + std::to_string(i) + "]";
        // The link did freeze: the stop gave up on the slot.
        EXPECT_NE(p.output().find(task + " did not stop in time"), std::string::npos) << p.output();
        EXPECT_NE(p.output().find(task + " 中止"), std::string::npos) << p.output();
        summary += " " + task + " 中止";
    }
    EXPECT_NE(p.output().find(summary), std::string::npos) << p.output();
    EXPECT_NE(t.log_text().find(summary), std::string::npos) << t.log_text();
}

// Probes that stop answering in the middle of a write (their simulator stopped).
TEST_F(HeadlessStop, StopEndsTheStationWhateverAFrozenProbeDoes) {
    const fs::path socket = dir_.path() / "probes.sock";
    // zv31x starts its loader by registers: no J-Link Commander is involved.
    sim_.emplace(bin_dir() / "zvrk_board_sim",
                 std::vector<std::string>{"--family", "zv31x", "--boards", "2", "--jlink-probes", "4100",
                                          "--jlink-socket", socket.string(), "--flash-timing", "--ports-file",
                                          dir_.file("ports.txt"), "--dump", dir_.file("dump")},
                 dir_.path(), dir_.path() / "sim.out");
    ASSERT_EQ(test::read_ports_file(dir_.file("ports.txt")).size(), 2u) << sim_->output();
    ScopedEnv server("ZVRK_SIM_JLINK_SERVER", socket.string());
    ScopedEnv library("ZVRK_JLINK_LIBRARY", (bin_dir() / "libzvrk_sim_jlinkarm.so").string());
    write_file_bytes(dir_.file("image.bin"), pattern(200000, 6));
    Settings s;
    s.chip = "ZV316/318";
    s.interface = "JLink";
    s.flash = true;
    s.imgpath_flash = dir_.file("image.bin");
    s.slots[0] = {true, "", "4100"};
    s.slots[1] = {true, "", "4101"};
    save(s);
    expect_stop_ends_frozen_run(*this, 2, [this](pid_t) { sim_->signal(SIGSTOP); });
    stop_boards();
}

// The OpenOCD server the link started stops answering in the middle of a
// write; the station that gives up leaves no server of its own behind.
TEST_F(HeadlessStop, StopEndsTheStationWhateverAFrozenOpenocdServerDoes) {
    dir_.write("sim.cfg", "adapter driver ftdi\nsim_family zv320\n");
    ScopedEnv program("ZVRK_OPENOCD", (bin_dir() / "zvrk_openocd_sim").string());
    ScopedEnv cfg("ZVRK_OPENOCD_CFG", dir_.file("sim.cfg"));
    ScopedEnv port("ZVRK_OPENOCD_PORT", "0");
    write_file_bytes(dir_.file("image.bin"), pattern(200000, 7));
    Settings s;
    s.chip = "ZV320/322";
    s.interface = "OpenOCD";
    s.flash = true;
    s.imgpath_flash = dir_.file("image.bin");
    s.slots[0] = {true, "", ""};
    save(s);
    std::vector<pid_t> servers;
    expect_stop_ends_frozen_run(*this, 1, [&servers](pid_t station) {
        servers = children_of(station);
        for (const pid_t c : servers) ::kill(c, SIGSTOP);
    });
    ASSERT_EQ(servers.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (process_alive(servers[0]) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const bool left_behind = process_alive(servers[0]);
    if (left_behind) ::kill(servers[0], SIGKILL);  // the test's own clean-up
    EXPECT_FALSE(left_behind) << "the OpenOCD server outlived the station";
}

}  // namespace
}  // namespace zvrk::station
