// Every program that handles key material, run with canary keys, and then
// everything it left behind scanned for them: console output, log files, board
// records, config.toml, the working, data and temporary folders and the
// simulator's dumps. Only the files whose job is to hold a key may hold it.
// Each folder a program ran in holds no file beyond the ones it is meant to make.
#include <gtest/gtest.h>

#include <csignal>

#include "loader/zvrk_ecdh.hpp"
#include "secrets/secrets_fixture.hpp"
#include "sim_board.hpp"
#include "station/zvrk_station_settings.hpp"

namespace zvrk::secrets {
namespace {

using test::bin_dir;
using test::ChildProcess;

std::string hex(const Canary& c) { return bytes_to_hex(c.bytes); }

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file_bytes(file.string(), as_bytes(text));
}

// A file that the run must not have left: named with the folder it is in.
std::string listing(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += "  " + n + "\n";
    return out;
}

// The scan of `root` with `canaries`: no hit outside the allowed places.
std::vector<Hit> expect_no_leak(const fs::path& root, const std::vector<Canary>& canaries,
                                const std::vector<Allowed>& allowed) {
    const auto hits = scan_trees({root}, canaries, allowed);
    const auto bad = forbidden(hits);
    EXPECT_TRUE(bad.empty()) << "key material outside the places that hold keys:\n" << describe(bad);
    return hits;
}

// Ends a simulator, so that it writes its dump.
void stop(ChildProcess& sim) {
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

// A data tree of the test's own with the chip directory `chip` beside a link
// to the station program: a build writes only there.
void make_station_app(const fs::path& app, const std::string& chip) {
    fs::create_directories(app);
    std::error_code ec;
    fs::create_hard_link(bin_dir() / "zelvor_mass_production_tool", app / "zelvor_mass_production_tool", ec);
    if (ec) fs::copy_file(bin_dir() / "zelvor_mass_production_tool", app / "zelvor_mass_production_tool");
    fs::copy(bin_dir() / chip, app / chip, fs::copy_options::recursive);
    fs::copy(bin_dir() / "common", app / "common", fs::copy_options::recursive);
}

// ---------------------------------------------------------------- the station

struct StationCase {
    const char* family;
    const char* chip;                          // chip directory
    const char* display;                       // chip selector text
    const char* bh_template;                   // boot header and efuse template of the flow
    const char* image;                         // the firmware image a slot programs
    const char* bootinfo;                      // its bootinfo file
    std::uintmax_t signed_encrypted_bootinfo;  // size with signature blocks and IV block
};

class StationSecrets : public ::testing::TestWithParam<StationCase> {
protected:
    fs::path app() const { return dir_.path() / "app"; }
    fs::path work() const { return dir_.path() / "work"; }
    fs::path sims() const { return dir_.path() / "sim"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    fs::path chip() const { return app() / GetParam().chip; }

    // Images signed with `signing` (its PEM files wherever the image
    // configurations name them) and an AES key in the efuse section of the boot
    // header configuration.
    std::vector<fs::path> put_keys(const PemKey& signing, const Canary& efuse_key) {
        const fs::path bh_file = chip() / "efuse_bootheader" / GetParam().bh_template;
        QZConfigParser bh(bh_file.string());
        for (const auto& s : bh.sections()) {
            if (s.rfind("BOOTHEADER", 0) == 0) bh.set(s, "sign", "1");
        }
        const auto words = detail::word_hex(efuse_key.bytes);
        for (std::size_t m = 0; m < words.size(); ++m)
            bh.set("EFUSE_CFG", "ef_key_slot_4_w" + std::to_string(m), "0x" + words[m]);
        bh.write(bh_file.string());
        std::vector<fs::path> key_files;
        for (const auto& e : fs::directory_iterator(chip() / "img_create")) {
            if (e.path().extension() != ".conf") continue;
            QZConfigParser t(e.path().string());
            for (const auto& s : t.sections()) {
                for (const auto& [key, text] : {std::pair{"privatekey_file_uecc", &signing.private_pem},
                                                std::pair{"publickey_file", &signing.public_pem}}) {
                    if (!t.has_option(s, key)) continue;
                    const fs::path f = app() / t.get(s, key);
                    write_text(f, *text);
                    key_files.push_back(f);
                }
            }
        }
        return key_files;
    }

    TempDir dir_;
};

// --build, then --headless on simulated boards twice: efuse verified and
// written through the secure channel; then without read-back on a board with
// another flash, for which the station builds a set of its own with the key.
TEST_P(StationSecrets, BuildAndHeadlessLeaveNoKeyBehind) {
    const StationCase& c = GetParam();
    const std::string fam = std::string(" (") + c.family + ")";
    const Canary key = canary("station AES key" + fam, 16);
    const Canary iv = canary("station IV" + fam, 16);
    const Canary efuse_key = canary("efuse AES key of the boot header configuration" + fam, 16);
    const PemKey signing = pem_key("station signing key" + fam);
    const PemKey chip_ecdh = pem_key("chip ECDH key");
    const std::vector<Canary> inputs = {key, iv, efuse_key, signing.scalar};

    make_station_app(app(), c.chip);
    const auto key_files = put_keys(signing, efuse_key);
    for (const auto& d : {work(), sims(), tmp()}) fs::create_directories(d);
    write_text(sims() / "chip_ecdh.pem", chip_ecdh.private_pem);

    station::Settings s;
    s.chip = c.display;
    s.encrypt = 1;
    // As the window keeps them: in the settings it saves, which must leave them out.
    s.key = hex(key);
    s.iv = hex(iv);
    s.flash = true;
    s.address = "0x2000";
    s.imgpath_flash = (chip() / "img_create" / c.image).string();
    s.efuse = true;
    s.imgpath_efuse = (chip() / "efuse_bootheader" / "efusedata.bin").string();
    station::save_settings(s, (work() / "config.toml").string());

    const auto work_before = files_under(work());
    const auto app_before = files_under(app());
    const auto sims_before = files_under(sims());
    const ScopedEnv env_key("ZVRK_MFG_KEY", hex(key));
    const ScopedEnv env_iv("ZVRK_MFG_IV", hex(iv));
    const ScopedEnv env_tmp("TMPDIR", tmp().string());

    {
        ChildProcess build(app() / "zelvor_mass_production_tool", {"--build"}, work(), work() / "out_build.txt");
        ASSERT_EQ(build.wait(), 0) << redacted(build.output(), inputs);
    }
    const struct {
        const char* n;
        std::vector<std::string> sim_args;
        const char* verify;
        const char* secure;
    } runs[] = {
        {"1", {}, "1", "true"},
        {"2", {"--jedec-id", "c84016"}, "0", "false"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(std::string("headless run ") + r.n);
        const fs::path loader_cfg = chip() / "eflash_loader" / "eflash_loader_cfg.conf";
        QZConfigParser lc(loader_cfg.string());
        lc.set("LOAD_CFG", "verify", r.verify);
        lc.set("EFUSE_CFG", "security_write", r.secure);
        lc.write(loader_cfg.string());
        std::vector<std::string> args{"--family",     c.family,
                                      "--boards",     "1",
                                      "--ports-file", (sims() / ("ports" + std::string(r.n) + ".txt")).string(),
                                      "--dump",       (sims() / ("dump" + std::string(r.n))).string(),
                                      "--ecdh-key",   (sims() / "chip_ecdh.pem").string()};
        args.insert(args.end(), r.sim_args.begin(), r.sim_args.end());
        ChildProcess sim(bin_dir() / "zvrk_board_sim", args, sims(), sims() / ("sim" + std::string(r.n) + ".out"));
        const auto ports = test::read_ports_file(sims() / ("ports" + std::string(r.n) + ".txt"));
        ASSERT_EQ(ports.size(), 1u) << sim.output();
        s.slots[0] = {true, ports[0], ""};
        station::save_settings(s, (work() / "config.toml").string());
        ChildProcess p(app() / "zelvor_mass_production_tool", {"--headless"}, work(),
                       work() / ("out_headless" + std::string(r.n) + ".txt"));
        EXPECT_EQ(p.wait(), 0) << redacted(p.output(), inputs);
        stop(sim);
    }

    // The secure run agreed a key with the board at least once.
    const auto secrets = ecdh_canaries(dir_.path(), chip_ecdh.private_pem);
    EXPECT_GE(secrets.size(), 1u);
    std::vector<Canary> all = inputs;
    all.insert(all.end(), secrets.begin(), secrets.end());

    const std::string set = std::string(c.chip) + R"((/image_sets/[0-9a-f]{6}-[^/]+)?)";
    std::vector<Allowed> allowed;
    for (const Canary* k : {&key, &efuse_key}) {
        for (const auto& a : allow_matching(app(), set + R"(/efuse_bootheader/efusedata\.bin)", k->name))
            allowed.push_back(a);
        for (const auto& a : allow_matching(sims(), R"(dump\d/board0/efuse\.bin)", k->name)) allowed.push_back(a);
    }
    for (const auto& a :
         allow_matching(app(), set + R"(/efuse_bootheader/efuse_bootheader_cfg(_dp)?\.(conf|ini))", efuse_key.name))
        allowed.push_back(a);
    // The IV travels in the clear in the image's IV block.
    for (const auto& a : allow_matching(app(), set + R"(/img_create/bootinfo[^/]*\.bin)", iv.name))
        allowed.push_back(a);
    for (const auto& f : key_files) allowed.push_back({f, signing.scalar.name});
    const auto hits = expect_no_leak(dir_.path(), all, allowed);

    // The keys did reach the places meant for them: the images are signed and
    // encrypted, the efuse files and the boards' efuse hold the AES keys.
    EXPECT_EQ(fs::file_size(chip() / "img_create" / c.bootinfo), c.signed_encrypted_bootinfo);
    EXPECT_TRUE(holds(hits, chip() / "img_create" / c.bootinfo, iv.name));
    const fs::path efusedata = chip() / "efuse_bootheader" / "efusedata.bin";
    for (const Canary* k : {&key, &efuse_key}) {
        EXPECT_TRUE(holds(hits, efusedata, k->name)) << k->name;
        for (const char* d : {"dump1", "dump2"})
            EXPECT_TRUE(holds(hits, sims() / d / "board0" / "efuse.bin", k->name)) << d;
    }
    EXPECT_TRUE(holds(hits, key_files.front(), signing.scalar.name));
    const auto other_flash = allow_matching(
        app(), std::string(c.chip) + R"(/image_sets/c84016-[^/]+/efuse_bootheader/efusedata\.bin)", key.name);
    ASSERT_EQ(other_flash.size(), 1u) << "the set built for the other flash";
    EXPECT_TRUE(holds(hits, other_flash[0].file, key.name));

    // Nothing beyond what each folder is meant to get.
    const std::string inner =
        R"((efuse_bootheader/(efuse_bootheader_cfg\.ini|bootheader(_cpu[01])?\.bin|flash_para\.bin|efusedata(_mask)?\.bin)|img_create/(img_create_cfg(_boot2)?\.ini|(bootinfo|img)(_boot2|_cpu0)?\.bin)|image_set\.ini))";
    EXPECT_EQ(listing(unexpected_files(app(), app_before,
                                       {std::string(c.chip) + "/" + inner, std::string(c.chip) + "/build\\.lock",
                                        std::string(c.chip) + R"(/image_sets/[0-9a-f]{6}-[^/]+/)" + inner})),
              "");
    EXPECT_EQ(listing(unexpected_files(work(), work_before,
                                       {R"(out_[a-z0-9]+\.txt)", R"(log/[^/]+\.log)", R"(log/records-\d{8}\.jsonl)"})),
              "");
    EXPECT_EQ(
        listing(unexpected_files(
            sims(), sims_before,
            {R"(ports\d\.txt)", R"(sim\d\.out)",
             R"(dump\d/board0/(flash_ranges\.txt|flash_[0-9a-f]{8}\.bin|efuse\.bin|commands\.log|log\.txt|board\.txt))"})),
        "");
    EXPECT_EQ(listing(unexpected_files(tmp(), {}, {})), "");
}

INSTANTIATE_TEST_SUITE_P(Families, StationSecrets,
                         ::testing::Values(StationCase{"zv320", "zv320", "ZV320/322", "efuse_bootheader_cfg.conf",
                                                       "img.bin", "bootinfo.bin", 336},
                                           StationCase{"zv31x", "zv31x", "ZV316/318", "efuse_bootheader_cfg_dp.conf",
                                                       "img_cpu0.bin", "bootinfo_cpu0.bin", 476}),
                         [](const auto& info) { return std::string(info.param.family); });

// ---------------------------------------------------------------- the loader

// The loader program writes efuse images through the secure channel, verified:
// an image from the configuration on both families, and the flash AES key of
// --key. The secrets of its agreements come from the chip's fixed key and the
// host keys the loader printed.
TEST(LoaderSecrets, SecureEfuseWritesLeaveNoKeyBehind) {
    TempDir dir;
    const fs::path sims = dir.path() / "sim", tmp = dir.path() / "tmp", in = dir.path() / "inputs";
    for (const auto& d : {sims, tmp, in}) fs::create_directories(d);
    const PemKey chip_ecdh = pem_key("chip ECDH key");
    write_text(sims / "chip_ecdh.pem", chip_ecdh.private_pem);
    const Canary key320 = canary("loader efuse image key (zv320)", 16);
    const Canary key31x = canary("loader efuse image key (zv31x)", 16);
    const Canary flash_key = canary("loader --key flash AES key", 16);
    const std::vector<Canary> inputs = {key320, key31x, flash_key};
    write_file_bytes((in / "fw.bin").string(), pattern(5000, 1));
    // Efuse images with a key in slot 4 (bytes 92-107), masked.
    for (const auto& [family, k, size] : {std::tuple{"zv320", &key320, 128}, std::tuple{"zv31x", &key31x, 256}}) {
        Bytes data(static_cast<std::size_t>(size), 0), mask(static_cast<std::size_t>(size), 0);
        std::copy(k->bytes.begin(), k->bytes.end(), data.begin() + 92);
        std::fill(mask.begin() + 92, mask.begin() + 108, 0xFF);
        write_file_bytes((in / (std::string("efuse_") + family + ".bin")).string(), data);
        write_file_bytes((in / (std::string("efuse_") + family + "_mask.bin")).string(), mask);
    }
    const auto sims_before = files_under(sims);
    const ScopedEnv env_tmp("TMPDIR", tmp.string());

    std::map<std::string, std::unique_ptr<ChildProcess>> boards;
    std::map<std::string, std::vector<std::string>> ports;
    for (const auto& [family, n] : {std::pair{"zv320", "2"}, std::pair{"zv31x", "1"}}) {
        const std::string f = family;
        boards[f] = std::make_unique<ChildProcess>(
            bin_dir() / "zvrk_board_sim",
            std::vector<std::string>{"--family", f, "--boards", n, "--ports-file", (sims / ("ports_" + f)).string(),
                                     "--dump", (sims / ("dump_" + f)).string(), "--ecdh-key",
                                     (sims / "chip_ecdh.pem").string()},
            sims, sims / ("sim_" + f + ".out"));
        ports[f] = test::read_ports_file(sims / ("ports_" + f));
        ASSERT_EQ(ports[f].size(), static_cast<std::size_t>(std::stoi(n))) << boards[f]->output();
    }

    const struct {
        const char* name;
        const char* family;
        int board;
        std::vector<std::string> args;
    } runs[] = {
        {"image_zv320", "zv320", 0, {"-p", "-t", "flash", "-t", "efuse"}},
        {"key_zv320", "zv320", 1, {"-p", "-t", "efuse", "--key", hex(flash_key)}},
        {"image_zv31x", "zv31x", 0, {"-p", "-t", "efuse"}},
    };
    std::vector<std::pair<fs::path, std::vector<fs::path>>> run_dirs;
    std::vector<std::unique_ptr<ChildProcess>> loaders;
    for (const auto& r : runs) {
        const fs::path work = dir.path() / r.name;
        fs::create_directories(work);
        const std::string f = r.family;
        QZConfigParser c((bin_dir() / f / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "device", ports[f][static_cast<std::size_t>(r.board)]);
        c.set("LOAD_CFG", "verify", "1");
        c.set("FLASH_CFG", "file", (in / "fw.bin").string());
        c.set("FLASH_CFG", "address", "00000000");
        c.set("EFUSE_CFG", "file", (in / ("efuse_" + f + ".bin")).string());
        c.set("EFUSE_CFG", "maskfile", (in / ("efuse_" + f + "_mask.bin")).string());
        c.set("EFUSE_CFG", "security_write", "true");
        c.write((work / "eflash_loader_cfg.ini").string());
        run_dirs.push_back({work, files_under(work)});
        loaders.push_back(
            std::make_unique<ChildProcess>(bin_dir() / "zvrk_eflash_loader", r.args, work, work / "out.txt"));
    }
    for (std::size_t i = 0; i < loaders.size(); ++i)
        EXPECT_EQ(loaders[i]->wait(), 0) << runs[i].name << "\n" << redacted(loaders[i]->output(), inputs);
    for (auto& [f, sim] : boards) stop(*sim);

    // An agreement for each efuse image from a file; the key of --key goes as
    // the run passes it, over the plain commands.
    for (std::size_t i : {0u, 2u})
        EXPECT_NE(loaders[i]->output().find("local public key:"), std::string::npos) << runs[i].name;
    const auto secrets = ecdh_canaries(dir.path(), chip_ecdh.private_pem);
    EXPECT_GE(secrets.size(), 2u);
    std::vector<Canary> all = inputs;
    all.insert(all.end(), secrets.begin(), secrets.end());
    const fs::path d320 = sims / "dump_zv320", d31x = sims / "dump_zv31x";
    const std::vector<Allowed> allowed = {
        {in / "efuse_zv320.bin", key320.name},        {in / "efuse_zv31x.bin", key31x.name},
        {d320 / "board0" / "efuse.bin", key320.name}, {d320 / "board1" / "efuse.bin", flash_key.name},
        {d31x / "board0" / "efuse.bin", key31x.name},
    };
    const auto hits = expect_no_leak(dir.path(), all, allowed);
    for (const auto& a : allowed) EXPECT_TRUE(holds(hits, a.file, a.canary)) << a.file.string() << ": " << a.canary;

    for (const auto& [work, before] : run_dirs)
        EXPECT_EQ(listing(unexpected_files(work, before, {"out\\.txt"})), "") << work.filename().string();
    EXPECT_EQ(
        listing(unexpected_files(
            sims, sims_before,
            {R"(ports_zv3[0-9a-z]+)", R"(sim_zv3[0-9a-z]+\.out)",
             R"(dump_zv3[0-9a-z]+/board\d/(flash_ranges\.txt|flash_[0-9a-f]{8}\.bin|efuse\.bin|commands\.log|log\.txt|board\.txt))"})),
        "");
    EXPECT_EQ(listing(unexpected_files(tmp, {}, {})), "");
}

// ---------------------------------------------------------------- the image builder

// A 176-byte boot header with the fields the image builder reads.
Bytes boot_header(int sign, int encrypt_type) {
    Bytes h(176, 0);
    put_u32_le(h, 0, 0x4b52565a);
    put_u32_le(h, 116, static_cast<std::uint32_t>(sign | (encrypt_type << 2)));
    return h;
}

// zvrk_img_create builds encrypted, signed media and interface images of both
// families (on the dual-CPU family co-signed and joined).
TEST(ImageBuilderSecrets, EncryptedSignedImagesLeaveNoKeyBehind) {
    TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const ScopedEnv env_tmp("TMPDIR", tmp.string());
    std::vector<Canary> all;
    std::vector<Allowed> allowed;
    std::vector<std::pair<fs::path, std::vector<fs::path>>> run_dirs;

    // One section of an image configuration; its key and IV canaries, its
    // signing key and the files allowed to hold them.
    const auto section = [&](const fs::path& d, const std::string& name, const std::string& cpu, int encrypt_type,
                             std::size_t key_len) {
        const Canary key = canary("image AES key " + d.filename().string() + " " + cpu, key_len);
        const Canary iv = canary("image IV " + d.filename().string() + " " + cpu, 16);
        const PemKey pem = pem_key("image signing key " + d.filename().string() + " " + cpu);
        write_file_bytes((d / ("bh_" + cpu + ".bin")).string(), boot_header(1, encrypt_type));
        write_file_bytes((d / ("fw_" + cpu + ".bin")).string(), pattern(300, static_cast<unsigned>(key_len)));
        write_text(d / "keys" / (cpu + "_private.pem"), pem.private_pem);
        write_text(d / "keys" / (cpu + "_public.pem"), pem.public_pem);
        all.insert(all.end(), {key, iv, pem.scalar});
        allowed.push_back({d / "keys" / (cpu + "_private.pem"), pem.scalar.name});
        for (const auto& c : {key, iv}) allowed.push_back({d / "cfg.ini", c.name});
        allowed.push_back({d / "efuse.bin", key.name});
        const std::string p = d.string() + "/";
        return "[" + name + "]\nboot_header_file = " + p + "bh_" + cpu + ".bin\nsegdata_file = " + p + "fw_" + cpu +
               ".bin\nsegheader_file = " + p + "seg.bin\npublickey_file = " + p + "keys/" + cpu +
               "_public.pem\nprivatekey_file_uecc = " + p + "keys/" + cpu + "_private.pem\naes_key_org = " + hex(key) +
               "\naes_iv = " + hex(iv) + "\nbootinfo_file = " + p + "bootinfo_" + cpu + ".bin\nimg_file = " + p +
               "img_" + cpu + ".bin\nwhole_img_file = " + p + "whole_" + cpu + ".bin\nefuse_file = " + p +
               "efuse.bin\nefuse_mask_file = " + p + "efuse_mask.bin\n";
    };
    const struct {
        const char* family;
        std::size_t efuse;
        std::vector<std::vector<std::string>> builds;
    } families[] = {
        {"zv320", 128, {{"-i", "media"}, {"-i", "if"}}},
        {"zv31x", 256, {{"-c", "all", "-i", "media", "-s", "cpu0"}, {"-c", "all", "-i", "if", "-s", "cpu1"}}},
    };
    for (const auto& f : families) {
        const fs::path d = dir.path() / f.family;
        fs::create_directories(d);
        write_file_bytes((d / "seg.bin").string(), Bytes(12, 0));
        write_file_bytes((d / "efuse.bin").string(), Bytes(f.efuse, 0));
        write_file_bytes((d / "efuse_mask.bin").string(), Bytes(f.efuse, 0));
        const std::string cfg = std::string(f.family) == "zv320" ? section(d, "Img_Cfg", "sp", 1, 16)
                                                                 : section(d, "Img_CPU0_Cfg", "cpu0", 2, 32) +
                                                                       section(d, "Img_CPU1_Cfg", "cpu1", 3, 24) +
                                                                       section(d, "Img_Cfg", "sp", 1, 16);
        write_text(d / "cfg.ini", cfg);
        run_dirs.push_back({d, files_under(d)});
        for (std::size_t i = 0; i < f.builds.size(); ++i) {
            std::vector<std::string> args = {std::string("--chiptype=") + f.family,
                                             std::string("--chipname=") + f.family, "--img_dir=" + d.string(),
                                             "--config=" + (d / "cfg.ini").string()};
            args.insert(args.end(), f.builds[i].begin(), f.builds[i].end());
            ChildProcess p(bin_dir() / "zvrk_img_create", args, d, d / ("out" + std::to_string(i) + ".txt"));
            EXPECT_EQ(p.wait(), 0) << f.family << " " << i << "\n" << redacted(p.output(), all);
        }
    }
    // The outputs exist only now: their IVs are allowed where the format puts them.
    for (const auto& f : families) {
        const fs::path d = dir.path() / f.family;
        for (const auto& c : all) {
            if (c.name.rfind("image IV " + std::string(f.family), 0) != 0) continue;
            for (const auto& a : allow_matching(d, R"((bootinfo|whole)[^/]*\.bin)", c.name)) allowed.push_back(a);
        }
    }
    const auto hits = expect_no_leak(dir.path(), all, allowed);
    for (const char* f : {"zv320", "zv31x"}) {
        const fs::path d = dir.path() / f;
        const std::string cpu = std::string(f) == "zv320" ? "sp" : "cpu0";
        EXPECT_TRUE(holds(hits, d / "efuse.bin", "image AES key " + std::string(f) + " " + cpu)) << f;
        EXPECT_TRUE(holds(hits, d / ("bootinfo_" + cpu + ".bin"), "image IV " + std::string(f) + " " + cpu)) << f;
    }
    for (const auto& [d, before] : run_dirs) {
        EXPECT_EQ(listing(unexpected_files(
                      d, before,
                      {R"(out\d\.txt)", R"((bootinfo|img|whole)_(sp|cpu[01])\.bin)", R"(wholeimg_cpu0_cpu1_if\.bin)"})),
                  "")
            << d.filename().string();
    }
    EXPECT_EQ(listing(unexpected_files(tmp, {}, {})), "");
}

// ---------------------------------------------------------------- refused keys

// A key that a program refuses (wrong length, not hex, a mistyped option) is
// named in the error, never quoted: the canary inside the refused text must
// not come out either.
TEST(RefusedKeys, ErrorsNeverQuoteTheKey) {
    TempDir dir;
    const fs::path app = dir.path() / "app", work = dir.path() / "work", tmp = dir.path() / "tmp",
                   sims = dir.path() / "sim";
    for (const auto& d : {work, tmp, sims}) fs::create_directories(d);
    make_station_app(app, "zv320");
    const ScopedEnv env_tmp("TMPDIR", tmp.string());
    ChildProcess sim(bin_dir() / "zvrk_board_sim",
                     {"--family", "zv320", "--boards", "1", "--ports-file", (sims / "ports").string()}, sims,
                     sims / "sim.out");
    const auto ports = test::read_ports_file(sims / "ports");
    ASSERT_EQ(ports.size(), 1u) << sim.output();

    const Canary short_key = canary("refused key of 15 bytes", 15);
    const Canary odd_key = canary("refused key with an odd digit", 16);
    const Canary not_hex = canary("refused key with a non-hex digit", 16);
    const Canary odd_iv = canary("refused IV with an odd digit", 16);
    const Canary typo = canary("key of a mistyped option", 16);
    const Canary loader_not_hex = canary("refused --key with a non-hex digit", 15);
    const std::vector<Canary> all = {short_key, odd_key, not_hex, odd_iv, typo, loader_not_hex};

    station::Settings s;
    s.chip = "ZV320/322";
    s.encrypt = 1;
    station::save_settings(s, (work / "config.toml").string());
    const std::string good = hex(canary("accepted key", 16));
    const struct {
        const char* name;
        std::string key, iv;
        const char* reason;
    } builds[] = {
        {"short key", hex(short_key), good, "aes_key_org holds 15 bytes"},
        {"odd key", hex(odd_key) + "0", good, "aes_key_org is not hex text"},
        {"non-hex key", "zz" + hex(not_hex), good, "aes_key_org is not hex text"},
        {"odd IV", good, hex(odd_iv) + "0", "aes_iv is not hex text"},
    };
    for (const auto& b : builds) {
        const ScopedEnv k("ZVRK_MFG_KEY", b.key), v("ZVRK_MFG_IV", b.iv);
        ChildProcess p(app / "zelvor_mass_production_tool", {"--build"}, work,
                       work / ("out_" + std::string(b.name) + ".txt"));
        EXPECT_EQ(p.wait(), 1) << b.name << "\n" << redacted(p.output(), all);
        EXPECT_NE(p.output().find(b.reason), std::string::npos) << b.name << "\n" << redacted(p.output(), all);
    }

    // The image builder with a key and an IV it refuses.
    const fs::path img = dir.path() / "img";
    fs::create_directories(img);
    write_file_bytes((img / "bh.bin").string(), boot_header(0, 1));
    write_file_bytes((img / "fw.bin").string(), pattern(100, 2));
    for (const auto& [name, key, iv] :
         {std::tuple{"aes_key_org", "zz" + hex(not_hex), good}, std::tuple{"aes_iv", good, hex(odd_iv) + "0"}}) {
        const std::string p = img.string() + "/";
        write_text(img / "cfg.ini", "[Img_Cfg]\nboot_header_file = " + p + "bh.bin\nsegdata_file = " + p +
                                        "fw.bin\nsegheader_file = \naes_key_org = " + key + "\naes_iv = " + iv +
                                        "\nbootinfo_file = " + p + "bootinfo.bin\nimg_file = " + p +
                                        "img.bin\nefuse_file = " + p + "efuse.bin\nefuse_mask_file = " + p +
                                        "efuse_mask.bin\n");
        ChildProcess b(bin_dir() / "zvrk_img_create",
                       {"--chiptype=zv320", "--chipname=zv320", "--img_dir=" + img.string(),
                        "--config=" + (img / "cfg.ini").string(), "-i", "media"},
                       img, img / (std::string("out_") + name + ".txt"));
        EXPECT_EQ(b.wait(), 1) << name << "\n" << redacted(b.output(), all);
        EXPECT_NE(b.output().find(std::string(name) + " is not hex text"), std::string::npos)
            << redacted(b.output(), all);
        fs::remove(img / "cfg.ini");  // it holds the refused text by design
    }

    // The loader: a key that is not hex, and a mistyped key option.
    QZConfigParser c((bin_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
    c.set("LOAD_CFG", "device", ports[0]);
    c.write((work / "eflash_loader_cfg.ini").string());
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* reason;
    } loads[] = {
        {"loader_not_hex", {"-p", "-t", "efuse", "--key", "zz" + hex(loader_not_hex)}, "aes flash key is not hex text"},
        {"loader_typo", {"-p", "-t", "efuse", "--kye=" + hex(typo)}, "unknown option --kye"},
    };
    for (const auto& l : loads) {
        ChildProcess p(bin_dir() / "zvrk_eflash_loader", l.args, work, work / (std::string(l.name) + ".txt"));
        EXPECT_NE(p.wait(), 0) << l.name << "\n" << redacted(p.output(), all);
        EXPECT_NE(p.output().find(l.reason), std::string::npos) << l.name << "\n" << redacted(p.output(), all);
    }
    stop(sim);

    expect_no_leak(dir.path(), all, {});
    EXPECT_EQ(listing(unexpected_files(tmp, {}, {})), "");
}

// ---------------------------------------------------------------- the secure channel seam

// A frame through the board's RAM mailbox, as a debug probe sends it; the reply's payload.
std::optional<Bytes> mailbox(sim::Board& board, std::uint8_t id, ByteView payload) {
    Bytes frame{id, 0};
    append_u16_le(frame, static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (std::size_t i = 2; i < frame.size(); ++i) sum += frame[i];
    frame[1] = static_cast<std::uint8_t>(sum & 0xFF);
    board.ram_write(board.mailbox_data_address(), frame);
    Bytes flag;
    append_u32_le(flag, sim::Board::kHostReady);
    board.ram_write(board.mailbox_flag_address(), flag);
    if (read_u32_le(board.ram_read(board.mailbox_flag_address(), 4), 0) != sim::Board::kTargetAck) return std::nullopt;
    const Bytes head = board.ram_read(board.mailbox_data_address(), 4);
    if (head[0] != 'O' || head[1] != 'K') return std::nullopt;
    const Bytes all = board.ram_read(board.mailbox_data_address(), 4 + read_u16_le(head, 2));
    return Bytes(all.begin() + 4, all.end());
}

// With the chip's key fixed, the secret the tests derive from it and a printed
// host key is the one both the host's key agreement and the board hold: the
// board answers the challenge with it.
TEST(SecureChannelSeam, TheDerivedSecretIsTheOneBothSidesHold) {
    const PemKey chip = pem_key("chip ECDH key");
    sim::BoardConfig cfg;
    cfg.ecdh_key_pem = chip.private_pem;
    sim::Board board(cfg);
    board.debug_reset(true);
    board.debug_write_register(15, board.ram_load_address());
    board.debug_resume();

    ZVECDH host;
    const std::string host_pk = host.create_public_key();
    const auto chip_pk = mailbox(board, 0x90, hexstr_to_bytearray(host_pk));
    ASSERT_TRUE(chip_pk.has_value());
    EXPECT_EQ(*chip_pk, sim::EcKey::from_pem_private(chip.private_pem).raw_public()) << "the fixed key answers";
    const Bytes derived = ecdh_secret(chip.private_pem, host_pk);
    // Compared without printing: a failure must not show a secret either.
    EXPECT_TRUE(host.create_shared_key(bytes_to_hex(*chip_pk)) == bytes_to_hex(derived));
    const Bytes challenge = pattern(16, 7);
    const auto answer = mailbox(board, 0x91, challenge);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer == sim::aes_cbc_encrypt(derived, Bytes(16, 0), challenge));
    EXPECT_TRUE(board.secure_channel_ready());

    // Without a fixed key every agreement has a fresh one.
    sim::Board fresh(sim::BoardConfig{});
    fresh.debug_reset(true);
    fresh.debug_write_register(15, fresh.ram_load_address());
    fresh.debug_resume();
    const auto a = mailbox(fresh, 0x90, hexstr_to_bytearray(host_pk));
    const auto b = mailbox(fresh, 0x90, hexstr_to_bytearray(host_pk));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zvrk::secrets
