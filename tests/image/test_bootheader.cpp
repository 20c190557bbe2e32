// Packing configured values into boot header and efuse records, and the boot
// header files with their flash parameter file.
#include <gtest/gtest.h>

#include <algorithm>

#include "family/zvrk_family.hpp"
#include "image/image_fixture.hpp"
#include "image/zvrk_efuse_boothd_create.hpp"

namespace zvrk::test {
namespace {

// The family's field tables for boot header and efuse config keys, looked up by family code.
const FieldTable& bh_keys(const char* family) { return family_package(family).bootheader_cfg_keys(); }
const FieldTable& ef_keys(const char* family) { return family_package(family).efuse_cfg_keys(); }

using Packing = AppDirTest;

// In a.conf bootrom_protect comes first and the whole-word ef_sw_usage_0 = 0x10 then overwrites
// word 16, leaving 0x10. In b.conf the word comes first and bootrom_protect ORs bit 0 in
// afterwards, giving 0x11. Both times the mask covers the whole word.
TEST_F(Packing, WholeWordKeyClearsNarrowerFieldsInFileOrder) {
    const auto a = put("a.conf", "[EFUSE_CFG]\nbootrom_protect = 1\nef_sw_usage_0 = 0x10\n");
    const auto [data, mask] = update_data_from_cfg(ef_keys("zv320"), a, "EFUSE_CFG");
    EXPECT_EQ(word(data, 16), 0x10u);
    EXPECT_EQ(word(mask, 16), 0xFFFFFFFFu);

    const auto b = put("b.conf", "[EFUSE_CFG]\nef_sw_usage_0 = 0x10\nbootrom_protect = 1\n");
    const auto [data2, mask2] = update_data_from_cfg(ef_keys("zv320"), b, "EFUSE_CFG");
    EXPECT_EQ(word(data2, 16), 0x11u);
    EXPECT_EQ(word(mask2, 16), 0xFFFFFFFFu);
    // The expected log text is lower-cased before the search, so the logged path and section are
    // expected in lower case too.
    std::string folded = "updating data according to <" + a + "[efuse_cfg]>";
    std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
    EXPECT_TRUE(console_.contains(folded)) << console_.all();
    // One "created file len:128" line per call, 128 bytes being the zv320 efuse size.
    EXPECT_EQ(console_.count("created file len:128"), 2u);
}

// Values are not clipped: the excess adds into the bits above the field.
TEST_F(Packing, WideValuesCarryIntoHigherBits) {
    // Each case gives the config lines, the word offset to check and the data and mask words
    // expected there.
    const struct {
        const char* lines;
        std::uint32_t offset, data, mask;
    } cases[] = {
        {"key_sel = 4\n", 116, 0x40, 0x30},
        {"cont_read_support = 0xff\nio_mode = 0x101\n", 12, 0x00010001, 0x0000FFFF},
        {"sfctrl_clk_invert = 0x1ff\n", 12, 0xFF000000, 0xFF000000},
        {"img_len = 4294967301\n", 120, 5, 0xFFFFFFFF},
        {"img_len = 4294967296\n", 120, 0, 0xFFFFFFFF},
        {"sign = 0\nimg_len = 0\n", 116, 0, 0},
        {"page_size = 256\nsector_size = 4\n", 24, 0x01000004, 0xFFFF00FF},
        {"bootentry = -1\n", 124, 0xFFFFFFFF, 0xFFFFFFFF},
        {"revision = 0xABcd\n", 4, 0xABCD, 0xFFFFFFFF},
    };
    // Cases traced: 0x101 + (0xff << 8) = 0x10001 carries into bit 16. 0x1ff << 24 loses its ninth
    // bit, leaving 0xFF000000. 2^32 + 5 leaves 5. 2^32 leaves a zero word that is still fully
    // masked. sign = 0 is expected to leave word 116's mask clear.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto f = put("c.conf", std::string("[BOOTHEADER_CFG]\n") + c.lines);
        const auto [data, mask] = update_data_from_cfg(bh_keys("zv320"), f, "BOOTHEADER_CFG");
        ASSERT_EQ(data.size(), 176u);
        EXPECT_EQ(word(data, c.offset), c.data);
        EXPECT_EQ(word(mask, c.offset), c.mask);
        // Every other word must stay zero, so the excess of a field never spills into the next
        // word.
        for (std::size_t i = 0; i < 176; i += 4)
            if (i != c.offset) {
                EXPECT_EQ(word(data, i), 0u) << i;
            }
    }
}

// Unknown names, including a field only dual-CPU families have, are logged once each and skipped;
// revision still lands in word 4.
TEST_F(Packing, UnknownKeysAreReportedAndSkipped) {
    const auto f = put("c.conf", "[BOOTHEADER_CFG]\nbogus = 1\nhalt_cpu1 = 1\nrevision = 7\n");
    const auto [data, mask] = update_data_from_cfg(bh_keys("zv320"), f, "BOOTHEADER_CFG");
    EXPECT_EQ(console_.count("bogus not exist"), 1u);
    EXPECT_EQ(console_.count("halt_cpu1 not exist"), 1u);  // a dual-CPU field only
    EXPECT_EQ(word(data, 4), 7u);
    EXPECT_EQ(word(data, 116), 0u);
}

// Bad numbers raise; the message names the key but never repeats the value,
// which may be key material.
TEST_F(Packing, ValuesThatAreNoNumbersRaise) {
    // Refused forms: an uppercase 0X prefix, a bare 0x, letters after digits, a trailing
    // underscore, quotes, a decimal point, a 0b prefix and a space after the minus.
    for (const char* value : {"0X10", "0x", "12ab", "0xfeedfacecafe_", "abc", "\"\"", "1.5", "0b101", "- 1"}) {
        SCOPED_TRACE(value);
        const auto f = put("c.conf", std::string("[EFUSE_CFG]\nef_key_slot_2_w0 = ") + value + "\n");
        try {
            update_data_from_cfg(ef_keys("zv31x"), f, "EFUSE_CFG");
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("ef_key_slot_2_w0"), std::string::npos) << what;
            // Values of two characters or fewer, such as 0x, may turn up in any message, so they
            // are not checked for absence.
            if (std::string(value).size() > 2) {
                EXPECT_EQ(what.find(value), std::string::npos) << what;
            }
        }
    }
}

