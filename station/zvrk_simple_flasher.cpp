// The production flow: flow state, the entry with its three actions, the auto
// loop and its outcome table, and the build steps.
#include "station/zvrk_simple_flasher.hpp"

#include <filesystem>

#include "image/zvrk_img_create.hpp"
#include "station/zvrk_board_record.hpp"
#include "station/zvrk_image_set.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_files.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

namespace {

std::string remove_all(std::string text, const std::string& what) {
    // Each found occurrence is erased and the search resumes at the same position, so text that
    // closes up after an erase is checked again; for example, "0x2000 0x10000" with "0x" becomes
    // "2000 10000".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p)) text.erase(p, what.size());
    return text;
}

// Splits at every single space, so empty words are kept: "a  b" gives "a", "", "b", and an empty
// text gives one empty word. This is unlike split_white, which drops them.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const auto p = text.find(' ', start);
        // When no blank follows, the rest of the text is the last word; otherwise the word runs up
        // to the blank.
        words.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return words;
}

// Only ASCII capitals are changed, so "CPU0" becomes "cpu0" and any other bytes pass through
// unchanged.
std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The image configuration section of a file: per CPU type, else CPU0's when
// the file has it, else the single-CPU one.
std::string image_section(const QZConfigParser& cfg, const std::optional<std::string>& cpu_type) {
    // With a CPU type such as "CPU1", the section is "Img_CPU1_Cfg", whether or not the file has
    // it; the caller checks that it exists.
    if (cpu_type) return "Img_" + *cpu_type + "_Cfg";
    return cfg.has_section("Img_CPU0_Cfg") ? "Img_CPU0_Cfg" : "Img_Cfg";
}

