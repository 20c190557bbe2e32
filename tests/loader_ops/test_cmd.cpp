// Command protocol: frames on the wire, the rate change, the handshake, reset,
// tool error records, and putting the eflash loader into RAM over each link.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loader_bench.hpp"
#include "mailbox_link.hpp"
#include "sim_family.hpp"

namespace zvrk::test {
namespace {

using namespace std::chrono_literals;

// Builds expected frames and payloads from hex text.
Bytes hex(const std::string& h) { return hexstr_to_bytearray(h); }

// Frames here are laid out as id, checksum byte, payload length (u16 little-endian), then payload;
// e.g. "36000000" is id 0x36 with an empty payload and checksum 0.
TEST(LoaderFrames, FramesOnTheWireAreAcceptedByTheChip) {
    LoaderBench b;
    b.start_loader();
    // With the flag cleared, no sync or handshake bytes reach the tap, so each case compares only
    // its own command frame.
    b.loader._need_shake_hand = false;

    struct Case {
        const char* name;
        std::function<bool()> op;
        Bytes frame;
    };
    const Case cases[] = {
        {"jedec id", [&] { return b.loader.flash_read_jedec_id_process().first; }, hex("36000000")},
        {"write check", [&] { return b.loader.flash_write_check_main_process(); }, hex("3A000000")},
        // checksum 0x08 + 0x00 + 0xFF + 0x0F = 0x116: only the low byte goes out
        {"erase 0-0xfff", [&] { return b.loader.flash_erase_main_process(0x0, 0xFFF); },
         hex("30160800"
             "00000000"
             "FF0F0000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tap and the command log are both cleared per case, so exactly one frame and one
        // command belong to each operation.
        b.tap->take();
        b.board->clear_command_log();
        EXPECT_TRUE(c.op());
        EXPECT_EQ(b.tap->take(), c.frame);
        ASSERT_EQ(b.board->command_log().size(), 1U);
        EXPECT_EQ(b.board->command_log()[0].reply, "OK");
    }
}

TEST(LoaderFrames, ChecksumKeepsOnlyTheLowByteOfAnOverflowingSum) {
    LoaderBench b;
    b.start_loader();
    // The erase runs before the tap is cleared, so its frame is not part of the compared bytes.
    ASSERT_TRUE(b.loader.flash_erase_main_process(0, 0xFFF));
    // Address 0 and 300 bytes of 0xFF: 0x30 + 0x01 + 300 * 0xFF = 76549 = 0x12B05.
    Bytes payload(4, 0);
    payload.insert(payload.end(), 300, 0xFF);
    b.tap->take();
    const auto [status, data] = b.loader.com_process_one_cmd("flash_write", 0x31, payload);
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(data, Bytes{});  // status-only commands give an empty payload
    const Bytes frame = b.tap->take();
    // 308 = 4 header bytes + 4 address bytes + 300 data bytes. The header 31 05 30 01 shows that
    // the sum covers the length bytes 0x30 0x01 as well as the payload, but not the id.
    ASSERT_EQ(frame.size(), 308U);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), hex("31053001"));
    // A wrong checksum would have been refused; the chip took the data.
    EXPECT_EQ(b.board->flash_read(0, 300), Bytes(300, 0xFF));
}

// The first three payload bytes of the 0x36 reply are compared with the board's JEDEC id.
TEST(LoaderFrames, ResponseCommandsReturnTheirPayload) {
    LoaderBench b;
    b.start_loader();
    const auto [status, data] = b.loader.com_process_one_cmd("flash_read_jid", 0x36, {});
    EXPECT_EQ(status, "OK");
    ASSERT_TRUE(data.has_value());
    ASSERT_GE(data->size(), 3U);
    const auto id = b.board->jedec_id();
    EXPECT_EQ(Bytes(data->begin(), data->begin() + 3), Bytes(id.begin(), id.end()));
}

// No link has been set, so the call raises instead of returning a failure status.
TEST(LoaderFrames, CommandWithoutALinkRaises) {
    ZVRK_Eflash_Loader loader("zv320");
    EXPECT_THROW(loader.com_process_one_cmd("flash_read_jid", 0x36, {}), Error);
}

// There are 23 rows, and 11 of them return a payload. Checking both table sizes as well as each
// row means any extra name in either table also fails.
TEST(LoaderFrames, CommandTableIdsAndLengths) {
    ZVRK_Eflash_Loader loader("zv320");
    const struct {
        const char* name;
        std::uint8_t id;
        std::uint16_t length;
        bool payload;
    } rows[] = {
        {"change_rate", 0x20, 0x0008, false},
        {"reset", 0x21, 0, false},
        {"flash_erase", 0x30, 0, false},
        {"flash_write", 0x31, 0x0100, false},
        {"flash_read", 0x32, 0x0100, true},
        {"flash_read_jid", 0x36, 0, true},
        {"flash_read_status_reg", 0x37, 0, true},
        {"flash_write_status_reg", 0x38, 0, false},
        {"flash_write_check", 0x3A, 0, false},
        {"flash_set_para", 0x3B, 0, false},
        {"flash_chiperase", 0x3C, 0, false},
        {"flash_readSha", 0x3D, 0x0100, true},
        {"flash_xip_readSha", 0x3E, 0x0100, true},
        {"efuse_write", 0x40, 0x0080, false},
        {"efuse_read", 0x41, 0, true},
        {"efuse_read_mac", 0x42, 0, true},
        {"flash_xip_read_start", 0x60, 0x0080, false},
        {"flash_xip_read_finish", 0x61, 0, false},
        {"log_read", 0x71, 0, true},
        {"efuse_security_write", 0x80, 0x0080, false},
        {"efuse_security_read", 0x81, 0, true},
        {"ecdh_get_pk", 0x90, 0, true},
        {"ecdh_chanllenge", 0x91, 0, true},
    };
    EXPECT_EQ(loader._com_cmds.size(), std::size(rows));
    std::size_t with_payload = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(loader._com_cmds.contains(r.name));
        EXPECT_EQ(loader._com_cmds.at(r.name).id, r.id);
        EXPECT_EQ(loader._com_cmds.at(r.name).length, r.length);
        EXPECT_EQ(loader._resp_cmds.contains(r.name), r.payload);
        with_payload += r.payload ? 1 : 0;
    }
    EXPECT_EQ(loader._resp_cmds.size(), with_payload);
}

// These are the values of a default-constructed engine, before any bench settings.
TEST(LoaderFields, InitialValues) {
    ZVRK_Eflash_Loader loader;
    EXPECT_EQ(loader._chip_type, "zv31x");
    EXPECT_FALSE(loader._zvrk_auto_download);
    EXPECT_EQ(loader._zvrk_com_img_loader, nullptr);
    EXPECT_EQ(loader._zvrk_com_if, nullptr);
    EXPECT_EQ(loader._zvrk_com_device, "");
    EXPECT_EQ(loader._zvrk_boot_speed, 0);
    EXPECT_EQ(loader._zvrk_com_speed, 0);
    EXPECT_EQ(loader._zvrk_com_tx_size, 0);
    EXPECT_EQ(loader._erase_time_out, 10000);
    EXPECT_TRUE(loader._need_shake_hand);
    EXPECT_EQ(loader._checksum_err_retry_limit, 2);
    EXPECT_TRUE(loader._macaddr_check.empty());
    EXPECT_FALSE(loader._macaddr_check_status);
    EXPECT_EQ(loader._error_code, "");
}

// wait is the first sleep the clock records after the change-rate frame.
struct RateCase {
    int from;
    int to;
    Clock::duration wait;
};

class RateChange : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateChange, FrameWaitReopenAndAckAtTheNewRate) {
    const RateCase c = GetParam();
    LoaderBench b;
    b.loader._zvrk_com_speed = c.from;
    b.start_loader();
    // Sleeps from loading and handshaking are dropped, so sleeps().front() is the wait after the
    // rate change.
    b.clock.clear_sleeps();