// Both a file without the asked section and a path where no file exists throw Error.
TEST_F(Packing, MissingSectionOrFileRaises) {
    const auto f = put("c.conf", "[OTHER]\nrevision = 1\n");
    EXPECT_THROW(update_data_from_cfg(bh_keys("zv320"), f, "BOOTHEADER_CFG"), Error);
    EXPECT_THROW(update_data_from_cfg(bh_keys("zv320"), dir_.file("absent.conf"), "BOOTHEADER_CFG"), Error);
}

// The byte pattern i * 7 gives each covered byte its own value. The flash block CRC in word 96
// covers bytes 12 to 95 (84 bytes), and the clock block CRC in word 112 covers bytes 104 to 111.
TEST(BlockCrcs, CoverFlashAndClockParametersOnly) {
    Bytes h(176, 0);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 7);
    Bytes before = h;
    bootheader_update_flash_pll_crc(h);
    // The expected CRCs are taken over the copy made before the call, so they cover the original
    // bytes.
    EXPECT_EQ(word(h, 96), crc32(ByteView(before).subspan(12, 84)));
    EXPECT_EQ(word(h, 112), crc32(ByteView(before).subspan(104, 8)));
    for (std::size_t i : {0u, 8u, 95u, 100u, 116u, 172u, 175u}) EXPECT_EQ(h[i], before[i]) << i;
    // 115 bytes, one short of the end of the word at 112, must throw instead of being written
    // past.
    Bytes short_header(115, 0);
    EXPECT_THROW(bootheader_update_flash_pll_crc(short_header), Error);
}

// A header section that sets a few fields of each block.
const char* const kHeaderSection =
    "magic_code = 0x4b52565a\nrevision = 1\nflashcfg_magic_code = 0x47464346\nio_mode = 4\n"
    "mfg_id = 0xef\nchip_erase_time = 33000\nclkcfg_magic_code = 0x47464350\nxtal_type = 4\n"
    "pll_clk = 4\nsign = 0\ncache_way_disable = 3\ncrc32 = 0xdeadbeef\n";

class BootHeaderFiles : public AppDirTest {
protected:
    // Writes the config under cfg/ in the temporary program directory and returns its full path.
    std::string config(const std::string& sections) { return put("cfg/efuse_bootheader_cfg.ini", sections); }
    // Extra lines come after the common fields, so they add to or follow them within one section.
    static std::string section(const std::string& name, const std::string& extra = "") {
        return "[" + name + "]\n" + kHeaderSection + extra;
    }
    static const std::string kDir;
};
// The default output folder when "chip" is passed as the first argument.
const std::string BootHeaderFiles::kDir = "chip/efuse_bootheader/";

