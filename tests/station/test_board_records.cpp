// What a slot's board record says, checked against the simulated board: the
// digest of the bytes the flash got, an efuse that was only verified when read
// back, the MAC and error of a failed board; a record that cannot be written
// and the cause of a failed slot are errors on the console.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "station/zvrk_board_record.hpp"
#include "station/zvrk_task_worker.hpp"
#include "station_fixture.hpp"

namespace zvrk::station::testing {
namespace {

class BoardRecords : public StationTest {
protected:
    Settings flash_settings(const std::string& image) {
        Settings s;
        s.chip = "ZV320/322";
        s.flash = true;
        s.address = "0x0000";
        s.imgpath_flash = image;
        s.station = "line3-pc2";
        return s;
    }
    // One download run of slot `num` on `port`; the records go to `records`.
    FlowResult run(int num, const Settings& s, QZConfigParser cfg, RecordWriter& records,
                   ProgressCallback progress = {}) {
        TaskWorker::Job job;
        job.num = num;
        job.chip = chip_pair(s.chip);
        job.config = s.to_map();
        job.cfg = std::move(cfg);
        job.clock = &clock_;
        job.records = &records;
        job.progress = std::move(progress);
        TaskWorker w(std::move(job));
        w.start();
        w.join();
        return w.result();
    }
    std::vector<std::string> record_lines(RecordWriter& records) {
        std::ifstream in(records.file_for(std::chrono::system_clock::now()));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Console lines that the console redirection takes for errors.
    std::vector<std::string> error_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto piece = classify_console_piece(l);
            if (piece && piece->pane == PaneKind::Error) out.push_back(l);
        }
        return out;
    }
};

// The image file is replaced while the board is being programmed: the record
// names the digest of the bytes the flash got, not of the file as it is later.
TEST_F(BoardRecords, DigestIsOfTheBytesTheFlashGot) {
    SimBoard b("zv320", "records-replaced");
    const Bytes written = pattern_bytes(20000, 21);
    const Bytes replacement = pattern_bytes(20000, 22);
    const std::string image = file("image.bin", written);
    RecordWriter records(app_.path() / "log");
    bool replaced = false;
    const auto r = run(1, flash_settings(image), config("zv320", "zv320", b.name), records,
                       [&](long long, long long, const std::string& step, const std::string&) {
                           if (step == "APP_WR" && !replaced) {
                               write_file_bytes(image, replacement);  // mid-write
                               replaced = true;
                           }
                       });
    ASSERT_TRUE(r.success) << r.error << "\n" << text();
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(b.flash_holds(0, written));
    const auto lines = record_lines(records);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"size\":20000,\"sha256\":\"" + sha256_hex(written) + "\",\"digest_matched\":true"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(sha256_hex(replacement)), std::string::npos) << lines[0];
}

// The efuse is verified only when it was read back under its mask and
// matched: without read-back (verify = 0) bits set before leave another value
// than the image's, the board passes as the loader always let it, and the
// record says the efuse was written but not verified.
TEST_F(BoardRecords, EfuseIsVerifiedOnlyWhenReadBack) {
    struct Case {
        const char* name;
        int verify;
        bool bits_set_before;
        bool success;
        bool written;
        bool verified;
    };
    const std::vector<Case> cases{
        {"no read-back, bits set before", 0, true, true, true, false},
        {"no read-back, clean efuse", 0, false, true, true, false},
        {"read back, clean efuse", 1, false, true, true, true},
        {"read back, bits set before", 1, true, false, false, false},
    };
    Bytes data(128, 0);
    Bytes mask(128, 0);
    for (std::size_t i = 60; i < 76; ++i) {
        mask[i] = 0xFF;
        data[i] = static_cast<std::uint8_t>(0x11 * (i - 59));
    }
    const std::string data_file = file("efusedata.bin", data);
    file("efusedata_mask.bin", mask);
    const std::string image = file("app.bin", pattern_bytes(3000, 23));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimBoard b("zv320", std::string("records-efuse-") + c.name);
        if (c.bits_set_before) b.board->faults().set_efuse_bits(60, Bytes(16, 0x80));
        Settings s = flash_settings(image);
        s.efuse = true;
        s.imgpath_efuse = data_file;
        auto cfg = config("zv320", "zv320", b.name);
        cfg.set("LOAD_CFG", "verify", std::to_string(c.verify));
        TempDir out;
        RecordWriter records(out.path());
        const auto r = run(2, s, cfg, records);
        EXPECT_EQ(r.success, c.success) << r.error;
        if (c.bits_set_before && c.success) {
            // The case the record must not hide: the efuse holds another key than the image's.
            const Bytes efuse = b.board->efuse();
            EXPECT_NE(Bytes(efuse.begin() + 60, efuse.begin() + 76), Bytes(data.begin() + 60, data.begin() + 76));
        }
        const auto lines = record_lines(records);
        ASSERT_EQ(lines.size(), 1u);
        const std::string expected = std::string("\"data_sha256\":\"") + sha256_hex(data) + "\",\"mask_sha256\":\"" +
                                     sha256_hex(mask) + "\",\"written\":" + (c.written ? "true" : "false") +
                                     ",\"verified\":" + (c.verified ? "true" : "false") + "}";
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    }
}

