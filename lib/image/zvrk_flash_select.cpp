/*
 * Forwards flash-selection calls to the object the chip family supplies, chosen by chiptype; each
 * function is a single delegation with no state of its own.
 */
#include "image/zvrk_flash_select.hpp"

#include "family/zvrk_family.hpp"

namespace zvrk {

bool update_flash_cfg(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                      const std::string& file, bool create, const std::string& section) {
    return family_package(chiptype).flash_select_do().update_flash_cfg_do(chipname, chiptype, flash_id, file, create,
                                                                          section);
}

std::string get_suitable_file_name(const std::string& cfg_dir, const std::string& flash_id,
                                   const std::string& chiptype) {
    // chiptype only picks the family here and is not passed on.
    return family_package(chiptype).flash_select_do().get_suitable_file_name(cfg_dir, flash_id);
}

std::vector<std::string> get_supported_flash(const std::string& chiptype) {
    return family_package(chiptype).flash_select_do().get_supported_flash_do();
}

}  // namespace zvrk
