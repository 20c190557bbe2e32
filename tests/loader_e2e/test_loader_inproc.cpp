// Loader runs through the API against simulated boards on in-process ports:
// what ends up in the simulated flash and efuse is the proof.
#include <array>
#include <fstream>

#include "link/zvrk_com_if_uart.hpp"
#include "loader_fixture.hpp"
#include "sim_partition.hpp"
#include "util/globalvar.hpp"

namespace zvrk::e2e {
namespace {

// End-to-end tests that run ZVRK_Eflash_Loader::efuse_flash_loader with option lists and an edited
// configuration against simulated boards reached through in-process ports, then check the board's
// flash, efuse, command log and the console text. Each test builds a SimBoard under a port name,
// takes the family's configuration from config(), points FLASH_CFG or EFUSE_CFG entries at files
// made by file(), and runs a loader for the same family. Results are compared as LoaderRunResult
// pairs of success flag and error code. Parameterised suites repeat checks for both families,
// zv320 and zv31x, or over tables of flash settings and injected faults.
const std::vector<std::string> kProgramFlash{"-p", "-t", "flash"};

// Runs each test once per family name given by INSTANTIATE_TEST_SUITE_P below.
class ProgramFlash : public LoaderE2E, public ::testing::WithParamInterface<std::string> {};

// Two files from the configuration, each erased and written: exactly those
// ranges are programmed, the rest of the flash stays erased.
TEST_P(ProgramFlash, TwoFilesFromTheConfiguration) {
    const std::string family = GetParam();
    SimBoard b(board_config(family), "e2e-" + family);
    const Bytes a = pattern_bytes(5000, 1);
    const Bytes c = pattern_bytes(70000, 2);
    // The configuration names the board's port, so the loader reaches this SimBoard.
    auto cfg = config(family, b.name);
    // Two spaces separate the two paths, so the file list allows runs of whitespace between
    // entries.
    cfg.set("FLASH_CFG", "file", file("a.bin", a) + "  " + file("c.bin", c));
    // Addresses pair with files by position: the leading-zero form gives 0 for a.bin, 0x00011000
    // gives 0x11000 for c.bin.
    cfg.set("FLASH_CFG", "address", "00000000 0x00011000");
    // Each record is (current, total, stage text, colour) as passed to the progress callback.
    std::vector<std::tuple<long long, long long, std::string, std::string>> progress;
    ZVRK_Eflash_Loader loader(family);
    const auto r =
        loader.efuse_flash_loader(kProgramFlash, &cfg, std::nullopt,
                                  [&](long long cur, long long tot, const std::string& s, const std::string& col) {
                                      // APP_WR and APP_VR entries are dropped, so only the start
                                      // entry and one entry per programmed file stay for the
                                      // comparison below.
                                      if (s != "APP_WR" && s != "APP_VR") progress.emplace_back(cur, tot, s, col);
                                  });
    // On failure the console text is printed, which holds the loader's own log of the run.
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_TRUE(b.flash_holds(0, a));
    EXPECT_TRUE(b.flash_holds(0x11000, c));
    // Only the two file ranges are written: 5000 bytes at 0 and 70000 bytes (0x11170) at 0x11000,
    // ending at 0x22170.
    EXPECT_EQ(b.board->written_ranges(), (std::vector<sim::FlashRange>{{0, 5000}, {0x11000, 70000}}));
    // One sector erase per file and no chip erase, so the default erase setting erases file by
    // file.
    EXPECT_EQ(b.loader_count(kFlashErase), 2);
    EXPECT_EQ(b.loader_count(kFlashChipErase), 0);
    // No write landed on flash that was not erased first.
    EXPECT_EQ(b.board->nor_and_writes(), 0u);
    using P = decltype(progress)::value_type;
    // A start entry out of 100, then a count of files done out of the total, 1 of 2 and 2 of 2,
    // with an empty colour.
    EXPECT_EQ(progress, (std::vector<P>{{0, 100, "进行", "blue"}, {1, 2, "program", ""}, {2, 2, "program", ""}}));
    EXPECT_EQ(console_.count("[all success]"), 1);
    // The index of the second file (counted from 0) is logged once, so each file is handled once.
    EXPECT_EQ(console_.count("dealing index 1"), 1);
    EXPECT_EQ(console_.count("all time cost(ms): "), 1);
    // The cast is null when the link is not a UART port; in that case there is no open link to
    // check.
    const auto uart = std::dynamic_pointer_cast<ZVRK_UART_Port>(loader._zvrk_com_if);
    EXPECT_TRUE(uart == nullptr || !uart->is_open()) << "the link is closed after the run";
}

INSTANTIATE_TEST_SUITE_P(Families, ProgramFlash, ::testing::Values("zv320", "zv31x"));

// --file/--addr always erase before writing, whatever the configuration says:
// old content under the files would otherwise be ANDed into them.
TEST_F(LoaderE2E, FileAndAddrOptionsEraseEachFile) {
    SimBoard b(board_config("zv320"), "e2e-fileaddr");
    // Zeros under both files: with writes ANDed into old content, these bytes stay zero unless the
    // loader erases first, even with erase 0 below.
    b.board->flash_preload(0x2000, Bytes(0x6000, 0x00));
    const Bytes x = pattern_bytes(0x1800, 3);
    const Bytes y = pattern_bytes(100, 4);
    auto cfg = config("zv320", b.name);
    cfg.set("LOAD_CFG", "erase", "0");
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = loader.efuse_flash_loader(
        {"-p", "-t", "flash", "--file=" + file("x.bin", x) + "," + file("y.bin", y), "--addr", "2000,0x5000"}, &cfg);
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_TRUE(b.flash_holds(0x2000, x));
    EXPECT_TRUE(b.flash_holds(0x5000, y));
    EXPECT_EQ(b.loader_count(kFlashErase), 2);
}

// Names and addresses pair by position. A name without its address, or an
// empty name, fails the attempt (it is retried) and is never programmed at a
// guessed address; files before it are written.
TEST_F(LoaderE2E, FileListFaultsFailTheAttempt) {
    struct Case {
        const char* name;
        // Each non-empty name becomes a file of 100 bytes with its own pattern seed.
        std::vector<std::string> files;  // files of 100 bytes; "" is an empty name in the list
        const char* addrs;
        const char* message;
    };
    // Three list faults: a second file with no address, an empty entry between two names, and a
    // list whose only entry is empty.
    for (const auto& c : {Case{"address missing", {"x", "y"}, "1000", "no flash address is given for"},
                          Case{"empty name in the middle", {"x", "", "y"}, "1000,2000,3000", "of the list has no name"},
                          Case{"empty list", {""}, "1000", "of the list has no name"}}) {
        // The console and board are fresh for each case, so the counts below cover one case only.
        console_.clear();
        SimBoard b(board_config("zv320"), std::string("e2e-list-") + c.name);
        auto cfg = config("zv320", b.name);
        // Two attempts, so each expected message must appear exactly twice.
        cfg.set("LOAD_CFG", "flash_burn_retry", "2");
        std::string files;
        unsigned seed = 20;
        for (const auto& name : c.files) {
            // A comma goes before every entry but the first, found by address; an empty name adds
            // nothing, so {"x", "", "y"} gives "x-path,,y-path" and {""} gives an empty list.
            if (&name != &c.files.front()) files += ",";
            if (!name.empty()) files += file(name + ".bin", pattern_bytes(100, seed++));
        }
        ZVRK_Eflash_Loader loader("zv320");
        const auto r =
            loader.efuse_flash_loader({"-p", "-t", "flash", "--file=" + files, std::string("--addr=") + c.addrs}, &cfg);
        // The run fails with an empty error code instead of a tool code.
        EXPECT_EQ(r, (LoaderRunResult{false, ""})) << c.name << "\n" << console_.text();
        EXPECT_EQ(console_.count(c.message), 2) << c.name << ": each attempt fails, the run goes on\n"
                                                << console_.text();
        EXPECT_EQ(console_.count("program start"), 2) << c.name;
        // When the first name is present, its 100 bytes land at 0x1000 and nothing else is
        // written; an empty first entry means nothing is written at all.
        const auto expected =
            c.files.front().empty() ? std::vector<sim::FlashRange>{} : std::vector<sim::FlashRange>{{0x1000, 100}};
        EXPECT_EQ(b.board->written_ranges(), expected) << c.name;
    }
}

// A required key that is missing ends the whole run at once, without further
// attempts, even when the loop over the files would have caught the error.
TEST_F(LoaderE2E, MissingAddressKeyEndsTheRun) {
    SimBoard b(board_config("zv320"), "e2e-noaddrkey");
    auto cfg = config("zv320", b.name);
    // Three attempts are allowed, yet the check below expects only one program start.
    cfg.set("LOAD_CFG", "flash_burn_retry", "3");
    cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(100, 22)));
    // The configuration without FLASH_CFG address.
    std::vector<std::pair<std::string, std::string>> keep;
    // Every FLASH_CFG key except address is copied, so the rebuilt section lacks only that key.
    for (const auto& key : cfg.options("FLASH_CFG")) {
        if (key != "address") keep.emplace_back(key, cfg.get("FLASH_CFG", key));
    }
    // Deleting and re-adding the section removes the address key, keeping the other values as they
    // were.
    cfg.delete_section("FLASH_CFG");
    cfg.add_section("FLASH_CFG");
    for (const auto& [key, value] : keep) cfg.set("FLASH_CFG", key, value);
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = loader.efuse_flash_loader(kProgramFlash, &cfg);
    // Unlike the list faults above, this ending carries the JSON error with code FFFF.
    EXPECT_EQ(r, (LoaderRunResult{false, "{\"ErrorCode\": \"FFFF\", \"ErrorMsg\":\"ZVRK BURN RETRY FAIL\"}"}))
        << console_.text();
    EXPECT_EQ(console_.count("program start"), 1);
    EXPECT_EQ(console_.count("efuse_flash_loader fail"), 1);
    // The run stops before any flash write command.
    EXPECT_EQ(b.loader_count(kFlashWrite), 0);
}

