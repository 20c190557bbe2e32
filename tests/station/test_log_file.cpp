// The log file: its name, line format and levels, whole records from many
// threads, and the 24-hour rotation on the virtual clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>

#include "station/zvrk_log_file.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-03-01 10:20:30.250 UTC; the tests run in UTC so names are known.
std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

system_clock::time_point start_time() { return system_clock::from_time_t(1709288430) + 250ms; }

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    std::vector<std::string> lines(const std::filesystem::path& p) const {
        std::ifstream in(p);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    TempDir dir_;
    VirtualClock clock_;
};

TEST_F(LogFileTest, FileIsNamedByTheStartAndCreatedAtOnce) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    EXPECT_EQ(log.path(), dir_.path() / "log" / "20240301_102030.log");
    EXPECT_TRUE(std::filesystem::exists(log.path()));
    EXPECT_EQ(std::filesystem::file_size(log.path()), 0u);
}

// Every line of a record carries the time, the level and the slot of its
// first line: a progress record of several lines ("load 4088/8192", ...)
// stays readable and searchable by slot.
TEST_F(LogFileTest, LineFormatAndLevels) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    log.write(LogLevel::Info, "[Task1] program start");
    clock_.advance(1234ms);
    log.write(LogLevel::Error, "[Task2] flash write check fail\nsecond line");
    log.write(LogLevel::Info, "[Task3] load 4088/8192\r\nload 8176/8192\n\n  \nload 8192/8192");
    log.write(LogLevel::Info, "no slot\ncontinued");
    EXPECT_EQ(lines(log.path()), (std::vector<std::string>{
                                     "2024-03-01 10:20:30,250 - INFO - [Task1] program start",
                                     "2024-03-01 10:20:31,484 - ERROR - [Task2] flash write check fail",
                                     "2024-03-01 10:20:31,484 - ERROR - [Task2] second line",
                                     "2024-03-01 10:20:31,484 - INFO - [Task3] load 4088/8192",
                                     "2024-03-01 10:20:31,484 - INFO - [Task3] load 8176/8192",
                                     "2024-03-01 10:20:31,484 - INFO - [Task3] load 8192/8192",
                                     "2024-03-01 10:20:31,484 - INFO - no slot",
                                     "2024-03-01 10:20:31,484 - INFO - continued",
                                 }));
}

// Records every 30 minutes for 50 hours: two rotations, at 24 h and 48 h, each
// file renamed to the start date of its period; writing goes on under the start name.
TEST_F(LogFileTest, FiftyHourRunLeavesTwoRotatedFiles) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    for (int half_hours = 0; half_hours <= 100; ++half_hours) {
        log.write(LogLevel::Info, "record " + std::to_string(half_hours));
        clock_.advance(30min);
    }
    EXPECT_EQ(names(dir_.path() / "log"),
              (std::vector<std::string>{"20240301_102030.log", "20240301_102030.log.2024-03-01",
                                        "20240301_102030.log.2024-03-02"}));
    const auto first = lines(dir_.path() / "log" / "20240301_102030.log.2024-03-01");
    const auto second = lines(dir_.path() / "log" / "20240301_102030.log.2024-03-02");
    const auto current = lines(log.path());
    ASSERT_EQ(first.size(), 48u);  // records 0..47; record 48 (at 24 h) opens the second period
    EXPECT_NE(first.back().find("record 47"), std::string::npos);
    ASSERT_EQ(second.size(), 48u);
    EXPECT_NE(second.front().find("2024-03-02 10:20:30,250 - INFO - record 48"), std::string::npos);
    ASSERT_EQ(current.size(), 5u);
    EXPECT_NE(current.back().find("2024-03-03 12:20:30,250 - INFO - record 100"), std::string::npos);
}