    const std::string status = b.loader.com_inf_change_rate("change_rate", c.to);
    EXPECT_EQ(status, "OK");

    // The payload is the old rate, then the new rate, each u32 little-endian; e.g. 115200 goes out
    // as 00 C2 01 00.
    Bytes expected{0x20, 0x00, 0x08, 0x00};
    append_u32_le(expected, static_cast<std::uint32_t>(c.from));
    append_u32_le(expected, static_cast<std::uint32_t>(c.to));
    EXPECT_EQ(b.tap->take(), expected);  // checksum byte 0; nothing else written

    ASSERT_FALSE(b.clock.sleeps().empty());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(b.clock.sleeps().front()),
              std::chrono::duration_cast<std::chrono::microseconds>(c.wait));
    EXPECT_EQ(b.loader._zvrk_com_speed, c.to);
    // The engine's field, the link and the board must all agree on the new rate.
    EXPECT_EQ(b.loader._zvrk_com_if->if_get_rate(), c.to);
    EXPECT_EQ(b.board->uart_rate(), static_cast<std::uint32_t>(c.to));

    // The chip goes on answering at the new rate.
    b.loader._need_shake_hand = false;
    EXPECT_TRUE(b.loader.flash_read_jedec_id_process().first);
    // The log line gives the id in hex and the length as four hex digits.
    EXPECT_TRUE(b.console.contains("process change_rate, cmd=20,data len=0008"));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RateChange,
    ::testing::Values(RateCase{115200, 2000000, 3ms},  // 2 x 110 / 115200 s is below the 3 ms floor
                      RateCase{
                          9600, 115200,
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(220.0 / 9600))}));

