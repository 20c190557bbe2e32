// The shipped data tree: every chip directory's templates build boot headers
// with correct block CRCs, and every flash parameter file fits its family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "family/zvrk_family.hpp"
#include "image/image_fixture.hpp"
#include "image/zvrk_efuse_boothd_create.hpp"
#include "image/zvrk_img_create.hpp"

namespace zvrk::test {
namespace {

namespace fs = std::filesystem;

// Checks the shipped data tree, read in place under the source directory, against what the
// builders make from it; anything the builders change is first copied into the test directory. The
// first test turns each golden template section into a boot header and compares its two stored
// block CRCs, its magic and the efuse data length. The second copies whole chip directories,
// builds boot headers before building media images from the image templates, and checks image
// sizes and firmware placement. The third matches every flash parameter file's keys and values
// against its family's boot header field table.
fs::path data_dir() { return fs::path(ZVRK_SOURCE_DIR) / "data"; }

// One row per template section: chip names the data directory, family the builder family, and
// output the header file that section produces.
struct Golden {
    const char* chip;
    const char* family;
    const char* file;
    const char* section;
    const char* output;
    // CRC-32 of bytes 12-95 and of 104-111 of the packed section. Computed
    // outside this code: the section's values packed with Python's configparser
    // and struct from the field rows, then zlib.crc32(header[12:96]) and
    // zlib.crc32(header[104:112]).
    std::uint32_t flash_crc, clock_crc;
};

// Every row has the same clock CRC; the two family groups differ only in their flash CRC.
const Golden kGolden[] = {
    {"zv21x", "zv31x", "efuse_bootheader_cfg.conf", "BOOTHEADER_CFG", "bootheader.bin", 0xeadab2ed, 0x90fbbb55},
    {"zv21x", "zv31x", "efuse_bootheader_cfg_dp.conf", "BOOTHEADER_CPU0_CFG", "bootheader_cpu0.bin", 0xeadab2ed,
     0x90fbbb55},
    {"zv21x", "zv31x", "efuse_bootheader_cfg_dp.conf", "BOOTHEADER_CPU1_CFG", "bootheader_cpu1.bin", 0xeadab2ed,
     0x90fbbb55},
    {"zv31x", "zv31x", "efuse_bootheader_cfg.conf", "BOOTHEADER_CFG", "bootheader.bin", 0xeadab2ed, 0x90fbbb55},
    {"zv31x", "zv31x", "efuse_bootheader_cfg_dp.conf", "BOOTHEADER_CPU0_CFG", "bootheader_cpu0.bin", 0xeadab2ed,
     0x90fbbb55},
    {"zv31x", "zv31x", "efuse_bootheader_cfg_dp.conf", "BOOTHEADER_CPU1_CFG", "bootheader_cpu1.bin", 0xeadab2ed,
     0x90fbbb55},
    {"zv220", "zv320", "efuse_bootheader_cfg.conf", "BOOTHEADER_CFG", "bootheader.bin", 0xeebf659a, 0x90fbbb55},
    {"zv320", "zv320", "efuse_bootheader_cfg.conf", "BOOTHEADER_CFG", "bootheader.bin", 0xeebf659a, 0x90fbbb55},
};

using DataTree = AppDirTest;

TEST_F(DataTree, TemplatesBuildHeadersWithGoldenBlockCrcs) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(std::string(g.chip) + "/" + g.file + " " + g.section);
        const fs::path tpl = data_dir() / g.chip / "efuse_bootheader" / g.file;
        // Rows of one chip share this fixed path, so each row overwrites the previous row's copy.
        const std::string work = dir_.file(std::string(g.chip) + "/efuse_bootheader/efuse_bootheader_cfg.ini");
        fs::create_directories(fs::path(work).parent_path());
        fs::copy_file(tpl, work, fs::copy_options::overwrite_existing);
        // Cleared so that the "fail" and "not exist" checks see only this row's console output.
        console_.clear();
        efuse_boothd_create_process(g.chip, g.family, work);
        EXPECT_FALSE(console_.contains("fail")) << console_.all();
        EXPECT_FALSE(console_.contains("not exist")) << console_.all();
        const Bytes h = bytes(std::string(g.chip) + "/efuse_bootheader/" + g.output);
        // 176 bytes covers every word read below, so word() stays inside the buffer; the CRC of
        // bytes 12-95 is stored at 96, and that of 104-111 at 112.
        ASSERT_GE(h.size(), 176u);
        EXPECT_EQ(word(h, 96), g.flash_crc);
        EXPECT_EQ(word(h, 112), g.clock_crc);
        EXPECT_EQ(word(h, 0), 0x4b52565au);  // the magic the boot ROM takes
        // Each zv31x-family build writes 256 bytes of efuse data, and any other family writes 128.
        const std::size_t efuse_len = std::string(g.family) == "zv31x" ? 256 : 128;
        EXPECT_EQ(bytes(std::string(g.chip) + "/efuse_bootheader/efusedata.bin").size(), efuse_len);
    }
}

