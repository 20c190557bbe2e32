// Flash operations against the simulated board: what reaches the flash, the
// retry rule, the erase time-out, progress, and the three verification modes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "loader_bench.hpp"

namespace zvrk::test {
namespace {

using namespace std::chrono_literals;

// Records every progress callback so tests can compare the exact sequence of (current, total,
// status) values.
struct Progress {
    struct Call {
        long long current, total;
        std::string status;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    // The lambda captures this, so the Progress object must outlive the loader call that uses the
    // callback.
    ProgressCallback callback() {
        return [this](long long c, long long t, const std::string& s, const std::string& colour) {
            EXPECT_EQ(colour, "");  // flash transfers pass no colour
            calls.push_back({c, t, s});
        };
    }
    // Keeps only the calls with one status, in the order they arrived.
    std::vector<Call> with(const std::string& status) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.status == status) out.push_back(c);
        return out;
    }
};

// SHA-256 over the bytes through OpenSSL's one-shot EVP_Digest; the 32-byte result is used as the
// expected digest.
Bytes sha256_of(ByteView data) {
    Bytes d(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

// Payload lengths of every logged command with this id, in the order they were sent.
std::vector<std::size_t> lengths_of(const LoaderBench& b, std::uint8_t id) {
    std::vector<std::size_t> out;
    for (const auto& c : b.board->command_log())
        if (c.id == id) out.push_back(c.length);
    return out;
}

// Elapsed virtual time of one call.
template <class F>
Clock::duration timed(F&& f) {
    const auto t0 = now();
    f();
    return now() - t0;
}

// A 4 KiB-aligned start, so each 4 KiB erase sector lines up with a chunk boundary.
constexpr std::uint32_t kStart = 0x10000;

TEST(FlashLoad, TenThousandBytesInThreeChunksWithProgressAndNothingElseTouched) {
    LoaderBench b;
    // Bytes around the target must survive: the sectors before and after it.
    const Bytes before = LoaderBench::pattern(0x1000, 7);
    const Bytes after = LoaderBench::pattern(0x1000, 8);
    // Fills the sector just before the target and the one after the three erased sectors; only
    // 0x10000..0x13000 may change.
    b.board->flash_preload(kStart - 0x1000, before);
    b.board->flash_preload(kStart + 0x3000, after);
    b.start_loader();
    const std::string file = b.data_file("app.bin", 10000);
    Progress p;

    ASSERT_TRUE(b.loader.flash_load_specified(file, kStart, 1, 0, 0, p.callback()));

    EXPECT_EQ(b.board->flash_read(kStart, 10000), read_file_bytes(file));
    // 10000 bytes round up to three 4 KiB sectors (0x3000), so the 2288 bytes past the data stay
    // erased at 0xFF.
    EXPECT_EQ(b.board->flash_read(kStart + 10000, 0x3000 - 10000), Bytes(0x3000 - 10000, 0xFF));
    EXPECT_EQ(b.board->flash_read(kStart - 0x1000, 0x1000), before);
    EXPECT_EQ(b.board->flash_read(kStart + 0x3000, 0x1000), after);

    // Erase, three writes (address + 4096, 4096, 1808 bytes), write check, XIP digest.
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x30, 0x31, 0x31, 0x31, 0x3A, 0x60, 0x3E, 0x61}));
    // Each write frame carries a 4-byte address before its data: 4096+4 and 1808+4, with
    // 4096+4096+1808 = 10000.
    EXPECT_EQ(lengths_of(b, 0x31), (std::vector<std::size_t>{4100, 4100, 1812}));
    EXPECT_EQ(p.with("APP_WR"), (std::vector<Progress::Call>{
                                    {4096, 10000, "APP_WR"}, {8192, 10000, "APP_WR"}, {10000, 10000, "APP_WR"}}));
    EXPECT_EQ(p.with("APP_VR"), (std::vector<Progress::Call>{{10000, 10000, "APP_VR"}}));

    // Progress lines come in groups: an entry, then the next once past 50 characters.
    EXPECT_EQ(b.console.count("load 4096/10000 {\"progress\":40}\nload 8192/10000 {\"progress\":81}"), 1U);
    EXPECT_EQ(b.console.count("load 10000/10000 {\"progress\":100}"), 1U);
    EXPECT_EQ(b.console.count("verify success"), 1U);
    // An empty error code means no step recorded a failure.
    EXPECT_EQ(b.loader._error_code, "");
}