TEST(Handshake, SilentChipRecords0001AndKeepsTheFlagSet) {
    LoaderBench b;
    b.start_loader();
    // With kAlways the board never syncs for the rest of the test.
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    b.loader._need_shake_hand = true;
    b.console.clear();

    // The failed handshake must leave the flag set, so that the next operation tries again.
    EXPECT_FALSE(b.loader.img_load_shake_hand());
    EXPECT_TRUE(b.loader._need_shake_hand);
    EXPECT_EQ(b.loader._error_code, "0001");
    // The code is recorded both on the engine and in the process-wide error code, and the JSON
    // line is printed once.
    EXPECT_EQ(get_error_code(), "0001");
    EXPECT_EQ(b.console.count(R"({"errorcode": "0001","errormsg":"zvrk eflash loader shakehand fail"})"), 1U);
}

TEST(Handshake, SuccessClearsTheFlagAndUsesTheCommandRate) {
    LoaderBench b;
    ASSERT_TRUE(b.loader.load_helper_bin("uart", b.loader_file()));
    // The link is still at the boot rate after the load; only the handshake moves both ends to the
    // command rate.
    EXPECT_EQ(b.loader._zvrk_com_if->if_get_rate(), LoaderBench::kBootRate);
    ASSERT_TRUE(b.loader._need_shake_hand);
    EXPECT_TRUE(b.loader.img_load_shake_hand());
    EXPECT_FALSE(b.loader._need_shake_hand);
    EXPECT_EQ(b.loader._zvrk_com_if->if_get_rate(), LoaderBench::kCommandRate);
    EXPECT_EQ(b.board->uart_rate(), static_cast<std::uint32_t>(LoaderBench::kCommandRate));
}