// Checks both block CRCs over the bytes as written, after any changes made to the header.
void expect_block_crcs(const Bytes& h) {
    EXPECT_EQ(word(h, 96), crc32(ByteView(h).subspan(12, 84)));
    EXPECT_EQ(word(h, 112), crc32(ByteView(h).subspan(104, 8)));
}

// zv320 gives a single 176-byte copy. Words 0, 8 and 92 come from magic_code, flashcfg_magic_code
// and chip_erase_time, and flash_para.bin is exactly the flash block, bytes 12 to 95.
TEST_F(BootHeaderFiles, SingleCpuHeaderAndFlashParameters) {
    const auto cfg = config(section("BOOTHEADER_CFG"));
    bootheader_create_do("chip", "zv320", cfg, "BOOTHEADER_CFG");
    const Bytes h = bytes(kDir + "bootheader.bin");
    ASSERT_EQ(h.size(), 176u);
    expect_block_crcs(h);
    EXPECT_EQ(word(h, 0), 0x4b52565au);
    EXPECT_EQ(word(h, 8), 0x47464346u);
    EXPECT_EQ(word(h, 92), 33000u);
    EXPECT_EQ(word(h, 172), 0xdeadbeefu);  // the header CRC is the image builder's
    EXPECT_EQ(bytes(kDir + "flash_para.bin"), Bytes(h.begin() + 12, h.begin() + 96));
    // The first console line announces the build.
    EXPECT_EQ(console_.texts().front().substr(0, 24), "create bootheader using ");
}

// zv31x gives an 8192-byte record: copy A at 0 and copy B at 4096, each 176 bytes followed by zero
// padding.
TEST_F(BootHeaderFiles, DualCpuRecordOfTwoCopies) {
    const auto cfg = config(section("BOOTHEADER_CFG"));
    bootheader_create_do("chip", "zv31x", cfg, "BOOTHEADER_CFG");
    const Bytes r = bytes(kDir + "bootheader.bin");
    ASSERT_EQ(r.size(), 8192u);
    const Bytes a(r.begin(), r.begin() + 176);
    const Bytes b(r.begin() + 4096, r.begin() + 4096 + 176);
    for (std::size_t i = 176; i < 4096; ++i) ASSERT_EQ(r[i], 0) << i;
    for (std::size_t i = 4096 + 176; i < 8192; ++i) ASSERT_EQ(r[i], 0) << i;
    // Byte 4098 is byte 2 of copy B, the one byte besides word 116 where the copies differ.
    EXPECT_EQ(r[4098], 0x41);
    // Traced: copy B's 0x00073000 is cache_way_disable 3 at bits 12 to 15 (0x3000) plus bits 16 to
    // 18 (0x70000); copy A's 0x0004F000 is ways 0xF plus bit 18 alone.
    EXPECT_EQ(word(a, 0), 0x4b52565au);
    // Copy A: cache ways all disabled (bits 12-15) and CPU1 halted (bit 18).
    EXPECT_EQ(word(a, 116), 0x0004F000u);
    // Copy B: the configured cache ways, crc_ignore, hash_ignore, halt_cpu1.
    EXPECT_EQ(word(b, 116), 0x00073000u);
    for (std::size_t i = 0; i < 176; ++i) {
        if (i == 2 || (i >= 116 && i < 120)) continue;
        EXPECT_EQ(a[i], b[i]) << i;
    }
    // The changes lie outside both CRC-covered blocks.
    expect_block_crcs(a);
    expect_block_crcs(b);
    // flash_para.bin is taken from copy A.
    EXPECT_EQ(bytes(kDir + "flash_para.bin"), Bytes(a.begin() + 12, a.begin() + 96));
}