TEST(FlashLoad, EraseModeZeroSendsNoErase) {
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("app.bin", 5000);
    // The third argument 0 skips the erase; 5000 bytes still go out as two writes of 4096 and 904.
    ASSERT_TRUE(b.loader.flash_load_main_process(file, kStart, 0));
    EXPECT_EQ(b.count_of(0x30), 0U);
    EXPECT_EQ(b.count_of(0x31), 2U);
    EXPECT_EQ(b.board->flash_read(kStart, 5000), read_file_bytes(file));
}

TEST(FlashLoad, EmptyFileIsRefusedBeforeAnythingChanges) {
    LoaderBench b;
    const Bytes old = LoaderBench::pattern(0x1000, 3);
    b.board->flash_preload(0, old);
    b.start_loader();
    write_file_bytes(b.dir.file("empty.bin"), Bytes{});

    // An empty file fails before any command is sent, so the old flash contents are kept and 0036
    // is recorded.
    EXPECT_FALSE(b.loader.flash_load_specified(b.dir.file("empty.bin"), 0, 1, 1));
    EXPECT_TRUE(b.commands().empty());
    EXPECT_EQ(b.board->flash_read(0, 0x1000), old);
    EXPECT_EQ(b.loader._error_code, "0036");
    EXPECT_TRUE(b.console.contains("file is empty, nothing to program: "));
    EXPECT_TRUE(b.console.contains("flash load fail"));
}

TEST(FlashLoad, MissingFileRaises) {
    LoaderBench b;
    b.start_loader();
    // A missing file raises Error instead of returning false, and nothing reaches the board.
    EXPECT_THROW(b.loader.flash_load_specified(b.dir.file("no-such.bin"), 0), Error);
    EXPECT_TRUE(b.commands().empty());
}

TEST(FlashLoad, TxSizeMustLeaveRoomForDataAndFitAFrame) {
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("app.bin", 100);
    // A size of 0 or 8 leaves no room for data after the frame header and address, and 65540 is
    // too large for a frame; each raises.
    for (const int tx : {0, 8, 65540}) {
        b.loader._zvrk_com_tx_size = tx;
        EXPECT_THROW(b.loader.flash_load_main_process(file, kStart, 0), Error) << tx;
    }
    // 9 leaves one data byte per frame: slow, but correct.
    b.loader._zvrk_com_tx_size = 9;
    ASSERT_TRUE(b.loader.flash_load_main_process(file, kStart, 1));
    // With one data byte per frame, 100 bytes take 100 write frames.
    EXPECT_EQ(b.count_of(0x31), 100U);
    EXPECT_EQ(b.board->flash_read(kStart, 100), read_file_bytes(file));
}

// One fault scenario: which fault, how many times it fires, whether the load should still succeed,
// and how many write frames are expected.
struct RetryCase {
    const char* name;
    sim::FaultKind kind;
    int failures;
    bool ok;
    std::size_t sends;
};

class WriteRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(WriteRetry, EveryFailureIsRetriedUpToTheLimit) {
    const RetryCase c = GetParam();
    LoaderBench b;
    b.start_loader();
    // The fault is set on the write command, from its first send on, for c.failures sends.
    const std::string file = b.data_file("app.bin", 3000);  // one chunk
    b.add_fault(c.kind, 0x31, 1, c.failures);

