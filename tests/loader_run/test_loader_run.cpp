// The loader run without a board: option and configuration errors, the retry
// budget, the auto flag, the crystal patch of the loader file, the flash
// configuration lookup and the listening variant.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "loader/zvrk_eflash_loader.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {
namespace {

namespace fs = std::filesystem;

// A loader configuration for a UART board at a port that does not exist;
// `extra` lines go to the end of LOAD_CFG, replacing keys of the same name.
std::string cfg_text(const std::map<std::string, std::string>& load = {},
                     const std::map<std::string, std::string>& flash = {}) {
    // These are the default LOAD_CFG keys. A key in `load` or `flash` replaces the default of the
    // same name, and the value "<absent>" drops the key from the text altogether. For example,
    // {{"erase", "<absent>"}} gives a LOAD_CFG with no erase line.
    std::map<std::string, std::string> l{{"interface", "uart"},
                                         {"device", "/dev/zvrk-no-such-port"},
                                         {"speed_uart_boot", "500000"},
                                         {"speed_uart_load", "2000000"},
                                         {"verify", "0"},
                                         {"erase", "1"},
                                         {"tx_size", "4104"}};
    std::map<std::string, std::string> f{
        {"flash_para", "\"\""}, {"flash_pin", "0"}, {"flash_id", "ef4015"}, {"file", "a.bin"}, {"address", "00000000"}};
    for (const auto& [k, v] : load) l[k] = v;
    for (const auto& [k, v] : flash) f[k] = v;
    std::string s = "[LOAD_CFG]\n";
    // std::map writes its keys in sorted order, so the text's layout does not depend on the order
    // in which overrides are given.
    for (const auto& [k, v] : l) {
        if (v != "<absent>") s += k + " = " + v + "\n";
    }
    s += "[FLASH_CFG]\n";
    for (const auto& [k, v] : f) {
        if (v != "<absent>") s += k + " = " + v + "\n";
    }
    // The EFUSE_CFG section is the same in every configuration these tests build.
    s += "[EFUSE_CFG]\nfile = e.bin\nmaskfile = m.bin\nsecurity_write = false\n";
    return s;
}

// The fixture gives each test a fresh app directory and a console sink that records every printed
// line, and it runs with a virtual clock installed through ScopedClock.
class LoaderRun : public ::testing::Test {
protected:
    // scoped_ is built from clock_. This works because clock_ is declared before scoped_ and so is
    // constructed first; reordering the two members would hand ScopedClock a clock not yet
    // constructed.
    LoaderRun() : scoped_(clock_) {}

