/*
 * Fixed J-Link settings for zv320: handshake, data and load addresses, and a RISC-V core over
 * JTAG.
 */
#include "zv320/zv320_package.hpp"

namespace zvrk::zv320 {

JlinkLoadCfg jlink_load_cfg() {
    return {
        .jlink_shake_hand_addr = "4201bff0",
        .jlink_data_addr = "4201c000",
        .jlink_load_addr = "22010000",
        .jlink_core_type = "RISC-V",
        .jlink_set_tif = 0,  // JTAG
        .jlink_run_addr = "22010000",
    };
}

}  // namespace zvrk::zv320