bool is_flash_id(const std::string& id) {
    // Exactly six lowercase hex digits: "ef4015" passes, while "EF4015" and "ef401" do not. This
    // check is what keeps separators and ".." out of the folder names built from it.
    return id.size() == 6 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The image sets this process built, by chip directory, flash id, the shared
// set's build and the settings they were built with. Guarded by the flow lock.
std::map<std::string, std::shared_ptr<const ImageSet>>& built_sets() {
    // A function-local static, so it lives for the whole process. Its entries keep sets alive even
    // when no run holds them, until image_set_for erases them.
    static std::map<std::string, std::shared_ptr<const ImageSet>> sets;
    return sets;
}

// What a set for another flash depends on besides the flash: the shared set it
// stands beside (a new build there means new inputs) and the build settings.
// The key and IV enter only as part of a digest.
std::string set_key_prefix(const fs::path& chip_dir, const std::string& flash_id) {
    // The newline after each part keeps the prefix from also matching a longer chip path or flash
    // id, so the prefix test in image_set_for hits only entries for this chip and flash.
    return chip_dir.string() + "\n" + flash_id + "\n";
}
std::string set_key(const fs::path& chip_dir, const std::string& flash_id, const std::string& shared_build,
                    const StationSettings& config) {
    // The encryption flag, key and IV are joined by newlines and only their SHA-256 digest enters
    // the key, so the map never holds the key or IV text. A change to any of the three gives a new
    // key and therefore a new build.
    const std::string settings = std::to_string(param_int(config, "mfg_encrypt")) + "\n" +
                                 param_text(config, "mfg_key") + "\n" + param_text(config, "mfg_iv");
    return set_key_prefix(chip_dir, flash_id) + shared_build + "\n" + sha256_hex(as_bytes(settings));
}

// The working copies of the image configurations name the outputs where the
// build wrote them; after the move they must name where the outputs are.
void point_working_copies_at(const fs::path& root, const fs::path& final_root) {
    // A file that the build did not write is skipped. A file that is present is rewritten whole,
    // even when no value changed.
    for (const char* name : {"img_create_cfg.ini", "img_create_cfg_boot2.ini"}) {
        const fs::path file = root / "img_create" / name;
        if (!fs::exists(file)) continue;
        QZConfigParser cfg(file.string());
        for (const auto& section : cfg.sections()) {
            for (const auto& key : cfg.options(section)) {
                const std::string value = cfg.get(section, key);
                // Every value that contains the build root anywhere is rewritten, and each
                // occurrence inside it is replaced, not just a leading one.
                if (value.find(root.string()) != std::string::npos)
                    cfg.set(section, key, replace_all(value, root.string(), final_root.string()));
            }
        }
        cfg.write(file.string());
    }
}

// The run's files as one text again (the loader splits FLASH_CFG file at blanks).
std::string join_blanks(const std::vector<std::string>& words) {
    std::string out;
    // Words are joined with single blanks and no leading blank; an empty list gives an empty text.
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> split_white(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        // Runs of blanks, tabs and line ends count as one separator, and no empty words are
        // produced.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

}  // namespace

std::mutex& flow_lock() {
    // A function-local static is initialised once, even when several threads call this first.
    // flasher_init and image_set_for take this lock before the chip directory lock, and
    // ChipDirLock is never taken first.
    static std::mutex m;
    return m;
}

std::optional<std::string> flow_cpu_type(const std::string& chip_name) {
    const auto* list = find_option_list("cpu_type", chip_name);
    // The first entry of the chip's "cpu_type" list is used. No list, or an empty one, means a
    // single-CPU layout, and the callers then fall back to the CPU0 or plain sections.
    if (list == nullptr || list->empty()) return std::nullopt;
    return list->front();
}

std::string mask_file_name(const std::string& efuse_file) {
    const fs::path p(efuse_file);
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();
    // The stem gets "_mask" before the extension, in the same folder: "img/efusedata.bin" gives
    // "img/efusedata_mask.bin", and a name without an extension gives "name_mask".
    return (p.parent_path() / (stem + "_mask" + ext)).string();
}

std::string SimpleFlasher::chip_dir() const { return (app_path() / chip_name).string(); }

// Only a flasher built here has its file paths filled in. Every path lies under the chip's folder
// in the application path, and only the boot header template and the boot header file differ for
// "zv31x".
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
    f.img_dir = (dir / "img_create").string();

    // Both locks are held across the copy or removal, so no build in this process or another sees
    // the working copy half-written or removed midway.
    std::lock_guard lock(flow_lock());
    const ChipDirLock chip_lock(dir);
    std::error_code ec;
    // The error_code overloads keep a failed check or removal from throwing; a removal that fails
    // leaves the old copy in place.
    if (fs::exists(f.bh_cfg_file_org, ec)) {
        // Whole or not at all: a build of another process may be reading it.
        copy_file_whole(f.bh_cfg_file_org, f.bh_cfg_file);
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
    // Only loader actions report a final status. A "build" has no progress pane to mark, so its
    // failures are returned only.
    const bool loader_action = act == "download" || act == "auto";
    // A stopped task reports nothing more.
    const ProgressCallback report = [&callback, stop](long long cur, long long tot, const std::string& status,
                                                      const std::string& colour) {
        // The callback may be empty, and nothing is reported once a stop was asked for.
        if (callback && (stop == nullptr || !stop->requested())) callback(cur, tot, status, colour);
    };
    try {
        const auto cpu_type = flow_cpu_type(chip_name);
        const std::string loader_file = cfg.get("LOAD_CFG", "eflash_loader_file");
        global_var().set_values(config);
        // This default targets flash only, and it stays in force unless mfg_mode is 0 with the
        // flash or efuse flag set.
        std::string options = "-p -t flash";

        // In mode 0 the operator's own image paths replace the configuration's. flash+efuse gives
        // "-p -t flash -t efuse", efuse alone gives "-p -t efuse", and neither flag keeps "-p -t
        // flash" with the files the configuration already names.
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

        // A build needs no loader object and returns before the loader checks, with the flow lock
        // held for the whole build.
        if (act == "build") {
            std::lock_guard lock(flow_lock());
            return flasher_download_cfg_ini_gen(chipname, chiptype, cpu_type, config, cfg);
        }
        if (!loader_action) throw Error("unknown action \"" + act + "\"");
        if (eflash_loader_t == nullptr) throw Error("no loader object for " + act);
        // Bound to this run's settings and the configuration object the loader
        // run updates in place when it meets another flash.
        const RebuildCallback rebuild = [this, config, &cfg] { create_simple_callback(config, cfg); };
        // Every board is programmed with the images built for the flash it
        // reports, also when that is the configured one.
        const auto key_of = [&cfg](const char* section, const char* key, bool target) -> std::optional<std::string> {
            if (!target || !cfg.has_option(section, key)) return std::nullopt;
            return cfg.get(section, key);
        };
        // The targets are read back from the option text, so a file is remembered only for a
        // target this run really programs.
        const bool flash_target = options.find("-t flash") != std::string::npos;
        const bool efuse_target = options.find("-t efuse") != std::string::npos;
        // These are taken before any board is met. use_image_set rewrites the FLASH_CFG and
        // EFUSE_CFG names for each board and restores them from here first.
        const RunFiles originals{key_of("FLASH_CFG", "file", flash_target), key_of("EFUSE_CFG", "file", efuse_target),
                                 key_of("EFUSE_CFG", "maskfile", efuse_target)};
        std::shared_ptr<const ImageSet> in_use;
        // The hook captures locals of this call by reference (cfg, originals, in_use). Clearing it
        // in a destructor also runs when the loader throws, so the loader never keeps a hook that
        // points at a finished frame.
        struct HookScope {
            ZVRK_Eflash_Loader& loader;
            ~HookScope() { loader.set_flash_id_hook({}); }
        } hook_scope{*eflash_loader_t};
        // config is captured by copy, and the rest by reference to this frame.
        eflash_loader_t->set_flash_id_hook([&, config](const std::string& flash_id) {
            return use_image_set(flash_id, config, cfg, originals, in_use, *eflash_loader_t);
        });
        if (act == "download") {
            // A single loader run for one board, with the option text split into words.
            return eflash_loader_t->efuse_flash_loader(split_blanks(options), &cfg, loader_file, report, rebuild);
        }
        // After each board the set it used is dropped, so a shared-set rebuild waiting on it can
        // go ahead between boards.
        return auto_loop(options, cfg, loader_file, *eflash_loader_t, report, rebuild, stop,
                         [&in_use] { in_use.reset(); });
    } catch (const std::exception& e) {
        // The catch reports through report as well, so a stopped task stays silent here too.
        if (loader_action) report(100, 100, "失败", "red");
        return {false, e.what()};
    }
}

FlowResult SimpleFlasher::auto_loop(const std::string& options, QZConfigParser& cfg, const std::string& loader_file,
                                    ZVRK_Eflash_Loader& loader, const ProgressCallback& callback,
                                    const RebuildCallback& rebuild, const StopFlag* stop,
                                    const std::function<void()>& board_done) {
    // The auto flag is added once, and every attempt reuses the same word list.
    const auto words = split_blanks(options + " --auto=True");
    auto attempt = [&]() -> FlowResult {
        try {
            // The MAC check flag is cleared before each run, so the outcome below reflects only
            // this board and not the board before.
            loader._macaddr_check_status = false;
            FlowResult r = loader.efuse_flash_loader(words, &cfg, loader_file, callback, rebuild);
            // Every failed run prints code 0005, whatever the outcome shown afterwards.
            if (!r.success) loader.error_code_print("0005");
            // A failed run is a failed board when a board answered at all (the
            // eflash loader was loaded or answered), MACs checked or not;
            // 等待 is only for an empty fixture.
            if (r.success) {
                // Outcome table, in order: success shows green; error "000A" also shows green with
                // its own text; a failure where the MAC check ran or a board answered shows red;
                // any other failure shows the orange waiting text.
                callback(100, 100, "成功", "green");
            } else if (r.error == "000A") {
                callback(100, 100, "已烧", "green");
            } else if (loader._macaddr_check_status || loader.run_report().board_answered) {
                callback(100, 100, "失败", "red");
            } else {
                callback(100, 100, "等待", "orange");
            }
            // The interface is closed after each board, and the short pause comes before the next
            // board is looked for.
            loader.close_if();
            sleep_seconds(0.1);
            return r;
        } catch (const std::exception& e) {
            // An exception counts as a failed board, with a red status, whether or not a board
            // answered.
            printf(e.what());
            callback(100, 100, "失败", "red");
            return {false, e.what()};
        }
    };
    // Between boards no set is held: a build may replace the shared one.
    FlowResult result = attempt();
    board_done();
    // The loop continues while the loader keeps its auto flag set and no stop was asked for; the
    // result returned is that of the last attempt.
    while (loader._zvrk_auto_download && (stop == nullptr || !stop->requested())) {
        result = attempt();
        board_done();
        // Checking again right after an attempt lets a stop end the loop without the 0.2 s pause.
        if (stop != nullptr && stop->requested()) break;
        sleep_seconds(0.2);
    }
    return result;
}

// This is the rebuild callback that the loader calls when it meets another flash. The set returned
// is dropped here, but a newly built one stays reachable in built_sets, so a later image_set_for
// for the same flash finds it.
FlowResult SimpleFlasher::create_simple_callback(const StationSettings& config, QZConfigParser& cfg) {
    FlowResult r{true, ""};
    try {
        // The flash id comes from the configuration, which the loader run updates in place.
        if (!cfg.has_option("FLASH_CFG", "flash_id")) return {false, "Do not find flash_id in eflash_loader_cfg.ini"};
        (void)image_set_for(cfg.get("FLASH_CFG", "flash_id"), config, cfg);
    } catch (const std::exception& e) {
        r = {false, e.what()};
    }
    if (!r.success) printf(r.error);
    return r;
}

FlowResult SimpleFlasher::flasher_download_cfg_ini_gen(const std::string& chipname, const std::string& chiptype,
                                                       const std::optional<std::string>& cpu_type,
                                                       const StationSettings& config, QZConfigParser& cfg) {
    global_var().set_values(config);
    // The global variables get their own copy of the configuration, so edits to cfg after this
    // point do not reach them.
    global_var().set_cfg(std::make_shared<QZConfigParser>(cfg));
    const fs::path dir = chip_dir();
    if (!fs::is_directory(dir)) throw Error("chip directory " + dir.string() + " does not exist");
    // The chip directory lock is held from the cleanup through the commit, so no other process
    // builds into or reads a half-replaced chip directory.
    const ChipDirLock chip_lock(dir);
    remove_unused_image_sets(dir);
    // The build writes into a staging root and reaches the chip directory only through
    // commit_files, below.
    StagedOutputs stage(dir);
    const FlowResult r = build_in(stage.root(), dir, chipname, chiptype, cpu_type, config, cfg);
    if (!r.success) return r;
    // Each shared build gets a new build id. Because set_key includes it, every set built earlier
    // for another flash stops matching and is rebuilt on its next use.
    write_image_set_manifest(stage.root(), make_image_set_manifest(stage.root(), cfg.get("FLASH_CFG", "flash_id"),
                                                                   chiptype, new_build_id()));
    // The build above ran without this lock. Only the commit waits for boards to stop reading the
    // shared set.
    const SharedSetReplaceLock no_board_reads(dir, shared_set_wait);
    stage.commit_files(dir);
    return {true, ""};
}

// Builds into root, while every path a build step writes into the generated files and messages is
// later renamed to final_root. Inputs are read from the chip directory.
FlowResult SimpleFlasher::build_in(const fs::path& root, const fs::path& final_root, const std::string& chipname,
                                   const std::string& chiptype, const std::optional<std::string>& cpu_type,
                                   const StationSettings& config, QZConfigParser& cfg) const {
    // The flow state moved into the staging folder; the inputs (templates,
    // firmware) stay where they are.
    SimpleFlasher staged = *this;
    const fs::path dir = chip_dir();
    // Maps a path under the chip directory to the same place under root, so
    // chip/efuse_bootheader/bootheader.bin becomes root/efuse_bootheader/bootheader.bin. bin_file
    // and boot2_file are left as they are because they are inputs.
    const auto moved = [&](const std::string& p) { return (root / fs::path(p).lexically_relative(dir)).string(); };
    staged.bh_cfg_file = moved(bh_cfg_file);
    staged.bh_file = moved(bh_file);
    staged.efuse_file = moved(efuse_file);
    staged.efuse_mask_file = moved(efuse_mask_file);
    staged.img_dir = (root / "img_create").string();
    // Errors name where the files end up, not the staging root that is gone afterwards.
    const auto named_finally = [&](const std::string& text) {
        return replace_all(text, root.string(), final_root.string());
    };
    try {
        fs::create_directories(fs::path(staged.bh_file).parent_path());
        fs::create_directories(staged.img_dir);
        // Every build starts from the boot header template; the image
        // configuration keeps the hand edits of its working copy.
        if (fs::exists(bh_cfg_file_org)) copy_file_whole(bh_cfg_file_org, staged.bh_cfg_file);
        const fs::path img_cfg = fs::path(img_dir) / "img_create_cfg.ini";
        // When there is no working copy, zv31x_image_gen_cfg creates one in the staging folder
        // from the chip's template.
        if (fs::exists(img_cfg))
            copy_file_whole(img_cfg.string(), (fs::path(staged.img_dir) / img_cfg.filename()).string());
        FlowResult r = staged.build_steps(chipname, chiptype, cpu_type, config, cfg);
        // On failure the working copies keep their staging paths; only the message is renamed.
        if (!r.success) return {false, named_finally(r.error)};
        point_working_copies_at(root, final_root);
        return r;
    } catch (const std::exception& e) {
        // Any exception comes back as Error with the renamed text, so callers see one type.
        throw Error(named_finally(e.what()));
    }
}

FlowResult SimpleFlasher::build_steps(const std::string& chipname, const std::string& chiptype,
                                      const std::optional<std::string>& cpu_type, const StationSettings& config,
                                      QZConfigParser& cfg) {
    // The flash id in the configuration that was passed in drives the whole build; build_image_set
    // sets it in its own copy first.
    if (!cfg.has_option("FLASH_CFG", "flash_id")) return {false, "Do not find flash_id in eflash_loader_cfg.ini"};
    const std::string flash_id = cfg.get("FLASH_CFG", "flash_id");
    // The "=========" marks make this a milestone line in the log pane.
    printf("========= chip flash id: " + flash_id + " =========");
    const std::string section = chiptype == "zv31x" ? "BOOTHEADER_CPU0_CFG" : "BOOTHEADER_CFG";
    // The flash parameters for this id go into the boot header configuration; an id this function
    // does not accept ends the build before anything is generated.
    if (!flow_update_flash_cfg(chipname, chiptype, flash_id, bh_cfg_file, false, section))
        return {false, "flash_id:" + flash_id + " do not support"};

    const bool encrypt = param_int(config, "mfg_encrypt") != 0;
    const std::string key = param_text(config, "mfg_key");
    const std::string iv = param_text(config, "mfg_iv");

    // Order matters: the boot2 header is generated and consumed by the boot2 image before the
    // firmware pass writes the boot header file and its configuration again.
    zv31x_fw_boot_head_gen(true, bh_cfg_file, encrypt, chipname, chiptype, cpu_type);
    const std::string boot2_cfg = (fs::path(img_dir) / "img_create_cfg_boot2.ini").string();
    // The boot2 image configuration is always a fresh copy of its template, so it keeps no hand
    // edits, unlike img_create_cfg.ini.
    copy_file_whole((fs::path(chip_dir()) / "img_create" / "img_create_cfg_boot2.conf").string(), boot2_cfg);
    zv31x_image_gen(chipname, chiptype, cpu_type, "boot2", boot2_file, key, iv, boot2_cfg);

    zv31x_fw_boot_head_gen(false, bh_cfg_file, encrypt, chipname, chiptype, cpu_type);
    // An empty configuration name makes zv31x_image_gen_cfg use or create img_create_cfg.ini in
    // img_dir.
    zv31x_image_gen(chipname, chiptype, cpu_type, "fw", bin_file, key, iv, "");
    return {true, ""};
}

std::shared_ptr<const ImageSet> SimpleFlasher::image_set_for(const std::string& flash_id, const StationSettings& config,
                                                             const QZConfigParser& cfg) {
    // A text from the configuration becomes a folder name: only a real id may.
    if (!is_flash_id(flash_id)) throw Error("flash_id:" + flash_id + " do not support");
    // The flow lock serialises lookups and builds in this process, and the chip directory lock
    // serialises them with other processes.
    std::lock_guard lock(flow_lock());
    const fs::path dir = chip_dir();
    const ChipDirLock chip_lock(dir);
    const auto shared = read_image_set_manifest(dir);
    // The shared set is handed out directly, and not cached, when its manifest names this flash
    // and its files still match the manifest.
    if (shared && shared->flash_id == flash_id && image_set_files_match(dir, *shared)) {
        return std::make_shared<const ImageSet>(dir, *shared, true);
    }
    auto& sets = built_sets();
    // Without a shared manifest the build part is empty, so such sets are keyed on the flash and
    // the settings alone.
    const std::string key = set_key(dir, flash_id, shared ? shared->build : "", config);
    if (const auto it = sets.find(key); it != sets.end()) return it->second;
    // Unused set folders are cleaned up before a new one is added, so the folder does not grow
    // with each build.
    remove_unused_image_sets(dir);
    // If the build throws, the map is left unchanged and any older entry for this flash stays
    // usable.
    auto set = build_image_set(flash_id, config, cfg);
    // An older set for this flash is handed out no more; it goes once no run uses it.
    std::erase_if(sets, [prefix = set_key_prefix(dir, flash_id)](const auto& entry) {
        return entry.first.rfind(prefix, 0) == 0;
    });
    sets.emplace(key, set);
    return set;
}

std::shared_ptr<const ImageSet> SimpleFlasher::build_image_set(const std::string& flash_id,
                                                               const StationSettings& config,
                                                               const QZConfigParser& cfg) const {
    const fs::path sets_dir = chip_dir() / fs::path(kImageSetsFolder);
    const std::string build = new_build_id();
    // The new build id makes each folder name unique, so a new set never overwrites one that a
    // board may still be reading.
    const fs::path final_dir = sets_dir / (flash_id + "-" + build);
    printf("========= building the images for flash " + flash_id + " in " + final_dir.string() + " =========");
    StagedOutputs stage(sets_dir);
    // The flow state's configuration is copied and only the flash id is changed, so the caller's
    // cfg keeps its own flash id.
    QZConfigParser for_id(cfg);
    for_id.set("FLASH_CFG", "flash_id", flash_id);
    // final_dir is given as the final root, so the generated configurations name the set folder
    // rather than the staging one.
    const FlowResult r =
        build_in(stage.root(), final_dir, chip_name, chip_type, flow_cpu_type(chip_name), config, for_id);
    if (!r.success) throw Error(r.error);
    const ImageSetManifest manifest = make_image_set_manifest(stage.root(), flash_id, chip_type, build);
    write_image_set_manifest(stage.root(), manifest);
    // The folder is moved into place only after its manifest is written, so a set folder without a
    // manifest is never committed.
    stage.commit_folder(final_dir);
    return std::make_shared<const ImageSet>(final_dir, manifest, false);
}

// Gives a file's path relative to the chip directory when it is one of the build outputs, and
// nullopt otherwise or when a path cannot be resolved.
std::optional<std::string> SimpleFlasher::build_output_of(const std::string& name) const {
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');  // as the loader reads it
    std::error_code ec;
    // weakly_canonical resolves ".." and links in the parts that exist, so differently spelled
    // names for the same output compare equal after lexically_relative.
    const fs::path file = fs::weakly_canonical(resolve_app_path(n), ec);
    if (ec) return std::nullopt;
    const fs::path dir = fs::weakly_canonical(chip_dir(), ec);
    if (ec) return std::nullopt;
    // A file outside the chip directory gives a relative path starting with "..", which no output
    // name matches.
    const std::string rel = file.lexically_relative(dir).generic_string();
    const auto& outputs = build_output_names();
    if (std::find(outputs.begin(), outputs.end(), rel) == outputs.end()) return std::nullopt;
    return rel;
}

// Called through the loader's flash id hook for each board. It returns true when the run may go on
// with the configuration as set here, and false with code 0060 when no fitting images exist.
bool SimpleFlasher::use_image_set(const std::string& flash_id, const StationSettings& config, QZConfigParser& cfg,
                                  const RunFiles& originals, std::shared_ptr<const ImageSet>& in_use,
                                  ZVRK_Eflash_Loader& loader) {
    // The set of the board before goes first: a build waiting for it to end
    // may hold the lock this pick needs.
    in_use.reset();
    // Each board starts from the names the run began with (an auto run meets board after board).
    if (originals.flash) cfg.set("FLASH_CFG", "file", *originals.flash);
    if (originals.efuse) cfg.set("EFUSE_CFG", "file", *originals.efuse);
    if (originals.mask) cfg.set("EFUSE_CFG", "maskfile", *originals.mask);
    // The flash file entry may list several files separated by white space; each one is mapped on
    // its own.
    const std::vector<std::string> flash_files =
        originals.flash ? split_white(*originals.flash) : std::vector<std::string>{};
    bool any_output = false;
    for (const auto& f : flash_files) any_output = any_output || build_output_of(f).has_value();
    for (const auto& f : {originals.efuse, originals.mask}) any_output = any_output || (f && build_output_of(*f));
    // The configuration names only files the build does not produce, so they are used as they are
    // for every flash.
    if (!any_output) return true;  // the operator's own files: nothing was built for a flash
    try {
        auto set = image_set_for(flash_id, config, cfg);
        // The shared set's files are where the configuration already names them, so the restored
        // names stand and the set is only held.
        if (set->shared()) {
            in_use = std::move(set);
            return true;
        }
        const fs::path base = app_path();
        // Names that are not build outputs are kept. An output missing from the set throws, is
        // caught below and fails this board.
        const auto from_set = [&](const std::string& name) {
            const auto output = build_output_of(name);
            if (!output) return name;
            if (!set->has(*output)) throw Error(name + " is not among the images built for flash " + flash_id);
            const fs::path file = set->dir() / *output;
            // The name keeps its form: an absolute name stays absolute, and a relative one becomes
            // relative to the application path, as the loader resolves it.
            return fs::path(name).is_absolute() ? file.string() : file.lexically_relative(base).generic_string();
        };
        std::vector<std::string> mapped;
        mapped.reserve(flash_files.size());
        for (const auto& f : flash_files) mapped.push_back(from_set(f));
        if (originals.flash) cfg.set("FLASH_CFG", "file", join_blanks(mapped));
        if (originals.efuse) cfg.set("EFUSE_CFG", "file", from_set(*originals.efuse));
        if (originals.mask) cfg.set("EFUSE_CFG", "maskfile", from_set(*originals.mask));
        printf("Images of flash " + flash_id + " from " + set->dir().string());
        in_use = std::move(set);
        return true;
    } catch (const std::exception& e) {
        printf("No images for flash " + flash_id + ": " + e.what());
        loader.error_code_print("0060");
        // The configuration now holds the original names again, because they were restored at the
        // top.
        return false;
    }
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
        // The CPU0 section is preferred when the file has one; otherwise the single-CPU section is
        // used.
        section = cfg.has_section("BOOTHEADER_CPU0_CFG") ? "BOOTHEADER_CPU0_CFG" : "BOOTHEADER_CFG";
    }
    if (!cfg.has_section(section)) throw Error(config_file + " has no section " + section);
    if (boot2) {
        // The boot2 pass sets these keys in the file itself. The firmware pass sets only
        // encrypt_type, so these values are still in the file when it runs.
        cfg.set(section, "img_start", "0x2000");
        cfg.set(section, "cache_enable", "1");
        cfg.set(section, "crc_ignore", "1");
        cfg.set(section, "hash_ignore", "1");
        if (cpu_type) cfg.set(section, "halt_cpu1", "1");
        cfg.set(section, "key_sel", "0");
    }
    cfg.set(section, "encrypt_type", encrypt ? "1" : "0");
    // The configuration is written back before the header is generated, and the output goes to
    // bh_file's folder; on a staged flasher that is the staging root.
    cfg.write(config_file);
    flow_efuse_boothd_create_process(chipname, chiptype, config_file, fs::path(bh_file).parent_path().string());
}

std::string SimpleFlasher::zv31x_image_gen_cfg(const std::string& chiptype, const std::string& raw_bin_name,
                                               const std::string& bintype, const std::string& key,
                                               const std::string& iv, const std::string& cfg_ini,
                                               const std::optional<std::string>& cpu_type) {
    const fs::path templates = app_path() / chip_name / "img_create";
    // An empty img_dir means the outputs are written next to the templates.
    const fs::path out_dir = img_dir.empty() ? templates : fs::path(img_dir);
    std::string file = cfg_ini;
    if (file.empty()) {
        file = (out_dir / "img_create_cfg.ini").string();
        if (!fs::exists(file)) {
            const char* tmpl = chiptype == "zv31x" ? "img_create_cfg_dp.conf" : "img_create_cfg.conf";
            copy_file_whole((templates / tmpl).string(), file);
        }
    }
    std::string bootinfo;
    std::string img;
    if (bintype == "fw") {
        // With CPU type "CPU0" the firmware gives "bootinfo_cpu0.bin" and "img_cpu0.bin", and
        // without one "bootinfo.bin" and "img.bin". Any other bintype such as "boot2" gives
        // "bootinfo_boot2.bin" and "img_boot2.bin".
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
    // The image configuration points at this flasher's boot header, efuse files and raw binary, so
    // a staged flasher's outputs are the ones used.
    cfg.set(section, "boot_header_file", bh_file);
    cfg.set(section, "efuse_file", efuse_file);
    cfg.set(section, "efuse_mask_file", efuse_mask_file);
    cfg.set(section, "segdata_file", raw_bin_name);
    cfg.set(section, "bootinfo_file", (out_dir / bootinfo).string());
    cfg.set(section, "img_file", (out_dir / img).string());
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
    // The configuration is written before the image builder reads it, and its path is what the
    // builder gets.
    const std::string path = zv31x_image_gen_cfg(chiptype, raw_bin_name, bintype, key, iv, cfg_ini, cpu_type);
    // The key and IV go to the builder in memory: no file ever holds them, so
    // a stopped or killed build cannot leave them on disk.
    if (!create_sp_media_image_file(path, chiptype, cpu_type, ImageKeyOverrides{key, iv}))
        throw Error("image creation from " + path + " failed");
}

}  // namespace zvrk::station
