// The production flow on simulated boards: what single-file mode programs,
// the auto loop's four outcomes, and the rebuild bound to its own run.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "sim_openocd.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "station/zvrk_task_worker.hpp"
#include "station_fixture.hpp"

namespace zvrk::station::testing {
namespace {

TEST(MaskFileName, Rules) {
    EXPECT_EQ(mask_file_name("C:/data/efusedata.bin"), "C:/data/efusedata_mask.bin");
    EXPECT_EQ(mask_file_name("/x/efuse.bin"), "/x/efuse_mask.bin");
    EXPECT_EQ(mask_file_name("/x/efuse"), "/x/efuse_mask");
    EXPECT_EQ(mask_file_name("/x/a.b.bin"), "/x/a.b_mask.bin");
    EXPECT_EQ(mask_file_name("efuse.bin"), "efuse_mask.bin");
}

TEST(FlowCpuType, OnlyTheZv31xDirectoryHasOne) {
    EXPECT_EQ(flow_cpu_type("zv31x"), "CPU0");
    EXPECT_EQ(flow_cpu_type("zv21x"), std::nullopt);
    EXPECT_EQ(flow_cpu_type("zv320"), std::nullopt);
    EXPECT_EQ(flow_cpu_type("zv220"), std::nullopt);
}

Settings single_file(bool flash, bool efuse) {
    Settings s;
    s.chip = "ZV320/322";
    s.flash = flash;
    s.efuse = efuse;
    return s;
}

class FlowOnBoard : public StationTest {
protected:
    // The efuse image (128 bytes for zv320) and its mask beside it.
    void efuse_files(const std::string& name) {
        efuse_data_ = Bytes(128, 0);
        Bytes mask(128, 0);
        for (std::size_t i = 0; i < 64; i += 4) {
            mask[i] = 0xFF;
            efuse_data_[i] = static_cast<std::uint8_t>(0x10 + i);
        }
        efuse_path_ = file(name, efuse_data_);
        file(fs::path(mask_file_name(name)).filename().string(), mask);
    }
    Bytes efuse_data_;
    std::string efuse_path_;
};

// Which files a single-file or development run writes: the settings' file at
// the settings' address, the settings' efuse file, or what the loader
// configuration lists.
TEST_F(FlowOnBoard, WhatSingleFileAndDevelopmentModeProgram) {
    struct Case {
        const char* name;
        long long mode;
        bool flash;
        bool efuse;
        bool settings_file_written;
        bool config_file_written;
        bool efuse_written;
    };
    const std::vector<Case> cases{
        {"flash only", 0, true, false, true, false, false},      {"flash and efuse", 0, true, true, true, false, true},
        {"efuse only", 0, false, true, false, false, true},      {"neither", 0, false, false, false, true, false},
        {"development mode", 1, true, true, false, true, false},
    };
    const Bytes from_settings = pattern_bytes(6000, 1);
    const Bytes from_config = pattern_bytes(5000, 2);
    const std::string settings_path = file("app.bin", from_settings);
    const std::string config_path = file("cfg.bin", from_config);
    efuse_files("efusedata.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBoard b("zv320", std::string("flow-") + c.name);
        Settings s = single_file(c.flash, c.efuse);
        s.mode = c.mode;
        s.address = "0x0000";
        s.imgpath_flash = settings_path;
        s.imgpath_efuse = efuse_path_;
        auto cfg = config("zv320", "zv320", b.name);
        cfg.set("FLASH_CFG", "file", config_path);
        cfg.set("FLASH_CFG", "address", "00010000");
        SimpleFlasher f = flasher_init("zv320", "zv320");
        ZVRK_Eflash_Loader loader("zv320");
        const auto r = f.flasher_download_thread("zv320", "zv320", "download", s.to_map(), cfg, &loader, {});
        ASSERT_TRUE(r.success) << r.error << "\n" << text();
        EXPECT_EQ(b.flash_holds(0, from_settings), c.settings_file_written);
        EXPECT_EQ(b.flash_holds(0x10000, from_config), c.config_file_written);
        const Bytes efuse = b.board->efuse();
        EXPECT_EQ(efuse[4], c.efuse_written ? 0x14 : 0x00);
        // Efuse only leaves the FLASH_CFG keys as the configuration had them.
        if (!c.flash || c.mode == 1) {
            EXPECT_EQ(cfg.get("FLASH_CFG", "file"), config_path);
        }
        if (c.efuse && c.mode == 0) {
            EXPECT_EQ(cfg.get("EFUSE_CFG", "maskfile"), mask_file_name(efuse_path_));
        }
    }
}

// Only a lower-case "0x" is taken out of the address.
TEST_F(FlowOnBoard, AddressPrefix) {
    for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
             {"0x0000", "0000"}, {"0x2000", "2000"}, {"0X2000", "0X2000"}, {"1000", "1000"}}) {
        Settings s = single_file(true, false);
        s.address = given;
        s.imgpath_flash = file("a.bin", pattern_bytes(100, 3));
        auto cfg = config("zv320", "zv320", "flow-nowhere");
        SimpleFlasher f = flasher_init("zv320", "zv320");
        ZVRK_Eflash_Loader loader("zv320");
        (void)f.flasher_download_thread("zv320", "zv320", "download", s.to_map(), cfg, &loader, {});
        EXPECT_EQ(cfg.get("FLASH_CFG", "address"), expected);
    }
}