    void SetUp() override {
        std::random_device rd;
        // A random suffix keeps parallel or repeated test runs from sharing a directory.
        dir_ = fs::temp_directory_path() / ("zvrk_loader_run_" + std::to_string(rd()));
        fs::create_directories(dir_);
        set_app_path(dir_);
        // The sink appends under mutex_ because the listening test prints from a second thread
        // while the main thread reads the lines.
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        // The sink is cleared first so nothing prints into a finished fixture. The error_code
        // overload of remove_all reports a failed removal instead of throwing from TearDown.
        set_console_sink({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    QZConfigParser cfg(const std::string& text) {
        QZConfigParser c;
        c.read_string(text);
        return c;
    }
    // Console lines that contain the (lower-case) text.
    int count(std::string_view text) {
        std::lock_guard lock(mutex_);
        int n = 0;
        // This counts lines, not occurrences: a line holding the text twice counts once.
        for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        // The lines are returned by copy, so the caller can walk them without holding the lock.
        return lines_;
    }
    std::string console() {
        std::string all;
        for (const auto& l : lines()) all += l + "\n";
        return all;
    }

    VirtualClock clock_;
    ScopedClock scoped_;
    fs::path dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(LoaderRun, UnknownOptionRecords0002AfterOneAttempt) {
    ZVRK_Eflash_Loader loader;
    // The retry budget is 3, yet the expected single "program start" shows an option error is not
    // retried.
    auto c = cfg(cfg_text({{"flash_burn_retry", "3"}}));
    const auto r = loader.efuse_flash_loader({"-p", "-x"}, &c);
    EXPECT_EQ(r, (LoaderRunResult{false, "0002"}));
    EXPECT_EQ(count("program start"), 1) << console();
    EXPECT_EQ(count("unknown option -x"), 1);
    EXPECT_EQ(count("-t/--type=       :program type: efuse or flash"), 1);  // the usage
    EXPECT_EQ(count("{\"errorcode\": \"0002\",\"errormsg\":\"zvrk option set unsupported\"}"), 1);
    EXPECT_EQ(get_error_code(), "0002");
}

TEST_F(LoaderRun, VersionSucceedsWithoutALink) {
    ZVRK_Eflash_Loader loader;
    // std::monostate hands in no configuration at all. -v still succeeds, and _zvrk_com_if stays
    // null because no link is made.
    const auto r = loader.efuse_flash_loader({"-v"}, std::monostate{});
    EXPECT_EQ(r, (LoaderRunResult{true, ""}));
    EXPECT_EQ(count("version: zvrk_eflash_loader_v1.6.0"), 2);  // run start and the operation
    EXPECT_EQ(count("[all success]"), 1);
    EXPECT_EQ(loader._zvrk_com_if, nullptr);
}

TEST_F(LoaderRun, NoConfigurationPrintsUsageAndReturnsEmptyText) {
    ZVRK_Eflash_Loader loader;
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, std::monostate{});
    // Without any configuration the run prints the usage example and fails with an empty error
    // text, not a code.
    EXPECT_EQ(r, (LoaderRunResult{false, ""}));
    EXPECT_EQ(count("for exmple"), 1);
    EXPECT_EQ(count("burn return with retry fail"), 1);
}

// An interface the loader does not know fails every attempt without a code:
// the budget of flash_burn_retry shows in the number of attempts.
TEST_F(LoaderRun, RetryBudgetCountsAttempts) {
    struct Case {
        const char* retry;
        int attempts;
        std::vector<std::string> retry_lines;
    };
    // Expected per budget: 3 gives three attempts counting down retry2, retry1, retry0. Both 1 and
    // an absent key give one attempt with retry0. 0 also gives one attempt, but its line reads
    // retry-1.
    for (const auto& c : {Case{"3", 3, {"burn retry2", "burn retry1", "burn retry0"}}, Case{"1", 1, {"burn retry0"}},
                          Case{"0", 1, {"burn retry-1"}}, Case{"<absent>", 1, {"burn retry0"}}}) {
        // lines_ is cleared without the lock: in this test no other thread prints.
        lines_.clear();
        ZVRK_Eflash_Loader loader;
        auto config = cfg(cfg_text({{"interface", "usb"}, {"flash_burn_retry", c.retry}}));
        const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &config);
        EXPECT_EQ(r, (LoaderRunResult{false, ""})) << c.retry;
        EXPECT_EQ(count("usb is not supported"), c.attempts) << c.retry;
        std::vector<std::string> seen;
        for (const auto& l : lines()) {
            // Only the text from "burn retry" onward is kept, so any prefix of the console line
            // does not enter the comparison.
            if (l.find("burn retry") != std::string::npos) seen.push_back(l.substr(l.find("burn retry")));
        }
        EXPECT_EQ(seen, c.retry_lines) << c.retry;
    }
}

// The link cannot be opened: the load fails in each attempt, and the run's
// result is the first code recorded.
TEST_F(LoaderRun, FailedLoadRecords0003InEveryAttempt) {
    ZVRK_Eflash_Loader loader;
    auto c = cfg(cfg_text({{"flash_burn_retry", "2"}}));
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &c);
    // Two attempts each record 0003, and the run's result is the first code recorded.
    EXPECT_EQ(r, (LoaderRunResult{false, "0003"}));
    EXPECT_EQ(count("\"errorcode\": \"0003\""), 2) << console();
    EXPECT_EQ(count("[all success]"), 0);
}

TEST_F(LoaderRun, BadValuesEndTheRunWithTheRegisterText) {
    struct Case {
        const char* key;
        const char* value;
    };
    // These are values of the wrong form, a tx_size of "8" or given in hex, and required keys left
    // out. Each must end the run with the FFFF register text.
    for (const auto& c :
         {Case{"tx_size", "abc"}, Case{"tx_size", "12x"}, Case{"tx_size", ""}, Case{"tx_size", "0x1008"},
          Case{"tx_size", "8"}, Case{"verify", "1.5"}, Case{"erase", "<absent>"}, Case{"flash_burn_retry", "three"},
          Case{"erase_time_out", "-"}, Case{"xtal_type", "256"}, Case{"interface", "<absent>"},
          Case{"device", "<absent>"}, Case{"speed_uart_boot", "<absent>"}}) {
        lines_.clear();
        ZVRK_Eflash_Loader loader;
        auto config = cfg(cfg_text({{c.key, c.value}, {"flash_burn_retry", "3"}}));
        // A map built from a list naming the same key twice keeps only one of the two entries.
        // This row is therefore rebuilt with the bad retry value alone, so that value is surely
        // the one read.
        if (std::string(c.key) == "flash_burn_retry") config = cfg(cfg_text({{c.key, c.value}}));
        const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &config);
        EXPECT_EQ(r, (LoaderRunResult{false, "{\"ErrorCode\": \"FFFF\", \"ErrorMsg\":\"ZVRK BURN RETRY FAIL\"}"}))
            << c.key << "=" << c.value;
        EXPECT_EQ(count("efuse_flash_loader fail"), 1) << c.key;
        // The key appears in exactly one console line: the message that ends the run names it.
        EXPECT_EQ(count(c.key), 1) << c.key << "=" << c.value << "\n" << console();  // the message names the key
        // The budget of 3 would show a second "program start" if a raised error were retried.
        EXPECT_EQ(count("program start"), 1) << "a raised error ends the run at once";
    }
}

// Option values that cannot be carried out raise before anything reaches the
// board (no eflash loader is loaded here): the run ends at once with the
// register's text, whatever the budget.
TEST_F(LoaderRun, UnusableRangesAndSpeedsEndTheRun) {
    struct Case {
        std::vector<std::string> options;
        const char* message;
    };
    for (const auto& c : {
             Case{{"-e"}, "needs --end"},
             Case{{"-e", "--end=0000FFFF"}, "needs --start"},
             Case{{"-e", "--start=00001000", "--end=00000FFF"}, "--end is below --start"},
             Case{{"-e", "--start=0x1g", "--end=2000"}, "option --start must be"},
             Case{{"-r", "-t", "efuse", "--start=0"}, "needs --start and --end"},
             Case{{"-r", "-t", "flash", "--start=00000000", "--end=FFFFFFFF"}, "longer than 32 bits"},
             Case{{"-r", "-t", "efuse", "--start=0", "--end=100000000"}, "option --end must be"},
             Case{{"-p", "-t", "flash", "--speed=4294967296"}, "option --speed is out of range"},
             Case{{"-p", "-t", "flash", "--speed=2M"}, "option --speed must be"},
         }) {
        lines_.clear();
        ZVRK_Eflash_Loader loader;
        // load_bin = false keeps the eflash loader from being loaded, so each case reaches its
        // check without a board.
        auto config = cfg(cfg_text({{"load_bin", "false"}, {"flash_burn_retry", "3"}}));
        const auto r = loader.efuse_flash_loader(c.options, &config);
        // The last option word is printed with a failing case to tell the rows apart.
        const std::string shown = c.options.back();
        EXPECT_EQ(r, (LoaderRunResult{false, "{\"ErrorCode\": \"FFFF\", \"ErrorMsg\":\"ZVRK BURN RETRY FAIL\"}"}))
            << shown;
        EXPECT_EQ(count(c.message), 1) << shown << "\n" << console();
        EXPECT_EQ(count("program start"), 1) << shown;
    }
}

TEST_F(LoaderRun, AutoFlagFromOptionAndConfiguration) {
    struct Case {
        const char* option;
        const char* auto_burn;
        bool expected;
    };
    // By the rows: --auto sets the flag only for TRUE, True or true, not for "yes". A configured
    // auto_burn overrides the option: "true" gives true, while "false" and "True" give false.
    for (const auto& c :
         {Case{"--auto=TRUE", "<absent>", true}, Case{"--auto=True", "<absent>", true},
          Case{"--auto=true", "<absent>", true}, Case{"--auto=yes", "<absent>", false},
          Case{"--auto=True", "false", false}, Case{"--auto=yes", "true", true}, Case{"--auto=True", "True", false}}) {
        ZVRK_Eflash_Loader loader;
        // The flag starts opposite to the expected value, so every row proves the run actually
        // wrote it.
        loader._zvrk_auto_download = !c.expected;
        // The usb interface makes every attempt fail without a board; the flag is read before that
        // point.
        auto config = cfg(cfg_text({{"interface", "usb"}, {"auto_burn", c.auto_burn}}));
        loader.efuse_flash_loader({"-p", "-t", "flash", c.option}, &config);
        EXPECT_EQ(loader._zvrk_auto_download, c.expected) << c.option << " auto_burn=" << c.auto_burn;
    }
}

TEST_F(LoaderRun, ConfigurationSources) {
    // A handed-in object wins over -c.
    {
        ZVRK_Eflash_Loader loader;
        auto config = cfg(cfg_text({{"interface", "usb"}}));
        // The -c file does not exist. Reaching "usb is not supported" shows the handed-in object
        // was used and -c was not read.
        loader.efuse_flash_loader({"-p", "-t", "flash", "-c", (dir_ / "missing.ini").string()}, &config);
        EXPECT_EQ(count("usb is not supported"), 1) << console();
    }
    // -c read when nothing is handed in; a file name handed in wins over -c.
    {
        // The two files differ only in the interface name, so the console shows which one was
        // read. It prints the name in lower case: "usba", "usbb".
        std::ofstream(dir_ / "a.ini") << cfg_text({{"interface", "usbA"}});
        std::ofstream(dir_ / "b.ini") << cfg_text({{"interface", "usbB"}});
        ZVRK_Eflash_Loader loader;
        loader.efuse_flash_loader({"-p", "-c", (dir_ / "a.ini").string()}, std::monostate{});
        // The same -c with a file name handed in reads b.ini. Each run prints one "config file: "
        // line.
        loader.efuse_flash_loader({"-p", "-c", (dir_ / "a.ini").string()}, (dir_ / "b.ini").string());
        EXPECT_EQ(count("usba is not supported"), 1) << console();
        EXPECT_EQ(count("usbb is not supported"), 1);
        EXPECT_EQ(count("config file: "), 2);
    }
    // --load_str: "*" is a line break and "%" a blank.
    {
        ZVRK_Eflash_Loader loader;
        std::string text = cfg_text({{"interface", "usbS"}});
        // This turns the configuration text into the --load_str encoding, where each newline
        // becomes '*' and each blank '%'.
        for (auto& ch : text) {
            if (ch == '\n')
                ch = '*';
            else if (ch == ' ')
                ch = '%';
        }
        loader.efuse_flash_loader({"-p", "--load_str", text}, std::monostate{});
        EXPECT_EQ(count("usbs is not supported"), 1) << console();
        EXPECT_EQ(count("config str: "), 1);
    }
    // A file that does not exist ends the run saying so, with its name, not with
    // the first key it lacks.
    {
        ZVRK_Eflash_Loader loader;
        const auto r = loader.efuse_flash_loader({"-p"}, (dir_ / "nothing.ini").string());
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.error.find("\"ErrorCode\": \"FFFF\""), std::string::npos);
        EXPECT_EQ(count("nothing.ini does not exist"), 1) << console();
        // The run must not get as far as reporting the first missing key of an empty
        // configuration.
        EXPECT_EQ(count("is missing"), 0);
    }
}