// erase 2: one chip erase, then every file written without its own erase.
TEST_F(LoaderE2E, EraseTwoErasesTheChipOnce) {
    SimBoard b(board_config("zv31x"), "e2e-erase2");
    // Sixteen 0x5A bytes far above the files; the check at the end proves the chip erase covered
    // them.
    b.board->flash_preload(0x300000, Bytes(16, 0x5A));  // gone after the chip erase
    auto cfg = config("zv31x", b.name);
    cfg.set("LOAD_CFG", "erase", "2");
    const Bytes f1 = pattern_bytes(4096, 5), f2 = pattern_bytes(10, 6), f3 = pattern_bytes(9000, 7);
    // A space and a tab separate the three paths.
    cfg.set("FLASH_CFG", "file", file("1.bin", f1) + " " + file("2.bin", f2) + "\t" + file("3.bin", f3));
    // All three addresses are hex without a prefix: 0x1000, 0x3000 and 0x8000.
    cfg.set("FLASH_CFG", "address", "1000 3000 00008000");
    ZVRK_Eflash_Loader loader("zv31x");
    ASSERT_TRUE(loader.efuse_flash_loader(kProgramFlash, &cfg).success) << console_.text();
    const auto ids = b.loader_commands();
    EXPECT_EQ(b.loader_count(kFlashChipErase), 1);
    EXPECT_EQ(b.loader_count(kFlashErase), 0);
    // Iterator order in the command log shows the chip erase was sent before the first flash
    // write.
    const auto chip = std::find(ids.begin(), ids.end(), kFlashChipErase);
    const auto first_write = std::find(ids.begin(), ids.end(), kFlashWrite);
    EXPECT_LT(chip, first_write);
    EXPECT_TRUE(b.flash_holds(0x1000, f1));
    EXPECT_TRUE(b.flash_holds(0x3000, f2));
    EXPECT_TRUE(b.flash_holds(0x8000, f3));
    EXPECT_TRUE(b.flash_erased(0x300000, 16));
}