// A missing eflash_loader_file is the configuration's own error; download
// reports 失败 in red, build does not call back.
TEST_F(FlowOnBoard, MissingLoaderFileFailsTheAction) {
    auto cfg = config("zv320", "zv320", "flow-nowhere");
    QZConfigParser without;
    for (const auto& sec : cfg.sections()) {
        without.add_section(sec);
        for (const auto& key : cfg.options(sec)) {
            if (key != "eflash_loader_file") without.set(sec, key, cfg.get(sec, key));
        }
    }
    std::vector<std::string> statuses;
    SimpleFlasher f = flasher_init("zv320", "zv320");
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = f.flasher_download_thread(
        "zv320", "zv320", "download", single_file(false, false).to_map(), without, &loader,
        [&](long long, long long, const std::string& s, const std::string& c) { statuses.push_back(s + c); });
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("eflash_loader_file"), std::string::npos) << r.error;
    EXPECT_EQ(statuses, (std::vector<std::string>{"失败red"}));
    statuses.clear();
    const auto b = f.flasher_download_thread(
        "zv320", "zv320", "build", single_file(false, false).to_map(), without, nullptr,
        [&](long long, long long, const std::string& s, const std::string& c) { statuses.push_back(s + c); });
    EXPECT_FALSE(b.success);
    EXPECT_TRUE(statuses.empty());
}

// The auto loop's outcome per board, with 0005 reported for every failed attempt.
TEST_F(FlowOnBoard, AutoLoopOutcomes) {
    struct Case {
        const char* name;
        bool board;    // a board answers on the link
        bool failing;  // its flash writes fail
        bool check_mac;
        std::vector<std::string> expected;  // status + colour of the first attempts
    };
    const std::vector<Case> cases{
        {"mac check, board left on the link", true, false, true, {"成功green", "已烧green", "已烧green"}},
        {"no board", false, false, true, {"等待orange", "等待orange"}},
        {"failing board", true, true, true, {"失败red", "失败red"}},
        {"mac check off, board left", true, false, false, {"成功green", "成功green"}},
        // A board that answers and then fails is no empty fixture, MACs checked or not.
        {"mac check off, failing board", true, true, false, {"失败red", "失败red"}},
        {"mac check off, no board", false, false, false, {"等待orange", "等待orange"}},
    };
    const Bytes image = pattern_bytes(9000, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_lines();
        std::optional<SimBoard> b;
        std::string port = std::string("flow-auto-") + c.name;
        if (c.board) {
            b.emplace("zv320", port);
            if (c.failing) {
                sim::Fault f;
                f.kind = sim::FaultKind::FailStatus;
                f.command = 0x31;  // flash write
                f.times = sim::Fault::kAlways;
                b->board->faults().add(f);
            }
        }
        Settings s = single_file(true, false);
        s.imgpath_flash = file("auto.bin", image);
        s.autoburn = true;
        auto cfg = config("zv320", "zv320", port);
        cfg.set("LOAD_CFG", "check_mac", c.check_mac ? "true" : "false");
        SimpleFlasher f = flasher_init("zv320", "zv320");
        ZVRK_Eflash_Loader loader("zv320");
        StopFlag stop;
        std::vector<std::string> outcomes;
        const auto r = f.flasher_download_thread(
            "zv320", "zv320", "auto", s.to_map(), cfg, &loader,
            [&](long long cur, long long tot, const std::string& st, const std::string& col) {
                if (cur == 100 && tot == 100) outcomes.push_back(st + col);
                if (outcomes.size() == c.expected.size()) stop.request();
            },
            &stop);
        EXPECT_EQ(outcomes, c.expected);
        const auto failed = std::count_if(c.expected.begin(), c.expected.end(),
                                          [](const std::string& o) { return o.rfind("成功", 0) != 0; });
        EXPECT_EQ(count("{\"errorcode\": \"0005\""), failed) << text();
        if (c.board && !c.failing) {
            EXPECT_TRUE(b->flash_holds(0, image));
        }
        EXPECT_EQ(r.success, c.expected.back().rfind("成功", 0) == 0);
    }
}

