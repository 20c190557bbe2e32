// The build steps of the production flow on a private copy of the data tree:
// boot header sections and boot2 keys, image configuration names and
// sections, what survives a second build, and the build's own failures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>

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

// Upper-case hex text of bytes.
std::string upper_hex(ByteView b) {
    std::string s = bytes_to_hex(b);
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// The operator's key and IV go to the image builder in memory: at no moment of
// a build (checked at every line it prints) does a file in the data tree, the
// working directory or the temporary folder hold the key in any form or the
// IV as text, except the efuse data that is to be burnt, which is owner-only.
// The images equal those built from configuration files that carry the key.
TEST_F(BuildSteps, KeyAndIvReachTheBuilderInMemoryOnly) {
    // A key and IV per chip: the configuration files of a chip done before hold its own.
    Bytes key = {0x5a, 0x17, 0xc3, 0x9e, 0x42, 0x6b, 0xd1, 0x08, 0x7f, 0xe4, 0x33, 0xa9, 0x0c, 0x95, 0x6e, 0xb2};
    Bytes iv = {0x91, 0x2d, 0x4f, 0xe8, 0x63, 0x0a, 0xbc, 0x75, 0x18, 0xd6, 0x2e, 0x87, 0x00, 0x00, 0x00, 0x00};
    std::vector<std::string> needles;
    TempDir scratch;
    const fs::path tmp = scratch.path() / "tmp";
    const fs::path work = scratch.path() / "work";
    fs::create_directories(tmp);
    fs::create_directories(work);
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved_tmp = old_tmp != nullptr ? old_tmp : "";
    const fs::path saved_cwd = fs::current_path();
    ::setenv("TMPDIR", tmp.c_str(), 1);
    fs::current_path(work);

    std::vector<std::string> found;  // files that held a secret, by name only
    const auto look = [&](std::string_view line) {
        for (const fs::path& root : {app_.path(), work, tmp}) {
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                if (!e.is_regular_file()) continue;
                if (e.path().filename() == "efusedata.bin") {
                    const auto perms = fs::status(e.path()).permissions();
                    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
                        found.push_back(e.path().string() + " readable by others (at \"" + std::string(line) + "\")");
                    continue;
                }
                const std::string text = read_text(e.path().string());
                for (const std::string& n : needles)
                    if (text.find(n) != std::string::npos)
                        found.push_back(e.path().string() + " (at \"" + std::string(line) + "\")");
            }
        }
    };
    struct Case {
        const char* chip;
        const char* family;
        const char* section;
        std::vector<const char*> outputs;
    };
    for (const auto& c :
         {Case{"zv320", "zv320", "Img_Cfg", {"bootinfo.bin", "img.bin", "bootinfo_boot2.bin", "img_boot2.bin"}},
          Case{"zv31x",
               "zv31x",
               "Img_CPU0_Cfg",
               {"bootinfo_cpu0.bin", "img_cpu0.bin", "bootinfo_boot2.bin", "img_boot2.bin"}}}) {
        SCOPED_TRACE(c.chip);
        ++key[15];
        ++iv[11];
        needles = {bytes_to_hex(key), upper_hex(key), std::string(key.begin(), key.end()), bytes_to_hex(iv),
                   upper_hex(iv)};
        const fs::path img_dir = app_.path() / c.chip / "img_create";
        SimpleFlasher f = flasher_init(c.chip, c.family);
        QZConfigParser cfg = loader_cfg(c.chip);
        set_console_sink(look);
        const auto r = f.flasher_download_thread(c.chip, c.family, "build",
                                                 settings(1, bytes_to_hex(key), bytes_to_hex(iv)), cfg, nullptr, {});
        look("after the build");
        set_console_sink([](std::string_view) {});
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
        found.clear();
        std::map<std::string, std::string> built;
        for (const char* out : c.outputs) built[out] = read_text((img_dir / out).string());
        for (const char* out : {"efusedata.bin", "efusedata_mask.bin"})
            built[out] = read_text((app_.path() / c.chip / "efuse_bootheader" / out).string());

        // The same build with the key and IV in the image configuration files.
        for (const fs::path& file : {img_dir / "img_create_cfg.ini", img_dir / "img_create_cfg_boot2.conf"}) {
            QZConfigParser img(file.string());
            const std::string section = img.has_section(c.section) ? c.section : "Img_Cfg";
            img.set(section, "aes_key_org", bytes_to_hex(key));
            img.set(section, "aes_iv", bytes_to_hex(iv));
            img.write(file.string());
        }
        f = flasher_init(c.chip, c.family);
        cfg = loader_cfg(c.chip);
        ASSERT_TRUE(f.flasher_download_thread(c.chip, c.family, "build", settings(1), cfg, nullptr, {}).success);
        for (const auto& [name, bytes] : built) {
            const fs::path p =
                name.rfind("efusedata", 0) == 0 ? app_.path() / c.chip / "efuse_bootheader" / name : img_dir / name;
            EXPECT_TRUE(read_text(p.string()) == bytes) << name;  // not printed: efuse data holds the key
        }
    }
    fs::current_path(saved_cwd);
    if (old_tmp != nullptr)
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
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