// Runs once per family; the efuse size differs between them.
class FlashAndEfuse : public LoaderE2E, public ::testing::WithParamInterface<std::string> {};

// Both targets: the flash first, then the efuse image under its mask.
TEST_P(FlashAndEfuse, FlashBeforeEfuse) {
    const std::string family = GetParam();
    // The efuse image is 128 bytes for zv320 and 256 bytes for zv31x.
    const std::size_t n = family == "zv320" ? 128 : 256;
    SimBoard b(board_config(family), "e2e-fe-" + family);
    Bytes data(n, 0), mask(n, 0);
    // Every fifth byte has mask 0xF0 and data from (i*37)&0xF0; for i = 5, 185 = 0xB9 gives 0xB0.
    for (std::size_t i = 0; i < n; i += 5) {
        mask[i] = 0xF0;
        data[i] = static_cast<std::uint8_t>((i * 37) & 0xF0);
    }
    // For n = 256 the loop already set byte 255 (a multiple of 5); this overwrites it, so the last
    // byte always has mask and data 0x01.
    data[n - 1] = 0x01;  // a lock word bit
    mask[n - 1] = 0x01;
    auto cfg = config(family, b.name);
    // With verify on, the efuse is read back after the write.
    cfg.set("LOAD_CFG", "verify", "1");
    const Bytes fw = pattern_bytes(3000, 8);
    cfg.set("FLASH_CFG", "file", file("fw.bin", fw));
    cfg.set("FLASH_CFG", "address", "0");
    cfg.set("EFUSE_CFG", "file", file("ef.bin", data));
    cfg.set("EFUSE_CFG", "maskfile", file("ef_mask.bin", mask));
    ZVRK_Eflash_Loader loader(family);
    // Two -t options in one run select both targets.
    ASSERT_TRUE(loader.efuse_flash_loader({"-p", "-t", "flash", "-t", "efuse"}, &cfg).success) << console_.text();
    const auto ids = b.loader_commands();
    // Searching the reversed log finds the last flash write command.
    const auto last_flash_write = std::find(ids.rbegin(), ids.rend(), kFlashWrite);
    const auto first_efuse_write = std::find(ids.begin(), ids.end(), kEfuseWrite);
    ASSERT_NE(first_efuse_write, ids.end());
    // base() minus one turns the reverse iterator into the forward index of that last flash write,
    // which must come before the first efuse write.
    EXPECT_LT(std::distance(ids.begin(), last_flash_write.base()) - 1, std::distance(ids.begin(), first_efuse_write));
    EXPECT_TRUE(b.flash_holds(0, fw));
    const Bytes efuse = b.board->efuse();
    ASSERT_EQ(efuse.size(), n);
    // Only masked bits are compared; bits outside the mask may hold anything.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(efuse[i] & mask[i], data[i]) << "efuse byte " << i;
    // The image goes in blocks of 64 bytes: 2 writes for 128 bytes, 4 for 256.
    EXPECT_EQ(b.loader_count(kEfuseWrite), static_cast<int>(n / 64));  // body and lock word per block
}

INSTANTIATE_TEST_SUITE_P(Families, FlashAndEfuse, ::testing::Values("zv320", "zv31x"));

// --key writes the flash AES key into the efuse; the key never reaches the console.
TEST_F(LoaderE2E, KeyOptionWritesTheAesKey) {
    SimBoard b(board_config("zv320"), "e2e-key");
    const std::string key = "00112233445566778899aabbccddeeff";
    auto cfg = config("zv320", b.name);
    ZVRK_Eflash_Loader loader("zv320");
    ASSERT_TRUE(loader.efuse_flash_loader({"-p", "-t", "efuse", "--key", key}, &cfg).success) << console_.text();
    const Bytes efuse = b.board->efuse();
    // Bytes 60 through 75 of the efuse, as lowercase hex, must equal the key string exactly.
    EXPECT_EQ(bytes_to_hex(ByteView(efuse).subspan(60, 16)), key);  // key slot 2
    // The key text appears nowhere in the console.
    EXPECT_EQ(console_.text().find(key), std::string::npos);
    EXPECT_EQ(console_.count("write efuse aes key"), 1);
    // An efuse-only run sends no flash write.
    EXPECT_EQ(b.loader_count(kFlashWrite), 0);
}

// The dual-CPU family has no efuse data builder: the run ends through its error path, nothing written.
TEST_F(LoaderE2E, KeyOptionOnTheDualCpuFamilyEndsTheRun) {
    SimBoard b(board_config("zv31x"), "e2e-key31");
    auto cfg = config("zv31x", b.name);
    ZVRK_Eflash_Loader loader("zv31x");
    // The --key=value form of the option.
    const auto r = loader.efuse_flash_loader({"-p", "-t", "efuse", "--key=00112233445566778899aabbccddeeff"}, &cfg);
    EXPECT_FALSE(r.success);
    // The error is a JSON text holding an ErrorCode field.
    EXPECT_NE(r.error.find("\"ErrorCode\""), std::string::npos) << r.error;
    EXPECT_EQ(b.loader_count(kEfuseWrite), 0);
    // The whole 256-byte efuse stays zero.
    EXPECT_EQ(b.board->efuse(), Bytes(256, 0));
}

