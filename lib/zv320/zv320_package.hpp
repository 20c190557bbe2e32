#pragma once
// Family package of the single-CPU family "zv320".
#include <string>
#include <vector>

#include "family/zvrk_family.hpp"

namespace zvrk::zv320 {

// Field tables of the boot header and the efuse record.
const FieldTable& bootheader_cfg_keys();
const FieldTable& efuse_cfg_keys();
FlashSelectDo flash_select_do();
JlinkLoadCfg jlink_load_cfg();
OpenocdLoadCfg openocd_load_cfg();
PartitionCfg partition_cfg_do();
// The AES flash key record: for "flash_aes_key" and value[0] a key as hex
// text, the 128-byte efuse data and mask; all zero for any other name.
EfuseImage efuse_data_create(const std::string& name, const std::vector<std::string>& value);

}  // namespace zvrk::zv320
