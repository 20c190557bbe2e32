#pragma once
// The production flow: "build" (boot header, efuse data and images for the
// chosen chip), "download" (one loader run on one board) and "auto" (board
// after board on the same link), and the rebuild after another flash was found.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "loader/zvrk_eflash_loader.hpp"
#include "util/globalvar.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::station {

// Result of the flow: true, or an error text / tool error code / the loader run's result.
using FlowResult = LoaderRunResult;

// The one process-wide lock that keeps builds whole: the chip directory's
// build files are never written by two threads at once.
std::mutex& flow_lock();

// The CPU type of a chip directory: the first cpu_type entry of that name
// ("CPU0" for zv31x), none for the others.
std::optional<std::string> flow_cpu_type(const std::string& chip_name);

// The efuse mask file beside an efuse file: "efuse.bin" -> "efuse_mask.bin",
// "efuse" -> "efuse_mask".
std::string mask_file_name(const std::string& efuse_file);

// Lets another thread end a run: no further attempt, nothing more reported.
class StopFlag {
public:
    void request() { stop_.store(true); }
    bool requested() const { return stop_.load(); }

private:
    std::atomic<bool> stop_{false};
};

// The flow state of one build or one task run: the chip pair and the paths of
// its chip directory (absolute, under app_path/chip_name).
class SimpleFlasher {
public:
    std::string chip_name;
    std::string chip_type;
    std::string bh_cfg_file_org;
    std::string bh_cfg_file;
    std::string bh_file;
    std::string efuse_file;
    std::string efuse_mask_file;
    std::string bin_file;
    std::string boot2_file;

    // "build", "download" or "auto". `loader` and `callback` are not used by
    // "build". `stop` (optional) ends the auto loop before its next attempt and
    // silences the callback.
    FlowResult flasher_download_thread(const std::string& chipname, const std::string& chiptype, const std::string& act,
                                       const StationSettings& config, QZConfigParser& cfg,
                                       ZVRK_Eflash_Loader* eflash_loader_t, const ProgressCallback& callback,
                                       const StopFlag* stop = nullptr);

    // The build step; true or an error text. The caller holds the flow lock.
    FlowResult flasher_download_cfg_ini_gen(const std::string& chipname, const std::string& chiptype,
                                            const std::optional<std::string>& cpu_type, const StationSettings& config,
                                            QZConfigParser& cfg);

    // The rebuild after another flash: bound to the run's own settings and
    // loader configuration (which the loader run has just updated), so that
    // slots meeting other flashes at the same time each rebuild with their own.
    FlowResult create_simple_callback(const StationSettings& config, QZConfigParser& cfg);

    // Sets the boot keys in the configuration file `config_file` and generates
    // the boot header and efuse data from it.
    void zv31x_fw_boot_head_gen(bool boot2, const std::string& config_file, bool encrypt = false,
                                const std::string& chipname = "zv31x", const std::string& chiptype = "zv31x",
                                const std::optional<std::string>& cpu_type = std::nullopt);
    // Prepares an image configuration file and returns its path.
    std::string zv31x_image_gen_cfg(const std::string& chiptype, const std::string& raw_bin_name,
                                    const std::string& bintype, const std::string& key, const std::string& iv,
                                    const std::string& cfg_ini, const std::optional<std::string>& cpu_type);
    void zv31x_image_gen(const std::string& chipname, const std::string& chiptype,
                         const std::optional<std::string>& cpu_type, const std::string& bintype,
                         const std::string& raw_bin_name, const std::string& key, const std::string& iv,
                         const std::string& cfg_ini);

private:
    FlowResult auto_loop(const std::string& options, QZConfigParser& cfg, const std::string& loader_file,
                         ZVRK_Eflash_Loader& loader, const ProgressCallback& callback, const RebuildCallback& rebuild,
                         const StopFlag* stop);
    std::string chip_dir() const;
};

// Builds the flow state for the pair and resets the boot header working copy
// from its template (under the flow lock).
SimpleFlasher flasher_init(const std::string& chipname, const std::string& chiptype);

// The image builder entries the build step calls (boot header and efuse data,
// firmware images, flash parameters by JEDEC id).
bool flow_update_flash_cfg(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                           const std::string& file, bool create, const std::string& section);
void flow_efuse_boothd_create_process(const std::string& chipname, const std::string& chiptype,
                                      const std::string& config_file);
void flow_create_sp_media_image_file(const std::string& path, const std::string& chiptype,
                                     const std::optional<std::string>& cpu_type);

}  // namespace zvrk::station