TEST_F(LoaderE2E, MassFileGoesToAddressZero) {
    SimBoard b(board_config("zv320"), "e2e-mass");
    // Zeros under the mass file: with erase 0 the data below only matches if the loader still
    // erases before writing.
    b.board->flash_preload(0, Bytes(8192, 0x00));
    const Bytes m = pattern_bytes(12345, 9);
    auto cfg = config("zv320", b.name);
    cfg.set("LOAD_CFG", "erase", "0");
    ZVRK_Eflash_Loader loader("zv320");
    ASSERT_TRUE(loader.efuse_flash_loader({"-p", "-t", "flash", "--mass", file("m.bin", m)}, &cfg).success)
        << console_.text();
    EXPECT_TRUE(b.flash_holds(0, m));
    EXPECT_EQ(console_.count("program massbin finished"), 1);
}

// --userarea: into the active slot of the firmware entry of the on-chip table.
TEST_F(LoaderE2E, UserareaProgramsTheActiveFirmwareSlot) {
    SimBoard b(board_config("zv320"), "e2e-userarea");
    sim::PartitionEntry fw;
    fw.name = sim::kFirmwareEntryName;
    fw.active = 1;
    fw.address[0] = 0x10000;
    fw.length[0] = 0x10000;
    fw.address[1] = 0x40000;
    fw.length[1] = 0x8000;
    // The table holds the one firmware entry with slot 1 active, so the image must go to 0x40000.
    sim::install_partition_table(*b.board, {fw}, 3, 2);
    auto cfg = config("zv320", b.name);
    ZVRK_Eflash_Loader loader("zv320");
    // 0x8000 bytes is exactly length[1].
    const Bytes image = pattern_bytes(0x8000, 10);  // exactly the slot
    ASSERT_TRUE(loader.efuse_flash_loader({"-p", "-t", "flash", "--userarea", file("fw.bin", image)}, &cfg).success)
        << console_.text();
    EXPECT_TRUE(b.flash_holds(0x40000, image));
    // Slot 0 at 0x10000 is left erased, so the inactive slot is not touched.
    EXPECT_TRUE(b.flash_erased(0x10000, 0x100));

    // One byte more than the slot: refused before anything is erased.
    b.board->clear_command_log();
    // The log and console are cleared so the counts below cover only the second run.
    console_.clear();
    const auto r = loader.efuse_flash_loader(
        {"-p", "-t", "flash", "--userarea", file("big.bin", pattern_bytes(0x8001, 11))}, &cfg);
    // An image of 0x8001 bytes is refused with code 003C.
    EXPECT_EQ(r, (LoaderRunResult{false, "003C"})) << console_.text();
    EXPECT_EQ(b.loader_count(kFlashErase), 0);
    // The refused run leaves the earlier image in place.
    EXPECT_TRUE(b.flash_holds(0x40000, image));
}

TEST_F(LoaderE2E, EraseRangeAndWholeChip) {
    SimBoard b(board_config("zv320"), "e2e-erase");
    const Bytes content = pattern_bytes(0x20000, 12);
    b.board->flash_preload(0, content);
    auto cfg = config("zv320", b.name);
    ZVRK_Eflash_Loader loader("zv320");
    // The end address is inclusive: 0 through 0xFFFF erases 0x10000 bytes with one sector erase
    // command.
    ASSERT_TRUE(loader.efuse_flash_loader({"-e", "--start=00000000", "--end=0000FFFF"}, &cfg).success)
        << console_.text();
    EXPECT_TRUE(b.flash_erased(0, 0x10000));
    // The second 0x10000 bytes keep their preloaded content.
    EXPECT_EQ(b.board->flash_read(0x10000, 0x10000), Bytes(content.begin() + 0x10000, content.end()));
    EXPECT_EQ(b.loader_count(kFlashErase), 1);
    EXPECT_EQ(console_.count("erase flash ok"), 1);

    // An end of 0 with no start asks for the whole chip, done with a single chip erase.
    ASSERT_TRUE(loader.efuse_flash_loader({"-e", "--end", "0"}, &cfg).success);
    EXPECT_EQ(b.loader_count(kFlashChipErase), 1);
    EXPECT_TRUE(b.flash_erased(0, 0x20000));
}

TEST_F(LoaderE2E, ReadFlashAndEfuseToFiles) {
    SimBoard b(board_config("zv31x"), "e2e-read");
    const Bytes content = pattern_bytes(0x3000, 13);
    b.board->flash_preload(0x1000, content);
    Bytes bits(8, 0);
    bits[3] = 0xA5;
    // The bits start at efuse byte 16, so bits[3] = 0xA5 lands at byte 19.
    b.board->faults().set_efuse_bits(16, bits);
    auto cfg = config("zv31x", b.name);
    ZVRK_Eflash_Loader loader("zv31x");
    // The inclusive range 0x1800 through 0x37FF is 0x2000 bytes, written to the named file.
    ASSERT_TRUE(loader
                    .efuse_flash_loader(
                        {"-r", "-t", "flash", "--start=1800", "--end=37FF", "--file", dir_.file("flash.bin")}, &cfg)
                    .success)
        << console_.text();
    // The flash content was preloaded at 0x1000, so 0x1800 is offset 0x800 into it and 0x37FF ends
    // at offset 0x27FF.
    EXPECT_EQ(read_file_bytes(dir_.file("flash.bin")), Bytes(content.begin() + 0x800, content.begin() + 0x2800));

    // The efuse range 0 through 0x7f gives 128 bytes.
    ASSERT_TRUE(
        loader
            .efuse_flash_loader({"-r", "-t", "efuse", "--start=0", "--end=7f", "--file", dir_.file("efuse.bin")}, &cfg)
            .success);
    const Bytes efuse = read_file_bytes(dir_.file("efuse.bin"));
    ASSERT_EQ(efuse.size(), 128u);
    EXPECT_EQ(efuse[19], 0xA5);
    const Bytes board_efuse = b.board->efuse();
    // The file matches the first 128 bytes of the board's efuse as a whole.
    EXPECT_EQ(efuse, Bytes(board_efuse.begin(), board_efuse.begin() + 128));

    // Without a range, the flash read gives the JEDEC id.
    ASSERT_TRUE(loader.efuse_flash_loader({"-r", "-t", "flash", "--file", dir_.file("jid.bin")}, &cfg).success);
    // The three bytes match the JEDEC id the simulated board is built with.
    EXPECT_EQ(read_file_bytes(dir_.file("jid.bin")), (Bytes{0xEF, 0x40, 0x15}));

    // -r without -t fails with an empty error code and logs the missing target once.
    EXPECT_EQ(loader.efuse_flash_loader({"-r"}, &cfg), (LoaderRunResult{false, ""}));
    EXPECT_EQ(console_.count("no target select"), 1);
}

