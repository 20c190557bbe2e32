// The build steps of the production flow on a private copy of the data tree:
// boot header sections and boot2 keys, image configuration names and
// sections, what survives a second build, and the build's own failures.
#include <gtest/gtest.h>

#include <fstream>

#include "station/zvrk_simple_flasher.hpp"
#include "station/zvrk_station_settings.hpp"
#include "utils/bin_dir.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

namespace fs = std::filesystem;

using test::bin_dir;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BuildSteps : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* chip : {"zv21x", "zv31x", "zv320"}) {
            fs::copy(bin_dir() / chip, app_.path() / chip, fs::copy_options::recursive);
        }
        fs::copy(bin_dir() / "common", app_.path() / "common", fs::copy_options::recursive);
        set_app_path(app_.path());
        set_console_sink([](std::string_view) {});
    }
    void TearDown() override { set_console_sink({}); }
    StationSettings settings(long long encrypt = 0, std::string key = "", std::string iv = "") {
        Settings s;
        s.encrypt = encrypt;
        s.key = std::move(key);
        s.iv = std::move(iv);
        return s.to_map();
    }
    QZConfigParser loader_cfg(const std::string& chip) {
        return QZConfigParser((app_.path() / chip / "eflash_loader" / "eflash_loader_cfg.conf").string());
    }
    TempDir app_;
};

// Boot2 keys and the section each chip directory uses; the firmware pass
// keeps the boot2 keys and only sets encrypt_type.
TEST_F(BuildSteps, BootHeaderSectionsAndBoot2Keys) {
    struct Case {
        const char* chip;
        const char* family;
        const char* section;
        bool halt_cpu1;
    };
    for (const auto& c :
         {Case{"zv21x", "zv31x", "BOOTHEADER_CPU0_CFG", false}, Case{"zv31x", "zv31x", "BOOTHEADER_CPU0_CFG", true},
          Case{"zv320", "zv320", "BOOTHEADER_CFG", false}}) {
        SCOPED_TRACE(c.chip);
        SimpleFlasher f = flasher_init(c.chip, c.family);
        const auto cpu = flow_cpu_type(c.chip);
        const std::string halt_before = QZConfigParser(f.bh_cfg_file).has_option(c.section, "halt_cpu1")
                                            ? QZConfigParser(f.bh_cfg_file).get(c.section, "halt_cpu1")
                                            : "";
        f.zv31x_fw_boot_head_gen(true, f.bh_cfg_file, false, c.chip, c.family, cpu);
        QZConfigParser boot2(f.bh_cfg_file);
        EXPECT_EQ(boot2.get(c.section, "img_start"), "0x2000");
        EXPECT_EQ(boot2.get(c.section, "cache_enable"), "1");
        EXPECT_EQ(boot2.get(c.section, "crc_ignore"), "1");
        EXPECT_EQ(boot2.get(c.section, "hash_ignore"), "1");
        EXPECT_EQ(boot2.get(c.section, "key_sel"), "0");
        EXPECT_EQ(boot2.get(c.section, "encrypt_type"), "0");
        if (c.halt_cpu1) {
            EXPECT_EQ(boot2.get(c.section, "halt_cpu1"), "1");
        } else if (boot2.has_option(c.section, "halt_cpu1")) {
            EXPECT_EQ(boot2.get(c.section, "halt_cpu1"), halt_before);
        }
        EXPECT_TRUE(fs::exists(f.bh_file)) << f.bh_file;
        EXPECT_TRUE(fs::exists(f.efuse_file));
        EXPECT_TRUE(fs::exists(f.efuse_mask_file));

        f.zv31x_fw_boot_head_gen(false, f.bh_cfg_file, true, c.chip, c.family, cpu);
        QZConfigParser fw(f.bh_cfg_file);
        EXPECT_EQ(fw.get(c.section, "encrypt_type"), "1");
        EXPECT_EQ(fw.get(c.section, "crc_ignore"), "1");
    }
}

