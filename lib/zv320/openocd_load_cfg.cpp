/*
 * Fixed OpenOCD settings for zv320, with the same addresses as its J-Link record and load and run
 * at 22010000.
 */
#include "zv320/zv320_package.hpp"

namespace zvrk::zv320 {

OpenocdLoadCfg openocd_load_cfg() {
    return {
        .openocd_shake_hand_addr = "4201bff0",
        .openocd_data_addr = "4201c000",
        .openocd_load_addr = "22010000",
        .openocd_core_type = "RISC-V",
        .openocd_set_tif = 0,
        .openocd_run_addr = "22010000",
    };
}

}  // namespace zvrk::zv320