// On the real clock a record carries the wall time at which it is written,
// not the start time plus the time elapsed since: the two part when the
// system time is set after the start or the machine was suspended.
TEST_F(LogFileTest, RecordTimeIsTheWallTimeOnTheRealClock) {
    const auto start = system_clock::now() - 1h;  // as if the system time moved on by an hour since the start
    LogFile log(dir_.path() / "log", start);
    log.write(LogLevel::Info, "now");
    const auto all = lines(log.path());
    ASSERT_EQ(all.size(), 1u);
    std::tm tm{};
    std::istringstream in(all[0]);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    ASSERT_FALSE(in.fail()) << all[0];
    const auto written = system_clock::from_time_t(::timegm(&tm));
    EXPECT_LT(std::chrono::abs(written - system_clock::now()), 5min) << all[0];
    EXPECT_EQ(log.path().filename().string(), start_name_text(start) + ".log");
}

// The period runs from the rotation, not from the planned end: a quiet night
// moves the next rotation later.
TEST_F(LogFileTest, PeriodRunsFromTheRotation) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    log.write(LogLevel::Info, "a");
    clock_.advance(30h);
    log.write(LogLevel::Info, "b");  // rotates; next period ends at 54 h
    clock_.advance(23h);
    log.write(LogLevel::Info, "c");  // 53 h: same period
    EXPECT_EQ(names(dir_.path() / "log").size(), 2u);
    clock_.advance(1h);
    log.write(LogLevel::Info, "d");  // 54 h: rotates, named by the period start (2024-03-02 16:20)
    EXPECT_EQ(names(dir_.path() / "log"),
              (std::vector<std::string>{"20240301_102030.log", "20240301_102030.log.2024-03-01",
                                        "20240301_102030.log.2024-03-02"}));
    EXPECT_EQ(lines(dir_.path() / "log" / "20240301_102030.log.2024-03-02").size(), 2u);
}

// A log directory taken away while the station runs: the rotation neither
// throws into the printing thread (a loader run would fail on it) nor drops
// the later records; it makes the directory again.
TEST_F(LogFileTest, RotationAfterTheDirectoryWentAwayKeepsLogging) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    log.write(LogLevel::Info, "before");
    std::filesystem::remove_all(dir_.path() / "log");
    clock_.advance(25h);
    EXPECT_NO_THROW(log.write(LogLevel::Info, "after the rotation"));
    EXPECT_NO_THROW(log.write(LogLevel::Error, "and on"));
    EXPECT_EQ(lines(log.path()), (std::vector<std::string>{
                                     "2024-03-02 11:20:30,250 - INFO - after the rotation",
                                     "2024-03-02 11:20:30,250 - ERROR - and on",
                                 }));
}

// The log directory removed between two lines (a clean-up script, an
// operator): the next line makes it and its file again instead of going
// into the removed file.
TEST_F(LogFileTest, DirectoryRemovedBetweenTwoLinesIsMadeAgain) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    log.write(LogLevel::Info, "[Task1] before");
    std::filesystem::remove_all(dir_.path() / "log");
    clock_.advance(1s);
    log.write(LogLevel::Info, "[Task1] after");
    log.write(LogLevel::Error, "[Task2] and on");
    EXPECT_EQ(lines(log.path()), (std::vector<std::string>{
                                     "2024-03-01 10:20:31,250 - INFO - [Task1] after",
                                     "2024-03-01 10:20:31,250 - ERROR - [Task2] and on",
                                 }));
    // Only the file was taken away: the same.
    std::filesystem::remove(log.path());
    log.write(LogLevel::Info, "[Task1] again");
    EXPECT_EQ(lines(log.path()), (std::vector<std::string>{"2024-03-01 10:20:31,250 - INFO - [Task1] again"}));
}

