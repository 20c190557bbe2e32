// Eight slots at once on eight simulated boards: every board holds the image,
// every board has its record, and (under ThreadSanitizer) no race.
#include <fstream>
#include <set>

#include "station/zvrk_board_record.hpp"
#include "station/zvrk_task_worker.hpp"
#include "station_fixture.hpp"

namespace zvrk::station::testing {
namespace {

// Each family string given at the bottom runs the whole eight-slot test once, with its own board
// names, chip text and expected device prefix.
class EightSlots : public StationTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EightSlots, ProgramInParallelAndRecordEachBoard) {
    const std::string family = GetParam();
    // The image size of 40000 bytes comes back in every record as "size":40000, next to the
    // SHA-256 of these same bytes.
    const Bytes image = pattern_bytes(40000, 11);
    const std::string image_path = file("image.bin", image);
    RecordWriter records(app_.path() / "log");
    // The boards are declared before the workers, so the workers are destroyed first and no worker
    // outlives the board it drives.
    std::vector<std::unique_ptr<SimBoard>> boards;
    std::vector<std::unique_ptr<TaskWorker>> workers;
    std::mutex status_mutex;
    // Worker threads fill this map through their callbacks under status_mutex; the main thread
    // reads it only after every join, so it takes no lock.
    std::map<int, std::string> finished;
    for (int i = 1; i <= 8; ++i) {
        // Every board reports the same JEDEC bytes, seen in the record as "ef4015", and a MAC
        // whose last byte is the slot number, so slot 1 gives "020000000001".
        boards.push_back(std::make_unique<SimBoard>(
            family, "par-" + family + "-" + std::to_string(i), std::array<std::uint8_t, 3>{0xEF, 0x40, 0x15},
            std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}));
        Settings s;
        // Any family other than "zv320" is given the ZV211/213 chip text.
        s.chip = family == "zv320" ? "ZV320/322" : "ZV211/213";
        s.flash = true;
        // The record writes this address zero-padded to eight hex digits, as "0x00004000".
        s.address = "0x4000";
        s.imgpath_flash = image_path;
        TaskWorker::Job job;
        job.num = i;
        job.chip = chip_pair(s.chip);
        job.config = s.to_map();
        job.cfg = config(family, family, boards.back()->name);
        job.cfg.set("LOAD_CFG", "check_mac", "true");
        job.clock = &clock_;
        job.records = &records;
        // i is captured by value, so each callback writes only its own slot's entry: the text 成功
        // on success, or else the flow's error text.
        job.finished = [&status_mutex, &finished, i](const FlowResult& r) {
            std::lock_guard lock(status_mutex);
            finished[i] = r.success ? "成功" : r.error;
        };
        workers.push_back(std::make_unique<TaskWorker>(std::move(job)));
    }
    // Every worker is started before any join, so all eight jobs run at the same time.
    for (auto& w : workers) w->start();
    for (auto& w : workers) w->join();

    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(finished[i], "成功") << text();
        EXPECT_TRUE(boards[static_cast<std::size_t>(i - 1)]->flash_holds(0x4000, image));
        EXPECT_GT(count("[Task" + std::to_string(i) + "] [all success]"), 0);
    }

    // Reads the file that file_for picks for the current time, which must hold exactly one line
    // for each of the eight slots.
    std::ifstream in(records.file_for(std::chrono::system_clock::now()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u);
    std::set<std::string> macs;
    const std::string sha = "\"sha256\":\"" + sha256_hex(image) + "\"";
    for (const auto& l : lines) {
        EXPECT_NE(l.find("\"result\":\"success\""), std::string::npos) << l;
        EXPECT_NE(l.find("\"jedec_id\":\"ef4015\""), std::string::npos) << l;
        EXPECT_NE(l.find("\"address\":\"0x00004000\",\"size\":40000," + sha + ",\"digest_matched\":true"),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find("\"attempts\":1"), std::string::npos) << l;
        const auto m = l.find("\"mac\":\"");
        ASSERT_NE(m, std::string::npos) << l;
        // The 7 skips the text "mac":" and leaves the 12 hex digits of the MAC.
        macs.insert(l.substr(m + 7, 12));
        EXPECT_NE(l.find("\"device\":\"par-" + family + "-"), std::string::npos) << l;
    }
    EXPECT_EQ(macs.size(), 8u);  // each board's own MAC
    // The set is sorted, so its first entry is slot 1's MAC.
    EXPECT_EQ(*macs.begin(), "020000000001");
}

INSTANTIATE_TEST_SUITE_P(Families, EightSlots, ::testing::Values("zv320", "zv31x"));

}  // namespace
}  // namespace zvrk::station::testing