// -n loads the eflash loader and leaves the link open: the caller goes on with
// it. The word -n keeps it open even when another operation counts; -n as the
// operation keeps it open when grouped.
TEST_F(LoaderE2E, EnvironmentOnlyLeavesTheLinkOpen) {
    struct Case {
        std::vector<std::string> options;
        bool open;
    };
    // Plain -n, -n together with a program operation, -n grouped with t and flash in one word, and
    // an erase run that must close the link.
    for (const auto& c : {Case{{"-n"}, true}, Case{{"-n", "-p", "-t", "flash"}, true}, Case{{"-ntflash"}, true},
                          Case{{"-e", "--end", "0"}, false}}) {
        // The first option word names the case in port names and messages.
        const std::string shown = c.options.front();
        SimBoard b(board_config("zv320"), "e2e-env" + shown);
        auto cfg = config("zv320", b.name);
        // A flash file is set so the case that also programs has something to write.
        cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(64, 23)));
        cfg.set("FLASH_CFG", "address", "0");
        ZVRK_Eflash_Loader loader("zv320");
        ASSERT_EQ(loader.efuse_flash_loader(c.options, &cfg), (LoaderRunResult{true, ""})) << shown << "\n"
                                                                                           << console_.text();
        // Every case needs a UART link object, open or closed.
        auto uart = std::dynamic_pointer_cast<ZVRK_UART_Port>(loader._zvrk_com_if);
        ASSERT_NE(uart, nullptr);
        EXPECT_EQ(uart->is_open(), c.open) << shown;
        // For a closed link there is nothing more to check.
        if (!c.open) continue;
        // A JEDEC read after the run succeeds, so the link left open is still usable.
        const auto [ok, jid] = loader.flash_read_jedec_id_process();
        EXPECT_TRUE(ok) << shown;
        // close_if() is what closes the link left open by -n.
        loader.close_if();
        EXPECT_FALSE(uart->is_open());
    }
}

TEST_F(LoaderE2E, VersionAndBadOptionNeverTouchTheBoard) {
    SimBoard b(board_config("zv320"), "e2e-noboard");
    auto cfg = config("zv320", b.name);
    ZVRK_Eflash_Loader loader("zv320");
    // -v ends with success and an empty error code.
    EXPECT_EQ(loader.efuse_flash_loader({"-v"}, &cfg), (LoaderRunResult{true, ""}));
    // An unknown option fails with code 0002.
    EXPECT_EQ(loader.efuse_flash_loader({"-p", "--bogus"}, &cfg), (LoaderRunResult{false, "0002"}));
    // Both the command log and the line events stay empty, so neither run opened the board.
    EXPECT_TRUE(b.board->command_log().empty());
    EXPECT_TRUE(b.board->line_events().empty());
}

// ---------------------------------------------------------------- flash parameters

struct FlashParaCase {
    // Used as the test name and as the printed form of the case.
    const char* name;
    const char* family;
    // Each entry is a section, key and value set in the configuration after the clock divider and
    // I/O mode are zeroed.
    std::vector<std::array<std::string, 3>> settings;  // FLASH_CFG keys; "<none>" removes one
    bool para_file;                                    // flash_para names a file of 84 bytes
    // Whether the flash parameter command reaches the board at all.
    bool sent;
    // The expected setting word, checked only when the command is sent.
    std::uint32_t word;
};

// GoogleTest prints a case by its name alone.
void PrintTo(const FlashParaCase& c, std::ostream* os) { *os << c.name; }

// Runs once per FlashParaCase in the table below.
class FlashParameters : public LoaderE2E, public ::testing::WithParamInterface<FlashParaCase> {};

// Which flash setting word goes to the eflash loader, and when nothing does.
TEST_P(FlashParameters, SettingWord) {
    const auto& c = GetParam();
    SimBoard b(board_config(c.family), std::string("e2e-para-") + c.name);
    auto cfg = config(c.family, b.name);
    // Zeroing these two keys where they exist means only the case's settings make the word
    // non-zero.
    for (const char* key : {"flash_clock_div", "flash_io_mode"}) {
        if (cfg.has_option("FLASH_CFG", key)) cfg.set("FLASH_CFG", key, "0");
    }
    for (const auto& [section, key, value] : c.settings) cfg.set(section, key, value);
    const Bytes para = pattern_bytes(84, 17);
    // The 84-byte parameter file is set only when the case asks for it.
    if (c.para_file) cfg.set("FLASH_CFG", "flash_para", file("flash_para.bin", para));
    cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(64, 18)));
    cfg.set("FLASH_CFG", "address", "0");
    ZVRK_Eflash_Loader loader(c.family);
    ASSERT_TRUE(loader.efuse_flash_loader(kProgramFlash, &cfg).success) << console_.text();
    // The board records what the flash parameter command delivered.
    const auto fp = b.board->flash_params();
    EXPECT_EQ(fp.received, c.sent);
    // The command is sent at most once per run.
    EXPECT_EQ(b.loader_count(kFlashSetPara), c.sent ? 1 : 0);
    if (c.sent) {
        EXPECT_EQ(fp.setting_word, c.word);
        // Without a parameter file, the parameters received are empty.
        EXPECT_EQ(fp.parameters, c.para_file ? para : Bytes{});
    }
}

