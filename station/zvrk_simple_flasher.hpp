#pragma once
// The production flow: "build" (boot header, efuse data and images for the
// chosen chip), "download" (one loader run on one board) and "auto" (board
// after board on the same link), and the rebuild after another flash was found.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// build files are never written by two threads at once. Builds also take the
// chip directory's build lock (ChipDirLock), after this one, against other processes.
std::mutex& flow_lock();

class ImageSet;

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
    // Where the image outputs and the image configuration working copies are
    // written: the chip directory's img_create, or a build's staging folder.
    std::string img_dir;
    // How long a build waits for the boards being programmed from the shared
    // set (by any process) to end before it gives up. Shorter than the build
    // lock's wait, so that the runs queued behind the build get their turn.
    std::chrono::milliseconds shared_set_wait{std::chrono::seconds(45)};

    // "build", "download" or "auto". `loader` and `callback` are not used by
    // "build". `stop` (optional) ends the auto loop before its next attempt and
    // silences the callback.
    FlowResult flasher_download_thread(const std::string& chipname, const std::string& chiptype, const std::string& act,
                                       const StationSettings& config, QZConfigParser& cfg,
                                       ZVRK_Eflash_Loader* eflash_loader_t, const ProgressCallback& callback,
                                       const StopFlag* stop = nullptr);

    // The build step; true or an error text. The caller holds the flow lock.
    // The outputs (boot header, efuse data and mask, images, working copies)
    // are built in a staging folder and swapped into the chip directory only
    // when all were written, with a manifest naming the flash id they are for;
    // a failed build leaves the chip directory as it was.
    FlowResult flasher_download_cfg_ini_gen(const std::string& chipname, const std::string& chiptype,
                                            const std::optional<std::string>& cpu_type, const StationSettings& config,
                                            QZConfigParser& cfg);

    // The rebuild after another flash: the image set for the flash id that the
    // loader run has just put into `cfg`, built with the run's own settings once
    // per process into a folder of its own (image_set_for). The chip
    // directory's shared set is never touched.
    FlowResult create_simple_callback(const StationSettings& config, QZConfigParser& cfg);

    // The images for a board with `flash_id`: the chip directory's shared set
    // when its manifest names that id and its files are as built; otherwise a
    // set built for the id (first board with it in this process, under the flow
    // lock and the build lock) in image_sets/ of the chip directory, never
    // rewritten afterwards. Error when no set can be built.
    std::shared_ptr<const ImageSet> image_set_for(const std::string& flash_id, const StationSettings& config,
                                                  const QZConfigParser& cfg);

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
    // The file names of a run that may be build outputs, as the run began.
    struct RunFiles {
        std::optional<std::string> flash;
        std::optional<std::string> efuse;
        std::optional<std::string> mask;
    };
    // The flash-id hook of a run: points the run's build outputs at the set for
    // the board's flash (`in_use` keeps that set while the run programs from it).
    bool use_image_set(const std::string& flash_id, const StationSettings& config, QZConfigParser& cfg,
                       const RunFiles& originals, std::shared_ptr<const ImageSet>& in_use, ZVRK_Eflash_Loader& loader);
    // The output name (relative to the chip directory) that a run's file name
    // stands for, when it is one of this chip directory's build outputs.
    std::optional<std::string> build_output_of(const std::string& name) const;
    // The build step on a staging folder `root`, errors naming `final_root` for it.
    FlowResult build_in(const std::filesystem::path& root, const std::filesystem::path& final_root,
                        const std::string& chipname, const std::string& chiptype,
                        const std::optional<std::string>& cpu_type, const StationSettings& config,
                        QZConfigParser& cfg) const;
    FlowResult build_steps(const std::string& chipname, const std::string& chiptype,
                           const std::optional<std::string>& cpu_type, const StationSettings& config,
                           QZConfigParser& cfg);
    std::shared_ptr<const ImageSet> build_image_set(const std::string& flash_id, const StationSettings& config,
                                                    const QZConfigParser& cfg) const;
    FlowResult auto_loop(const std::string& options, QZConfigParser& cfg, const std::string& loader_file,
                         ZVRK_Eflash_Loader& loader, const ProgressCallback& callback, const RebuildCallback& rebuild,
                         const StopFlag* stop, const std::function<void()>& board_done);
    std::string chip_dir() const;
};

// Builds the flow state for the pair and resets the boot header working copy
// from its template (under the flow lock).
SimpleFlasher flasher_init(const std::string& chipname, const std::string& chiptype);

// The image builder entries the build step calls (boot header and efuse data,
// firmware images, flash parameters by JEDEC id).
bool flow_update_flash_cfg(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                           const std::string& file, bool create, const std::string& section);
// Writes the boot headers, flash_para.bin, efusedata.bin and its mask into
// `out_dir` (named as the image builder names its default outputs).
void flow_efuse_boothd_create_process(const std::string& chipname, const std::string& chiptype,
                                      const std::string& config_file, const std::string& out_dir);
void flow_create_sp_media_image_file(const std::string& path, const std::string& chiptype,
                                     const std::optional<std::string>& cpu_type);

}  // namespace zvrk::station
