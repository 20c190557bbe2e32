// What the loader run does with the files and values it is given: files that
// share a flash sector, overlapping files, an empty list, values out of range,
// files that are no files, and the efuse read-back file's permissions.
#include <fmt/format.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>

#include "link/zvrk_com_if_uart.hpp"
#include "loader_fixture.hpp"

namespace zvrk::e2e {
namespace {

struct Placed {
    std::uint32_t address;
    std::size_t size;
};

struct SharedSectorCase {
    const char* name;
    std::vector<Placed> files;  // in the order of the list
};

// Files that only share a sector are all intact at the end, whichever comes first.
TEST_F(LoaderE2E, FilesSharingASectorAreAllIntact) {
    const std::vector<SharedSectorCase> cases = {
        {"two small files in one sector", {{0x2000, 128}, {0x2080, 128}}},
        {"the later address first", {{0x2080, 128}, {0x2000, 128}}},
        {"a large file's last sector shared", {{0x1000, 0x1064}, {0x2064, 0x3000}}},
        {"a file between two others' sectors", {{0x3F00, 0x100}, {0x4000, 0x2100}, {0x6100, 0x80}}},
    };
    for (const auto& c : cases) {
        for (const char* family : {"zv320", "zv31x"}) {
            for (const bool by_option : {false, true}) {
                for (const char* verify : {"0", "1"}) {
                    const std::string label = std::string(c.name) + " / " + family +
                                              (by_option ? " / --file" : " / cfg") + " / verify " + verify;
                    console_.clear();
                    SimBoard b(board_config(family), std::string("e2e-shared-") + family);
                    b.board->flash_preload(0, Bytes(0x10000, 0x00));  // old content everywhere
                    auto cfg = config(family, b.name);
                    cfg.set("LOAD_CFG", "verify", verify);
                    cfg.set("LOAD_CFG", "erase", "1");
                    std::vector<Bytes> data;
                    std::string names, addrs;
                    for (std::size_t i = 0; i < c.files.size(); ++i) {
                        data.push_back(pattern_bytes(c.files[i].size, 40 + static_cast<unsigned>(i)));
                        const std::string sep = i == 0 ? "" : (by_option ? "," : " ");
                        names += sep;
                        names += file(fmt::format("f{}.bin", i), data.back());
                        addrs += sep;
                        addrs += fmt::format("{:08x}", c.files[i].address);
                    }
                    std::vector<std::string> options{"-p", "-t", "flash"};
                    if (by_option) {
                        options.push_back("--file=" + names);
                        options.push_back("--addr=" + addrs);
                    } else {
                        cfg.set("FLASH_CFG", "file", names);
                        cfg.set("FLASH_CFG", "address", addrs);
                    }
                    ZVRK_Eflash_Loader loader(family);
                    const auto r = loader.efuse_flash_loader(options, &cfg);
                    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << label << "\n" << console_.text();
                    for (std::size_t i = 0; i < c.files.size(); ++i) {
                        EXPECT_TRUE(b.flash_holds(c.files[i].address, data[i])) << label << ": file " << i;
                    }
                }
            }
        }
    }
}

// A list whose byte ranges overlap is refused before the board is touched,
// naming both files; nothing is written.
TEST_F(LoaderE2E, OverlappingFilesAreRefusedBeforeTheBoard) {
    struct Case {
        const char* name;
        std::vector<Placed> files;
        std::pair<int, int> named;  // the two files the message names (by index)
    };
    for (const auto& c :
         {Case{"same start", {{0x2000, 128}, {0x2000, 16}}, {0, 1}},
          Case{"one byte shared", {{0x2000, 0x81}, {0x2080, 128}}, {0, 1}},
          Case{"the large file after the small one", {{0x10000, 20000}, {0x2000, 192 * 1024}}, {1, 0}},
          Case{"contained in a file two places earlier", {{0x0, 0x8000}, {0x9000, 16}, {0x4000, 16}}, {0, 2}}}) {
        console_.clear();
        SimBoard b(board_config("zv320"), "e2e-overlap");
        auto cfg = config("zv320", b.name);
        std::string names, addrs;
        std::vector<std::string> base;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            base.push_back(fmt::format("o{}.bin", i));
            const char* sep = i == 0 ? "" : ",";
            names += sep;
            names += file(base.back(), pattern_bytes(c.files[i].size, 60));
            addrs += sep;
            addrs += fmt::format("{:x}", c.files[i].address);
        }
        ZVRK_Eflash_Loader loader("zv320");
        const auto r = loader.efuse_flash_loader({"-p", "-t", "flash", "--file=" + names, "--addr=" + addrs}, &cfg);
        EXPECT_FALSE(r.success) << c.name;
        const auto lines = console_.lines();
        const auto message =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" overlap"); });
        ASSERT_NE(message, lines.end()) << c.name << "\n" << console_.text();
        const auto first = message->find(base[static_cast<std::size_t>(c.named.first)]);
        const auto second = message->find(base[static_cast<std::size_t>(c.named.second)]);
        EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second)
            << c.name << ": " << *message;
        EXPECT_TRUE(b.board->command_log().empty()) << c.name << ": the board was touched";
        EXPECT_EQ(console_.count("program start"), 1) << c.name << ": refused once, not retried";
    }
}