// A failed board's record carries what the loader read of it (MAC, flash id),
// its error code with the code's meaning, the station and an id.
TEST_F(BoardRecords, FailedBoardKeepsItsMacAndErrorMeaning) {
    SimBoard b("zv320", "records-failed", {0xEF, 0x40, 0x15}, {0x02, 0xAB, 0xCD, 0x00, 0x00, 0x09});
    b.board->faults().add(e2e::make_fault(sim::FaultKind::FailStatus, e2e::kFlashWrite, sim::Fault::kAlways));
    RecordWriter records(app_.path() / "log");
    auto cfg = config("zv320", "zv320", b.name);
    cfg.set("LOAD_CFG", "check_mac", "true");
    const auto r = run(3, flash_settings(file("app.bin", pattern_bytes(3000, 24))), cfg, records);
    ASSERT_FALSE(r.success);
    Settings unnamed = flash_settings(file("app2.bin", pattern_bytes(100, 25)));
    unnamed.station.clear();
    SimBoard good("zv320", "records-good");
    ASSERT_TRUE(run(4, unnamed, config("zv320", "zv320", good.name), records).success) << text();

    const auto lines = record_lines(records);
    ASSERT_EQ(lines.size(), 2u);
    const std::string& failed = lines[0];
    EXPECT_EQ(failed.rfind("{\"id\":\"line3-pc2/" + records.run_stamp() + "/1\",\"station\":\"line3-pc2\",", 0), 0u)
        << failed;
    EXPECT_NE(failed.find("\"mac\":\"02abcd000009\",\"jedec_id\":\"ef4015\""), std::string::npos) << failed;
    EXPECT_NE(failed.find("\"error_code\":\"0036\",\"error_message\":\"ZVRK FLASH WRITE FAIL\"}"), std::string::npos)
        << failed;
    // No station name in the settings: the host name.
    const std::string& ok = lines[1];
    EXPECT_EQ(
        ok.rfind("{\"id\":\"" + host_name() + "/" + records.run_stamp() + "/2\",\"station\":\"" + host_name() + "\",",
                 0),
        0u)
        << ok;
    EXPECT_NE(ok.find("\"error_code\":\"\",\"error_message\":\"\"}"), std::string::npos) << ok;
}

// A record that cannot be written is an error on the console (and so in the
// window's pane) naming the file and the reason; the board keeps its result.
TEST_F(BoardRecords, ARecordNotWrittenIsAnErrorAndTheBoardKeepsItsResult) {
    SimBoard b("zv320", "records-unwritable");
    write_file_bytes((app_.path() / "log-is-a-file").string(), Bytes{'x'});
    RecordWriter records(app_.path() / "log-is-a-file");
    const auto r =
        run(5, flash_settings(file("app.bin", pattern_bytes(3000, 26))), config("zv320", "zv320", b.name), records);
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(records.failures(), 1u);
    const std::string where = records.file_for(std::chrono::system_clock::now()).string();
    int reported = 0;
    for (const auto& l : error_lines()) {
        if (l.find("[Task5] Error: board record not written") != std::string::npos &&
            l.find(where) != std::string::npos && l.find("Not a directory") != std::string::npos)
            ++reported;
    }
    EXPECT_EQ(reported, 1) << text();
}