// A misspelled key or a boolean that is neither "true" nor "false" is named with
// its file; the run goes on as the readers ignore it.
TEST_F(LoaderRun, DoubtfulKeysAreWarnedOf) {
    // There are two misspelled keys, "verfy" in LOAD_CFG and "flash_idd" in FLASH_CFG, and one
    // boolean, do_reset, that is neither true nor false.
    std::ofstream(dir_ / "w.ini") << cfg_text({{"interface", "usbW"}, {"verfy", "1"}, {"do_reset", "flase"}},
                                              {{"flash_idd", "ef4015"}});
    ZVRK_Eflash_Loader loader;
    loader.efuse_flash_loader({"-p"}, (dir_ / "w.ini").string());
    const std::string file = (dir_ / "w.ini").string();
    EXPECT_EQ(count("warning: unknown key verfy in section [load_cfg] of " + file), 1) << console();
    EXPECT_EQ(count("warning: unknown key flash_idd in section [flash_cfg] of " + file), 1);
    EXPECT_EQ(count("warning: key do_reset in section [load_cfg] of " + file + " is \"flase\""), 1);
    EXPECT_EQ(count("warning:"), 3) << "known keys and true/false values pass without a word";
    EXPECT_EQ(count("usbw is not supported"), 1) << "the run goes on";
}

