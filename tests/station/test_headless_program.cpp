// The station program without a window, on pseudo-terminal boards of
// zvrk_board_sim: every enabled slot programs its board, the log file and the
// records are written, and SIGTERM ends an auto run cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "station/zvrk_board_record.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

namespace fs = std::filesystem;
using test::bin_dir;
using test::ChildProcess;

std::vector<std::string> file_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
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

class HeadlessProgram : public ::testing::Test {
protected:
    // Boards of the simulator, and settings with one enabled slot per board.
    void start_boards(int n, std::vector<std::string> extra = {}) {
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
    ChildProcess station(std::vector<std::string> args) {
        fs::create_directories(work());
        return ChildProcess(bin_dir() / "zelvor_mass_production_tool", std::move(args), work(), work() / "out.txt");
    }
    void stop_boards() {
        sim_->signal(SIGTERM);
        ASSERT_EQ(sim_->wait(), 0) << sim_->output();
    }

    TempDir dir_;
    std::optional<ChildProcess> sim_;
    std::vector<std::string> ports_;
};

TEST_F(HeadlessProgram, ThreeSlotsProgramTheirBoards) {
    start_boards(3, {"--fault", "2/fail:0x31*always"});
    const Bytes image = pattern(30000, 1);
    write_file_bytes(dir_.file("image.bin"), image);
    fs::create_directories(work());
    save_settings(settings(), (work() / "config.toml").string());
    auto p = station({"--headless"});
    EXPECT_EQ(p.wait(), 1) << p.output();  // slot 3's board refuses its flash writes
    stop_boards();
    const std::string out = p.output();
    EXPECT_NE(out.find("summary: [Task1] 成功 [Task2] 成功 [Task3] 失败"), std::string::npos) << out;
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(
            read_file_bytes((dir_.path() / "dump" / ("board" + std::to_string(b)) / "flash_00000000.bin").string()),
            image);
    }
    // One log file of this start, every line of a slot marked with its task.
    const auto logs = files_in(work() / "log", ".log");
    ASSERT_EQ(logs.size(), 1u);
    const auto log = file_lines(logs[0]);
    int task3_errors = 0;
    for (const auto& l : log) {
        if (l.find(" - ERROR - [Task3] ") != std::string::npos) ++task3_errors;
    }
    EXPECT_GT(task3_errors, 0);
    // A record per board, the failed one with its tool error code.
    const auto records = files_in(work() / "log", ".jsonl");
    ASSERT_EQ(records.size(), 1u);
    const auto lines = file_lines(records[0]);
    ASSERT_EQ(lines.size(), 3u);
    int failures = 0;
    for (const auto& l : lines) {
        if (l.find("\"result\":\"failure\"") != std::string::npos) {
            ++failures;
            EXPECT_NE(l.find("\"slot\":3"), std::string::npos) << l;
            EXPECT_EQ(l.find("\"error_code\":\"\""), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find("\"sha256\":\"" + sha256_hex(image) + "\""), std::string::npos) << l;
        }
    }
    EXPECT_EQ(failures, 1);
}

