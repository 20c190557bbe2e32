// Choosing a flash parameter file by JEDEC id and copying it into a boot
// header section.
#include <gtest/gtest.h>

#include <filesystem>

#include "image/image_fixture.hpp"
#include "image/zvrk_flash_select.hpp"

namespace zvrk::test {
namespace {

// Every value here differs from kSection, and only_in_params has no counterpart there, so each
// expectation shows whether a key was copied. The quoted chip_erase_time is expected back as plain
// 30000.
const char* const kParams =
    "# Flash parameters of a test flash.\n[FLASH_CFG]\nio_mode = 0x11\nmfg_id = 0xc8\n"
    "only_in_params = 7\nchip_erase_time = \"30000\"\n";
// A comment line and two sections that share the io_mode key, so a copy into the wrong section or
// a lost comment would show.
const char* const kSection =
    "# working copy\n[BOOTHEADER_CFG]\nio_mode = 4\nmfg_id = 0xef\nchip_erase_time = 33000\nsector_size = 4\n"
    "[EFUSE_CFG]\nio_mode = 1\n";

// The fixture's paths are relative to the temporary application directory of AppDirTest.
class FlashSelect : public AppDirTest {
protected:
    // The absolute parameter directory of a family, ending in "/" as get_suitable_file_name
    // receives it.
    std::string dir(const char* family = "zv320") {
        return dir_.file(std::string("common/flash_config/") + family) + "/";
    }
    // Puts the same kParams text under any relative name, sub-directories included, always in the
    // zv320 directory.
    void param_file(const std::string& rel) { put("common/flash_config/zv320/" + rel, kParams); }
};

TEST_F(FlashSelect, CopiesKeysTheSectionHasAndKeepsTheRest) {
    param_file("GD25Q32_c84016.conf");
    const auto cfg = put("chip/bh.ini", kSection);
    EXPECT_TRUE(update_flash_cfg("chip", "zv320", "c84016", cfg, false, "BOOTHEADER_CFG"));
    const QZConfigParser c(cfg);
    EXPECT_EQ(c.get("BOOTHEADER_CFG", "io_mode"), "0x11");
    EXPECT_EQ(c.get("BOOTHEADER_CFG", "mfg_id"), "0xc8");
    EXPECT_EQ(c.get("BOOTHEADER_CFG", "chip_erase_time"), "30000");
    EXPECT_EQ(c.get("BOOTHEADER_CFG", "sector_size"), "4");  // not in the parameter file
    // Only keys the section already has are copied; a key found only in the parameter file is not
    // added.
    EXPECT_FALSE(c.has_option("BOOTHEADER_CFG", "only_in_params"));
    EXPECT_EQ(c.get("EFUSE_CFG", "io_mode"), "1");  // other sections untouched
    // The rewrite keeps the file's comment line.
    EXPECT_NE(dir_.read("chip/bh.ini").find("# working copy"), std::string::npos);
    EXPECT_EQ(console_.count("update flash cfg finished"), 1u);
}

TEST_F(FlashSelect, MissingSectionStillWritesAndSucceeds) {
    param_file("GD25Q32_c84016.conf");
    const auto cfg = put("chip/bh.ini", kSection);
    // The target section is absent, yet the call reports success and logs completion, and
    // BOOTHEADER_CFG keeps its own io_mode.
    EXPECT_TRUE(update_flash_cfg("chip", "zv320", "c84016", cfg, false, "BOOTHEADER_CPU0_CFG"));
    EXPECT_EQ(QZConfigParser(cfg).get("BOOTHEADER_CFG", "io_mode"), "4");
    EXPECT_EQ(console_.count("update flash cfg finished"), 1u);
    // A configuration file that does not exist raises Error and is not created by the attempt.
    EXPECT_THROW(update_flash_cfg("chip", "zv320", "c84016", dir_.file("chip/absent.ini"), false, "BOOTHEADER_CFG"),
                 Error);
    EXPECT_FALSE(exists("chip/absent.ini"));
}

// Names that must not match, and a match that lies only in a sub-directory.
TEST_F(FlashSelect, OnlyExactNamesDirectlyInTheDirectoryAreUsable) {
    param_file("W25Q32_EF4016.conf");
    param_file("W25Q32_ef4016.conf.bak");
    param_file("W25Q32_ef4016x.conf");
    param_file("old/W25Q32_ef4016.conf");
    const auto cfg = put("chip/bh.ini", kSection);
    const std::string before = dir_.read("chip/bh.ini");
    EXPECT_EQ(get_suitable_file_name(dir(), "ef4016"), "W25Q32_ef4016.conf");
    // get_suitable_file_name returned a name, yet update_flash_cfg fails and the file stays byte
    // for byte the same.
    EXPECT_FALSE(update_flash_cfg("chip", "zv320", "ef4016", cfg, false, "BOOTHEADER_CFG"));
    EXPECT_EQ(dir_.read("chip/bh.ini"), before);
    // An unknown id and a directory that does not exist both give an empty name.
    EXPECT_EQ(get_suitable_file_name(dir(), "ef4017"), "");
    EXPECT_FALSE(update_flash_cfg("chip", "zv320", "ef4017", cfg, false, "BOOTHEADER_CFG"));
    EXPECT_EQ(get_suitable_file_name(dir_.file("nowhere"), "ef4016"), "");
    // None of the failed calls logs the completion message.
    EXPECT_FALSE(console_.contains("update flash cfg finished"));
}

// A link to a directory is no parameter file, whatever its name: it neither
// counts as a duplicate nor can it be chosen.
TEST_F(FlashSelect, DirectoryLinkNamedLikeAParameterFileIsNoCandidate) {
    param_file("W25Q32_ef4016.conf");
    param_file("old/W25Q32_ef4016_v1.conf");
    // The link ZZ_ef4016.conf points at old/, which holds a matching name of its own. Neither the
    // link nor the file under it may take part.
    std::filesystem::create_directory_symlink(dir() + "old", dir() + "ZZ_ef4016.conf");
    const auto cfg = put("chip/bh.ini", kSection);
    EXPECT_EQ(get_suitable_file_name(dir(), "ef4016"), "W25Q32_ef4016.conf");
    // A counted link would have made a second candidate and printed the duplicate warning.
    EXPECT_FALSE(console_.contains("flash id duplicate")) << console_.all();
    EXPECT_TRUE(update_flash_cfg("chip", "zv320", "ef4016", cfg, false, "BOOTHEADER_CFG"));
    EXPECT_EQ(QZConfigParser(cfg).get("BOOTHEADER_CFG", "io_mode"), "0x11");
}

TEST_F(FlashSelect, DuplicatesArePrintedAndTheLastOneIsUsed) {
    param_file("W25Q32_ef4016.conf");
    param_file("OTHER_ef4016.conf");
    // The third file has no "_", so its whole stem is the id that must match.
    param_file("ef4016.conf");  // no "_": the whole name is the last piece
    const std::string chosen = get_suitable_file_name(dir(), "ef4016");
    const auto t = console_.texts();
    // One heading line plus one numbered line per candidate: 1 + 3.
    ASSERT_EQ(t.size(), 4u) << console_.all();
    EXPECT_EQ(t[0], "flash id duplicate and alternative is:");
    std::vector<std::string> listed;
    for (std::size_t i = 1; i < t.size(); ++i) {
        // Each candidate line starts with its 1-based index and a colon, for example
        // "2:other_ef4016".
        ASSERT_EQ(t[i].substr(0, 2), std::to_string(i) + ":");
        listed.push_back(t[i].substr(2));
    }
    std::vector<std::string> sorted = listed;
    // The test does not fix the order of the list, so the names are compared sorted.
    std::sort(sorted.begin(), sorted.end());
    // Named up to the first "." and folded to lower case by the print routine.
    EXPECT_EQ(sorted, (std::vector<std::string>{"ef4016", "other_ef4016", "w25q32_ef4016"}));
    // The chosen name, cut at its first "." and lower-cased, must equal the last candidate
    // printed.
    std::string chosen_stem = chosen.substr(0, chosen.find('.'));
    std::transform(chosen_stem.begin(), chosen_stem.end(), chosen_stem.begin(), ::tolower);
    EXPECT_EQ(chosen_stem, listed.back());
}

// Neither family has a built-in flash list. An unknown family raises Error here and in
// update_flash_cfg.
TEST_F(FlashSelect, FamiliesHaveNoBuiltInList) {
    EXPECT_TRUE(get_supported_flash("zv320").empty());
    EXPECT_TRUE(get_supported_flash("zv31x").empty());
    EXPECT_THROW(get_supported_flash("zv999"), Error);
    EXPECT_THROW(update_flash_cfg("chip", "zv999", "ef4016", "x.ini", false, "BOOTHEADER_CFG"), Error);
}

}  // namespace
}  // namespace zvrk::test
