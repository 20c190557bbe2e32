#pragma once
// Family package of the single-CPU family "zv320".
#include <optional>
#include <string>
#include <utility>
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

// Image creation (module img_create_do). The configuration is read by the
// entry points and handed to every step.
void usage();
bool img_create_do(const std::vector<std::string>& options, const std::string& img_dir_path,
                   const std::optional<std::string>& config_file);
// The production flow's media image; `keys` take the place of the section's
// aes_key_org and aes_iv in memory.
bool create_sp_media_image(const std::string& config, const std::optional<std::string>& cpu_type,
                           const ImageKeyOverrides& keys = {});
// One image from section Img_Cfg (flash_img 1 media, 0 interface): status
// "OK" or "FAIL" and the SHA-256 of its hash input, which a signature signs.
std::pair<std::string, Bytes> img_creat_process(const QZConfigParser& cfg, int flash_img);
// Efuse files of Img_Cfg: AES mode, sign mode, key hash, keys and lock bits.
void img_update_efuse(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash, int flash_encryp_type,
                      const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                      const std::optional<Bytes>& sec_eng_key);

}  // namespace zvrk::zv320
