#pragma once
// The family registry: each chip family code ("zv320", "zv31x") has a family
// package of data and small functions, looked up by chip_type at run time.
// A member that a family lacks raises zvrk::Error at the moment it is used,
// so a family without (say) an OpenOCD load record fails exactly where the
// OpenOCD path needs it, not when the package is looked up.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "family/zvrk_field_table.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

// Where the debug links find the mailbox and put the eflash loader.
// Addresses are eight hex digits without "0x".
struct JlinkLoadCfg {
    std::string jlink_shake_hand_addr;
    std::string jlink_data_addr;
    std::string jlink_load_addr;
    std::string jlink_core_type;
    int jlink_set_tif = 0;  // 0 JTAG, 1 SWD
    std::string jlink_run_addr;
};

struct OpenocdLoadCfg {
    std::string openocd_shake_hand_addr;
    std::string openocd_data_addr;
    std::string openocd_load_addr;
    std::string openocd_core_type;
    int openocd_set_tif = 0;
    std::string openocd_run_addr;
};

// What one copy of the on-chip partition table says about itself.
struct PtCheck {
    bool valid = false;
    std::uint32_t entries = 0;
    std::uint32_t age = 0;  // grows with every rewrite of the table
    bool operator==(const PtCheck&) const = default;
};

// The partition facts of a family: where the two copies of the table lie, the
// firmware entry's name, and how a copy is validated and dated.
struct PartitionCfg {
    std::string partition1_addr;  // hex without "0x"
    std::string partition2_addr;
    std::string fireware_name;
    // Validates one copy (the 1024 bytes read; empty when the read failed).
    std::function<PtCheck(ByteView table)> check_pt_data;
};

// The table layout both families share (docs/partition_table.md): bytes 0-3
// the magic "ZVPT", 4-5 the entry count (at most 28), 8-11 the age, 12-15 the
// CRC-32 of bytes 0-11 followed by the entries. A copy too short for its
// header or its entries (a failed read gives none) is invalid.
PtCheck check_zvpt_table(ByteView table);

// (efuse data, efuse mask)
using EfuseImage = std::pair<Bytes, Bytes>;
using EfuseDataCreate = std::function<EfuseImage(const std::string& name, const std::vector<std::string>& value)>;

// Flash parameter selection by JEDEC id (the same rule in both families).
struct FlashSelectDo {
    // (chipname, chiptype, flash_id, file, create, section): false when no
    // usable parameter file exists; otherwise the section is updated.
    std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                       const std::string&)>
        update_flash_cfg_do;
    // (cfg_dir, flash_id): the chosen file name without directory, or "".
    std::function<std::string(const std::string&, const std::string&)> get_suitable_file_name;
    std::function<std::vector<std::string>()> get_supported_flash_do;
};

// AES key and IV as hex text for one media image build, taking the place of
// aes_key_org and aes_iv of the image section in memory only: the production
// flow hands the operator's key to the builder without writing it to any
// file. An empty text leaves the configuration file's own value.
struct ImageKeyOverrides {
    std::string aes_key_org;
    std::string aes_iv;
};

// Image creation of a family (the command-style build and the production
// flow's media image); both return true when every build succeeded.
struct ImgCreateDo {
    // (options, img_dir_path, config_file)
    std::function<bool(const std::vector<std::string>&, const std::string&, const std::optional<std::string>&)>
        img_create_do;
    // (config, cpu_type, keys)
    std::function<bool(const std::string&, const std::optional<std::string>&, const ImageKeyOverrides&)>
        create_sp_media_image;
};

class FamilyPackage {
public:
    std::string code;
    bool dual_cpu = false;  // two CPUs: 8192-byte boot header record, CPU0/CPU1 images
    const FieldTable* bootheader_keys = nullptr;
    const FieldTable* efuse_keys = nullptr;
    FlashSelectDo flash_select;
    ImgCreateDo img_create;
    std::optional<JlinkLoadCfg> jlink;
    std::optional<OpenocdLoadCfg> openocd;
    std::optional<PartitionCfg> partition;
    EfuseDataCreate efuse_builder;

    // Each raises zvrk::Error when the family has no such member.
    const FieldTable& bootheader_cfg_keys() const;
    const FieldTable& efuse_cfg_keys() const;
    const FlashSelectDo& flash_select_do() const;
    const ImgCreateDo& img_create_do() const;
    const JlinkLoadCfg& jlink_load_cfg() const;
    const OpenocdLoadCfg& openocd_load_cfg() const;
    const PartitionCfg& partition_cfg_do() const;
    EfuseImage efuse_data_create(const std::string& name, const std::vector<std::string>& value) const;
};

// The package of a family code; zvrk::Error for a code without a package.
const FamilyPackage& family_package(const std::string& chip_type);
// The family codes that have a package.
std::vector<std::string> family_codes();

}  // namespace zvrk
