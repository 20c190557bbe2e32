/*
 * Builds the registry of chip family packages and the checked accessors over them. Each make_
 * function fills a FamilyPackage from its family's module; registry() builds the map once, and
 * family_package looks a code up in it. Members a family leaves empty, such as zv31x's OpenOCD
 * record and efuse builder, raise zvrk::Error only when their accessor is called. check_zvpt_table
 * validates one copy of the partition table.
 */
#include "family/zvrk_family.hpp"

#include <map>

#include "family/zvrk_flash_select_do.hpp"
#include "zv31x/zv31x_package.hpp"
#include "zv320/zv320_package.hpp"

namespace zvrk {

namespace {

FamilyPackage make_zv320() {
    FamilyPackage p;
    p.code = "zv320";
    p.bootheader_keys = &zv320::bootheader_cfg_keys();
    p.efuse_keys = &zv320::efuse_cfg_keys();
    p.flash_select = zv320::flash_select_do();
    p.img_create = {zv320::img_create_do, zv320::create_sp_media_image};
    p.jlink = zv320::jlink_load_cfg();
    p.openocd = zv320::openocd_load_cfg();
    p.partition = zv320::partition_cfg_do();
    p.efuse_builder = zv320::efuse_data_create;
    return p;
}

FamilyPackage make_zv31x() {
    FamilyPackage p;
    p.code = "zv31x";
    // dual_cpu is set only here; zv320 keeps the default of false.
    p.dual_cpu = true;
    p.bootheader_keys = &zv31x::bootheader_cfg_keys();
    p.efuse_keys = &zv31x::efuse_cfg_keys();
    p.flash_select = zv31x::flash_select_do();
    p.img_create = {zv31x::img_create_do, zv31x::create_sp_media_image};
    p.jlink = zv31x::jlink_load_cfg();
    p.partition = zv31x::partition_cfg_do();
    return p;
}

// A function-local static, built on the first call and shared by every later call.
const std::map<std::string, FamilyPackage>& registry() {
    static const std::map<std::string, FamilyPackage> packages = {
        {"zv320", make_zv320()},
        {"zv31x", make_zv31x()},
    };
    return packages;
}

// Shared by every accessor, so a missing member always raises the same form of message, naming
// both the family and the member.
[[noreturn]] void lacks(const std::string& code, const char* member) {
    throw Error("chip family " + code + " has no " + member);
}

}  // namespace

PtCheck check_zvpt_table(ByteView table) {
    constexpr std::uint32_t kMagic = 0x5450565A;  // "ZVPT" in memory order
    constexpr std::size_t kCopy = 1024;
    constexpr std::size_t kHeader = 16;
    constexpr std::size_t kEntry = 36;
    // (1024 - 16) / 36 gives 28 entries in one 1024-byte copy.
    constexpr std::uint32_t kMaxEntries = (kCopy - kHeader) / kEntry;
    PtCheck c;
    // A copy whose read failed comes as no bytes at all: invalid, not an error.
    if (table.size() < kHeader || read_u32_le(table, 0) != kMagic) return c;
    const std::uint32_t n = read_u16_le(table, 4);
    // Checks the count before multiplying, then checks that the bytes cover every entry; 3 entries
    // need at least 16 + 108 = 124 bytes.
    if (n > kMaxEntries || table.size() < kHeader + n * kEntry) return c;
    // The CRC covers header bytes 0-11, then continues over the entries by passing the first
    // result in as the seed. Bytes 12-15, which hold the stored CRC, are left out.
    const std::uint32_t crc = crc32(table.subspan(kHeader, n * kEntry), crc32(table.first(12)));
    if (crc != read_u32_le(table, 12)) return c;
    // Returns the entry count and the age from bytes 8-11. Every failure above returns a default
    // PtCheck, with valid set to false.
    return {true, n, read_u32_le(table, 8)};
}

// Each accessor checks its member and throws through lacks, rather than handing back a null
// pointer or an empty function.
const FieldTable& FamilyPackage::bootheader_cfg_keys() const {
    if (bootheader_keys == nullptr) lacks(code, "boot header field table (bootheader_cfg_keys)");
    return *bootheader_keys;
}

const FieldTable& FamilyPackage::efuse_cfg_keys() const {
    if (efuse_keys == nullptr) lacks(code, "efuse field table (efuse_cfg_keys)");
    return *efuse_keys;
}

const FlashSelectDo& FamilyPackage::flash_select_do() const {
    if (!flash_select.update_flash_cfg_do) lacks(code, "flash selection (flash_select_do)");
    return flash_select;
}

const ImgCreateDo& FamilyPackage::img_create_do() const {
    if (!img_create.img_create_do) lacks(code, "image creation (img_create_do)");
    return img_create;
}

const JlinkLoadCfg& FamilyPackage::jlink_load_cfg() const {
    if (!jlink) lacks(code, "J-Link load record (jlink_load_cfg)");
    return *jlink;
}

const OpenocdLoadCfg& FamilyPackage::openocd_load_cfg() const {
    if (!openocd) lacks(code, "OpenOCD load record (openocd_load_cfg)");
    return *openocd;
}

const PartitionCfg& FamilyPackage::partition_cfg_do() const {
    if (!partition) lacks(code, "partition module (partition_cfg_do)");
    return *partition;
}

// Checks that the builder exists, then passes name and value on to it.
EfuseImage FamilyPackage::efuse_data_create(const std::string& name, const std::vector<std::string>& value) const {
    if (!efuse_builder) lacks(code, "efuse data builder (efuse_data_create)");
    return efuse_builder(name, value);
}

const FamilyPackage& family_package(const std::string& chip_type) {
    const auto& r = registry();
    const auto it = r.find(chip_type);
    if (it == r.end()) throw Error("no family package for chip type \"" + chip_type + "\"");
    return it->second;
}

// The codes come back in the map's key order.
std::vector<std::string> family_codes() {
    std::vector<std::string> codes;
    for (const auto& [code, package] : registry()) codes.push_back(code);
    return codes;
}

}  // namespace zvrk