TEST(ErrorCodes, FirstCodeWinsAndTheJsonLineIsExact) {
    LoaderBench b;
    // The first recorded code is kept. Later codes are still printed, but they do not replace it.
    b.loader.error_code_print("0003");
    b.loader.error_code_print("0030");
    EXPECT_EQ(b.loader._error_code, "0003");
    EXPECT_EQ(get_error_code(), "0003");
    const auto texts = b.console.texts();
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0], R"({"errorcode": "0003","errormsg":"zvrk load help bin fail"})");
    EXPECT_EQ(texts[1], R"({"errorcode": "0030","errormsg":"zvrk read flash jedec id fail"})");

    // A code outside the table is a programming error: raised, nothing recorded.
    set_error_code("FFFF");
    // Both records are reset, so any code recorded by the bad call would show.
    b.loader._error_code.clear();
    EXPECT_THROW(b.loader.error_code_print("000a"), Error);
    EXPECT_EQ(get_error_code(), "FFFF");
    EXPECT_EQ(b.loader._error_code, "");
}

// Every operation that handshakes first prints its own text, and on a silent
// chip fails without sending its command.
TEST(Handshake, EachOperationPrintsItsTextAndStopsOnASilentChip) {
    struct Case {
        const char* name;
        const char* text;
        std::function<bool(LoaderBench&)> op;
        // Cases with by_flag are called without a handshake argument, so only the flag set below
        // makes them handshake. The others pass 1 with the flag cleared.
        bool by_flag = false;  // handshakes when the flag is set rather than when asked
    };
    const Case cases[] = {
        {"jedec id", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_read_jedec_id_process().first; }, true},
        {"status read", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_read_status_reg_process("05", 1).first; }, true},
        {"status write", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_write_status_reg_process("01", 1, "00").first; }, true},
        {"erase", "flash erase shake hand",
         [](LoaderBench& b) { return b.loader.flash_erase_main_process(0, 0xFFF, 1); }},
        {"chip erase", "flash erase shake hand",
         [](LoaderBench& b) { return b.loader.flash_chiperase_main_process(1); }},
        {"set para", "flash set para shake hand",
         [](LoaderBench& b) { return b.loader.flash_set_para_main_process(0, {}, 1); }},
        {"read", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_read_main_process(0, 16, 1).first; }},
        {"sha", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_readSha_main_process(0, 16, 1).first; }},
        {"xip sha", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_xip_readSha_main_process(0, 16, 1).first; }},
        {"write check", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_write_check_main_process(1); }},
        {"load", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.flash_load_specified(b.data_file("a.bin", 10), 0, 1, 0, 1); }},
        {"efuse load", "efuse load shake hand",
         [](LoaderBench& b) {
             write_file_bytes(b.dir.file("d.bin"), Bytes(128, 0));
             return b.loader.efuse_load_specified(b.dir.file("d.bin"), b.dir.file("d.bin"), 0, 1);
         }},
        {"aes key", "efuse load shake hand",
         [](LoaderBench& b) {
             return b.loader.efuse_load_aes_key("flash_aes_key", {std::string(32, '1'), ""}, 1, 1);
         }},
        {"efuse read", "flash load shake hand",
         [](LoaderBench& b) { return b.loader.efuse_read_main_process(0, 16, 1).first; }},
        {"mac", "flash load shake hand", [](LoaderBench& b) { return b.loader.efuse_read_mac_addr_process(1).first; }},
        {"reset", "flash erase shake hand", [](LoaderBench& b) { return b.loader.reset_cpu(1); }},
        {"partition table", "flash load shake hand",
         [](LoaderBench& b) { return std::get<0>(b.loader.get_active_fwbin_addr("E000", "F000", "FW", 1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh bench, because the NoSync fault stays active for the rest of a
        // bench's life.
        LoaderBench b;
        b.start_loader();
        b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
        b.loader._need_shake_hand = c.by_flag;
        b.console.clear();

        EXPECT_FALSE(c.op(b));
        EXPECT_EQ(b.console.count(c.text), 1U) << b.console.all();
        // Only syncs and handshakes reached the chip, and the efuse stays all zero, so no case
        // wrote anything before failing.
        EXPECT_TRUE(b.commands().empty());
        EXPECT_EQ(b.loader._error_code, "0001");
        EXPECT_EQ(b.board->efuse(), Bytes(b.board->efuse().size(), 0));
    }
}

TEST(Reset, ReopensTheLinkAndResetsTheChip) {
    LoaderBench b;
    b.start_loader();
    // Without a handshake argument, only the 0x21 command goes out, and the chip is back in its
    // boot ROM afterwards.
    EXPECT_TRUE(b.loader.reset_cpu());
    EXPECT_EQ(b.commands(), std::vector<std::uint8_t>{0x21});
    EXPECT_EQ(b.board->mode(), sim::Mode::BootRom);
    EXPECT_TRUE(b.console.contains("cpu reset"));
}

TEST(Reset, RefusedResetRecords0004) {
    LoaderBench b;
    b.start_loader();
    // The chip refuses 0x21 with a failure status, so the engine records 0004 and the chip stays
    // in the eflash loader.
    b.add_fault(sim::FaultKind::FailStatus, 0x21);
    EXPECT_FALSE(b.loader.reset_cpu());
    EXPECT_EQ(b.loader._error_code, "0004");
    EXPECT_EQ(b.board->mode(), sim::Mode::EflashLoader);
}

TEST(Reset, WithHandshakeFailsWhenTheChipIsSilent) {
    LoaderBench b;
    b.start_loader();
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    // With the argument 1 the engine handshakes first; the silent chip stops it before 0x21 is
    // sent.
    EXPECT_FALSE(b.loader.reset_cpu(1));
    EXPECT_EQ(b.loader._error_code, "0001");
    EXPECT_EQ(b.count_of(0x21), 0U);
}

TEST(LoadHelper, UartLoadLeavesThePortOpenForTheEflashLoader) {
    LoaderBench b;
    ASSERT_TRUE(b.loader.load_helper_bin("uart", b.loader_file()));
    ASSERT_NE(b.loader._zvrk_com_img_loader, nullptr);
    // The image loader's UART link is reused as the command link; it is the same object, not a
    // reopened port.
    EXPECT_EQ(b.loader._zvrk_com_if, std::static_pointer_cast<Link>(b.loader._zvrk_com_img_loader->link()));
    EXPECT_EQ(b.board->mode(), sim::Mode::EflashLoader);
    EXPECT_TRUE(b.console.contains("load eflash_loader.bin via uart"));
    EXPECT_TRUE(b.console.contains("load helper bin time cost(ms): "));
}

TEST(LoadHelper, UartLoadOfANonAnsweringBoardFails) {
    LoaderBench b;
    b.add_fault(sim::FaultKind::NoSync, std::nullopt, 1, sim::Fault::kAlways);
    // The boot ROM never syncs, so the load fails and the chip stays in its boot ROM.
    EXPECT_FALSE(b.loader.load_helper_bin("uart", b.loader_file()));
    EXPECT_EQ(b.board->mode(), sim::Mode::BootRom);
}

TEST(LoadHelper, UnknownInterfaceRaises) {
    LoaderBench b;
    // An interface name the engine does not know raises rather than returning false.
    EXPECT_THROW(b.loader.load_helper_bin("usb", b.loader_file()), Error);
}

struct DebugCase {
    const char* family;
    const char* interface;
    const char* load_addr;
};

class DebugLoad : public ::testing::TestWithParam<DebugCase> {};

// The loader file's first 192 bytes are not written. Bytes 192-195 give the stack pointer and
// 196-199 the entry address. Everything from byte 192 on, those two words included, goes to RAM at
// load_addr.
TEST_P(DebugLoad, WritesTheRamImageAndStartsItAtItsEntry) {
    const DebugCase c = GetParam();
    LoaderBench b(board_config(c.family));
    auto link = std::make_shared<MailboxLink>(b.board);
    b.loader._zvrk_com_if = link;
    b.loader._zvrk_com_speed = 4000;  // kHz on debug links
    const std::string file = b.loader_file();
    const Bytes image = read_file_bytes(file);
    ASSERT_GE(image.size(), 200U);

    ASSERT_TRUE(b.loader.load_helper_bin(c.interface, file));

    const std::uint32_t addr = static_cast<std::uint32_t>(std::stoul(c.load_addr, nullptr, 16));
    // The address string is compared verbatim, as 8 lower-case hex digits.
    EXPECT_EQ(link->last_write_address, c.load_addr);
    EXPECT_EQ(link->last_write_size, image.size() - 192);
    EXPECT_EQ(b.board->ram_read(addr, image.size() - 192), Bytes(image.begin() + 192, image.end()));
    // Entry from file bytes 196-199, stack pointer from 192-195, as 8 lower-case hex digits.
    EXPECT_EQ(link->last_pc, fmt::format("{:08x}", read_u32_le(image, 196)));
    EXPECT_EQ(link->last_msp, fmt::format("{:08x}", read_u32_le(image, 192)));
    EXPECT_EQ(b.board->debug_read_register(15), read_u32_le(image, 196));
    EXPECT_EQ(b.board->mode(), sim::Mode::EflashLoader);
    // The jlink path resets the core once, and the openocd path halts it once.
    if (std::string(c.interface) == "jlink")
        EXPECT_EQ(link->reset_calls, 1);
    else
        EXPECT_EQ(link->halt_calls, 1);

    // The eflash loader now answers through the mailbox.
    EXPECT_TRUE(b.loader.img_load_shake_hand());
    const auto [ok, id] = b.loader.flash_read_jedec_id_process();
    EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Families, DebugLoad,
                         ::testing::Values(DebugCase{"zv320", "jlink", "22010000"},
                                           DebugCase{"zv31x", "jlink", "0040c000"},
                                           DebugCase{"zv320", "openocd", "22010000"}));

TEST(DebugLoad, FamilyWithoutAnOpenocdRecordRaises) {
    LoaderBench b(board_config("zv31x"));
    auto link = std::make_shared<MailboxLink>(b.board);
    b.loader._zvrk_com_if = link;
    EXPECT_THROW(b.loader.load_helper_bin("openocd", b.loader_file()), Error);
    // The raise comes before the link is initialised.
    EXPECT_EQ(link->init_calls, 0);
}

TEST(DebugLoad, ShortLoaderFileRaisesBeforeTheCoreIsTouched) {
    LoaderBench b;
    auto link = std::make_shared<MailboxLink>(b.board);
    b.loader._zvrk_com_if = link;
    // All three sizes are below 200, so the entry word at bytes 196-199 is incomplete, and each
    // raises before any reset or RAM write.
    for (const std::size_t size : {std::size_t{0}, std::size_t{192}, std::size_t{199}}) {
        SCOPED_TRACE(size);
        write_file_bytes(b.dir.file("short.bin"), Bytes(size, 0x11));
        EXPECT_THROW(b.loader.load_helper_bin("jlink", b.dir.file("short.bin")), Error);
        EXPECT_EQ(link->reset_calls, 0);
        EXPECT_EQ(link->last_write_size, 0U);
    }
    // 200 bytes are enough: stack pointer and entry address are there.
    write_file_bytes(b.dir.file("short.bin"), Bytes(200, 0x11));
    EXPECT_TRUE(b.loader.load_helper_bin("jlink", b.dir.file("short.bin")));
    // The write is 200 - 192 = 8 bytes, and the entry read from bytes 196-199 of 0x11 filler is
    // 0x11111111.
    EXPECT_EQ(link->last_write_size, 8U);
    EXPECT_EQ(link->last_pc, "11111111");
}

}  // namespace
}  // namespace zvrk::test
