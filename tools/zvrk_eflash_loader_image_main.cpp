// Build step: makes a chip directory's eflash loader file with the image
// builder, from a placeholder RAM image whose first two words are the initial
// stack pointer and the entry address, loaded at the family's load address.
// The simulated boot ROM runs it as the eflash loader.
//
//   zvrk_eflash_loader_image --chipname=zv21x --chiptype=zv31x --out=FILE --work=DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "family/zvrk_family.hpp"
#include "family/zvrk_image_io.hpp"
#include "image/zvrk_efuse_boothd_create.hpp"
#include "image/zvrk_img_create.hpp"
#include "util/zvrk_utils.hpp"

namespace fs = std::filesystem;
using namespace zvrk;

namespace {

struct RamFacts {
    std::uint32_t load_address;  // where the boot ROM puts the segment
    std::uint32_t ram_end;       // exclusive; the stack starts below it
    bool thumb;                  // a Cortex-M core needs bit 0 set in its entry address
};

RamFacts facts(const std::string& chiptype) {
    const std::uint32_t load =
        static_cast<std::uint32_t>(std::stoul(family_package(chiptype).jlink_load_cfg().jlink_load_addr, nullptr, 16));
    if (chiptype == "zv31x") return {load, 0x00420000, true};
    return {load, 0x22030000, false};
}

std::string arg(int argc, char** argv, const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    }
    throw Error("missing " + prefix + "VALUE");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string chipname = arg(argc, argv, "chipname");
        const std::string chiptype = arg(argc, argv, "chiptype");
        const fs::path out = fs::absolute(arg(argc, argv, "out"));
        const fs::path work = fs::absolute(arg(argc, argv, "work"));
        fs::create_directories(work);
        const RamFacts f = facts(chiptype);

        Bytes ram(1024, 0);
        const std::uint32_t entry = f.load_address + 0x100 + (f.thumb ? 1 : 0);
        put_u32_le(ram, 0, f.ram_end - 16);
        put_u32_le(ram, 4, entry);
        const std::string tag = "zvrk placeholder eflash loader " + chipname;
        std::copy(tag.begin(), tag.end(), ram.begin() + 64);
        write_file_whole(work / "ram.bin", ram);
        Bytes seg;
        append_u32_le(seg, f.load_address);
        seg.resize(12, 0);
        write_file_whole(work / "segheader.bin", seg);

        // The dual-CPU family's hosts patch the crystal code (byte 220) into
        // the file before loading it, so its header waives CRC and hash checks.
        const std::string waive = chiptype == "zv31x" ? "1" : "0";
        const std::string bh_cfg = (work / "bootheader_cfg.ini").string();
        const std::string text =
            "[BOOTHEADER_CPU0_CFG]\nmagic_code = 0x4b52565a\nrevision = 1\n"
            "flashcfg_magic_code = 0x47464346\nclkcfg_magic_code = 0x47464350\n"
            "bootentry = " +
            std::to_string(entry) + "\ncrc_ignore = " + waive + "\nhash_ignore = " + waive + "\n[EFUSE_CFG]\n";
        write_file_whole(bh_cfg, as_bytes(text));
        if (!bootheader_create_do(chipname, chiptype, bh_cfg, "BOOTHEADER_CPU0_CFG", (work / "bootheader.bin").string(),
                                  true))
            return 1;
        efuse_create_process(chipname, chiptype, bh_cfg, (work / "efuse.bin").string());

        const std::string section = "Img_Cfg";
        const std::string img_cfg = (work / "img_create_cfg.ini").string();
        const std::string cfg_text = "[" + section + "]\nboot_header_file = " + (work / "bootheader.bin").string() +
                                     "\nsegheader_file = " + (work / "segheader.bin").string() +
                                     "\nsegdata_file = " + (work / "ram.bin").string() +
                                     "\nwhole_img_file = " + out.string() +
                                     "\nefuse_file = " + (work / "efuse.bin").string() +
                                     "\nefuse_mask_file = " + (work / "efuse_mask.bin").string() + "\n";
        write_file_whole(img_cfg, as_bytes(cfg_text));
        if (!img_create({"-i", "if"}, chipname, chiptype, work.string(), img_cfg)) return 1;
        if (!fs::exists(out)) throw Error("no eflash loader file written");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zvrk_eflash_loader_image: %s\n", e.what());
        return 1;
    }
}
