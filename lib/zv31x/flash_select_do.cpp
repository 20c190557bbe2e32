/*
 * Packs flash_select's update_flash_cfg_do, get_suitable_file_name and get_supported_flash_do, in
 * that order, into one FlashSelectDo record.
 */
#include "family/zvrk_flash_select_do.hpp"
#include "zv31x/zv31x_package.hpp"

namespace zvrk::zv31x {

FlashSelectDo flash_select_do() {
    return {flash_select::update_flash_cfg_do, flash_select::get_suitable_file_name,
            flash_select::get_supported_flash_do};
}

}  // namespace zvrk::zv31x
