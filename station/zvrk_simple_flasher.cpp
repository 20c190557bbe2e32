// The production flow: flow state, the entry with its three actions, the auto
// loop and its outcome table, and the build steps.
#include "station/zvrk_simple_flasher.hpp"

#include <filesystem>

#include "image/zvrk_img_create.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

namespace {

std::string remove_all(std::string text, const std::string& what) {
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p)) text.erase(p, what.size());
    return text;
}

std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const auto p = text.find(' ', start);
        words.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return words;
}

std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The image configuration section of a file: per CPU type, else CPU0's when
// the file has it, else the single-CPU one.
std::string image_section(const QZConfigParser& cfg, const std::optional<std::string>& cpu_type) {
    if (cpu_type) return "Img_" + *cpu_type + "_Cfg";
    return cfg.has_section("Img_CPU0_Cfg") ? "Img_CPU0_Cfg" : "Img_Cfg";
}

}  // namespace

std::mutex& flow_lock() {
    static std::mutex m;
    return m;
}

std::optional<std::string> flow_cpu_type(const std::string& chip_name) {
    const auto* list = find_option_list("cpu_type", chip_name);
    if (list == nullptr || list->empty()) return std::nullopt;
    return list->front();
}

std::string mask_file_name(const std::string& efuse_file) {
    const fs::path p(efuse_file);
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();
    return (p.parent_path() / (stem + "_mask" + ext)).string();
}

std::string SimpleFlasher::chip_dir() const { return (app_path() / chip_name).string(); }

SimpleFlasher flasher_init(const std::string& chipname, const std::string& chiptype) {
    SimpleFlasher f;
    f.chip_name = chipname;
    f.chip_type = chiptype;
    const fs::path dir = app_path() / chipname;
    const bool dual = chiptype == "zv31x";
    f.bh_cfg_file_org =
        (dir / "efuse_bootheader" / (dual ? "efuse_bootheader_cfg_dp.conf" : "efuse_bootheader_cfg.conf")).string();
    f.bh_cfg_file = (dir / "efuse_bootheader" / "efuse_bootheader_cfg.ini").string();
    f.bh_file = (dir / "efuse_bootheader" / (dual ? "bootheader_cpu0.bin" : "bootheader.bin")).string();
    f.efuse_file = (dir / "efuse_bootheader" / "efusedata.bin").string();
    f.efuse_mask_file = (dir / "efuse_bootheader" / "efusedata_mask.bin").string();
    f.bin_file = (dir / "firmware.bin").string();
    f.boot2_file = (dir / "zvsp_boot2.bin").string();

    std::lock_guard lock(flow_lock());
    std::error_code ec;
    if (fs::exists(f.bh_cfg_file_org, ec)) {
        copyfile(f.bh_cfg_file_org, f.bh_cfg_file);
    } else {
        // Without its template a stale working copy must not feed a build.
        fs::remove(f.bh_cfg_file, ec);
    }
    return f;
}

FlowResult SimpleFlasher::flasher_download_thread(const std::string& chipname, const std::string& chiptype,
                                                  const std::string& act, const StationSettings& config,
                                                  QZConfigParser& cfg, ZVRK_Eflash_Loader* eflash_loader_t,
                                                  const ProgressCallback& callback, const StopFlag* stop) {
    const bool loader_action = act == "download" || act == "auto";
    // A stopped task reports nothing more.
    const ProgressCallback report = [&callback, stop](long long cur, long long tot, const std::string& status,
                                                      const std::string& colour) {
        if (callback && (stop == nullptr || !stop->requested())) callback(cur, tot, status, colour);
    };
    try {
        const auto cpu_type = flow_cpu_type(chip_name);
        const std::string loader_file = cfg.get("LOAD_CFG", "eflash_loader_file");
        global_var().set_values(config);
        std::string options = "-p -t flash";

        if (param_int(config, "mfg_mode") == 0) {
            const bool flash = param_flag(config, "mfg_flash");
            const bool efuse = param_flag(config, "mfg_efuse");
            auto set_efuse = [&] {
                const std::string efuse_path = param_text(config, "mfg_imgpath_efuse");
                const std::string mask = mask_file_name(efuse_path);
                cfg.set("EFUSE_CFG", "file", efuse_path);
                cfg.set("EFUSE_CFG", "maskfile", mask);
                printf(mask);
            };
            if (flash) {
                cfg.set("FLASH_CFG", "file", param_text(config, "mfg_imgpath_flash"));
                cfg.set("FLASH_CFG", "address", remove_all(param_text(config, "mfg_address"), "0x"));
                if (efuse) {
                    set_efuse();
                    options += " -t efuse";
                }
            } else if (efuse) {
                set_efuse();
                options = "-p -t efuse";
            }
        }

        if (act == "build") {
            std::lock_guard lock(flow_lock());
            return flasher_download_cfg_ini_gen(chipname, chiptype, cpu_type, config, cfg);
        }
        if (!loader_action) throw Error("unknown action \"" + act + "\"");
        if (eflash_loader_t == nullptr) throw Error("no loader object for " + act);
        // Bound to this run's settings and the configuration object the loader
        // run updates in place when it meets another flash.
        const RebuildCallback rebuild = [this, config, &cfg] { create_simple_callback(config, cfg); };
        if (act == "download") {
            return eflash_loader_t->efuse_flash_loader(split_blanks(options), &cfg, loader_file, report, rebuild);
        }
        return auto_loop(options, cfg, loader_file, *eflash_loader_t, report, rebuild, stop);
    } catch (const std::exception& e) {
        if (loader_action) report(100, 100, "失败", "red");
        return {false, e.what()};
    }
}

