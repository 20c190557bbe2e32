// libFuzzer target: arbitrary bytes as the station's config.toml, restored onto
// defaults. Restoring never throws; it never takes the key or the IV from the
// file; and settings it restored without an error save to a file that
// restores to the same settings.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/settings_restore.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "station/zvrk_station_settings.hpp"

using namespace zvrk;
using zvrk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = fuzz::scratch("zvrk_settings_fuzz");
    const std::string file = (dir / "config.toml").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    station::Settings defaults;
    defaults.key = "k-default";
    defaults.iv = "iv-default";
    station::RestoreResult r;
    try {
        r = station::restore_settings(file, defaults);
    } catch (...) {
        zvrk::fuzz::fail();
    }
    check(r.settings.key == defaults.key && r.settings.iv == defaults.iv);
    if (r.error) return 0;

    const std::string saved = (dir / "saved.toml").string();
    station::save_settings(r.settings, saved);
    const station::RestoreResult back = station::restore_settings(saved, defaults);
    check(!back.error && back.settings == r.settings);
    return 0;
}
