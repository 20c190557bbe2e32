// libFuzzer target: the image builder's inputs from one byte string: a flag
// byte (family, image kind), the 176-byte boot header, a segment data file and
// the rest as extra lines of the image configuration. The builder may refuse
// them with zvrk::Error; it must never crash, and what it writes must have the
// sizes the header asks for.
//
// Built by scripts/fuzz; tests/image replays fuzz/corpus/img_create.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "family/zvrk_image_io.hpp"
#include "image/zvrk_img_create.hpp"
#include "util/zvrk_utils.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "zvrk_img_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        zvrk::set_app_path(pattern);
        zvrk::set_console_sink([](std::string_view) {});
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 176 + 2) return 0;
    const fs::path& dir = scratch();
    const bool dual = (data[0] & 1) != 0;
    const bool media = (data[0] & 2) == 0;
    const zvrk::ByteView header(data + 1, 176);
    const std::size_t seg_len = std::min<std::size_t>(data[177] | (data[178] << 8), size - 179);
    const zvrk::ByteView seg(data + 179, seg_len);
    const std::string extra(reinterpret_cast<const char*>(data) + 179 + seg_len, size - 179 - seg_len);
    try {
        zvrk::write_file_whole(dir / "bh.bin", header);
        zvrk::write_file_whole(dir / "seg.bin", seg);
        zvrk::write_file_whole(dir / "segheader.bin", zvrk::Bytes(12, 0));
        zvrk::write_file_whole(dir / "efuse.bin", zvrk::Bytes(256, 0));
        zvrk::write_file_whole(dir / "efuse_mask.bin", zvrk::Bytes(256, 0));
        std::error_code ec;
        for (const char* f : {"bootinfo.bin", "img.bin", "whole.bin"}) fs::remove(dir / f, ec);
        const std::string section = dual ? "Img_CPU0_Cfg" : "Img_Cfg";
        const std::string text =
            "[" + section +
            "]\nboot_header_file = bh.bin\nsegdata_file = seg.bin\nsegheader_file = segheader.bin\n"
            "bootinfo_file = bootinfo.bin\nimg_file = img.bin\nwhole_img_file = whole.bin\n"
            "efuse_file = efuse.bin\nefuse_mask_file = efuse_mask.bin\n" +
            extra + "\n";
        zvrk::write_file_whole(dir / "cfg.ini", zvrk::as_bytes(text));
        std::vector<std::string> options;
        if (dual) options = {"-c", "cpu0"};
        if (!media) options.insert(options.end(), {"-i", "if"});
        zvrk::img_create(options, "chip", dual ? "zv31x" : "zv320", dir.string(), (dir / "cfg.ini").string());
        if (media && fs::exists(dir / "img.bin") && fs::file_size(dir / "img.bin") % 16 != 0) std::abort();
        if (fs::exists(dir / "bootinfo.bin")) {
            const auto n = fs::file_size(dir / "bootinfo.bin");
            if (n != 176 && n != 196 && n != 316 && n != 336 && n != 456 && n != 476) std::abort();
        }
    } catch (const zvrk::Error&) {
    }
    return 0;
}