// A rotation never replaces a rotated file. On the 25-hour day at the end of
// summer time, a period that starts at 00:30 ends at 23:30 of the same date,
// so the second period's file gets the first one's name: it takes the next
// free name instead, and both days stay.
TEST_F(LogFileTest, TwentyFiveHourDayKeepsBothRotatedFiles) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const auto start = system_clock::from_time_t(1729981800);  // 2024-10-27 00:30:00 CEST
    LogFile log(dir_.path() / "log", start, &clock_);
    EXPECT_EQ(log.path().filename().string(), "20241027_003000.log");
    for (int hours = 0; hours <= 48; ++hours) {
        log.write(LogLevel::Info, "hour " + std::to_string(hours));
        clock_.advance(1h);
    }
    EXPECT_EQ(names(dir_.path() / "log"),
              (std::vector<std::string>{"20241027_003000.log", "20241027_003000.log.2024-10-27",
                                        "20241027_003000.log.2024-10-27.1"}));
    const auto first = lines(dir_.path() / "log" / "20241027_003000.log.2024-10-27");
    ASSERT_EQ(first.size(), 24u);
    EXPECT_NE(first.front().find("2024-10-27 00:30:00,000 - INFO - hour 0"), std::string::npos);
    const auto second = lines(dir_.path() / "log" / "20241027_003000.log.2024-10-27.1");
    ASSERT_EQ(second.size(), 24u);
    EXPECT_NE(second.front().find("2024-10-27 23:30:00,000 - INFO - hour 24"), std::string::npos);
    EXPECT_EQ(lines(log.path()).size(), 1u);
}

// After the clock was set back, a new start can get the name of an earlier
// one, and a rotation the name of a file rotated before: neither replaces
// nor appends to what is there.
TEST_F(LogFileTest, ClockSetBackNeverReusesAFile) {
    {
        LogFile first(dir_.path() / "log", start_time(), &clock_);
        first.write(LogLevel::Info, "first run, day 1");
        clock_.advance(24h);
        first.write(LogLevel::Info, "first run, day 2");
    }
    // The clock set back to the first start: the same start second again.
    VirtualClock again;
    LogFile second(dir_.path() / "log", start_time(), &again);
    EXPECT_EQ(second.path().filename().string(), "20240301_102030_1.log");
    second.write(LogLevel::Info, "second run, day 1");
    again.advance(24h);
    second.write(LogLevel::Info, "second run, day 2");
    EXPECT_EQ(names(dir_.path() / "log"),
              (std::vector<std::string>{"20240301_102030.log", "20240301_102030.log.2024-03-01",
                                        "20240301_102030_1.log", "20240301_102030_1.log.2024-03-01"}));
    const auto kept = lines(dir_.path() / "log" / "20240301_102030.log.2024-03-01");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].find("first run, day 1"), std::string::npos);

    // A rotated name taken by a file of any origin is kept as well.
    std::ofstream(dir_.path() / "log" / "20240301_102030_1.log.2024-03-02") << "kept\n";
    again.advance(24h);
    second.write(LogLevel::Info, "second run, day 3");
    EXPECT_EQ(lines(dir_.path() / "log" / "20240301_102030_1.log.2024-03-02"), (std::vector<std::string>{"kept"}));
    const auto moved = lines(dir_.path() / "log" / "20240301_102030_1.log.2024-03-02.1");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("second run, day 2"), std::string::npos);
}

// Two stations started in the same second each get a file of their own.
TEST_F(LogFileTest, TwoStartsInOneSecondGetTheirOwnFiles) {
    LogFile a(dir_.path() / "log", start_time(), &clock_);
    LogFile b(dir_.path() / "log", start_time() + 500ms, &clock_);
    LogFile c(dir_.path() / "log", start_time(), &clock_);
    EXPECT_EQ(a.path().filename().string(), "20240301_102030.log");
    EXPECT_EQ(b.path().filename().string(), "20240301_102030_1.log");
    EXPECT_EQ(c.path().filename().string(), "20240301_102030_2.log");
    a.write(LogLevel::Info, "a");
    b.write(LogLevel::Info, "b");
    c.write(LogLevel::Info, "c");
    EXPECT_EQ(lines(a.path()).size(), 1u);
    EXPECT_EQ(lines(b.path()).size(), 1u);
    EXPECT_NE(lines(b.path())[0].find(" - b"), std::string::npos);
    EXPECT_EQ(lines(c.path()).size(), 1u);
}