// Auto mode runs until SIGTERM; the program stops every slot and ends well
// within two seconds, and no line is reported after the stop.
TEST_F(HeadlessProgram, AutoModeStopsOnSigterm) {
    start_boards(2);
    write_file_bytes(dir_.file("image.bin"), pattern(8000, 2));
    Settings s = settings();
    s.autoburn = true;
    fs::create_directories(work());
    save_settings(s, (work() / "config.toml").string());
    auto p = station({"--headless", "--settings", "config.toml"});
    ASSERT_TRUE(p.wait_output("[Task2] 成功", std::chrono::seconds(60))) << p.output();
    ASSERT_TRUE(p.wait_output("[Task1] 成功", std::chrono::seconds(60))) << p.output();
    p.signal(SIGTERM);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = p.wait(std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_NE(rc, -1);
    EXPECT_NE(p.output().find("summary:"), std::string::npos) << p.output();
    stop_boards();
}

// A stop while one slot is still at work: that slot shows 中止, a slot whose
// board was already programmed keeps its 成功.
TEST_F(HeadlessProgram, StopKeepsTheStatusOfSlotsAlreadyDone) {
    start_boards(2, {"--fault", "1/silence:0x31*always"});  // board 1 never answers a flash write
    write_file_bytes(dir_.file("image.bin"), pattern(8000, 3));
    fs::create_directories(work());
    save_settings(settings(), (work() / "config.toml").string());
    auto p = station({"--headless"});
    ASSERT_TRUE(p.wait_output("[Task1] 成功", std::chrono::seconds(60))) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
    stop_boards();
    EXPECT_NE(p.output().find("summary: [Task1] 成功 [Task2] 中止"), std::string::npos) << p.output();
}

// --build does not hold the stop signals back: a build stuck waiting (here for
// the chip directory's build lock, which the test holds) ends on Ctrl-C or SIGTERM.
TEST_F(HeadlessProgram, BuildEndsOnAStopSignal) {
    // The program takes its data tree from its own directory: a private one.
    const fs::path app = dir_.path() / "app";
    fs::create_directories(app);
    std::error_code ec;
    fs::create_hard_link(bin_dir() / "zelvor_mass_production_tool", app / "zelvor_mass_production_tool", ec);
    if (ec) fs::copy_file(bin_dir() / "zelvor_mass_production_tool", app / "zelvor_mass_production_tool");
    fs::copy(bin_dir() / "zv320", app / "zv320", fs::copy_options::recursive);
    fs::copy(bin_dir() / "common", app / "common", fs::copy_options::recursive);
    // Another build holds the chip directory.
    const int lock = ::open((app / "zv320" / "build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    fs::create_directories(work());
    Settings s;
    s.chip = "ZV320/322";
    save_settings(s, (work() / "config.toml").string());
    ChildProcess p(app / "zelvor_mass_production_tool", {"--build"}, work(), work() / "out.txt");
    // The build has the lock file open once it waits for the lock.
    const auto holds_lock = [&] {
        std::error_code e;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd", e)) {
            if (fs::read_symlink(fd.path(), e).filename() == "build.lock") return true;
        }
        return false;
    };
    for (int i = 0; i < 2000 && !holds_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(holds_lock()) << p.output();
    // SIGTERM rather than SIGINT: a test run started in the background may
    // pass SIGINT on ignored. Both were held back alike.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 128 + SIGTERM) << p.output();
    ::close(lock);
}

// A board whose record cannot be written keeps its 成功, but the run is not a
// success: the record error is on the console, naming the file, and the exit
// status is 1. The start says that the efuse is written without read-back.
TEST_F(HeadlessProgram, ABoardWithoutItsRecordFailsTheRun) {
    start_boards(1);
    write_file_bytes(dir_.file("image.bin"), pattern(6000, 4));
    Bytes efuse(128, 0);
    Bytes mask(128, 0);
    mask[4] = 0xFF;
    efuse[4] = 0x5A;
    write_file_bytes(dir_.file("efuse.bin"), efuse);
    write_file_bytes(dir_.file("efuse_mask.bin"), mask);
    Settings s = settings();
    s.efuse = true;
    s.imgpath_efuse = dir_.file("efuse.bin");
    fs::create_directories(work() / "log");
    save_settings(s, (work() / "config.toml").string());
    // The day's record file cannot be opened (for the day of a run near midnight too).
    const RecordWriter names(work() / "log");
    const auto t = std::chrono::system_clock::now();
    for (const auto& when : {t, t + std::chrono::minutes(10)}) fs::create_directories(names.file_for(when));
    auto p = station({"--headless"});
    EXPECT_EQ(p.wait(), 1) << p.output();
    stop_boards();
    const std::string out = p.output();
    EXPECT_NE(out.find("summary: [Task1] 成功"), std::string::npos) << out;
    // The station writes its records under log/ of its working directory.
    EXPECT_NE(out.find("[Task1] Error: board record not written: cannot open log/" +
                       names.file_for(t).filename().string() + ": Is a directory"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("1 board records not written"), std::string::npos) << out;
    const auto first = out.find("efuse is programmed without read-back");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("efuse is programmed without read-back", first + 1), std::string::npos) << out;
}

// Why a slot failed reaches the console without --verbose.
TEST_F(HeadlessProgram, TheCauseOfAFailedSlotIsShown) {
    write_file_bytes(dir_.file("image.bin"), pattern(100, 5));
    write_file_bytes(dir_.file("not-a-port"), Bytes{'x'});
    ports_ = {dir_.file("not-a-port")};
    fs::create_directories(work());
    save_settings(settings(), (work() / "config.toml").string());
    auto p = station({"--headless"});
    EXPECT_EQ(p.wait(), 1) << p.output();
    // Loader lines are folded to lower case.
    std::string expected = "error: cannot open serial port " + dir_.file("not-a-port") + ": it is not a serial device";
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(p.output().find(expected), std::string::npos) << p.output();
}

TEST_F(HeadlessProgram, SettingsErrorsAndHelp) {
    auto help = station({"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.output().find("--headless"), std::string::npos);
    auto missing = station({"--headless", "--settings", "none.toml"});
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_NE(missing.output().find("none.toml"), std::string::npos) << missing.output();
    auto bad = station({"--frobnicate"});
    EXPECT_EQ(bad.wait(), 2);
}

}  // namespace
}  // namespace zvrk::station