// In auto mode every board that answered and failed has its record, one per
// pass, MACs checked or not; an empty fixture (等待) has none.
TEST_F(FlowOnBoard, AutoModeRecordsEveryFailedBoardAndNoEmptyFixture) {
    struct Case {
        const char* name;
        bool board;
        const char* status;
    };
    const std::vector<Case> cases{{"board failing every write", true, "失败"}, {"no board", false, "等待"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir records_dir;
        const std::string port = std::string("flow-auto-records-") + c.name;
        std::optional<SimBoard> b;
        if (c.board) {
            b.emplace("zv320", port);
            b->board->faults().add(e2e::make_fault(sim::FaultKind::FailStatus, e2e::kFlashWrite, sim::Fault::kAlways));
        }
        Settings s = single_file(true, false);
        s.imgpath_flash = file("auto-records.bin", pattern_bytes(5000, 9));
        s.autoburn = true;
        RecordWriter records(records_dir.path());
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> outcomes;
        TaskWorker::Job job;
        job.num = 7;
        job.chip = {"zv320", "zv320"};
        job.action = "auto";
        job.config = s.to_map();
        job.cfg = config("zv320", "zv320", port);
        job.cfg.set("LOAD_CFG", "check_mac", "false");
        job.clock = &clock_;
        job.records = &records;
        job.progress = [&](long long cur, long long tot, const std::string& st, const std::string&) {
            if (cur != 100 || tot != 100) return;
            std::lock_guard lock(m);
            outcomes.push_back(st);
            cv.notify_all();
        };
        TaskWorker w(std::move(job));
        w.start();
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() >= 3; })) << text();
        }
        w.stop();
        w.join();
        std::vector<std::string> lines;
        std::ifstream in(records.file_for(std::chrono::system_clock::now()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::lock_guard lock(m);
        for (const auto& o : outcomes) EXPECT_EQ(o, c.status);
        if (c.board) {
            EXPECT_EQ(lines.size(), outcomes.size());
            for (const auto& l : lines) {
                EXPECT_NE(l.find("\"status\":\"失败\""), std::string::npos) << l;
                EXPECT_NE(l.find("\"error_code\":\"0036\""), std::string::npos) << l;
            }
        } else {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_EQ(records.failures(), 0u);
    }
}

// Two slots meet other flashes at the same moment: each rebuild runs with its
// own run's configuration, whose flash id the loader has just set.
TEST_F(FlowOnBoard, RebuildIsBoundToItsOwnRun) {
    SimBoard a("zv320", "flow-rebuild-a", {0xC8, 0x40, 0x16});
    SimBoard b("zv320", "flow-rebuild-b", {0xEF, 0x40, 0x17});
    // An empty file list is refused before the board is met, so each run has a file.
    Settings s = single_file(true, false);
    s.imgpath_flash = file("rebuild.bin", pattern_bytes(1000, 7));
    std::vector<std::unique_ptr<TaskWorker>> workers;
    int num = 1;
    for (const auto* board : {&a, &b}) {
        TaskWorker::Job job;
        job.num = num++;
        job.chip = {"zv320", "zv320"};
        job.config = s.to_map();
        job.cfg = config("zv320", "zv320", board->name);
        job.clock = &clock_;
        workers.push_back(std::make_unique<TaskWorker>(std::move(job)));
    }
    for (auto& w : workers) w->start();
    for (auto& w : workers) w->join();
    EXPECT_EQ(count("[Task1] ========= chip flash id: c84016 ========="), 1) << text();
    EXPECT_EQ(count("[Task2] ========= chip flash id: ef4017 ========="), 1) << text();
    EXPECT_EQ(count("chip flash id: ef4015"), 0);
}

// A board with another flash: images built once with that flash's parameters
// in a set of their own, and the board gets them; the shared set built for the
// configured flash stays as it was (other slots may program it).
TEST_F(FlowOnBoard, AnotherFlashIsProgrammedWithRebuiltImages) {
    fs::remove_all(app_.path() / "zv320");
    fs::copy(bin_dir() / "zv320", app_.path() / "zv320", fs::copy_options::recursive);
    Settings s;
    s.chip = "ZV320/322";
    s.mode = 1;  // the loader configuration's own files: the built images
    SimpleFlasher f = flasher_init("zv320", "zv320");
    auto build_cfg = config("zv320", "zv320", "unused");
    ASSERT_TRUE(f.flasher_download_thread("zv320", "zv320", "build", s.to_map(), build_cfg, nullptr, {}).success);
    const fs::path bootinfo = app_.path() / "zv320" / "img_create" / "bootinfo.bin";
    const Bytes built_for_configured = read_file_bytes(bootinfo.string());

    SimBoard b("zv320", "flow-other-flash", {0xC8, 0x40, 0x16});
    auto cfg = config("zv320", "zv320", b.name);
    f = flasher_init("zv320", "zv320");
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = f.flasher_download_thread("zv320", "zv320", "download", s.to_map(), cfg, &loader, {});
    ASSERT_TRUE(r.success) << r.error << "\n" << text();
    EXPECT_EQ(count("chip flash id: c84016"), 1);
    EXPECT_EQ(cfg.get("FLASH_CFG", "flash_id"), "c84016");
    EXPECT_EQ(read_file_bytes(bootinfo.string()), built_for_configured);
    std::vector<fs::path> sets;
    for (const auto& e : fs::directory_iterator(app_.path() / "zv320" / "image_sets")) sets.push_back(e.path());
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].filename().string().substr(0, 7), "c84016-");
    const Bytes rebuilt = read_file_bytes((sets[0] / "img_create" / "bootinfo.bin").string());
    EXPECT_NE(rebuilt, built_for_configured);
    EXPECT_TRUE(b.flash_holds(0, rebuilt));
    EXPECT_TRUE(b.flash_holds(0x2000, read_file_bytes((sets[0] / "img_create" / "img.bin").string())));
}