// In the zv320 rows, io mode 4 gives 0x40000 when sent, clock divider 1 adds 0x100 and pin 2 adds
// 0x02, for 0x40102; zv31x with pin 1 and io mode 4 gives 1. Settings that differ from zero still
// send nothing in some rows, as the false entries show.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashParameters,
    ::testing::Values(
        FlashParaCase{"zv320_all_zero", "zv320", {}, false, true, 0},
        FlashParaCase{"zv320_quad_io_only", "zv320", {{"FLASH_CFG", "flash_io_mode", "4"}}, false, false, 0},
        FlashParaCase{"zv320_pin_div_io",
                      "zv320",
                      {{"FLASH_CFG", "flash_pin", "2"},
                       {"FLASH_CFG", "flash_clock_div", "1"},
                       {"FLASH_CFG", "flash_io_mode", "4"}},
                      false,
                      true,
                      0x40102},
        FlashParaCase{"zv320_empty_pin",
                      "zv320",
                      {{"FLASH_CFG", "flash_pin", ""}, {"FLASH_CFG", "flash_io_mode", "4"}},
                      false,
                      false,
                      0},
        FlashParaCase{"zv31x_pin_zero",
                      "zv31x",
                      {{"FLASH_CFG", "flash_clock_div", "3"}, {"FLASH_CFG", "flash_io_mode", "1"}},
                      false,
                      false,
                      0},
        FlashParaCase{"zv31x_pin_only",
                      "zv31x",
                      {{"FLASH_CFG", "flash_pin", "1"}, {"FLASH_CFG", "flash_io_mode", "4"}},
                      false,
                      true,
                      1},
        FlashParaCase{"zv31x_para_file", "zv31x", {}, true, true, 0},
        FlashParaCase{"zv320_para_file", "zv320", {{"FLASH_CFG", "flash_io_mode", "4"}}, true, true, 0x40000}),
    [](const auto& info) { return std::string(info.param.name); });

// One attempt asked to reset the chip at its end sends the reset command last.
TEST_F(LoaderE2E, AttemptWithCpuReset) {
    // A board with a small file and four allowed attempts.
    SimBoard b(board_config("zv320"), "e2e-reset");
    auto cfg = config("zv320", b.name);
    cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(64, 19)));
    cfg.set("FLASH_CFG", "address", "0");
    cfg.set("LOAD_CFG", "flash_burn_retry", "4");
    ZVRK_Eflash_Loader loader("zv320");
    // efuse_flash_loader_do is called directly with both flags true; its pair holds success and 4,
    // equal to the flash_burn_retry set above.
    EXPECT_EQ(loader.efuse_flash_loader_do(kProgramFlash, &cfg, std::nullopt, {}, true, true), std::make_pair(true, 4));
    const auto ids = b.loader_commands();
    ASSERT_FALSE(ids.empty());
    // The last command in the log is 0x21, after all flash work.
    EXPECT_EQ(ids.back(), 0x21);
    // The link is closed explicitly before the board goes away.
    loader.close_if();
}

// ---------------------------------------------------------------- flash id

// The board carries another flash than the images were built for, and a
// parameter file for it exists: the configuration takes the new id and the
// rebuild runs once; a retry in the same run sees the new id.
TEST_F(LoaderE2E, FlashIdDiffersWithAParameterFile) {
    // The board's JEDEC id differs from the ef4015 the configuration holds.
    SimBoard b(board_config("zv31x", {0xEF, 0x40, 0x17}), "e2e-fid");
    // The first attempt fails after the flash id check: every try of its first write fails.
    b.board->faults().add(make_fault(sim::FaultKind::FailStatus, kFlashWrite, 4, 1));
    // Two attempts: the first fails on its write, the second must succeed with the new id.
    auto cfg = config("zv31x", b.name);
    cfg.set("LOAD_CFG", "flash_burn_retry", "2");
    cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(100, 14)));
    cfg.set("FLASH_CFG", "address", "0");
    int rebuilds = 0;
    std::string id_seen_by_rebuild;
    ZVRK_Eflash_Loader loader("zv31x");
    // The fifth argument is the rebuild callback; it runs when the id changes and a parameter file
    // exists.
    const auto r = loader.efuse_flash_loader(kProgramFlash, &cfg, std::nullopt, {}, [&] {
        ++rebuilds;
        // Reads the id from the global configuration at the moment of the rebuild.
        id_seen_by_rebuild = global_var().cfg()->get("FLASH_CFG", "flash_id");
    });
    EXPECT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_EQ(rebuilds, 1);
    // The rebuild already sees the board's id.
    EXPECT_EQ(id_seen_by_rebuild, "ef4017");
    // The caller's configuration also takes the new id.
    EXPECT_EQ(cfg.get("FLASH_CFG", "flash_id"), "ef4017");
    EXPECT_EQ(console_.count("program start"), 2) << console_.text();
    // The first attempt logs the old id and the second the new one, so the retry read the updated
    // configuration.
    EXPECT_EQ(console_.count("========= chip initial flash id: ef4015 ========="), 1);
    EXPECT_EQ(console_.count("========= chip initial flash id: ef4017 ========="), 1);

    // The next run with the same object does not rebuild again.
    EXPECT_TRUE(loader.efuse_flash_loader(kProgramFlash, &cfg, std::nullopt, {}, [&] { ++rebuilds; }).success);
    EXPECT_EQ(rebuilds, 1);
}

