// libFuzzer target: arbitrary configuration text through the boot header and
// efuse packing of both families. Packing may refuse the text with
// zvrk::Error; it must never crash, write outside a record or leave a boot
// header file of the wrong length.
//
// Built by scripts/fuzz; tests/image replays fuzz/corpus/bootheader_cfg.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "family/zvrk_family.hpp"
#include "image/zvrk_efuse_boothd_create.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch program directory per process, silent console.
const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "zvrk_bh_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        zvrk::set_app_path(pattern);
        zvrk::set_console_sink([](std::string_view) {});
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& dir = scratch();
    const fs::path cfg = dir / "cfg.ini";
    std::ofstream(cfg, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const char* const sections[] = {"BOOTHEADER_CFG", "BOOTHEADER_CPU0_CFG", "EFUSE_CFG"};
    for (const char* family : {"zv320", "zv31x"}) {
        const zvrk::FamilyPackage& p = zvrk::family_package(family);
        for (const char* section : sections) {
            for (const zvrk::FieldTable* t : {&p.bootheader_cfg_keys(), &p.efuse_cfg_keys()}) {
                try {
                    const auto [d, m] = zvrk::update_data_from_cfg(*t, cfg.string(), section);
                    if (d.size() != t->record_length() || m.size() != d.size()) std::abort();
                } catch (const zvrk::Error&) {
                }
            }
        }
        std::error_code ec;
        fs::remove(dir / "chip" / "efuse_bootheader" / "bootheader.bin", ec);
        fs::create_directories(dir / "chip" / "efuse_bootheader", ec);
        zvrk::bootheader_create_do("chip", family, cfg.string(), "BOOTHEADER_CFG");
        const auto out = dir / "chip" / "efuse_bootheader" / "bootheader.bin";
        if (fs::exists(out)) {
            const auto n = fs::file_size(out);
            if (n != (p.dual_cpu ? 8192u : 176u)) std::abort();
        }
    }
    return 0;
}
