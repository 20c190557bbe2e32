#pragma once
// Family package of the dual-CPU family "zv31x". It has no OpenOCD load record
// and no efuse data builder.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "family/zvrk_family.hpp"

namespace zvrk::zv31x {

// Field tables of the boot header and the efuse record.
const FieldTable& bootheader_cfg_keys();
const FieldTable& efuse_cfg_keys();
FlashSelectDo flash_select_do();
JlinkLoadCfg jlink_load_cfg();
PartitionCfg partition_cfg_do();

// Image creation (module img_create_do). The configuration is read by the
// entry points and handed to every step.
void usage();
bool img_create_do(const std::vector<std::string>& options, const std::string& img_dir_path,
                   const std::optional<std::string>& config_file);
// The production flow's media image; `keys` take the place of the section's
// aes_key_org and aes_iv in memory.
bool create_sp_media_image(const std::string& config, const std::optional<std::string>& cpu_type,
                           const ImageKeyOverrides& keys = {});
// One image: img_type "cpu0" (Img_CPU0_Cfg), "cpu1" (Img_CPU1_Cfg) or any
// other (Img_Cfg); status "OK" or "FAIL" and the SHA-256 of its hash input.
std::pair<std::string, Bytes> img_creat_process(const QZConfigParser& cfg, const std::string& img_type, int flash_img);
// Efuse files of Img_Cfg, Img_CPU0_Cfg or Img_CPU1_Cfg.
void img_update_efuse_sp(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash,
                         int flash_encryp_type, const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                         const std::optional<Bytes>& sec_eng_key);
void img_update_efuse_cpu0(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash,
                           int flash_encryp_type, const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                           const std::optional<Bytes>& sec_eng_key);
void img_update_efuse_cpu1(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash,
                           int flash_encryp_type, const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                           const std::optional<Bytes>& sec_eng_key);
// Countersigns another CPU's signed image: the signer's public key block and
// signature over `hash` into bytes 244-311 and 384-455 of the image file, and
// the signer's key hash into its efuse files. zvrk::Error for an image that is
// not signed or shorter than 456 bytes (left untouched).
void sign_process(const QZConfigParser& cfg, ByteView hash, const std::string& image_file,
                  const std::string& privatekey_file, const std::string& publickey_file, const std::string& signer);
// CPU0's whole interface image followed by CPU1's, as wholeimg_cpu0_cpu1_if.bin.
void bind_if_img(const QZConfigParser& cfg, const std::string& img_dir_path);

}  // namespace zvrk::zv31x