TEST_F(LoaderE2E, FlashIdDiffersWithoutAParameterFile) {
    SimBoard b(board_config("zv320", {0x0B, 0x40, 0x18}), "e2e-fid-none");
    auto cfg = config("zv320", b.name);
    int rebuilds = 0;
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = loader.efuse_flash_loader(kProgramFlash, &cfg, std::nullopt, {}, [&] { ++rebuilds; });
    // With no parameter file for that id the run fails with 003D.
    EXPECT_EQ(r, (LoaderRunResult{false, "003D"}));
    EXPECT_EQ(rebuilds, 0);
    // The configuration keeps its old id and nothing is written.
    EXPECT_EQ(cfg.get("FLASH_CFG", "flash_id"), "ef4015");
    EXPECT_EQ(b.loader_count(kFlashWrite), 0);
}

// An error raised by the rebuild ends the run at once, without further attempts.
TEST_F(LoaderE2E, RebuildErrorEndsTheRun) {
    SimBoard b(board_config("zv320", {0xC8, 0x40, 0x16}), "e2e-fid-err");
    auto cfg = config("zv320", b.name);
    cfg.set("LOAD_CFG", "flash_burn_retry", "3");
    ZVRK_Eflash_Loader loader("zv320");
    const auto r =
        loader.efuse_flash_loader(kProgramFlash, &cfg, std::nullopt, {}, [] { throw Error("image build failed"); });
    EXPECT_FALSE(r.success);
    // The error equals what errorcode_msg() gives after the failure.
    EXPECT_EQ(r.error, errorcode_msg());
    EXPECT_EQ(console_.count("program start"), 1);
    // The thrown message is shown on the console once.
    EXPECT_EQ(console_.count("image build failed"), 1);
    EXPECT_EQ(b.loader_count(kFlashWrite), 0);
}

// ---------------------------------------------------------------- MAC check

TEST_F(LoaderE2E, MacCheckRefusesTheBoardJustProgrammed) {
    sim::BoardConfig ca = board_config("zv320");
    sim::BoardConfig cb = board_config("zv320");
    // Only board B gets a distinct MAC; board A keeps the configuration's default.
    cb.mac = {0x02, 0, 0, 0, 0, 0x0B};
    auto board_a = std::make_shared<sim::Board>(ca);
    auto board_b = std::make_shared<sim::Board>(cb);
    const std::string port = "e2e-mac";
    // Re-registers the one port name so the next run talks to the given board.
    auto plug = [&](const std::shared_ptr<sim::Board>& bd) {
        unregister_serial_device(port);
        sim::register_inproc_device(port, bd);
    };
    // Counts only flash write commands sent in eflash mode.
    auto writes = [](const std::shared_ptr<sim::Board>& bd) {
        int n = 0;
        for (const auto& c : bd->command_log()) n += c.mode == "eflash" && c.id == kFlashWrite ? 1 : 0;
        return n;
    };
    auto cfg = config("zv320", port);
    // With check_mac on, the loader compares the board's MAC with the one it remembers.
    cfg.set("LOAD_CFG", "check_mac", "true");
    cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(500, 15)));
    cfg.set("FLASH_CFG", "address", "0");
    ZVRK_Eflash_Loader loader("zv320");

    plug(board_a);
    ASSERT_TRUE(loader.efuse_flash_loader(kProgramFlash, &cfg).success) << console_.text();
    // After a successful run the check status is false.
    EXPECT_FALSE(loader._macaddr_check_status);
    board_a->clear_command_log();

    // The same board again: refused after the MAC read, before any flash work.
    EXPECT_EQ(loader.efuse_flash_loader(kProgramFlash, &cfg), (LoaderRunResult{false, "000A"}));
    // The refused run sent no flash write, and its last command was the MAC read.
    EXPECT_EQ(writes(board_a), 0);
    const auto log = board_a->command_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().id, kEfuseReadMac);

    // Board B fails half-way: the MAC memory keeps A, the status says a new board answered.
    plug(board_b);
    // Every flash write on B fails with a bad status.
    board_b->faults().add(make_fault(sim::FaultKind::FailStatus, kFlashWrite, sim::Fault::kAlways));
    // B fails with 0036 and the status turns true, since a board with another MAC answered.
    EXPECT_EQ(loader.efuse_flash_loader(kProgramFlash, &cfg), (LoaderRunResult{false, "0036"}));
    EXPECT_TRUE(loader._macaddr_check_status);
    // A is still refused, so the failed run on B did not replace the remembered MAC.
    plug(board_a);
    EXPECT_EQ(loader.efuse_flash_loader(kProgramFlash, &cfg), (LoaderRunResult{false, "000A"}));

    // B programmed: now A is accepted again, only one MAC is remembered.
    board_b->faults().clear();
    plug(board_b);
    // A successful run on B makes A acceptable again.
    ASSERT_TRUE(loader.efuse_flash_loader(kProgramFlash, &cfg).success) << console_.text();
    plug(board_a);
    board_a->clear_command_log();
    EXPECT_TRUE(loader.efuse_flash_loader(kProgramFlash, &cfg).success);
    // A received flash writes this time.
    EXPECT_GT(writes(board_a), 0);
    unregister_serial_device(port);
}

// ---------------------------------------------------------------- failures

