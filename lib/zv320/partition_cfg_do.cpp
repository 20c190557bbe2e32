/*
 * Fixed zv320 partition settings: addresses E000 and F000, name FW, and check_zvpt_table as the
 * data check.
 */
#include "zv320/zv320_package.hpp"

namespace zvrk::zv320 {

PartitionCfg partition_cfg_do() {
    return {
        .partition1_addr = "E000",
        .partition2_addr = "F000",
        .fireware_name = "FW",
        .check_pt_data = check_zvpt_table,
    };
}

}  // namespace zvrk::zv320