// Why a slot failed is an error line of its own, not an information line
// after an error line that ends in ":": a console that shows only errors
// (the headless station, the window's pane) still says why.
TEST_F(BoardRecords, TheCauseOfAFailedSlotIsAnErrorLine) {
    const std::string image = file("app.bin", pattern_bytes(3000, 27));
    const std::string not_a_port = file("not-a-port", Bytes{'x'});
    // A pseudo-terminal that another program holds.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string held = ::ptsname(master);
    const int holder = ::open(held.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    SimBoard leaving("zv320", "records-cause-leaving");
    leaving.board->faults().add(
        e2e::with_after_bytes(e2e::make_fault(sim::FaultKind::Disconnect, e2e::kFlashWrite, sim::Fault::kAlways), 100));
    file("a.bin", pattern_bytes(8192, 28));
    file("b.bin", pattern_bytes(100, 29));

    struct Case {
        const char* name;
        std::string port;
        bool overlapping_files;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"not a serial device", not_a_port, false, "not a serial device"},
        {"missing port", dir_.file("no-such-port"), false, "no such file or directory"},
        {"busy port", held, false, "is busy"},
        {"board went away", leaving.name, false, "disconnected"},
        {"overlapping files", leaving.name, true, "overlap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_lines();
        Settings s = flash_settings(image);
        auto cfg = config("zv320", "zv320", c.port);
        if (c.overlapping_files) {
            s.mode = 1;  // the loader configuration's own file list
            cfg.set("FLASH_CFG", "file", dir_.file("a.bin") + " " + dir_.file("b.bin"));
            cfg.set("FLASH_CFG", "address", "00000000 00001000");
        }
        TempDir out;
        RecordWriter records(out.path());
        EXPECT_FALSE(run(6, s, cfg, records).success);
        int with_cause = 0;
        for (const auto& l : error_lines()) {
            EXPECT_NE(l.back(), ':') << "an error line whose cause is on another line: " << l;
            std::string lower = l;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (lower.find(c.cause) != std::string::npos) ++with_cause;
        }
        EXPECT_GE(with_cause, 1) << text();
    }
    ::close(holder);
    ::close(master);
}

// The station says once at start when its settings program the efuse without
// read-back; nothing when the efuse is read back or not programmed.
TEST_F(BoardRecords, EfuseWithoutReadBackIsAnnounced) {
    struct Case {
        const char* name;
        long long mode;
        bool efuse;
        const char* verify;
        bool notice;
    };
    const std::vector<Case> cases{
        {"efuse, verify 0", 0, true, "0", true},
        {"efuse, verify 1", 0, true, "1", false},
        {"no efuse", 0, false, "0", false},
        {"development mode", 1, true, "0", false},
    };
    const fs::path cfg_file = app_.path() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QZConfigParser cfg(cfg_file.string());
        cfg.set("LOAD_CFG", "verify", c.verify);
        cfg.write(cfg_file.string());
        Settings s = flash_settings("app.bin");
        s.mode = c.mode;
        s.efuse = c.efuse;
        clear_lines();
        EXPECT_EQ(announce_efuse_without_read_back(s), c.notice);
        const auto notice = efuse_without_read_back_notice(s);
        ASSERT_EQ(notice.has_value(), c.notice);
        if (!c.notice) {
            EXPECT_TRUE(lines().empty());
            continue;
        }
        ASSERT_EQ(lines().size(), 1u);
        const auto piece = classify_console_piece(lines()[0]);
        ASSERT_TRUE(piece);
        EXPECT_EQ(piece->pane, PaneKind::Milestone);  // shown in the pane and on the headless console
        EXPECT_NE(lines()[0].find("without read-back"), std::string::npos);
        EXPECT_NE(lines()[0].find(cfg_file.string()), std::string::npos);
    }
}

}  // namespace
}  // namespace zvrk::station::testing
