/*
 * Chooses the chip family's image builder by chiptype and hands it the request, adding only a
 * default directory and empty key overrides where the caller gives none.
 */
#include "image/zvrk_img_create.hpp"

#include "family/zvrk_family.hpp"

namespace zvrk {

bool img_create(const std::vector<std::string>& options, const std::string& chipname, const std::string& chiptype,
                const std::optional<std::string>& img_dir, const std::optional<std::string>& config_file) {
    const FamilyPackage& family = family_package(chiptype);
    // chipname is used only for the default directory app_path/<chipname>/img_create.
    const std::string dir = img_dir ? *img_dir : (app_path() / chipname / "img_create").string();
    return family.img_create_do().img_create_do(options, dir, config_file);
}

bool create_sp_media_image_file(const std::string& config, const std::string& chiptype,
                                const std::optional<std::string>& cpu_type) {
    // Without overrides, a default-constructed ImageKeyOverrides is passed.
    return create_sp_media_image_file(config, chiptype, cpu_type, ImageKeyOverrides{});
}

bool create_sp_media_image_file(const std::string& config, const std::string& chiptype,
                                const std::optional<std::string>& cpu_type, const ImageKeyOverrides& keys) {
    return family_package(chiptype).img_create_do().create_sp_media_image(config, cpu_type, keys);
}

}  // namespace zvrk
