#pragma once
// Family package of the dual-CPU family "zv31x". It has no OpenOCD load record
// and no efuse data builder.
#include "family/zvrk_family.hpp"

namespace zvrk::zv31x {

// Field tables of the boot header and the efuse record.
const FieldTable& bootheader_cfg_keys();
const FieldTable& efuse_cfg_keys();
FlashSelectDo flash_select_do();
JlinkLoadCfg jlink_load_cfg();
PartitionCfg partition_cfg_do();

}  // namespace zvrk::zv31x
