#include "zv31x/zv31x_package.hpp"

namespace zvrk::zv31x {

JlinkLoadCfg jlink_load_cfg() {
    return {
        .jlink_shake_hand_addr = "00417ffc",
        .jlink_data_addr = "00400000",
        .jlink_load_addr = "0040c000",
        .jlink_core_type = "Cortex-M4",
        .jlink_set_tif = 1,  // SWD
        // Unused on this family: its loader starts from the entry address and stack
        // pointer written into the core's registers.
        .jlink_run_addr = "22010000",
    };
}

}  // namespace zvrk::zv31x