FlowResult SimpleFlasher::auto_loop(const std::string& options, QZConfigParser& cfg, const std::string& loader_file,
                                    ZVRK_Eflash_Loader& loader, const ProgressCallback& callback,
                                    const RebuildCallback& rebuild, const StopFlag* stop) {
    const auto words = split_blanks(options + " --auto=True");
    auto attempt = [&]() -> FlowResult {
        try {
            loader._macaddr_check_status = false;
            FlowResult r = loader.efuse_flash_loader(words, &cfg, loader_file, callback, rebuild);
            if (!r.success) loader.error_code_print("0005");
            // A failed run is a failed board when a board answered at all (the
            // eflash loader was loaded or answered), MACs checked or not;
            // 等待 is only for an empty fixture.
            if (r.success) {
                callback(100, 100, "成功", "green");
            } else if (r.error == "000A") {
                callback(100, 100, "已烧", "green");
            } else if (loader._macaddr_check_status || loader.run_report().board_answered) {
                callback(100, 100, "失败", "red");
            } else {
                callback(100, 100, "等待", "orange");
            }
            loader.close_if();
            sleep_seconds(0.1);
            return r;
        } catch (const std::exception& e) {
            printf(e.what());
            callback(100, 100, "失败", "red");
            return {false, e.what()};
        }
    };
    FlowResult result = attempt();
    while (loader._zvrk_auto_download && (stop == nullptr || !stop->requested())) {
        result = attempt();
        if (stop != nullptr && stop->requested()) break;
        sleep_seconds(0.2);
    }
    return result;
}

FlowResult SimpleFlasher::create_simple_callback(const StationSettings& config, QZConfigParser& cfg) {
    const auto cpu_type = flow_cpu_type(chip_name);
    FlowResult r;
    {
        std::lock_guard lock(flow_lock());
        r = flasher_download_cfg_ini_gen(chip_name, chip_type, cpu_type, config, cfg);
    }
    if (!r.success) printf(r.error);
    return r;
}

FlowResult SimpleFlasher::flasher_download_cfg_ini_gen(const std::string& chipname, const std::string& chiptype,
                                                       const std::optional<std::string>& cpu_type,
                                                       const StationSettings& config, QZConfigParser& cfg) {
    global_var().set_values(config);
    global_var().set_cfg(std::make_shared<QZConfigParser>(cfg));
    if (!cfg.has_option("FLASH_CFG", "flash_id")) return {false, "Do not find flash_id in eflash_loader_cfg.ini"};
    const std::string flash_id = cfg.get("FLASH_CFG", "flash_id");
    printf("========= chip flash id: " + flash_id + " =========");
    const std::string section = chiptype == "zv31x" ? "BOOTHEADER_CPU0_CFG" : "BOOTHEADER_CFG";
    if (!flow_update_flash_cfg(chipname, chiptype, flash_id, bh_cfg_file, false, section))
        return {false, "flash_id:" + flash_id + " do not support"};

    const bool encrypt = param_int(config, "mfg_encrypt") != 0;
    const std::string key = param_text(config, "mfg_key");
    const std::string iv = param_text(config, "mfg_iv");
    const fs::path img_dir = app_path() / chipname / "img_create";

    zv31x_fw_boot_head_gen(true, bh_cfg_file, encrypt, chipname, chiptype, cpu_type);
    const std::string boot2_cfg = (img_dir / "img_create_cfg_boot2.ini").string();
    copyfile((img_dir / "img_create_cfg_boot2.conf").string(), boot2_cfg);
    zv31x_image_gen(chipname, chiptype, cpu_type, "boot2", boot2_file, key, iv, boot2_cfg);

    zv31x_fw_boot_head_gen(false, bh_cfg_file, encrypt, chipname, chiptype, cpu_type);
    zv31x_image_gen(chipname, chiptype, cpu_type, "fw", bin_file, key, iv, "");
    return {true, ""};
}