// A flash image must never be written as efuse data: --file with both targets is refused.
TEST_F(LoaderRun, FileWithBothTargetsIsRefused) {
    ZVRK_Eflash_Loader loader;
    auto config = cfg(cfg_text());
    const auto r =
        loader.efuse_flash_loader({"-p", "-t", "flash", "-t", "efuse", "--file=fw.bin", "--addr=0"}, &config);
    EXPECT_EQ(r, (LoaderRunResult{false, "0002"}));
    EXPECT_EQ(count("option --file is ambiguous"), 1);
    EXPECT_EQ(count("========= interface is uart"), 0) << "refused before any link";
}

TEST_F(LoaderRun, KeyNeverReachesTheConsole) {
    ZVRK_Eflash_Loader loader;
    const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    auto config = cfg(cfg_text({{"interface", "usb"}}));
    // The second run adds an unknown option, so the key must also stay hidden on the error path.
    // Each run prints its options once ("option is "), with the key masked.
    loader.efuse_flash_loader({"-p", "-t", "efuse", "--key", key}, &config);
    loader.efuse_flash_loader({"-p", "-t", "efuse", "--key=" + key, "-x"}, &config);
    EXPECT_EQ(console().find(key), std::string::npos) << console();
    EXPECT_EQ(count("option is "), 2);
}