// The last argument true asks for the interface header: one 176-byte copy with words 8 and 100
// zeroed although the config sets both magic codes. The CRCs must still hold after the zeroing.
TEST_F(BootHeaderFiles, InterfaceHeaderIsOneCopyWithoutMagicWords) {
    const auto cfg = config(section("BOOTHEADER_CFG"));
    for (const char* family : {"zv31x", "zv320"}) {
        SCOPED_TRACE(family);
        bootheader_create_do("chip", family, cfg, "BOOTHEADER_CFG", std::nullopt, true);
        const Bytes h = bytes(kDir + "bootheader.bin");
        ASSERT_EQ(h.size(), 176u);
        EXPECT_EQ(word(h, 8), 0u);
        EXPECT_EQ(word(h, 100), 0u);
        EXPECT_EQ(word(h, 0), 0x4b52565au);
        // The 0x00003000 expected for zv320 is cache_way_disable 3 shifted to bits 12 to 15.
        expect_block_crcs(h);
        // The dual-CPU family's interface header is copy A of the two-copy record: all cache ways disabled, CPU1
        // halted; the single-CPU header keeps the configured boot word.
        EXPECT_EQ(word(h, 116), std::string(family) == "zv31x" ? 0x0004F000u : 0x00003000u);
    }
}

// The uppercase 0X in img_start makes bootheader_create_do print a failure naming the key and
// return false instead of throwing. The earlier bootheader.bin is left byte for byte.
TEST_F(BootHeaderFiles, FailureIsPrintedAndKeepsTheOldFile) {
    const auto good = config(section("BOOTHEADER_CFG"));
    EXPECT_TRUE(bootheader_create_do("chip", "zv320", good, "BOOTHEADER_CFG"));
    const Bytes before = bytes(kDir + "bootheader.bin");
    const auto bad = put("bad.ini", section("BOOTHEADER_CFG", "img_start = 0X2000\n"));
    // Cleared so the count below sees only this call's lines.
    console_.clear();
    bool built = true;
    EXPECT_NO_THROW(built = bootheader_create_do("chip", "zv320", bad, "BOOTHEADER_CFG"));
    EXPECT_FALSE(built);
    EXPECT_EQ(console_.count("bootheader_create_do  fail!!"), 1u) << console_.all();
    EXPECT_TRUE(console_.contains("img_start")) << console_.all();
    EXPECT_EQ(bytes(kDir + "bootheader.bin"), before);
    // An unknown family fails the same way.
    console_.clear();
    // An unknown family code takes the same failure path.
    bootheader_create_do("chip", "zv999", good, "BOOTHEADER_CFG");
    EXPECT_EQ(console_.count("bootheader_create_do  fail!!"), 1u);
}

// With an output path given, the header goes there, flash_para.bin goes in the same folder and
// nothing is written under the default name.
TEST_F(BootHeaderFiles, GivenOutputGetsFlashParametersBesideIt) {
    const auto cfg = config(section("BOOTHEADER_CPU1_CFG"));
    bootheader_create_do("chip", "zv31x", cfg, "BOOTHEADER_CPU1_CFG", std::string("out/h1.bin"));
    const Bytes h = bytes("out/h1.bin");
    EXPECT_EQ(h.size(), 176u);
    EXPECT_EQ(bytes("out/flash_para.bin"), Bytes(h.begin() + 12, h.begin() + 96));
    EXPECT_FALSE(exists(kDir + "bootheader_cpu1.bin"));
}

// Both CPU headers by default name; flash_para.bin holds the last one's.
TEST_F(BootHeaderFiles, ProcessBuildsEachNamedSectionInOrder) {
    // Only the CPU1 section adds page_size = 512; the EFUSE_CFG section is no boot header section.
    const auto cfg = config(section("BOOTHEADER_CPU0_CFG") + section("BOOTHEADER_CPU1_CFG", "page_size = 512\n") +
                            "[EFUSE_CFG]\nef_sf_aes_mode = 1\n");
    EXPECT_TRUE(bootheader_create_process("chip", "zv31x", cfg));
    const Bytes h0 = bytes(kDir + "bootheader_cpu0.bin");
    const Bytes h1 = bytes(kDir + "bootheader_cpu1.bin");
    ASSERT_EQ(h0.size(), 176u);
    ASSERT_EQ(h1.size(), 176u);
    // 512 << 16 gives 0x02000000 in word 24, on top of mfg_id 0xef at bits 8 to 15, so only h1
    // reads 0x0200ef00.
    EXPECT_EQ(word(h0, 24), 0x0000ef00u);
    EXPECT_EQ(word(h1, 24), 0x0200ef00u);
    EXPECT_EQ(word(h0, 116) & (1u << 18), 0u);  // only the two-copy record halts CPU1
    EXPECT_EQ(bytes(kDir + "flash_para.bin"), Bytes(h1.begin() + 12, h1.begin() + 96));
    // Neither section is BOOTHEADER_CFG, so the plain default name is never written.
    EXPECT_FALSE(exists(kDir + "bootheader.bin"));
}

