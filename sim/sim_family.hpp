#pragma once
// Per-family facts of the simulated chips: efuse size, RAM windows, mailbox
// addresses, where the boot ROM finds its keys, and the boot header magic.
#include <cstdint>
#include <string>

namespace zvrk::sim {

// Magic word at byte 0 of every boot header the simulated boot ROM accepts:
// the bytes "ZVRK" in memory order.
inline constexpr std::uint32_t kBootHeaderMagic = 0x4B52565A;

// Largest segment count the simulated boot ROM takes from a boot header.
inline constexpr std::uint32_t kMaxSegments = 16;

// Status codes the chip sends after "FL".
enum Status : std::uint16_t {
    kFlashEraseParaError = 0x0002,
    kFlashWriteParaError = 0x0004,
    kFlashWriteAddrError = 0x0005,
    kFlashWriteError = 0x0006,
    kFlashBootPara = 0x0007,
    kCmdIdError = 0x0101,
    kCmdLenError = 0x0102,
    kCmdCrcError = 0x0103,
    kCmdSeqError = 0x0104,
    kImgBootHeaderLenError = 0x0201,
    kImgBootHeaderNotLoadError = 0x0202,
    kImgBootHeaderMagicError = 0x0203,
    kImgBootHeaderCrcError = 0x0204,
    kImgBootHeaderEncryptNotFit = 0x0205,
    kImgBootHeaderSignNotFit = 0x0206,
    kImgSegmentCntError = 0x0207,
    kImgAesIvLenError = 0x0208,
    kImgAesIvCrcError = 0x0209,
    kImgPkLenError = 0x020a,
    kImgPkCrcError = 0x020b,
    kImgPkHashError = 0x020c,
    kImgSignatureLenError = 0x020d,
    kImgSignatureCrcError = 0x020e,
    kImgSectionHeaderLenError = 0x020f,
    kImgSectionHeaderCrcError = 0x0210,
    kImgSectionHeaderDstError = 0x0211,
    kImgSectionDataLenError = 0x0212,
    kImgSectionDataTlenError = 0x0214,
    kImgSectionDataCrcError = 0x0215,
    kImgHalfbakedError = 0x0216,
    kImgHashError = 0x0217,
    kImgSignParseError = 0x0218,
    kImgSignError = 0x0219,
    kImgAllInvalidError = 0x021b,
    kIfRateLenError = 0x0301,
    kIfRateParaError = 0x0302,
    kFail = 0xFFFF,
};

struct FamilyFacts {
    std::string name;
    bool dual_cpu;
    std::size_t efuse_size;
    std::uint32_t mailbox_flag;
    std::uint32_t mailbox_data;
    std::uint32_t load_address;  // where the eflash loader goes in RAM
    std::uint32_t ram_start;     // the RAM that segments may be loaded into
    std::uint32_t ram_end;       // exclusive
    std::uint32_t partition1;    // partition table copies in flash
    std::uint32_t partition2;
};

// The facts of "zv320" or "zv31x"; Error for any other name.
const FamilyFacts& family_facts(const std::string& family);

}  // namespace zvrk::sim
