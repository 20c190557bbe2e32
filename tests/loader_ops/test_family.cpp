// The family registry: every package's data walked, members a family lacks,
// the AES flash key record and the partition table check.
#include <gtest/gtest.h>

#include "family/zvrk_family.hpp"
#include "sim_family.hpp"
#include "sim_partition.hpp"

namespace zvrk {
namespace {

// Accepts only exactly eight lowercase hex digits, so an address written in upper case or without
// its leading zeros fails the check.
bool eight_hex(const std::string& s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(FamilyRegistry, EveryPackageIsConsistent) {
    // The registry lists exactly these two family codes, in this order, and the loop below walks
    // both.
    EXPECT_EQ(family_codes(), (std::vector<std::string>{"zv31x", "zv320"}));
    for (const auto& code : family_codes()) {
        SCOPED_TRACE(code);
        // SCOPED_TRACE tags every failure below with the family code, so a mismatch points at the
        // package that caused it.
        const FamilyPackage& p = family_package(code);
        EXPECT_EQ(p.code, code);
        const JlinkLoadCfg& j = p.jlink_load_cfg();
        // Each of the four J-Link address strings must be a full eight-digit lowercase hex word
        // before it is parsed as a number below.
        for (const auto* addr : {&j.jlink_shake_hand_addr, &j.jlink_data_addr, &j.jlink_load_addr, &j.jlink_run_addr})
            EXPECT_TRUE(eight_hex(*addr)) << *addr;
        // The mailbox and load address agree with the simulated chip of the family.
        const auto& facts = sim::family_facts(code);
        // The strings are parsed as base-16 numbers and compared with the simulated chip's values,
        // so a registry typo shows up here as a value mismatch.
        EXPECT_EQ(std::stoul(j.jlink_shake_hand_addr, nullptr, 16), facts.mailbox_flag);
        EXPECT_EQ(std::stoul(j.jlink_data_addr, nullptr, 16), facts.mailbox_data);
        EXPECT_EQ(std::stoul(j.jlink_load_addr, nullptr, 16), facts.load_address);
        const PartitionCfg& pt = p.partition_cfg_do();
        EXPECT_EQ(std::stoul(pt.partition1_addr, nullptr, 16), facts.partition1);
        EXPECT_EQ(std::stoul(pt.partition2_addr, nullptr, 16), facts.partition2);
        EXPECT_EQ(pt.fireware_name, sim::kFirmwareEntryName);
        // ASSERT returns from the whole test, so a family without the table check stops the loop
        // and no later family is checked.
        ASSERT_TRUE(pt.check_pt_data);
    }
}

TEST(FamilyRegistry, LoadRecords) {
    const auto& a = family_package("zv320").jlink_load_cfg();
    EXPECT_EQ(a.jlink_core_type, "RISC-V");
    EXPECT_EQ(a.jlink_set_tif, 0);
    // The load address is kept as the same eight-digit string form that eight_hex checks.
    EXPECT_EQ(a.jlink_load_addr, "22010000");
    const auto& b = family_package("zv31x").jlink_load_cfg();
    EXPECT_EQ(b.jlink_core_type, "Cortex-M4");
    EXPECT_EQ(b.jlink_set_tif, 1);
    EXPECT_EQ(b.jlink_shake_hand_addr, "00417ffc");
    EXPECT_EQ(b.jlink_load_addr, "0040c000");
    // Only zv320 has an OpenOCD record; the next test shows zv31x raises for it.
    const auto& o = family_package("zv320").openocd_load_cfg();
    EXPECT_EQ(o.openocd_load_addr, "22010000");
    EXPECT_EQ(o.openocd_shake_hand_addr, "4201bff0");
    EXPECT_EQ(o.openocd_data_addr, "4201c000");
    EXPECT_EQ(o.openocd_run_addr, "22010000");
}

TEST(FamilyRegistry, MissingMembersAndFamiliesRaise) {
    // An unknown code, an empty code and a code in upper case all raise, so lookup is an exact,
    // case-sensitive match.
    EXPECT_THROW(family_package("zv330"), Error);
    EXPECT_THROW(family_package(""), Error);
    EXPECT_THROW(family_package("ZV320"), Error);
    // A member the family lacks raises Error rather than returning an empty record.
    EXPECT_THROW(family_package("zv31x").openocd_load_cfg(), Error);
    // zv31x has no flash key record, even for a well-formed 32-digit key.
    EXPECT_THROW(family_package("zv31x").efuse_data_create("flash_aes_key", {std::string(32, '0'), ""}), Error);
}

TEST(AesKeyRecord, ModeKeySlotsLocksAndMask) {
    const struct {
        std::size_t digits;
        std::uint8_t byte0;
    } cases[] = {{32, 0x81}, {48, 0x82}, {64, 0x83}, {40, 0x80}, {0, 0x80}};
    const auto& p = family_package("zv320");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        std::string key;
        // Builds a repeatable uppercase key: i=0 picks index 3 ('3') and i=1 picks index 10 ('A'),
        // so upper case hex is accepted.
        for (std::size_t i = 0; i < c.digits; ++i) key += "0123456789ABCDEF"[(i * 7 + 3) % 16];
        const auto [data, mask] = p.efuse_data_create("flash_aes_key", {key, ""});
        ASSERT_EQ(data.size(), 128U);
        ASSERT_EQ(mask.size(), 128U);
        EXPECT_EQ(data[0], c.byte0);
        EXPECT_EQ(mask[0], 0xFF);
        // The key bytes fill data[60..92), zero-padded to 32 bytes; a 48-digit key gives 24 bytes
        // and leaves slots 24..31 at zero.
        Bytes slots = hexstr_to_bytearray(key);
        slots.resize(32, 0);
        EXPECT_EQ(Bytes(data.begin() + 60, data.begin() + 92), slots);
        EXPECT_EQ(Bytes(mask.begin() + 60, mask.begin() + 92), Bytes(32, 0xFF));
        EXPECT_EQ(read_u32_le(data, 124), 0x30600000U);  // bits 21, 22, 28, 29
        EXPECT_EQ(read_u32_le(mask, 124), 0x30600000U);
        // Apart from byte 0, the key slots and the word at 124, every byte of both record and mask
        // stays zero.
        for (std::size_t i = 1; i < 124; ++i) {
            if (i >= 60 && i < 92) continue;
            EXPECT_EQ(data[i], 0) << i;
            EXPECT_EQ(mask[i], 0) << i;
        }
    }
}

TEST(AesKeyRecord, OtherNamesGiveZeroRecordsAndBadKeysRaiseWithoutQuotingThem) {
    const auto& p = family_package("zv320");
    // Any name other than flash_aes_key yields an all-zero record and mask instead of raising.
    const auto [data, mask] = p.efuse_data_create("other", {std::string(32, 'a')});
    EXPECT_EQ(data, Bytes(128, 0));
    EXPECT_EQ(mask, Bytes(128, 0));
    const std::string secret = "00112233445566778899aabbccddeeg0";
    // The first key is 32 characters but not all hex, the others are 31 and 66 characters; each
    // must raise.
    for (const std::string& key : {secret, std::string(31, 'a'), std::string(66, 'a')}) {
        try {
            p.efuse_data_create("flash_aes_key", {key});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // The error text must not contain the key itself.
            EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
        }
    }
    // An empty argument list raises as well.
    EXPECT_THROW(p.efuse_data_create("flash_aes_key", {}), Error);
}

TEST(PartitionCheck, HeaderMagicCountAndCrc) {
    sim::PartitionEntry e;
    e.name = "FW";
    e.address[0] = 0x10000;
    e.length[0] = 0x1000;
    // Two identical entries; the 9 passed here comes back as the third field of PtCheck.
    const Bytes good = sim::build_partition_table({e, e}, 9);
    EXPECT_EQ(check_zvpt_table(good), (PtCheck{true, 2, 9}));

    Bytes bad_magic = good;
    bad_magic[0] ^= 1;
    Bytes bad_crc = good;
    // Byte 36 is inside the first entry (16-byte header, then 36-byte entries), so changing it
    // breaks the CRC.
    bad_crc[16 + 20] ^= 1;  // inside an entry
    Bytes too_many = good;
    // Byte 4 holds the entry count; 29 entries would need more bytes than the table has.
    too_many[4] = 29;
    Bytes tail_changed = good;
    // The CRC covers only the header and the entries, so bytes after them may change freely.
    tail_changed[1000] = 0x00;  // after the entries: not covered
    const Bytes empty_table = sim::build_partition_table({}, 1);

    EXPECT_FALSE(check_zvpt_table(bad_magic).valid);
    EXPECT_FALSE(check_zvpt_table(bad_crc).valid);
    EXPECT_FALSE(check_zvpt_table(too_many).valid);
    EXPECT_FALSE(check_zvpt_table({}).valid);
    EXPECT_FALSE(check_zvpt_table(ByteView(good).first(15)).valid);
    // The 16-byte header plus two 36-byte entries is 88 bytes; 52 bytes holds only one entry, and
    // exactly 88 bytes passes.
    EXPECT_FALSE(check_zvpt_table(ByteView(good).first(16 + 36)).valid);  // too short for 2 entries
    EXPECT_TRUE(check_zvpt_table(ByteView(good).first(16 + 72)).valid);
    EXPECT_TRUE(check_zvpt_table(tail_changed).valid);
    // A table with no entries is valid and reports a count of 0.
    EXPECT_EQ(check_zvpt_table(empty_table), (PtCheck{true, 0, 1}));
}

}  // namespace
}  // namespace zvrk