// Output names and sections of the image configuration; a second call keeps
// hand edits of keys it does not set, and never writes the key or IV.
TEST_F(BuildSteps, ImageConfigurationNamesSectionsAndHandEdits) {
    struct Case {
        const char* chip;
        const char* family;
        const char* bintype;
        const char* section;
        const char* bootinfo;
        const char* img;
    };
    for (const auto& c : {Case{"zv21x", "zv31x", "fw", "Img_CPU0_Cfg", "bootinfo.bin", "img.bin"},
                          Case{"zv31x", "zv31x", "fw", "Img_CPU0_Cfg", "bootinfo_cpu0.bin", "img_cpu0.bin"},
                          Case{"zv320", "zv320", "fw", "Img_Cfg", "bootinfo.bin", "img.bin"},
                          Case{"zv320", "zv320", "boot2", "Img_Cfg", "bootinfo_boot2.bin", "img_boot2.bin"}}) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.bintype);
        SimpleFlasher f = flasher_init(c.chip, c.family);
        const fs::path img_dir = app_.path() / c.chip / "img_create";
        fs::remove(img_dir / "img_create_cfg.ini");
        const auto cpu = flow_cpu_type(c.chip);
        const std::string key = "00112233445566778899aabbccddeeff";
        const std::string path = f.zv31x_image_gen_cfg(c.family, f.bin_file, c.bintype, key, "0a0b0c0d", "", cpu);
        EXPECT_EQ(path, (img_dir / "img_create_cfg.ini").string());
        QZConfigParser cfg(path);
        EXPECT_EQ(cfg.get(c.section, "bootinfo_file"), (img_dir / c.bootinfo).string());
        EXPECT_EQ(cfg.get(c.section, "img_file"), (img_dir / c.img).string());
        EXPECT_EQ(cfg.get(c.section, "boot_header_file"), f.bh_file);
        EXPECT_EQ(cfg.get(c.section, "efuse_file"), f.efuse_file);
        EXPECT_EQ(cfg.get(c.section, "efuse_mask_file"), f.efuse_mask_file);
        EXPECT_EQ(cfg.get(c.section, "segdata_file"), f.bin_file);
        const std::string text = read_text(path);
        EXPECT_EQ(text.find(key), std::string::npos);

        // A hand edit of a key the build does not set survives; one it sets does not.
        cfg.set(c.section, "hand_note", "kept");
        cfg.set(c.section, "img_file", "/elsewhere.bin");
        cfg.write(path);
        f.zv31x_image_gen_cfg(c.family, f.bin_file, c.bintype, "", "", "", cpu);
        QZConfigParser again(path);
        EXPECT_EQ(again.get(c.section, "hand_note"), "kept");
        EXPECT_EQ(again.get(c.section, "img_file"), (img_dir / c.img).string());
    }
}

// The boot header working copy starts from its template at every flow start.
TEST_F(BuildSteps, BootHeaderWorkingCopyIsResetAtEveryStart) {
    SimpleFlasher f = flasher_init("zv320", "zv320");
    QZConfigParser edited(f.bh_cfg_file);
    edited.set("BOOTHEADER_CFG", "img_start", "0x7777");
    edited.write(f.bh_cfg_file);
    f = flasher_init("zv320", "zv320");
    EXPECT_EQ(read_text(f.bh_cfg_file), read_text(f.bh_cfg_file_org));
}