    EXPECT_EQ(b.loader.flash_load_main_process(file, kStart, 1), c.ok);
    EXPECT_EQ(b.count_of(0x31), c.sends);
    // Each resend prints one retry line; three sends at most means at most two retry lines.
    EXPECT_EQ(b.console.count("retry"), std::min<std::size_t>(c.sends - 1, 2));
    if (c.ok) {
        EXPECT_EQ(b.board->flash_read(kStart, 3000), read_file_bytes(file));
        EXPECT_EQ(b.loader._error_code, "");
    } else {
        EXPECT_EQ(b.loader._error_code, "0036");
        // After a write fails, the write check is never sent.
        EXPECT_EQ(b.count_of(0x3A), 0U);  // no write check after a failed write
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteRetry,
                         ::testing::Values(RetryCase{"TwoFailuresThenSuccess", sim::FaultKind::FailStatus, 2, true, 3},
                                           RetryCase{"ThreeFailures", sim::FaultKind::FailStatus, 3, false, 3},
                                           RetryCase{"ChecksumErrorRetried", sim::FaultKind::ChecksumError, 1, true, 2},
                                           RetryCase{"SilenceRetried", sim::FaultKind::Silence, 2, true, 3},
                                           RetryCase{"GarbledReplyRetried", sim::FaultKind::GarbledReply, 1, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Retry, LimitComesFromTheLoader) {
    LoaderBench b;
    b.start_loader();
    // A limit of 0 means a single try, so one failed write check records 0037 at once.
    b.loader._checksum_err_retry_limit = 0;
    b.add_fault(sim::FaultKind::FailStatus, 0x3A, 1, 1);
    EXPECT_FALSE(b.loader.flash_write_check_main_process());
    EXPECT_EQ(b.count_of(0x3A), 1U);
    EXPECT_EQ(b.console.count("retry"), 0U);
    EXPECT_EQ(b.loader._error_code, "0037");
}

TEST(Retry, IdAndStatusRegisterAndXipModeCommandsAreSentOnce) {
    LoaderBench b;
    b.start_loader();
    b.loader._need_shake_hand = false;
    // Fault jedec read, status read, status write and XIP start, one failure each, to show none of
    // them is resent.
    for (const std::uint8_t id : {0x36, 0x37, 0x38, 0x60}) b.add_fault(sim::FaultKind::FailStatus, id);
    EXPECT_FALSE(b.loader.flash_read_jedec_id_process().first);
    EXPECT_FALSE(b.loader.flash_read_status_reg_process("05", 1).first);
    EXPECT_EQ(b.loader.flash_write_status_reg_process("01", 1, "00").second, "Write fail");
    EXPECT_FALSE(b.loader.flash_xip_readSha_main_process(0, 16).first);
    EXPECT_EQ(b.commands(), (std::vector<std::uint8_t>{0x36, 0x37, 0x38, 0x60}));
    EXPECT_EQ(b.console.count("retry"), 0U);
    // _error_code keeps the first code recorded, while all four codes are still printed.
    EXPECT_EQ(b.loader._error_code, "0030");  // the first of 0030, 0031, 0032, 0039
    for (const char* code : {"0030", "0031", "0032", "0039"})
        EXPECT_TRUE(b.console.contains(std::string("\"errorcode\": \"") + code + "\"")) << code;
}

TEST(Erase, TimeOutIsRaisedForTheEraseAndRestoredAfterIt) {
    LoaderBench b;
    b.start_loader();
    b.loader._erase_time_out = 30000;
    // Clears the timeouts set during start_loader, so only those set by the erase are compared.
    b.tap->timeouts.clear();
    b.add_fault(sim::FaultKind::Silence, 0x30, 1, 1);  // the first erase reply never comes

    // One silent try waits the whole erase time-out, then the retry succeeds.
    const auto took = timed([&] { EXPECT_TRUE(b.loader.flash_erase_main_process(0, 0xFFF)); });
    // One silent try takes 30 s, and the quiet wait is capped at 2 s instead of the 3 s tenth of
    // 30 s, so the total is just over 32 s.
    EXPECT_GE(took, 32s);
    EXPECT_LT(took, 33s);
    // Before the retry, a late reply is waited out until the line has been quiet
    // for a tenth of the time-out (at most 2 s), then the erase's time-out is put back.
    EXPECT_EQ(b.tap->timeouts, (std::vector<std::chrono::milliseconds>{30000ms, 2000ms, 30000ms, 2000ms}));

    // Afterwards a silent reply costs the normal 2 s.
    b.loader._need_shake_hand = false;
    // A silent jedec reply now waits the normal 2 s, which shows the erase time-out was put back.
    b.add_fault(sim::FaultKind::Silence, 0x36, 1, 1);
    const auto jid = timed([&] { EXPECT_FALSE(b.loader.flash_read_jedec_id_process().first); });
    EXPECT_GE(jid, 2s);
    EXPECT_LT(jid, 3s);
}

TEST(Erase, TimeOutIsRestoredAfterAFailedEraseToo) {
    struct Case {
        const char* name;
        std::uint8_t id;
        const char* code;
    };
    for (const Case c : {Case{"range", 0x30, "0034"}, Case{"chip", 0x3C, "0033"}}) {
        SCOPED_TRACE(c.name);
        LoaderBench b;
        b.start_loader();
        // A 5 s time-out makes the quiet wait a tenth of it, 500 ms, below the 2 s cap.
        b.loader._erase_time_out = 5000;
        b.tap->timeouts.clear();
        // kAlways keeps the erase silent on every try, so all retries are used up.
        b.add_fault(sim::FaultKind::Silence, c.id, 1, sim::Fault::kAlways);
        bool ok = true;
        const auto took = timed([&] {
            ok = c.id == 0x30 ? b.loader.flash_erase_main_process(0, 0xFFF) : b.loader.flash_chiperase_main_process();
        });
        EXPECT_FALSE(ok);
        EXPECT_GE(took, 16s);  // three tries of 5 s and two quiet waits of 0.5 s
        EXPECT_LT(took, 17s);
        EXPECT_EQ(b.tap->timeouts,  // each retry waits out late bytes first (0.5 s of quiet)
                  (std::vector<std::chrono::milliseconds>{5000ms, 500ms, 5000ms, 500ms, 5000ms, 2000ms}));
        // Range erase and chip erase record different codes: 0034 and 0033.
        EXPECT_EQ(b.loader._error_code, c.code);
        // The failure is reported once, not once per try.
        EXPECT_EQ(b.console.count("erase fail"), 1U);
    }
}

// Only a reply that did not come whole is waited out: a whole failure answer
// ("FL" and its code) is retried at once, for an erase and for a write.
TEST(Erase, AWholeFailureAnswerIsRetriedWithoutAQuietWait) {
    LoaderBench b;
    b.start_loader();
    b.loader._erase_time_out = 5000;
    b.tap->timeouts.clear();
    b.add_fault(sim::FaultKind::FailStatus, 0x30, 1, 1);
    b.add_fault(sim::FaultKind::FailStatus, 0x31, 1, 1);
    const std::string file = b.data_file("app.bin", 100);
    const auto took = timed([&] { EXPECT_TRUE(b.loader.flash_load_main_process(file, kStart, 1)); });
    // No try waits a time-out or a quiet wait, so the whole load takes almost no virtual time.
    EXPECT_LT(took, 50ms);
    // Only the erase time-out and its restore appear, with no 2000 ms quiet-wait entry between
    // them.
    EXPECT_EQ(b.tap->timeouts, (std::vector<std::chrono::milliseconds>{5000ms, 2000ms}));
    // Each faulted command is sent twice: the failed try and the retry that works.
    EXPECT_EQ(b.count_of(0x30), 2U);
    EXPECT_EQ(b.count_of(0x31), 2U);
    EXPECT_EQ(b.board->flash_read(kStart, 100), read_file_bytes(file));
}

TEST(Erase, ChipEraseClearsTheWholeFlash) {
    LoaderBench b;
    // Data far from any range erase shows that the chip erase reaches the whole device.
    b.board->flash_preload(0x200000, LoaderBench::pattern(0x2000));
    b.start_loader();
    ASSERT_TRUE(b.loader.flash_chiperase_main_process());
    EXPECT_EQ(b.board->flash_read(0x200000, 0x2000), Bytes(0x2000, 0xFF));
    EXPECT_EQ(b.commands(), std::vector<std::uint8_t>{0x3C});
}

TEST(Erase, WithHandshakeFailsAtOnceOnASilentChip) {
    LoaderBench b;
    b.start_loader();
    // With no command id the fault hits the handshake itself, on every try.
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    // The final 1 asks for a handshake first; it fails, so the erase is never sent.
    EXPECT_FALSE(b.loader.flash_erase_main_process(0, 0xFFF, 1));
    EXPECT_TRUE(b.commands().empty());
    EXPECT_TRUE(b.console.contains("shake hand fail"));
}

struct VerifyCase {
    const char* name;
    // 0 runs only the XIP digest check; 1 also reads the data back and compares an sbus digest.
    int verify;
    // An optional setup hook that adds faults to the bench before the load; an empty function
    // means no fault.
    std::function<void(LoaderBench&)> fault;
    bool ok;
    // The error code that ends up in _error_code, which keeps the first code recorded.
    const char* first_code;
    bool xip_code;  // 0039 recorded at all
};

class Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ChecksAndTheirCodes) {
    const VerifyCase& c = GetParam();
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("app.bin", 10000);
    // A default-constructed std::function is false, so the all-good cases skip this.
    if (c.fault) c.fault(b);

    EXPECT_EQ(b.loader.flash_load_specified(file, kStart, 1, c.verify), c.ok);
    EXPECT_EQ(b.loader._error_code, c.first_code);
    EXPECT_EQ(b.console.contains("\"errorcode\": \"0039\""), c.xip_code);
    EXPECT_EQ(b.console.contains("verify fail"), !c.ok);
    // The data went to the flash in every case: only the checks differ.
    EXPECT_EQ(b.board->flash_read(kStart, 10000), read_file_bytes(file));
    // The read-back (0x32) and the sbus digest (0x3D) are sent only when verify is above 0.
    EXPECT_EQ(b.count_of(0x32) > 0, c.verify > 0);
    EXPECT_EQ(b.count_of(0x3D) > 0, c.verify > 0);
    // XIP mode is always left, unless the chip refused to leave it.
    EXPECT_EQ(b.board->xip_mode(), std::string(c.name) == "XipDigestReadFailsFinishFails");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Verify,
    ::testing::Values(
        VerifyCase{"AllGoodVerify0", 0, {}, true, "", false}, VerifyCase{"AllGoodVerify1", 1, {}, true, "", false},
        VerifyCase{"XipDigestMismatchVerify0", 0,
                   [](LoaderBench& b) { b.add_fault(sim::FaultKind::WrongDigest, 0x3E); }, false, "003E", false},
        VerifyCase{"XipDigestMismatchVerify1", 1,
                   [](LoaderBench& b) { b.add_fault(sim::FaultKind::WrongDigest, 0x3E); }, false, "003E", false},
        VerifyCase{"ReadBackMismatchWithMatchingDigests", 1,
                   [](LoaderBench& b) { b.tap->corrupt_read_of_at_least = 1000; }, false, "003E", false},
        VerifyCase{"SbusDigestMismatch", 1, [](LoaderBench& b) { b.add_fault(sim::FaultKind::WrongDigest, 0x3D); },
                   false, "003E", false},
        VerifyCase{"XipDigestReadFailsFinishGood", 0,
                   [](LoaderBench& b) { b.add_fault(sim::FaultKind::FailStatus, 0x3E, 1, 3); }, false, "003E", false},
        VerifyCase{"XipDigestReadFailsFinishFails", 0,
                   [](LoaderBench& b) {
                       // Three failures use up every try of the XIP digest read.
                       b.add_fault(sim::FaultKind::FailStatus, 0x3E, 1, 3);
                       // When leaving XIP mode also fails, 0039 is the recorded code rather than
                       // 003E.
                       b.add_fault(sim::FaultKind::FailStatus, 0x61);
                   },
                   false, "0039", true},
        VerifyCase{"XipStartFails", 0, [](LoaderBench& b) { b.add_fault(sim::FaultKind::FailStatus, 0x60); }, false,
                   "0039", true},
        VerifyCase{"ReadBackFails", 1, [](LoaderBench& b) { b.add_fault(sim::FaultKind::FailStatus, 0x32, 1, 3); },
                   false, "0035", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, XipDigestRetryRecoversWithoutACode) {
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("app.bin", 2000);
    // Two failures and then success: the third try works, within the limit.
    b.add_fault(sim::FaultKind::FailStatus, 0x3E, 1, 2);
    EXPECT_TRUE(b.loader.flash_load_specified(file, kStart, 1, 0));
    // The XIP digest is resent inside one XIP session, so entering and leaving are each sent once.
    EXPECT_EQ(b.count_of(0x3E), 3U);
    EXPECT_EQ(b.count_of(0x60), 1U);
    EXPECT_EQ(b.count_of(0x61), 1U);
}

TEST(Verify, HostAndDeviceDigestsArePrinted) {
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("app.bin", 300);
    ASSERT_TRUE(b.loader.flash_load_specified(file, kStart, 1, 1));
    const std::string digest = bytes_to_hex(sha256_of(read_file_bytes(file)));
    EXPECT_EQ(b.console.count("sha caled by host: " + digest), 1U);
    // The device digest is printed once per digest check, while the host digest is printed once.
    EXPECT_EQ(b.console.count("sha caled by dev: " + digest), 2U);  // XIP and sbus
    // One success each for the XIP digest, the read-back and the sbus digest.
    EXPECT_EQ(b.console.count("verify success"), 3U);
}

TEST(Verify, EachCheckPrintsItsOwnVerdictInOrder) {
    LoaderBench b;
    b.start_loader();
    const std::string file = b.data_file("app.bin", 300);
    // A 300-byte read-back is long enough to be changed, but the 32-byte digest replies are not.
    b.tap->corrupt_read_of_at_least = 100;  // only the read-back sees a changed byte
    EXPECT_FALSE(b.loader.flash_load_specified(file, kStart, 1, 1));

    const std::string digest = bytes_to_hex(sha256_of(read_file_bytes(file)));
    std::vector<std::string> verdicts;
    // Keeps only the verdict lines, so other console output does not disturb the order.
    for (const auto& t : b.console.texts())
        if (t.find("verify") != std::string::npos || t.starts_with("sha caled") || t.starts_with("{\"errorcode\""))
            verdicts.push_back(t);
    // A failed read-back does not stop later checks: the sbus check still runs and passes after
    // it.
    EXPECT_EQ(verdicts, (std::vector<std::string>{
                            "sha caled by host: " + digest,
                            "xip mode verify",
                            "sha caled by dev: " + digest,
                            "verify success",
                            "verify fail",
                            R"({"errorcode": "003e","errormsg":"zvrk flash load verify fail"})",
                            "sbus mode verify",
                            "sha caled by dev: " + digest,
                            "verify success",
                        }));
    // The console JSON prints the code in lower case, while _error_code holds it in upper case.
    EXPECT_EQ(b.loader._error_code, "003E");
}

TEST(FlashRead, ChunksProgressAndOutputFile) {
    LoaderBench b;
    const Bytes content = LoaderBench::pattern(0x2800, 5);
    b.board->flash_preload(0x40000, content);
    b.start_loader();
    Progress p;
    // Drains bytes sent during start-up, so the next take() returns only the read frame.
    b.tap->take();

    const auto [ok, data] = b.loader.flash_read_main_process(0x40000, 0x1000, 0, b.dir.file("out.bin"), p.callback());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*data, Bytes(content.begin(), content.begin() + 0x1000));
    EXPECT_EQ(read_file_bytes(b.dir.file("out.bin")), *data);
    // Exactly one read of 4096 bytes: 32 cs 08 00 | 00 00 04 00 | 00 10 00 00
    const Bytes frame = b.tap->take();
    ASSERT_EQ(frame.size(), 12U);
    EXPECT_EQ(frame[0], 0x32);
    EXPECT_EQ(Bytes(frame.begin() + 2, frame.end()), hexstr_to_bytearray("0800"
                                                                         "00000400"
                                                                         "00100000"));
    EXPECT_EQ(p.calls, (std::vector<Progress::Call>{{4096, 4096, "APP_VR"}}));

    p.calls.clear();
    // With no output file, only the returned data is checked; 0x2800 bytes come as 4096, 4096 and
    // 2048 bytes.
    const auto [ok2, data2] = b.loader.flash_read_main_process(0x40000, 0x2800, 0, std::nullopt, p.callback());
    ASSERT_TRUE(ok2);
    EXPECT_EQ(*data2, content);
    EXPECT_EQ(p.calls, (std::vector<Progress::Call>{
                           {4096, 0x2800, "APP_VR"}, {8192, 0x2800, "APP_VR"}, {0x2800, 0x2800, "APP_VR"}}));
}

TEST(FlashRead, FailedChunkRecords0035) {
    LoaderBench b;
    b.start_loader();
    // Add_fault's arguments here are which send fails first and how many times.
    b.add_fault(sim::FaultKind::FailStatus, 0x32, 2, 3);  // the second chunk fails three times
    const auto [ok, data] = b.loader.flash_read_main_process(0, 0x2000);
    EXPECT_FALSE(ok);
    // On failure no partial data is returned.
    EXPECT_FALSE(data.has_value());
    EXPECT_EQ(b.loader._error_code, "0035");
    // One good first chunk plus three failed tries of the second makes four sends.
    EXPECT_EQ(b.count_of(0x32), 4U);
}

TEST(ShaRead, DigestProgressAndOutputFile) {
    LoaderBench b;
    const Bytes content = LoaderBench::pattern(5000, 9);
    b.board->flash_preload(0x8000, content);
    b.start_loader();
    Progress p;
    // A length of 0 must work too, giving the SHA-256 of empty input.
    for (const std::uint32_t len : {5000u, 0u}) {
        SCOPED_TRACE(len);
        p.calls.clear();
        const auto [ok, digest] =
            b.loader.flash_readSha_main_process(0x8000, len, 0, b.dir.file("sha.bin"), p.callback());
        ASSERT_TRUE(ok);
        const Bytes expected = sha256_of(ByteView(content).first(len));
        EXPECT_EQ(*digest, expected);
        // The output file holds the raw 32 digest bytes, not hex text.
        EXPECT_EQ(read_file_bytes(b.dir.file("sha.bin")), expected);
        // An empty range reports (0, 0).
        EXPECT_EQ(p.calls, (std::vector<Progress::Call>{{len, len, "APP_VR"}}));
    }
}

TEST(ShaRead, FailureRecords0038AfterRetries) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::FailStatus, 0x3D, 1, sim::Fault::kAlways);
    EXPECT_FALSE(b.loader.flash_readSha_main_process(0, 16).first);
    // Three tries in all before 0038 is recorded.
    EXPECT_EQ(b.count_of(0x3D), 3U);
    EXPECT_EQ(b.loader._error_code, "0038");
}

TEST(JedecId, HandshakesWhenFlaggedAndReturnsThreeBytes) {
    sim::BoardConfig cfg;
    cfg.jedec_id = {0xC8, 0x40, 0x17};
    // Jedec_id sets the three bytes the simulated flash reports.
    LoaderBench b(cfg);
    ASSERT_TRUE(b.loader.load_helper_bin("uart", b.loader_file()));
    // Loading the helper over uart leaves a handshake pending, and the first flash command
    // performs it.
    ASSERT_TRUE(b.loader._need_shake_hand);
    const auto [ok, id] = b.loader.flash_read_jedec_id_process();
    ASSERT_TRUE(ok);
    EXPECT_EQ(*id, (Bytes{0xC8, 0x40, 0x17}));
    // The handshake clears the flag, so later commands skip it.
    EXPECT_FALSE(b.loader._need_shake_hand);
    EXPECT_TRUE(b.console.contains("flash load shake hand"));
    // The reply bytes are printed as lowercase hex.
    EXPECT_TRUE(b.console.contains("readdata: c84017"));
}

TEST(StatusRegisters, WriteThenReadBack) {
    LoaderBench b;
    b.start_loader();
    b.loader._need_shake_hand = false;
    // Status writes use "31" and status reads "35", with one byte each; success carries no reason
    // string.
    EXPECT_EQ(b.loader.flash_write_status_reg_process("31", 1, "02"),
              (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
    const auto [ok, regs] = b.loader.flash_read_status_reg_process("35", 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*regs, Bytes{0x02});
    // The written value lands in the board's second status register.
    EXPECT_EQ(b.board->flash_status_registers()[1], 0x02);
    // A non-hex command string raises Error.
    EXPECT_THROW(b.loader.flash_read_status_reg_process("zz", 1), Error);
}

TEST(StatusRegisters, ShakeHandFailureIsTheReason) {
    LoaderBench b;
    b.start_loader();
    b.loader._need_shake_hand = true;
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    // Status write reports why it failed as a string, here the failed handshake.
    EXPECT_EQ(b.loader.flash_write_status_reg_process("01", 1, "00").second, "Flash load shake hand fail");
    EXPECT_FALSE(b.loader.flash_read_status_reg_process("05", 1).first);
    // The failed handshake stops both calls before any flash command is sent.
    EXPECT_TRUE(b.commands().empty());
}

TEST(SetPara, WordAndParameterBytesReachTheChip) {
    LoaderBench b;
    b.start_loader();
    const Bytes params = LoaderBench::pattern(84, 4);
    // The 32-bit setting word and the 84 parameter bytes reach the chip unchanged.
    ASSERT_TRUE(b.loader.flash_set_para_main_process(0x40102, params));
    const auto got = b.board->flash_params();
    EXPECT_TRUE(got.received);
    EXPECT_EQ(got.setting_word, 0x40102U);
    EXPECT_EQ(got.parameters, params);

    b.add_fault(sim::FaultKind::FailStatus, 0x3B, 1, 3);
    EXPECT_FALSE(b.loader.flash_set_para_main_process(0, {}));
    // One earlier good send plus three failed tries makes four sends of 0x3B.
    EXPECT_EQ(b.count_of(0x3B), 4U);
    EXPECT_EQ(b.loader._error_code, "003B");
}

}  // namespace
}  // namespace zvrk::test
