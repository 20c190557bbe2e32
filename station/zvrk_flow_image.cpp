// The image builder entries of the build step.
#include <filesystem>
#include <utility>

#include "image/zvrk_efuse_boothd_create.hpp"
#include "image/zvrk_flash_select.hpp"
#include "image/zvrk_img_create.hpp"
#include "station/zvrk_simple_flasher.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

bool flow_update_flash_cfg(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                           const std::string& file, bool create, const std::string& section) {
    return update_flash_cfg(chipname, chiptype, flash_id, file, create, section);
}

void flow_efuse_boothd_create_process(const std::string& chipname, const std::string& chiptype,
                                      const std::string& config_file, const std::string& out_dir) {
    // The image builder's own sequence, with the outputs named into out_dir
    // (a build's staging folder) under the names it gives them by default.
    const Bytes raw = read_file_bytes(config_file);
    const std::string text(raw.begin(), raw.end());
    const fs::path dir(out_dir);
    bool headers = true;
    for (const auto& [section, output] :
         {std::pair{"BOOTHEADER_CFG", "bootheader.bin"}, std::pair{"BOOTHEADER_CPU0_CFG", "bootheader_cpu0.bin"},
          std::pair{"BOOTHEADER_CPU1_CFG", "bootheader_cpu1.bin"}}) {
        if (text.find(section) != std::string::npos)
            headers &= bootheader_create_do(chipname, chiptype, config_file, section, (dir / output).string(), false);
    }
    // The mask's name is made by turning every ".bin" of the given name into
    // "_mask.bin": given relative to app_path, only the file's own name has one.
    fs::path efuse = dir / "efusedata.bin";
    const fs::path rel = efuse.lexically_relative(app_path());
    if (!rel.empty() && *rel.begin() != "..") efuse = rel;
    if (efuse.parent_path().string().find(".bin") != std::string::npos)
        throw Error("efuse output folder " + dir.string() + " has \".bin\" in its name");
    efuse_create_process(chipname, chiptype, config_file, efuse.string());
    // Images built after a failed boot header would carry the previous build's
    // header (another flash, another encryption) and still report success.
    if (!headers) throw Error("boot header creation from " + config_file + " failed");
}

void flow_create_sp_media_image_file(const std::string& path, const std::string& chiptype,
                                     const std::optional<std::string>& cpu_type) {
    // A build whose image was not made must not be reported as a success.
    if (!create_sp_media_image_file(path, chiptype, cpu_type)) throw Error("image creation from " + path + " failed");
}

}  // namespace zvrk::station
