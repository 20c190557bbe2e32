// The image builder entries of the build step. The image library is joined
// here once it offers them; until then a build ends with a clear error.
#include "station/zvrk_simple_flasher.hpp"

namespace zvrk::station {

namespace {
[[noreturn]] void no_image_builder(const char* what) {
    throw Error(std::string("image building is not part of this build (") + what + ")");
}
}  // namespace

bool flow_update_flash_cfg(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                           const std::string&) {
    no_image_builder("update_flash_cfg");
}

void flow_efuse_boothd_create_process(const std::string&, const std::string&, const std::string&) {
    no_image_builder("efuse_boothd_create_process");
}

void flow_create_sp_media_image_file(const std::string&, const std::string&, const std::optional<std::string>&) {
    no_image_builder("create_sp_media_image_file");
}

}  // namespace zvrk::station
