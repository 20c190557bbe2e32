// Ranges and file lists that cannot be carried out are refused by the loader
// run before any board is contacted: no boot-ROM command, no line change, no
// output file; the message names the values.
#include <fmt/format.h>

#include <cctype>

#include "loader_e2e/loader_fixture.hpp"

namespace zvrk::e2e {
namespace {

// The console shows every line folded to lower case.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> options;  // "{out}" stands for the read-back file
    std::vector<std::string> says;     // parts of the message
};

TEST_F(LoaderE2E, UnusableRangesAreRefusedBeforeTheBoard) {
    const std::vector<RefusedCase> cases = {
        {"reversed erase", {"-e", "--start", "0x2000", "--end", "0x1000"}, {"--start 0x2000", "--end 0x1000"}},
        {"reversed flash read",
         {"-r", "-t", "flash", "--start=3000", "--end=2fff", "--file={out}"},
         {"--start 3000", "--end 2fff"}},
        {"letters in --start", {"-e", "--start", "12zz", "--end", "0x1000"}, {"\"12zz\""}},
        {"--end past 32 bits", {"-e", "--start", "0", "--end", "100000000"}, {"\"100000000\""}},
        {"efuse read past 32 bits", {"-r", "-t", "efuse", "--start=0", "--end=0x1FFFFFFFF"}, {"\"0x1FFFFFFFF\""}},
        // Without --end this would read the JEDEC id and succeed, the typo unseen.
        {"letters in --start of a JEDEC id read", {"-r", "-t", "flash", "--start=12zz", "--file={out}"}, {"\"12zz\""}},
    };
    for (const auto& c : cases) {
        console_.clear();
        SimBoard b(board_config("zv320"), "checks-range");
        auto cfg = config("zv320", b.name);
        cfg.set("LOAD_CFG", "flash_burn_retry", "3");
        const std::string out = dir_.file("readback.bin");
        std::vector<std::string> options;
        for (const auto& o : c.options) options.push_back(o == "--file={out}" ? "--file=" + out : o);
        ZVRK_Eflash_Loader loader("zv320");
        const auto r = loader.efuse_flash_loader(options, &cfg);
        EXPECT_FALSE(r.success) << c.name;
        for (const auto& part : c.says)
            EXPECT_EQ(console_.count(lower(part)), 1) << c.name << ": " << part << "\n" << console_.text();
        EXPECT_TRUE(b.board->command_log().empty()) << c.name << ": the board was contacted";
        EXPECT_TRUE(b.board->line_events().empty()) << c.name << ": the board's lines moved";
        EXPECT_FALSE(fs::exists(out)) << c.name << ": the output file was written";
        EXPECT_EQ(console_.count("program start"), 1) << c.name << ": refused once, not retried";
    }
}

// Two files given one address: refused, naming both and the address, however
// the address is written and whichever of them is empty (two files with bytes
// are refused as overlapping).
TEST_F(LoaderE2E, TwoFilesAtOneAddressAreRefusedBeforeTheBoard) {
    struct Case {
        const char* name;
        std::size_t first_size;
        std::size_t second_size;  // 0: an empty file
        const char* first_addr;
        const char* second_addr;
        bool by_option;
    };
    for (const auto& c : {Case{"second file empty", 256, 0, "2000", "0x2000", true},
                          Case{"first file empty", 0, 256, "00002000", "2000", true},
                          Case{"second file empty, from the configuration", 64, 0, "2000", "0X00002000", false},
                          Case{"first file empty, from the configuration", 0, 300, "2000", "2000", false}}) {
        console_.clear();
        SimBoard b(board_config("zv31x"), "checks-same-address");
        auto cfg = config("zv31x", b.name);
        const std::string first = file("first.bin", pattern_bytes(c.first_size, 3));
        const std::string second = file("second.bin", pattern_bytes(c.second_size, 4));
        std::vector<std::string> options{"-p", "-t", "flash"};
        if (c.by_option) {
            options.push_back("--file=" + first + "," + second);
            options.push_back(std::string("--addr=") + c.first_addr + "," + c.second_addr);
        } else {
            cfg.set("FLASH_CFG", "file", first + " " + second);
            cfg.set("FLASH_CFG", "address", std::string(c.first_addr) + " " + c.second_addr);
        }
        ZVRK_Eflash_Loader loader("zv31x");
        const auto r = loader.efuse_flash_loader(options, &cfg);
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(console_.count(
                      lower(fmt::format("flash files {} and {} are both given the address 0x00002000", first, second))),
                  1)
            << c.name << "\n"
            << console_.text();
        EXPECT_TRUE(b.board->command_log().empty()) << c.name << ": the board was contacted";
        EXPECT_TRUE(b.board->written_ranges().empty()) << c.name;
    }
}

}  // namespace
}  // namespace zvrk::e2e