// The record of a board is an addition: a record that cannot be made whole
// (an address the record cannot read) neither replaces the run's own result
// nor loses the line.
TEST_F(FlowOnBoard, ARecordThatFailsLeavesTheRunsResult) {
    SimBoard b("zv320", "flow-record-address");
    Settings s = single_file(true, false);
    s.imgpath_flash = file("record.bin", pattern_bytes(2000, 8));
    s.address = "0xzz";  // "zz" reaches the loader, which refuses it
    RecordWriter records(app_.path() / "log");
    TaskWorker::Job job;
    job.num = 6;
    job.chip = {"zv320", "zv320"};
    job.config = s.to_map();
    job.cfg = config("zv320", "zv320", b.name);
    job.clock = &clock_;
    job.records = &records;
    TaskWorker w(std::move(job));
    w.start();
    w.join();
    const FlowResult r = w.result();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.find("stoul"), std::string::npos) << r.error;
    std::ifstream in(records.file_for(std::chrono::system_clock::now()));
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << text();
    EXPECT_NE(line.find("\"result\":\"failure\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"address\":null"), std::string::npos) << line;
}

// A stop from another thread ends an auto run: no further attempt, nothing
// more reported, the finish callback not called.
TEST_F(FlowOnBoard, StopEndsAnAutoRunSilently) {
    SimBoard b("zv320", "flow-stop");
    Settings s = single_file(true, false);
    s.imgpath_flash = file("stop.bin", pattern_bytes(3000, 5));
    s.autoburn = true;
    std::mutex m;
    std::condition_variable cv;
    int outcomes = 0;
    int calls_after_stop = 0;
    bool stopped = false;
    bool finished = false;
    TaskWorker::Job job;
    job.num = 4;
    job.chip = {"zv320", "zv320"};
    job.action = "auto";
    job.config = s.to_map();
    job.cfg = config("zv320", "zv320", b.name);
    job.clock = &clock_;
    job.progress = [&](long long cur, long long tot, const std::string&, const std::string&) {
        std::lock_guard lock(m);
        if (stopped) ++calls_after_stop;
        if (cur == 100 && tot == 100) ++outcomes;
        cv.notify_all();
    };
    job.finished = [&](const FlowResult&) {
        std::lock_guard lock(m);
        finished = true;
    };
    TaskWorker w(std::move(job));
    w.start();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes >= 2; }));
    }
    w.stop();
    {
        std::lock_guard lock(m);
        stopped = true;
    }
    ASSERT_TRUE(w.wait_for(std::chrono::seconds(5)));
    w.join();
    std::lock_guard lock(m);
    EXPECT_EQ(calls_after_stop, 0);
    EXPECT_FALSE(finished);
    // At most the attempt under way when the stop came ends unreported.
    EXPECT_LE(count("[Task4] program start") - outcomes, 1);
}