// A run asked to program the flash that has no file fails; with erase 2 the chip
// erase still comes first.
TEST_F(LoaderE2E, EmptyFileListFails) {
    for (const char* erase : {"1", "2"}) {
        console_.clear();
        SimBoard b(board_config("zv31x"), "e2e-empty");
        auto cfg = config("zv31x", b.name);
        cfg.set("LOAD_CFG", "erase", erase);
        cfg.set("FLASH_CFG", "file", "");
        cfg.set("FLASH_CFG", "address", "");
        ZVRK_Eflash_Loader loader("zv31x");
        const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg);
        EXPECT_FALSE(r.success) << erase << "\n" << console_.text();
        EXPECT_EQ(console_.count("[all success]"), 0) << erase;
        EXPECT_EQ(console_.count("no input file to program to flash"), 1) << erase;
        EXPECT_EQ(b.loader_count(kFlashChipErase), std::string(erase) == "2" ? 1 : 0) << erase;
        const auto lines = console_.lines();
        const auto chip = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("flash chip erase") != std::string::npos;
        });
        const auto none = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("no input file to program to flash") != std::string::npos;
        });
        if (std::string(erase) == "2") {
            EXPECT_LT(chip, none);
        }
    }
}

// Values that would be taken silently are refused before the board is touched,
// naming the key (or option) and what it allows.
TEST_F(LoaderE2E, ValuesOutOfRangeAreRefusedBeforeTheBoard) {
    struct Case {
        const char* key;
        const char* value;
        std::vector<std::string> extra_options;
        const char* message;
    };
    for (const auto& c :
         {Case{"erase", "3", {}, "key erase must be 0 (no erase), 1"}, Case{"verify", "-1", {}, "key verify must be 0"},
          Case{"flash_burn_retry", "-2", {}, "key flash_burn_retry must be 0 or more"},
          Case{"erase_time_out", "0", {}, "key erase_time_out must be more than 0 ms"},
          Case{"speed_uart_load", "0", {}, "key speed_uart_load must be more than 0"},
          Case{"speed_uart_boot", "-5", {}, "key speed_uart_boot must be more than 0"},
          Case{"", "", {"--speed=0"}, "option --speed must be more than 0"},
          Case{"", "", {"--file=a.bin", "--addr=1000,2000"}, "gives 2 addresses for 1 files"}}) {
        console_.clear();
        SimBoard b(board_config("zv320"), "e2e-range");
        auto cfg = config("zv320", b.name);
        if (*c.key != '\0') cfg.set("LOAD_CFG", c.key, c.value);
        cfg.set("FLASH_CFG", "file", file("v.bin", pattern_bytes(100, 3)));
        cfg.set("FLASH_CFG", "address", "1000");
        std::vector<std::string> options{"-p", "-t", "flash"};
        options.insert(options.end(), c.extra_options.begin(), c.extra_options.end());
        ZVRK_Eflash_Loader loader("zv320");
        const auto r = loader.efuse_flash_loader(options, &cfg);
        EXPECT_FALSE(r.success) << c.message;
        EXPECT_EQ(console_.count(c.message), 1) << console_.text();
        EXPECT_TRUE(b.board->command_log().empty()) << c.message << ": the board was touched";
    }
}