void SimpleFlasher::zv31x_fw_boot_head_gen(bool boot2, const std::string& config_file, bool encrypt,
                                           const std::string& chipname, const std::string& chiptype,
                                           const std::optional<std::string>& cpu_type) {
    if (!fs::exists(config_file)) throw Error("boot header configuration " + config_file + " does not exist");
    QZConfigParser cfg(config_file);
    std::string section;
    if (cpu_type) {
        section = "BOOTHEADER_" + *cpu_type + "_CFG";
    } else {
        section = cfg.has_section("BOOTHEADER_CPU0_CFG") ? "BOOTHEADER_CPU0_CFG" : "BOOTHEADER_CFG";
    }
    if (!cfg.has_section(section)) throw Error(config_file + " has no section " + section);
    if (boot2) {
        cfg.set(section, "img_start", "0x2000");
        cfg.set(section, "cache_enable", "1");
        cfg.set(section, "crc_ignore", "1");
        cfg.set(section, "hash_ignore", "1");
        if (cpu_type) cfg.set(section, "halt_cpu1", "1");
        cfg.set(section, "key_sel", "0");
    }
    cfg.set(section, "encrypt_type", encrypt ? "1" : "0");
    cfg.write(config_file);
    flow_efuse_boothd_create_process(chipname, chiptype, config_file);
}

std::string SimpleFlasher::zv31x_image_gen_cfg(const std::string& chiptype, const std::string& raw_bin_name,
                                               const std::string& bintype, const std::string& key,
                                               const std::string& iv, const std::string& cfg_ini,
                                               const std::optional<std::string>& cpu_type) {
    const fs::path img_dir = app_path() / chip_name / "img_create";
    std::string file = cfg_ini;
    if (file.empty()) {
        file = (img_dir / "img_create_cfg.ini").string();
        if (!fs::exists(file)) {
            const char* tmpl = chiptype == "zv31x" ? "img_create_cfg_dp.conf" : "img_create_cfg.conf";
            copyfile((img_dir / tmpl).string(), file);
        }
    }
    std::string bootinfo;
    std::string img;
    if (bintype == "fw") {
        const std::string suffix = cpu_type ? "_" + lower(*cpu_type) : "";
        bootinfo = "bootinfo" + suffix + ".bin";
        img = "img" + suffix + ".bin";
    } else {
        bootinfo = "bootinfo_" + bintype + ".bin";
        img = "img_" + bintype + ".bin";
    }
    QZConfigParser cfg(file);
    const std::string section = image_section(cfg, cpu_type);
    if (!cfg.has_section(section)) throw Error(file + " has no section " + section);
    cfg.set(section, "boot_header_file", bh_file);
    cfg.set(section, "efuse_file", efuse_file);
    cfg.set(section, "efuse_mask_file", efuse_mask_file);
    cfg.set(section, "segdata_file", raw_bin_name);
    cfg.set(section, "bootinfo_file", (img_dir / bootinfo).string());
    cfg.set(section, "img_file", (img_dir / img).string());
    // The key and IV reach the image builder in memory only (zv31x_image_gen).
    (void)key;
    (void)iv;
    cfg.write(file);
    return file;
}

void SimpleFlasher::zv31x_image_gen(const std::string& chipname, const std::string& chiptype,
                                    const std::optional<std::string>& cpu_type, const std::string& bintype,
                                    const std::string& raw_bin_name, const std::string& key, const std::string& iv,
                                    const std::string& cfg_ini) {
    (void)chipname;
    const std::string path = zv31x_image_gen_cfg(chiptype, raw_bin_name, bintype, key, iv, cfg_ini, cpu_type);
    // The key and IV go to the builder in memory: no file ever holds them, so
    // a stopped or killed build cannot leave them on disk.
    if (!create_sp_media_image_file(path, chiptype, cpu_type, ImageKeyOverrides{key, iv}))
        throw Error("image creation from " + path + " failed");
}

}  // namespace zvrk::station
