// The board record file: a record goes in whole or not at all, always on a
// line of its own; a file that cannot be written is an error naming it; every
// record carries its station and an id of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include "station/zvrk_board_record.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

namespace fs = std::filesystem;

BoardRecord sample(int slot) {
    BoardRecord r;
    r.station = "line3-pc2";
    r.time = std::chrono::system_clock::now();
    r.slot = slot;
    r.interface = "uart";
    r.device = "/dev/ttyUSB" + std::to_string(slot);
    r.chip = "zv320";
    r.family = "zv320";
    r.mac = "112233445566";
    r.jedec_id = "ef4015";
    r.files.push_back({"/data/app.bin", 0x2000, 4096, std::string(64, 'a'), true});
    r.attempts = 1;
    r.result = "success";
    r.status = "成功";
    return r;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// A record that does not fit (a file-size limit in a child process stands in
// for a full disk) leaves the file exactly as it was: no half line for the
// next record to be glued onto. The next record that fits is a line of its own.
TEST(RecordFile, AShortWriteTakesThePartBack) {
    TempDir dir;
    RecordWriter writer(dir.path());
    BoardRecord first = sample(1);
    writer.append(first);
    const fs::path file = writer.file_for(first.time);
    const std::string before = read_text(file);
    ASSERT_FALSE(before.empty());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A write past the limit fails with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = before.size() + 40;  // room for 40 bytes of the next record only
        const rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
        BoardRecord second = sample(2);
        second.time = first.time;
        try {
            writer.append(second);
        } catch (const std::exception& e) {
            const std::string what = e.what();
            ::_exit(what.find(file.string()) != std::string::npos && writer.failures() == 1 ? 0 : 2);
        }
        ::_exit(1);  // the record was taken as written
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error; 2: the error does not name the file; 3: no limit";
    EXPECT_EQ(read_text(file), before);

    BoardRecord third = sample(3);
    third.time = first.time;
    writer.append(third);
    const auto lines = lines_of(read_text(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], record_json(third));
}

// A file whose last line has no end (a record cut off by a crash): the new
// record starts a line of its own, so readers lose at most the broken line.
TEST(RecordFile, ARecordNeverStartsOnALineWithoutEnd) {
    TempDir dir;
    RecordWriter writer(dir.path());
    BoardRecord r = sample(4);
    const fs::path file = writer.file_for(r.time);
    {
        std::ofstream out(file, std::ios::binary);
        out << "{\"slot\":1}\n{\"slot\":2,\"fi";
    }
    writer.append(r);
    const auto lines = lines_of(read_text(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"slot\":2,\"fi");
    EXPECT_EQ(lines[2], record_json(r));
    EXPECT_EQ(read_text(file).back(), '\n');
}

// A file that cannot be opened is an error that names it and says why, and is
// counted; the writer goes on with the next record once the file can be written.
TEST(RecordFile, AnUnwritableFileIsAnErrorNamingIt) {
    struct Case {
        const char* name;
        bool dir_is_a_file;  // else: the day's file is a directory
        const char* reason;
    };
    const std::vector<Case> cases{
        {"records folder is a file", true, "Not a directory"},
        {"records file is a folder", false, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path records = dir.path() / "log";
        RecordWriter writer(records);
        BoardRecord r = sample(5);
        const fs::path file = writer.file_for(r.time);
        if (c.dir_is_a_file) {
            dir.write("log", "not a folder");
        } else {
            fs::create_directories(file);
        }
        try {
            writer.append(r);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
        EXPECT_EQ(writer.failures(), 1u);
        fs::remove_all(records);
        writer.append(r);
        EXPECT_EQ(lines_of(read_text(file)).size(), 1u);
        EXPECT_EQ(writer.failures(), 1u);
    }
}

// Ids: station name, the run's start and a sequence number, so a record
// delivered twice is known; two runs of one station never share an id.
TEST(RecordFile, EveryRecordHasItsStationAndAnIdOfItsOwn) {
    TempDir dir;
    const auto start = std::chrono::system_clock::from_time_t(1797500000) + std::chrono::milliseconds(250);
    RecordWriter run1(dir.path(), start);
    RecordWriter run2(dir.path(), start + std::chrono::seconds(1));
    EXPECT_EQ(run1.run_stamp(), "20261217T093320.250Z-" + std::to_string(::getpid()));
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        for (RecordWriter* w : {&run1, &run2}) {
            BoardRecord r = sample(i + 1);
            w->append(r);
            EXPECT_EQ(r.id, "line3-pc2/" + w->run_stamp() + "/" + std::to_string(i + 1));
            ids.insert(r.id);
        }
    }
    EXPECT_EQ(ids.size(), 6u);

    BoardRecord failed = sample(7);
    failed.result = "failure";
    failed.error_code = "0036";
    failed.error_message = "ZVRK FLASH WRITE FAIL";
    failed.efuse = EfuseRecord{"/data/efusedata.bin", std::string(64, 'b'), std::string(64, 'c'), true, false};
    run1.append(failed);
    const std::string json = record_json(failed);
    EXPECT_EQ(json.rfind("{\"id\":\"line3-pc2/" + run1.run_stamp() + "/4\",\"station\":\"line3-pc2\",", 0), 0u) << json;
    EXPECT_NE(json.find("\"written\":true,\"verified\":false}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"error_code\":\"0036\",\"error_message\":\"ZVRK FLASH WRITE FAIL\"}"), std::string::npos)
        << json;
}

}  // namespace
}  // namespace zvrk::station
