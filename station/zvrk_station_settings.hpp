#pragma once
// The station settings: what every board of a batch shares (chip, link, rates,
// mode, files, encryption) and the eight task slots. One type for the window,
// the headless station and the production flow; saved as config.toml.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/globalvar.hpp"

namespace zvrk::station {

inline constexpr int kSlotCount = 8;
inline constexpr const char* kSettingsFile = "config.toml";
inline constexpr const char* kVersion = "v1.2.1";

// One row of the chip selector: display text -> (chip directory, family code).
struct ChipEntry {
    const char* display;
    const char* chip_name;
    const char* chip_type;
};
const std::array<ChipEntry, 4>& chip_table();
// The pair of a display text; Error for a text that is not in the table.
ChipPair chip_pair(std::string_view display);

// The selectors' rate lists, by position.
const std::array<const char*, 6>& uart_rates();   // baud
const std::array<const char*, 2>& jlink_rates();  // kHz

struct SlotSettings {
    bool enable = false;
    std::string uart;      // serial port of the slot (UART)
    std::string serialno;  // probe serial number of the slot (J-Link)
    bool operator==(const SlotSettings&) const = default;
};

struct Settings {
    std::string chip = "ZV211/213";
    std::string interface = "Uart";
    long long uartspeed = 1;   // position in uart_rates()
    long long jlinkspeed = 1;  // position in jlink_rates()
    long long mode = 0;        // 0 single-file mode, 1 development mode
    std::array<SlotSettings, kSlotCount> slots{};
    long long encrypt = 0;  // 0 none, 1 custom, 2 automatic
    // Never saved to the settings file and never printed.
    std::string key;
    std::string iv;
    bool autoburn = false;
    bool flash = false;
    bool efuse = false;
    std::string address = "0x0000";
    std::string imgpath_flash;
    std::string imgpath_efuse;
    // The station's name in its board records (mfg_station); empty: the host name.
    // Optional in the file: a file without it restores whole.
    std::string station;
    // mfg_database: the line's records database (a libpq connection string);
    // empty: board records stay local. Not a window control: none means "keep
    // what the settings file holds" when saving. Never holds a password.
    std::optional<std::string> database;

    bool operator==(const Settings&) const = default;

    // The map with the one table "param" handed to the production flow (key and IV included).
    StationSettings to_map() const;
    // The UART rate text of uartspeed and the J-Link rate text of jlinkspeed;
    // Error for a position outside its list.
    std::string uart_rate_text() const;
    std::string jlink_rate_text() const;
};

// The TOML text of the settings: one table [param], keys in the station's fixed
// order, without the key and the IV.
std::string settings_toml(const Settings& s);
// Writes settings_toml to the file (created or replaced, UTF-8) in one piece:
// a crash mid-write leaves the previous file, not half of one. Settings
// without a database keep the file's mfg_database.
void save_settings(const Settings& s, const std::string& file = kSettingsFile);

// The largest settings file read: the saved file is about 1.5 KiB.
inline constexpr std::size_t kMaxSettingsFileSize = 1024 * 1024;

// Result of reading a settings file: the keys are applied in restore order onto
// the defaults given; the first failure (unreadable file, bad TOML, a missing
// key, a value of the wrong type) stops there, keeps what was applied and
// gives its text. mfg_database is optional and read last; one that holds a
// password is refused (left out, with the error saying where passwords go).
// A file that is no regular file (a pipe would block the
// reader, a device never end) or is larger than kMaxSettingsFileSize is
// refused before it is read.
struct RestoreResult {
    Settings settings;
    std::optional<std::string> error;
    // Values that restore passed over as the window does ("mfg_encrypt = 7"):
    // a station without a window must not run on them.
    std::vector<std::string> ignored;
};
RestoreResult restore_settings(const std::string& file = kSettingsFile, Settings defaults = {});
// The first setting a station cannot run on, as a message naming the key and
// its value: a chip not in the table, or a position outside its list
// (mfg_mode, mfg_uartspeed, mfg_jlinkspeed, mfg_encrypt). None when all hold.
std::optional<std::string> invalid_setting(const Settings& s);
// The keys in the order restore_settings applies them.
const std::vector<std::string>& restore_order();

// The station name of a settings map: mfg_station when set and not empty,
// otherwise the host name.
std::string station_name(const StationSettings& config);
// The machine's host name ("station" when it has none).
std::string host_name();

// Getters of a settings map as the flow reads it: Error for a missing key or
// another type.
const SettingValue& param_value(const StationSettings& config, const std::string& key);
std::string param_text(const StationSettings& config, const std::string& key);
bool param_flag(const StationSettings& config, const std::string& key);
long long param_int(const StationSettings& config, const std::string& key);

}  // namespace zvrk::station