// The virtual clock, except that the first wait once `park_when` holds blocks
// until release(): the worker is held mid-command while the test stops it.
class ParkingClock final : public Clock {
public:
    explicit ParkingClock(std::function<bool()> park_when) : park_when_(std::move(park_when)) {}
    time_point now() override { return inner_.now(); }
    void sleep_for(duration d) override {
        park();
        inner_.sleep_for(d);
    }
    void idle_for(duration d) override {
        park();
        inner_.idle_for(d);
    }
    bool wait_parked(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return parked_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void park() {
        std::unique_lock lock(mutex_);
        if (released_ || !park_when_()) return;
        parked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    VirtualClock inner_;
    std::function<bool()> park_when_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool parked_ = false;
    bool released_ = false;
};

// A stop while an OpenOCD slot waits for the board's answer ends the run at
// once: the link is closed under the waiting read, the command is not tried
// again, no second attempt starts, and nothing is reported.
TEST_F(FlowOnBoard, StopEndsADebugLinkRunMidCommand) {
    SimBoard b("zv320", "flow-stop-openocd");
    sim::OpenocdServer server(b.board);
    ::setenv("ZVRK_OPENOCD", "", 1);  // reach the listening simulated server
    ::setenv("ZVRK_OPENOCD_PORT", std::to_string(server.port()).c_str(), 1);
    b.board->faults().add({sim::FaultKind::Silence, 0x31, 1, sim::Fault::kAlways});  // flash_write
    ParkingClock clock([&] { return b.board->faults().hits().at(0) >= 1; });
    Settings s = single_file(true, false);
    s.imgpath_flash = file("stop.bin", pattern_bytes(3000, 6));
    std::mutex m;
    bool stopped = false;
    int calls_after_stop = 0;
    bool finished = false;
    TaskWorker::Job job;
    job.num = 5;
    job.chip = {"zv320", "zv320"};
    job.config = s.to_map();
    job.cfg = config("zv320", "zv320", "");
    job.cfg.set("LOAD_CFG", "interface", "openocd");
    job.clock = &clock;
    job.progress = [&](long long, long long, const std::string&, const std::string&) {
        std::lock_guard lock(m);
        if (stopped) ++calls_after_stop;
    };
    job.finished = [&](const FlowResult&) {
        std::lock_guard lock(m);
        finished = true;
    };
    TaskWorker w(std::move(job));
    w.start();
    const bool parked = clock.wait_parked(std::chrono::seconds(20));
    w.stop();
    {
        std::lock_guard lock(m);
        stopped = true;
    }
    clock.release();
    const bool ended = w.wait_for(std::chrono::seconds(5));
    w.join();
    ::unsetenv("ZVRK_OPENOCD");
    ::unsetenv("ZVRK_OPENOCD_PORT");
    ASSERT_TRUE(parked) << text();
    EXPECT_TRUE(ended);
    EXPECT_EQ(w.result(), (FlowResult{false, "interrupted"})) << text();
    EXPECT_EQ(b.board->faults().hits(), std::vector<int>{1}) << "the silenced write was sent again";
    EXPECT_EQ(count("[Task5] program start"), 1) << text();
    std::lock_guard lock(m);
    EXPECT_EQ(calls_after_stop, 0);
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace zvrk::station::testing