// ---------------------------------------------------------------- crystal patch

class CrystalPatch : public LoaderRun {
protected:
    // The 4096 bytes follow i*7+3 truncated to a byte, so any changed byte shows against
    // original_. Mode 0640 is set so the patch's keeping of permissions can be checked.
    void SetUp() override {
        LoaderRun::SetUp();
        file_ = dir_ / "eflash_loader_zv31x.bin";
        original_.resize(4096);
        for (std::size_t i = 0; i < original_.size(); ++i) original_[i] = static_cast<std::uint8_t>(i * 7 + 3);
        write_file_bytes(file_.string(), original_);
        ::chmod(file_.c_str(), 0640);
    }
    // An environment-only run that does not load the eflash loader: it reaches the patch without a board.
    LoaderRunResult run(const std::string& family, const std::string& xtal) {
        // The family passed to the constructor and chiptype in the configuration are the same, and
        // xtal_type is the value to be written.
        ZVRK_Eflash_Loader loader(family);
        auto config = cfg(cfg_text({{"xtal_type", xtal},
                                    {"load_bin", "false"},
                                    {"chiptype", family},
                                    {"eflash_loader_file", "eflash_loader_zv31x.bin"}}));
        // -n runs with the environment only, which reaches the patch without any link.
        return loader.efuse_flash_loader({"-n"}, &config);
    }
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    }
    fs::path file_;
    Bytes original_;
};

// The patch writes the crystal value into byte 220 and leaves the other 4095 bytes as they were.
TEST_F(CrystalPatch, RewritesByte220AndKeepsTheRest) {
    ASSERT_EQ(run("zv31x", "5"), (LoaderRunResult{true, ""})) << console();
    Bytes expected = original_;
    expected[220] = 5;
    EXPECT_EQ(read_file_bytes(file_.string()), expected);
    // The rewritten file keeps 0640, owner read and write plus group read.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(count("update xtal 5"), 1);
    EXPECT_EQ(count("not load eflash_loader.bin"), 1);
    // No temporary file is left beside it.
    int files = 0;
    // Only the loader file may remain in the fresh directory, so a count of 1 shows no temporary
    // file was left behind.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(CrystalPatch, SameValueIsNotRewritten) {
    original_[220] = 9;
    write_file_bytes(file_.string(), original_);
    // The inode and modification time are taken before the run, to prove afterwards that the file
    // was not touched.
    const ino_t before = inode(file_);
    const auto mtime = fs::last_write_time(file_);
    ASSERT_TRUE(run("zv31x", "9").success) << console();
    EXPECT_EQ(inode(file_), before);
    EXPECT_EQ(fs::last_write_time(file_), mtime);
    // A changed value replaces the file whole (a new inode: readers keep the old one).
    ASSERT_TRUE(run("zv31x", "2").success);
    // A different value gives a new inode: the file is replaced whole, not written in place.
    EXPECT_NE(inode(file_), before);
}