// A directory or a file larger than any flash is refused by kind and size,
// before it is read and before the board is touched.
TEST_F(LoaderE2E, FilesThatAreNoFlashImagesAreRefusedBeforeTheBoard) {
    const std::string directory = dir_.file("a_directory");
    fs::create_directories(directory);
    const std::string huge = dir_.file("huge.bin");
    write_file_bytes(huge, {});
    fs::resize_file(huge, kMaxFlashBytes + 1);  // sparse: costs no disk
    const std::string fits_not = dir_.file("near_top.bin");
    write_file_bytes(fits_not, Bytes(0x2000, 1));
    struct Case {
        std::vector<std::string> options;
        const char* message;
    };
    for (const auto& c : {Case{{"--file=" + directory, "--addr=1000"}, "is a directory, not a file"},
                          Case{{"--file=" + huge, "--addr=0"}, "does not fit in the flash"},
                          Case{{"--file=" + fits_not, "--addr=FFFFF000"}, "does not fit in the flash from 0xfffff000"},
                          Case{{"--mass=" + directory}, "is a directory, not a file"},
                          Case{{"--userarea=" + huge}, "does not fit in the flash"}}) {
        console_.clear();
        SimBoard b(board_config("zv320"), "e2e-kind");
        auto cfg = config("zv320", b.name);
        std::vector<std::string> options{"-p", "-t", "flash"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ZVRK_Eflash_Loader loader("zv320");
        const auto r = loader.efuse_flash_loader(options, &cfg);
        EXPECT_FALSE(r.success) << c.message;
        EXPECT_EQ(console_.count(c.message), 1) << console_.text();
        EXPECT_EQ(console_.count("bad_alloc"), 0);
        EXPECT_TRUE(b.board->command_log().empty()) << c.message;
    }
}

// With both targets, --file is refused where it would mean two things (a read
// into one file) and taken where only the efuse can use it (--mass, --userarea).
TEST_F(LoaderE2E, FileWithBothTargets) {
    SimBoard b(board_config("zv320"), "e2e-both");
    auto cfg = config("zv320", b.name);
    const std::string out = dir_.file("out.bin");
    ZVRK_Eflash_Loader reader("zv320");
    const auto r =
        reader.efuse_flash_loader({"-r", "-t", "flash", "-t", "efuse", "--start=0", "--end=7F", "--file=" + out}, &cfg);
    EXPECT_EQ(r, (LoaderRunResult{false, "0002"})) << console_.text();
    EXPECT_FALSE(fs::exists(out));

    const std::size_t n = 128;
    Bytes data(n, 0), mask(n, 0);
    data[4] = 0x30;
    mask[4] = 0xF0;
    const Bytes mass = pattern_bytes(5000, 9);
    ZVRK_Eflash_Loader writer("zv320");
    const auto w = writer.efuse_flash_loader(
        {"-p", "-t", "flash", "-t", "efuse", "--mass=" + file("mass.bin", mass), "--file=" + file("ef.bin", data)},
        [&] {
            cfg.set("EFUSE_CFG", "maskfile", file("ef_mask.bin", mask));
            return &cfg;
        }());
    ASSERT_EQ(w, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_TRUE(b.flash_holds(0, mass));
    EXPECT_EQ(b.board->efuse()[4] & 0xF0, 0x30);
}

// The efuse read-back may hold key bytes: its file is readable by its owner only,
// also when a file of that name was there before.
TEST_F(LoaderE2E, EfuseReadBackFileIsOwnerOnly) {
    for (const bool existed : {false, true}) {
        SimBoard b(board_config("zv320"), "e2e-efuse-mode");
        auto cfg = config("zv320", b.name);
        const std::string out = dir_.file(existed ? "old.bin" : "new.bin");
        if (existed) {
            write_file_bytes(out, Bytes(3, 0));
            fs::permissions(
                out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        }
        ZVRK_Eflash_Loader loader("zv320");
        ASSERT_TRUE(
            loader.efuse_flash_loader({"-r", "-t", "efuse", "--start=0", "--end=7F", "--file=" + out}, &cfg).success)
            << console_.text();
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << (existed ? "existing file" : "new file");
        EXPECT_EQ(read_file_bytes(out), b.board->efuse());
    }
}

// A stop during the run: the link is closed at once, no command retry, file or
// attempt starts, and the result is "interrupted", never success. A stop before the
// run never touches the board.
TEST_F(LoaderE2E, CancelledRunIsInterrupted) {
    for (const bool before_run : {false, true}) {
        console_.clear();
        SimBoard b(board_config("zv320"), "e2e-cancel");
        b.board->faults().add(make_fault(sim::FaultKind::FailStatus, kFlashWrite, sim::Fault::kAlways));
        auto cfg = config("zv320", b.name);
        cfg.set("LOAD_CFG", "flash_burn_retry", "1000");
        cfg.set("FLASH_CFG", "file",
                file("c1.bin", pattern_bytes(100, 1)) + " " + file("c2.bin", pattern_bytes(100, 2)));
        cfg.set("FLASH_CFG", "address", "1000 3000");
        auto token = std::make_shared<CancelToken>();
        ZVRK_Eflash_Loader loader("zv320");
        loader.set_cancel_token(token);
        if (before_run) token->cancel(SIGTERM);
        const auto r =
            loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg, std::nullopt,
                                      [&](long long, long long, const std::string& status, const std::string&) {
                                          if (status == "进行") token->cancel(SIGINT);
                                      });
        EXPECT_EQ(r, (LoaderRunResult{false, "interrupted"})) << console_.text();
        EXPECT_EQ(console_.count("interrupted: the run was stopped"), 1);
        EXPECT_EQ(console_.count("[all success]"), 0);
        EXPECT_EQ(console_.count("burn retry"), 0) << "no second attempt";
        // The link closes at the stop: nothing more reaches the board, nothing is retried.
        EXPECT_EQ(b.loader_count(kFlashWrite), 0);
        EXPECT_EQ(console_.count("retry"), 0) << "no command retry";
        EXPECT_EQ(console_.count("dealing index 1"), 0) << "no further file";
        if (before_run) {
            EXPECT_TRUE(b.board->command_log().empty());
        }
        const auto uart = std::dynamic_pointer_cast<ZVRK_UART_Port>(loader._zvrk_com_if);
        EXPECT_TRUE(uart == nullptr || !uart->is_open()) << "the link is closed";
        EXPECT_EQ(token->reason(), before_run ? SIGTERM : SIGINT);
    }
}

// A large erase on a board with realistic erase times outlasts the configured
// 15 s: its reply time-out grows with the range, it says before waiting what it
// erases and how long it allows, and the file is programmed.
TEST_F(LoaderE2E, LargeEraseWaitsLongEnough) {
    auto bc = board_config("zv320");
    bc.flash_timing = true;
    SimBoard b(bc, "e2e-large-erase");
    auto cfg = config("zv320", b.name);
    ASSERT_EQ(cfg.get("LOAD_CFG", "erase_time_out"), "15000");  // less than the erase takes
    const Bytes big = pattern_bytes(3 * 1024 * 1024, 77);
    ZVRK_Eflash_Loader loader("zv320");
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash", "--file=" + file("big.bin", big), "--addr=0"}, &cfg);
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_EQ(console_.count("erasing 0x00000000 to 0x002fffff (3145728 bytes), waiting up to 96000 ms"), 1)
        << console_.text();
    EXPECT_EQ(console_.count("timed out"), 0);
    EXPECT_EQ(b.loader_count(kFlashErase), 1);
    EXPECT_TRUE(b.flash_holds(0, big));
}

// An erase whose reply never comes is logged as a time-out before it is retried.
TEST_F(LoaderE2E, EraseTimeOutIsLoggedAsSuch) {
    SimBoard b(board_config("zv31x"), "e2e-erase-silent");
    b.board->faults().add(make_fault(sim::FaultKind::Silence, kFlashErase, 1));
    auto cfg = config("zv31x", b.name);
    const Bytes fw = pattern_bytes(5000, 78);
    ZVRK_Eflash_Loader loader("zv31x");
    const auto r =
        loader.efuse_flash_loader({"-p", "-t", "flash", "--file=" + file("fw.bin", fw), "--addr=1000"}, &cfg);
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    const auto lines = console_.lines();
    const auto timed_out = std::find(lines.begin(), lines.end(), "erase reply timed out after 15000 ms");
    ASSERT_NE(timed_out, lines.end()) << console_.text();
    ASSERT_NE(timed_out + 1, lines.end());
    EXPECT_EQ(*(timed_out + 1), "retry");
    EXPECT_EQ(b.loader_count(kFlashErase), 2);
    EXPECT_TRUE(b.flash_holds(0x1000, fw));
}

// A reply that comes after its time-out is dropped before the retry is sent:
// the retry's answer is its own, and every later command is matched with its
// own reply (no further retry, no reply left unread), as in a run without the
// fault. The late reply comes a few ms after the time-out and later.
TEST_F(LoaderE2E, LateReplyIsDroppedBeforeTheRetry) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* family;
        std::uint8_t command;
        milliseconds late;  // after the loader's time-out (erase 15000 ms, write 2000 ms)
    };
    const std::vector<Case> cases{
        {"erase reply 5 ms late", "zv31x", kFlashErase, milliseconds(15000 + 5)},
        {"erase reply 1 s late", "zv320", kFlashErase, milliseconds(15000 + 1000)},
        {"write reply 5 ms late", "zv320", kFlashWrite, milliseconds(2000 + 5)},
        {"write reply 150 ms late", "zv31x", kFlashWrite, milliseconds(2000 + 150)},
    };
    const Bytes fw = pattern_bytes(9000, 79);  // three writes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](SimBoard& b) {
            auto cfg = config(c.family, b.name);
            cfg.set("LOAD_CFG", "verify", "1");
            ZVRK_Eflash_Loader loader(c.family);
            return loader.efuse_flash_loader({"-p", "-t", "flash", "--file=" + file("fw.bin", fw), "--addr=1000"},
                                             &cfg);
        };
        SimBoard clean(board_config(c.family), "e2e-late-clean");
        ASSERT_EQ(run(clean), (LoaderRunResult{true, ""}));
        ASSERT_EQ(clean.board->output_pending(), 0U);

        console_.clear();
        SimBoard b(board_config(c.family), "e2e-late");
        sim::Fault late = make_fault(sim::FaultKind::LateReply, c.command, 1);
        late.delay = c.late;
        b.board->faults().add(late);
        ASSERT_EQ(run(b), (LoaderRunResult{true, ""})) << console_.text();
        EXPECT_EQ(b.board->faults().hits(), std::vector<int>{1});
        EXPECT_TRUE(b.flash_holds(0x1000, fw));

        // The commands of the clean run, with one retry right after the late one.
        auto expected = clean.loader_commands();
        const auto first = std::find(expected.begin(), expected.end(), c.command);
        ASSERT_NE(first, expected.end());
        expected.insert(first, c.command);
        EXPECT_EQ(b.loader_commands(), expected) << console_.text();
        EXPECT_EQ(b.board->output_pending(), 0U) << "a reply was left unread";
        EXPECT_EQ(console_.count("retry"), 1) << console_.text();
        EXPECT_EQ(console_.count("2 bytes that came after the time-out"), 1) << console_.text();
    }
}

}  // namespace
}  // namespace zvrk::e2e