// The section names are found by plain text search, comments included.
TEST_F(BootHeaderFiles, ProcessTakesNamesInCommentsToo) {
    // The comment line holds BOOTHEADER_CFG, so that section is tried and fails as missing. The
    // CPU0 header is still built, and the overall result is false.
    const auto cfg = config("# no BOOTHEADER_CFG here\n" + section("BOOTHEADER_CPU0_CFG"));
    // The commented name's section fails; the other is still built.
    EXPECT_FALSE(bootheader_create_process("chip", "zv320", cfg));
    EXPECT_EQ(console_.count("bootheader_create_do  fail!!"), 1u);
    EXPECT_EQ(bytes(kDir + "bootheader_cpu0.bin").size(), 176u);
    // A missing config file throws instead of returning false.
    EXPECT_THROW(bootheader_create_process("chip", "zv320", dir_.file("absent.ini")), Error);
}

// zv31x efuse data is 256 bytes. ef_sf_aes_mode = 1 gives data 1 with mask 3, the field's two
// bits, and wr_lock_key_slot_6 is bit 10 of word 252.
TEST_F(BootHeaderFiles, EfuseFilesDefaultAndGivenNames) {
    const auto cfg = config("[EFUSE_CFG]\nef_sf_aes_mode = 1\nwr_lock_key_slot_6 = 1\n");
    efuse_create_process("chip", "zv31x", cfg);
    const Bytes d = bytes(kDir + "efusedata.bin");
    const Bytes m = bytes(kDir + "efusedata_mask.bin");
    ASSERT_EQ(d.size(), 256u);
    EXPECT_EQ(word(d, 0), 1u);
    EXPECT_EQ(word(m, 0), 3u);
    EXPECT_EQ(word(d, 252), 1u << 10);
    EXPECT_EQ(word(m, 252), 1u << 10);
    EXPECT_EQ(console_.texts().front().substr(0, 19), "create efuse using ");

    // zv320 efuse data is 128 bytes; the mask file name is the data name with .bin replaced by
    // _mask.bin.
    efuse_create_process("chip", "zv320", cfg, std::string("x/efuse.bin"));
    EXPECT_EQ(bytes("x/efuse.bin").size(), 128u);  // no slot 6 here: reported, skipped
    EXPECT_EQ(bytes("x/efuse_mask.bin").size(), 128u);
    EXPECT_EQ(console_.count("wr_lock_key_slot_6 not exist"), 1u);
}

// Without ".bin" the mask name would equal the data name and overwrite it.
TEST_F(BootHeaderFiles, EfuseOutputWithoutBinIsRefused) {
    const auto cfg = config("[EFUSE_CFG]\nef_sf_aes_mode = 1\n");
    // Refused before anything is written.
    EXPECT_THROW(efuse_create_process("chip", "zv320", cfg, std::string("x/efuse.dat")), Error);
    EXPECT_FALSE(exists("x/efuse.dat"));
    // The uppercase 0X1 throws here, whereas bootheader_create_do returns false, and no default
    // efuse file appears.
    const auto bad = put("bad.ini", "[EFUSE_CFG]\nef_sf_aes_mode = 0X1\n");
    EXPECT_THROW(efuse_create_process("chip", "zv320", bad), Error);
    EXPECT_FALSE(exists(kDir + "efusedata.bin"));
}

// The station entry writes both header and efuse files. ef_dbg_mode 0xf lands in bits 28 to 31 of
// word 0, 0xF0000000, with the same mask.
TEST_F(BootHeaderFiles, StationEntryWritesHeaderAndEfuseFiles) {
    const auto cfg = config(section("BOOTHEADER_CFG") + "[EFUSE_CFG]\nef_dbg_mode = 0xf\n");
    efuse_boothd_create_process("chip", "zv320", cfg);
    EXPECT_EQ(bytes(kDir + "bootheader.bin").size(), 176u);
    // flash_para.bin is the 84-byte flash block.
    EXPECT_EQ(bytes(kDir + "flash_para.bin").size(), 84u);
    EXPECT_EQ(word(bytes(kDir + "efusedata.bin"), 0), 0xF0000000u);
    EXPECT_EQ(word(bytes(kDir + "efusedata_mask.bin"), 0), 0xF0000000u);
}

}  // namespace
}  // namespace zvrk::test