// The shipped templates of each chip directory build media images of its
// firmware and boot2 samples, as the production flow uses them.
TEST_F(DataTree, ImageTemplatesBuildMediaImages) {
    const struct {
        const char* chip;
        const char* family;
        const char* bh_template;
        const char* img_template;
        const char* bootinfo;
    } dirs[] = {
        {"zv320", "zv320", "efuse_bootheader_cfg.conf", "img_create_cfg.conf", "bootinfo.bin"},
        {"zv220", "zv320", "efuse_bootheader_cfg.conf", "img_create_cfg.conf", "bootinfo.bin"},
        {"zv31x", "zv31x", "efuse_bootheader_cfg_dp.conf", "img_create_cfg_dp.conf", "bootinfo_cpu0.bin"},
        {"zv21x", "zv31x", "efuse_bootheader_cfg_dp.conf", "img_create_cfg_dp.conf", "bootinfo_cpu0.bin"},
    };
    for (const auto& d : dirs) {
        SCOPED_TRACE(d.chip);
        // Each chip gets its own fresh copy, so the firmware and templates below are read from the
        // copy.
        fs::copy(data_dir() / d.chip, dir_.path() / d.chip, fs::copy_options::recursive);
        const std::string chip = std::string(d.chip) + "/";
        const std::string bh = dir_.file(chip + "efuse_bootheader/efuse_bootheader_cfg.ini");
        // Without overwrite, copy_file throws if the target exists; the recursive copy above is
        // new for each chip.
        fs::copy_file(dir_.file(chip + "efuse_bootheader/" + d.bh_template), bh);
        efuse_boothd_create_process(d.chip, d.family, bh);
        for (const char* tpl : {d.img_template, "img_create_cfg_boot2.conf"}) {
            SCOPED_TRACE(tpl);
            EXPECT_TRUE(create_sp_media_image_file(dir_.file(chip + "img_create/" + tpl), d.family));
        }
        const Bytes firmware = bytes(chip + "firmware.bin");
        EXPECT_EQ(bytes(chip + "img_create/" + d.bootinfo).size(), 176u);
        // The dual-CPU zv31x templates write img_cpu0.bin, the single-CPU ones img.bin; the image
        // must begin with the firmware's bytes.
        const Bytes img = bytes(chip + "img_create/" + (std::string(d.family) == "zv31x" ? "img_cpu0.bin" : "img.bin"));
        EXPECT_EQ(Bytes(img.begin(), img.begin() + static_cast<long>(firmware.size())), firmware);
        // The boot2 image length must be a multiple of 16 bytes.
        EXPECT_EQ(bytes(chip + "img_create/img_boot2.bin").size() % 16, 0u);
    }
}

// Every key of a parameter file is a boot header field of its family, and
// every value fits its field (a wider one would carry into the next field).
TEST(DataTreeFlash, ParameterFilesFitTheirFamily) {
    // Group 1 captures the six lowercase hex digits; for example, x_ef4018.conf must have mfg_id =
    // 0xef.
    const std::regex name_rule(R"(^[A-Za-z0-9]+_([0-9a-f]{6})\.conf$)");
    for (const char* family : {"zv320", "zv31x"}) {
        const FieldTable& t = family_package(family).bootheader_cfg_keys();
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(data_dir() / "common" / "flash_config" / family)) {
            const std::string name = e.path().filename().string();
            SCOPED_TRACE(std::string(family) + "/" + name);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(name, m, name_rule));
            ++files;
            const QZConfigParser p(e.path().string());
            ASSERT_EQ(p.sections(), std::vector<std::string>{"FLASH_CFG"});
            for (const std::string& key : p.options("FLASH_CFG")) {
                const BitField* f = t.find(key);
                ASSERT_NE(f, nullptr) << key;
                const std::string v = p.get("FLASH_CFG", key);
                // "0x1f" parses in base 16 as 31 and "31" in base 10; a non-numeric value throws
                // and fails the test.
                const unsigned long long n = std::stoull(v, nullptr, v.rfind("0x", 0) == 0 ? 16 : 10);
                // A value must stay below 2 to the field's bit length, so a 4-bit field takes at
                // most 15.
                EXPECT_LT(n, f->bitlen == 32 ? (1ull << 32) : (1ull << f->bitlen)) << key;
            }
            EXPECT_EQ(p.get("FLASH_CFG", "mfg_id"), "0x" + m[1].str().substr(0, 2));
        }
        // At least ten files per family, so the loop cannot pass over an empty or wrong directory.
        EXPECT_GE(files, 10u);
    }
}

}  // namespace
}  // namespace zvrk::test