TEST_F(CrystalPatch, SingleCpuFamilyIsNotPatched) {
    // zv320 takes no patch: the file stays byte for byte the same, and no "update xtal" line is
    // printed.
    ASSERT_TRUE(run("zv320", "5").success) << console();
    EXPECT_EQ(read_file_bytes(file_.string()), original_);
    EXPECT_EQ(count("update xtal"), 0);
}

TEST_F(CrystalPatch, ShortOrMissingFileEndsTheRun) {
    // A 220-byte file has no index 220, so the run must stop as "too short". A removed file must
    // also end it with FFFF.
    write_file_bytes(file_.string(), Bytes(220, 0));
    auto r = run("zv31x", "1");
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("FFFF"), std::string::npos);
    EXPECT_EQ(count("too short"), 1) << console();
    fs::remove(file_);
    r = run("zv31x", "1");
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("FFFF"), std::string::npos);
}

// Readers of the shared loader file never see a half-written file while
// another slot patches it.
TEST_F(CrystalPatch, ConcurrentReadersSeeWholeFiles) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // Each pass reads the whole file. A wrong size, or any byte other than 220 differing,
        // counts as a torn read; byte 220 may hold either value being written.
        while (!done) {
            std::error_code ec;
            std::ifstream in(file_, std::ios::binary);
            Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (got.size() != original_.size()) {
                ++torn;
                continue;
            }
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (i != 220 && got[i] != original_[i]) ++torn;
            }
        }
    });
    // The values alternate between 0 and 1, so each of the 100 runs changes byte 220 and replaces
    // the file.
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(run("zv31x", std::to_string(k % 2)).success);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---------------------------------------------------------------- flash configuration lookup

TEST_F(LoaderRun, FlashConfigurationLookup) {
    // The lookup searches common/flash_config/<family> under the app path set in SetUp.
    const fs::path d = dir_ / "common" / "flash_config" / "zv31x";
    fs::create_directories(d / "sub");
    // Per the expectations, only "flashA_ef4015.conf" and "ef4015.conf" match id ef4015. The _v2,
    // upper-case and .bak names do not, and the lookup reports the two matches as duplicates.
    for (const char* name : {"flashA_ef4015.conf", "ef4015.conf", "flashA_ef4015_v2.conf", "flashA_EF4015.conf",
                             "EF4015.conf", "flashA_ef4015.conf.bak", "x_c84016.conf.old"}) {
        std::ofstream(d / name) << "[FLASH_CFG]\n";
    }
    std::ofstream(d / "sub" / "flashB_c84016.conf") << "[FLASH_CFG]\n";
    ZVRK_Eflash_Loader loader("zv31x");

    const std::string found = loader.get_suitable_conf_name(d.string() + "/", "ef4015");
    // The walk order of the directory is not fixed, so either candidate is accepted.
    EXPECT_TRUE(found == "flashA_ef4015.conf" || found == "ef4015.conf") << found;
    EXPECT_EQ(count("flash id duplicate and alternative is:"), 1);
    const auto all = lines();
    const auto at =
        std::find_if(all.begin(), all.end(), [](const auto& l) { return l.find("duplicate") != std::string::npos; });
    // The two lines after the "duplicate" line must exist before they are read.
    ASSERT_LE(at + 3, all.end());
    // The two candidates in walk order, numbered from 1, named up to the first ".", the last one used.
    const std::string first = (at + 1)->substr((at + 1)->find("] ") + 2);
    const std::string second = (at + 2)->substr((at + 2)->find("] ") + 2);
    EXPECT_TRUE((first == "1:flasha_ef4015" && second == "2:ef4015") ||
                (first == "1:ef4015" && second == "2:flasha_ef4015"))
        << first << " / " << second;
    // The candidate returned is the one listed last.
    EXPECT_EQ(second.substr(2) + ".conf", found == "ef4015.conf" ? "ef4015.conf" : "flasha_ef4015.conf");
    EXPECT_TRUE(loader.is_conf_exist("ef4015"));

    lines_.clear();
    // get_suitable_conf_name finds a match in a sub-directory, but is_conf_exist does not count
    // it.
    EXPECT_EQ(loader.get_suitable_conf_name(d.string() + "/", "c84016"), "flashB_c84016.conf");
    EXPECT_FALSE(loader.is_conf_exist("c84016")) << "a match only in a sub-directory is not usable";
    EXPECT_EQ(count("duplicate"), 0);
    EXPECT_EQ(loader.get_suitable_conf_name(d.string() + "/", "ef4017"), "");
    EXPECT_FALSE(loader.is_conf_exist("ef4017"));
    // The family decides the directory.
    EXPECT_FALSE(ZVRK_Eflash_Loader("zv320").is_conf_exist("ef4015"));
    EXPECT_EQ(loader.get_suitable_conf_name((dir_ / "nowhere").string(), "ef4015"), "");
}