TEST_F(BuildSteps, BuildFailures) {
    SimpleFlasher f = flasher_init("zv320", "zv320");
    QZConfigParser no_id = loader_cfg("zv320");
    QZConfigParser copy;
    for (const auto& sec : no_id.sections()) {
        copy.add_section(sec);
        for (const auto& k : no_id.options(sec)) {
            if (k != "flash_id") copy.set(sec, k, no_id.get(sec, k));
        }
    }
    auto r = f.flasher_download_thread("zv320", "zv320", "build", settings(), copy, nullptr, {});
    EXPECT_EQ(r, (FlowResult{false, "Do not find flash_id in eflash_loader_cfg.ini"}));
    QZConfigParser unknown = loader_cfg("zv320");
    unknown.set("FLASH_CFG", "flash_id", "123456");
    r = f.flasher_download_thread("zv320", "zv320", "build", settings(), unknown, nullptr, {});
    EXPECT_EQ(r, (FlowResult{false, "flash_id:123456 do not support"}));

    // A flash parameter value the boot header cannot take (hex needs a
    // lower-case "0x"): the build fails instead of building images on the
    // previous build's boot header.
    QZConfigParser cfg = loader_cfg("zv320");
    ASSERT_TRUE(f.flasher_download_thread("zv320", "zv320", "build", settings(), cfg, nullptr, {}).success);
    const fs::path para = app_.path() / "common" / "flash_config" / "zv320" / "W25Q16_ef4015.conf";
    std::string text = read_text(para);
    const std::string good = "\nreset_cmd = 0x99\n";
    ASSERT_NE(text.find(good), std::string::npos);
    text.replace(text.find(good), good.size(), "\nreset_cmd = 0X99\n");
    std::ofstream(para, std::ios::binary | std::ios::trunc) << text;
    r = f.flasher_download_thread("zv320", "zv320", "build", settings(), cfg, nullptr, {});
    EXPECT_EQ(r, (FlowResult{false, "boot header creation from " + f.bh_cfg_file + " failed"}));
}

// The key reaches the image builder through a copy in a directory of its own
// that only this user can enter, and both go with the copy.
TEST(KeyedConfigCopy, LivesInAPrivateDirectoryAndGoesWithIt) {
    QZConfigParser cfg;
    cfg.add_section("Img_Cfg");
    cfg.set("Img_Cfg", "aes_key_org", "");
    cfg.set("Img_Cfg", "img_file", "img_create/img.bin");
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    fs::path file;
    fs::path dir;
    {
        const KeyedConfigCopy copy(cfg, "Img_Cfg", key, "");
        file = copy.path();
        dir = file.parent_path();
        const QZConfigParser read(copy.path());
        EXPECT_TRUE(read.get("Img_Cfg", "aes_key_org") == key);  // not printed: it stands for a key
        EXPECT_EQ(read.get("Img_Cfg", "img_file"), "img_create/img.bin");
        EXPECT_FALSE(read.has_option("Img_Cfg", "aes_iv"));
        EXPECT_NE(fs::weakly_canonical(dir), fs::weakly_canonical(fs::temp_directory_path()));
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir));
}

// Whole builds: the outputs of each chip directory, and the key never left in
// any file of the chip directory.
TEST_F(BuildSteps, WholeBuildWritesTheOutputsOfTheChip) {
    struct Case {
        const char* chip;
        const char* family;
        std::vector<const char*> outputs;
    };
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    const std::string iv = "a0a1a2a3a4a5a6a7a8a9aaab00000000";
    for (const auto& c : {Case{"zv21x", "zv31x", {"bootinfo.bin", "img.bin", "bootinfo_boot2.bin", "img_boot2.bin"}},
                          Case{"zv31x", "zv31x", {"bootinfo_cpu0.bin", "img_cpu0.bin", "bootinfo_boot2.bin"}},
                          Case{"zv320", "zv320", {"bootinfo.bin", "img.bin", "bootinfo_boot2.bin"}}}) {
        SCOPED_TRACE(c.chip);
        SimpleFlasher f = flasher_init(c.chip, c.family);
        QZConfigParser cfg = loader_cfg(c.chip);
        const auto r = f.flasher_download_thread(c.chip, c.family, "build", settings(1, key, iv), cfg, nullptr, {});
        ASSERT_TRUE(r.success) << r.error;
        for (const char* out : c.outputs) EXPECT_TRUE(fs::exists(app_.path() / c.chip / "img_create" / out)) << out;
        for (const auto& e : fs::recursive_directory_iterator(app_.path() / c.chip)) {
            if (!e.is_regular_file()) continue;
            EXPECT_EQ(read_text(e.path().string()).find(key), std::string::npos) << e.path();
        }
    }
}
}  // namespace
}  // namespace zvrk::station