TEST_F(LogFileTest, RecordsOfManyThreadsStayWhole) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) log.write(LogLevel::Info, "[Task" + std::to_string(t) + "] " + body);
        });
    }
    for (auto& th : threads) th.join();
    const auto all = lines(log.path());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords));
    const std::regex shape(R"(2024-03-01 10:20:30,250 - INFO - \[Task([0-7])\] ([a-h])\2{199})");
    for (const auto& l : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
    }
}

TEST(ConsoleClassification, Table) {
    struct Case {
        const char* piece;
        PaneKind pane;
        LogLevel level;
        const char* pane_text;
    };
    const std::vector<Case> cases{
        {"[Task1] program finished", PaneKind::Success, LogLevel::Info, "[Task1] program finished"},
        {"[Task1] flash write check fail", PaneKind::Error, LogLevel::Error, "[Task1] flash write check fail"},
        {"[Task1] ========= chip flash id: ef4015 =========", PaneKind::Milestone, LogLevel::Info,
         "[Task1] chip flash id: ef4015 "},
        {"[Task1] unfailing", PaneKind::Error, LogLevel::Error, "[Task1] unfailing"},
        {"[Task1] open my_error_log.bin", PaneKind::Error, LogLevel::Error, "[Task1] open my_error_log.bin"},
        {"[Errno 2] No such file", PaneKind::Error, LogLevel::Error, "[Errno 2] No such file"},
        {"========= efuse load FAIL =========", PaneKind::Error, LogLevel::Error,
         "========= efuse load FAIL ========="},
        {"Error and Success", PaneKind::Error, LogLevel::Error, "Error and Success"},
        {"  [Task2] sha caled by host: 00  \r\n", PaneKind::None, LogLevel::Info, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        const auto p = classify_console_piece(c.piece);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->pane, c.pane);
        EXPECT_EQ(p->level, c.level);
        EXPECT_EQ(p->pane_text, c.pane_text);
    }
    EXPECT_FALSE(classify_console_piece(" \r\n \n\t"));
    EXPECT_FALSE(classify_console_piece(""));
}

// Console lines of any thread reach the file through the print routine with
// their task prefix; only pane lines go to the listener's pane.
TEST_F(LogFileTest, RedirectionLogsEveryThreadsLines) {
    LogFile log(dir_.path() / "log", start_time(), &clock_);
    std::vector<std::pair<PaneKind, std::string>> pane;
    {
        RedirectText redirect(log, [&](const ConsolePiece& p) {
            if (p.pane != PaneKind::None) pane.emplace_back(p.pane, p.pane_text);
        });
        redirect.install();
        std::thread([] {
            set_thread_name("3");
            zvrk::printf("Program Finished");
            zvrk::printf("Sha caled by host: ", "ab");
            zvrk::printf("Flash write check fail");
        }).join();
        redirect.write(" \r\n \n");  // a piece of blanks and line ends writes nothing
    }
    zvrk::printf("after uninstall");  // standard output again, not the file
    EXPECT_EQ(lines(log.path()), (std::vector<std::string>{
                                     "2024-03-01 10:20:30,250 - INFO - [Task3] program finished",
                                     "2024-03-01 10:20:30,250 - INFO - [Task3] sha caled by host: ab",
                                     "2024-03-01 10:20:30,250 - ERROR - [Task3] flash write check fail",
                                 }));
    EXPECT_EQ(pane, (std::vector<std::pair<PaneKind, std::string>>{
                        {PaneKind::Success, "[Task3] program finished"},
                        {PaneKind::Error, "[Task3] flash write check fail"},
                    }));
}

}  // namespace
}  // namespace zvrk::station