// ---------------------------------------------------------------- listening variant

std::uint16_t free_udp_port() {
    // Binding loopback port 0 lets the system pick a free port, which getsockname reads back
    // before the socket is closed.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The local address of the UDP socket bound to `port`, from /proc/net/udp ("0100007F" is 127.0.0.1).
std::string bound_address(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    // The rows of /proc/net/udp hold a slot number, then "ADDR:PORT" in hex. The port is matched
    // against the last five characters, for example ":1388" for port 5000, and the address part
    // before it is returned. The header row's second field, "local_address", never matches.
    std::string line;
    char want[8];
    // ":%04X" produces five characters, which fit in want[8] with the terminating zero.
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string slot, local;
        ls >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 5) == want) return local.substr(0, local.size() - 5);
    }
    return {};
}

TEST_F(LoaderRun, ListensOnLoopbackDropsDatagramsAndStops) {
    ZVRK_Eflash_Loader loader;
    const std::uint16_t port = free_udp_port();
    std::atomic<bool> returned{false};
    LoaderRunResult result;
    std::thread listener([&] {
        // The port string as last argument makes efuse_flash_loader2 listen instead of running.
        result = loader.efuse_flash_loader2({"-p"}, std::monostate{}, std::nullopt, {}, std::to_string(port));
        returned = true;
    });
    // Wait until the socket is bound (the listener prints first, then binds).
    std::string addr;
    // The test polls at most 2000 times at 1 ms until the port shows in /proc/net/udp.
    for (int i = 0; i < 2000 && addr.empty(); ++i) {
        addr = bound_address(port);
        if (addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(addr, "0100007F") << "bound to 127.0.0.1 only";

    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string small = "-p -t flash";
    const std::string big(3000, 'x');  // longer than one read: the rest is dropped with it
    // Twenty datagrams alternate the small and the big one; every send must report its full
    // length.
    for (int i = 0; i < 20; ++i) {
        const std::string& d = i % 2 ? big : small;
        EXPECT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }
    ::close(s);
    // The datagrams do not end the listener: only stop_listening does.
    EXPECT_FALSE(returned.load());
    loader.stop_listening();
    listener.join();
    EXPECT_EQ(result, (LoaderRunResult{true, ""}));
    EXPECT_EQ(count("listen on port: " + std::to_string(port)), 1);
    // No "program start" shows that no datagram, not even the valid "-p -t flash", started a run.
    EXPECT_EQ(count("program start"), 0) << "no run is made";
    // Once the listener returns, the port no longer shows in /proc/net/udp.
    EXPECT_EQ(bound_address(port), "") << "the socket is closed";
}

TEST_F(LoaderRun, ListeningStopAskedBeforeItBeganAndBadPorts) {
    ZVRK_Eflash_Loader loader;
    // A stop asked for before listening began makes the next listen return success at once.
    loader.stop_listening();
    EXPECT_EQ(loader.efuse_flash_loader2({}, std::monostate{}, std::nullopt, {}, std::to_string(free_udp_port())),
              (LoaderRunResult{true, ""}));
    // The rejected ports are letters, zero, a value above 65535, and digits followed by a letter;
    // each must throw Error.
    for (const char* bad : {"abc", "0", "70000", "12x"}) {
        EXPECT_THROW(loader.efuse_flash_loader2({}, std::monostate{}, std::nullopt, {}, bad), Error) << bad;
    }
    // Without a port it is an ordinary run.
    EXPECT_EQ(loader.efuse_flash_loader2({"-v"}, std::monostate{}), (LoaderRunResult{true, ""}));
}

}  // namespace
}  // namespace zvrk