// A board that never answers: every attempt fails to load the eflash loader.
TEST_F(LoaderE2E, BurnRetryOnASilentBoard) {
    SimBoard b(board_config("zv320"), "e2e-silent");
    // The board never syncs, so no attempt loads the eflash loader.
    b.board->faults().add(make_fault(sim::FaultKind::NoSync, std::nullopt, sim::Fault::kAlways));
    auto cfg = config("zv320", b.name);
    cfg.set("LOAD_CFG", "flash_burn_retry", "3");
    ZVRK_Eflash_Loader loader("zv320");
    // Three attempts and code 0003 at the end.
    EXPECT_EQ(loader.efuse_flash_loader(kProgramFlash, &cfg), (LoaderRunResult{false, "0003"}));
    std::vector<std::string> retries;
    // Keeps console lines that start with "burn retry".
    for (const auto& l : console_.lines()) {
        if (l.rfind("burn retry", 0) == 0) retries.push_back(l);
    }
    // The count goes down with each attempt: 2, 1, 0 for a retry setting of 3.
    EXPECT_EQ(retries, (std::vector<std::string>{"burn retry2", "burn retry1", "burn retry0"}));
    EXPECT_EQ(console_.count("program start"), 3);
    EXPECT_EQ(console_.count("burn return with retry fail"), 1);
    EXPECT_EQ(console_.count("[all success]"), 0);
}

struct FaultCase {
    const char* name;
    sim::Fault fault;
    // "*" skips the code check but still requires failure.
    const char* code;  // the run's result; "*" for any failure
    // (section, key, value) set in the configuration
    std::vector<std::array<std::string, 3>> settings = {};
    // Program the flash unless a case names other options.
    std::vector<std::string> options = {"-p", "-t", "flash"};
};

// GoogleTest prints a case by its name alone.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Runs once per FaultCase in the table below.
class FaultKinds : public LoaderE2E, public ::testing::WithParamInterface<FaultCase> {};

// Each kind of fault ends in its tool error code and never in success.
TEST_P(FaultKinds, EndInTheirCode) {
    const auto& c = GetParam();
    SimBoard b(board_config("zv320"), std::string("e2e-fault-") + c.name);
    // The single fault injected into this board; the hit count at index 0 refers to it.
    b.board->faults().add(c.fault);
    auto cfg = config("zv320", b.name);
    cfg.set("FLASH_CFG", "file", file("fw.bin", pattern_bytes(9000, 16)));
    cfg.set("FLASH_CFG", "address", "0");
    for (const auto& [section, key, value] : c.settings) cfg.set(section, key, value);
    // The efuse data and a full mask are set for every case, so the efuse cases have an image to
    // write.
    const Bytes mask(128, 0xFF);
    Bytes data(128, 0);
    data[20] = 0x12;
    cfg.set("EFUSE_CFG", "file", file("ef.bin", data));
    cfg.set("EFUSE_CFG", "maskfile", file("ef_mask.bin", mask));
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = loader.efuse_flash_loader(c.options, &cfg);
    EXPECT_FALSE(r.success);
    // Cases marked "*" only need to fail, whatever the code.
    if (std::string(c.code) != "*") {
        EXPECT_EQ(r.error, c.code) << console_.text();
    }
    EXPECT_EQ(console_.count("[all success]"), 0);
    // The fault was met at least once, so the failure comes from it and not from an earlier step.
    EXPECT_GT(b.board->faults().hits().at(0), 0) << "the fault was reached";
}

using sim::Fault;
using sim::FaultKind;
// Each row pairs one fault kind on one command with the code it must end in; the disconnect row
// fires after 100 bytes and accepts any failure.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultKinds,
    ::testing::Values(
        FaultCase{"nosync", make_fault(sim::FaultKind::NoSync, std::nullopt, Fault::kAlways), "0003"},
        FaultCase{"write_status", make_fault(sim::FaultKind::FailStatus, kFlashWrite, Fault::kAlways), "0036"},
        FaultCase{"erase_checksum", make_fault(sim::FaultKind::ChecksumError, kFlashErase, Fault::kAlways), "0034"},
        FaultCase{"jid_silence", make_fault(sim::FaultKind::Silence, kFlashReadJid, Fault::kAlways), "0030"},
        FaultCase{"check_short", make_fault(sim::FaultKind::ShortReply, kFlashWriteCheck, Fault::kAlways), "0037"},
        FaultCase{"digest_garbled", make_fault(sim::FaultKind::GarbledReply, kFlashXipReadSha, Fault::kAlways), "0039"},
        FaultCase{"digest_wrong", make_fault(sim::FaultKind::WrongDigest, kFlashXipReadSha, Fault::kAlways), "003E"},
        FaultCase{"para_status",
                  make_fault(sim::FaultKind::FailStatus, kFlashSetPara, Fault::kAlways),
                  "003B",
                  {{"FLASH_CFG", "flash_pin", "1"}}},
        FaultCase{"efuse_write",
                  make_fault(sim::FaultKind::FailStatus, kEfuseWrite, Fault::kAlways),
                  "0021",
                  {},
                  {"-p", "-t", "efuse"}},
        FaultCase{"efuse_verify",
                  make_fault(sim::FaultKind::FailStatus, kEfuseRead, Fault::kAlways),
                  "0020",
                  {{"LOAD_CFG", "verify", "1"}},
                  {"-p", "-t", "efuse"}},
        FaultCase{"mac_silence",
                  make_fault(sim::FaultKind::Silence, kEfuseReadMac, Fault::kAlways),
                  "0007",
                  {{"LOAD_CFG", "check_mac", "true"}}},
        FaultCase{"disconnect", with_after_bytes(make_fault(sim::FaultKind::Disconnect, kFlashWrite, 1), 100), "*"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvrk::e2e
