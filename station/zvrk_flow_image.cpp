// The image builder entries of the build step.
#include "image/zvrk_efuse_boothd_create.hpp"
#include "image/zvrk_flash_select.hpp"
#include "image/zvrk_img_create.hpp"
#include "station/zvrk_simple_flasher.hpp"

namespace zvrk::station {

bool flow_update_flash_cfg(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                           const std::string& file, bool create, const std::string& section) {
    return update_flash_cfg(chipname, chiptype, flash_id, file, create, section);
}

void flow_efuse_boothd_create_process(const std::string& chipname, const std::string& chiptype,
                                      const std::string& config_file) {
    // Images built after a failed boot header would carry the previous build's
    // header (another flash, another encryption) and still report success.
    if (!efuse_boothd_create_process(chipname, chiptype, config_file))
        throw Error("boot header creation from " + config_file + " failed");
}

void flow_create_sp_media_image_file(const std::string& path, const std::string& chiptype,
                                     const std::optional<std::string>& cpu_type) {
    // A build whose image was not made must not be reported as a success.
    if (!create_sp_media_image_file(path, chiptype, cpu_type)) throw Error("image creation from " + path + " failed");
}

}  // namespace zvrk::station
