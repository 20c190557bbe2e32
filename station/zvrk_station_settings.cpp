// The station settings type, its map form and config.toml.
#include "station/zvrk_station_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "station/records/zvrk_pg.hpp"
#include "util/zvrk_error.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::station {

namespace {

namespace fs = std::filesystem;

// Optional: files saved before it existed restore without it.
constexpr const char* kStationKey = "mfg_station";

// Slot keys number from 1 while the slots array indexes from 0, so callers pass i + 1: slot_key(3,
// "uart") gives "mfg_task3uart" for slots[2].
std::string slot_key(int slot, const char* what) { return "mfg_task" + std::to_string(slot) + what; }

// A TOML basic string. Control characters are escaped; everything else,
// non-ASCII included, is written as it is (the file is UTF-8).
std::string toml_string(const std::string& key, const std::string& text) {
    // Invalid UTF-8 throws before any escaping, and settings_toml runs before save_settings opens
    // its temporary file, so a bad value never reaches the disk.
    if (!is_valid_utf8(text)) throw Error("setting " + key + " is not UTF-8 text and cannot be saved");
    std::string out = "\"";
    for (const char c : text) {
        // The byte is compared as unsigned because a plain char may be signed; bytes of 0x80 and
        // above would then look negative and be escaped wrongly.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", u);
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

// One key of the saved file, in the station's fixed order.
struct SavedKey {
    // The key as written to the file and as looked up in the map from to_map.
    std::string name;
    SettingValue value;
};

// The saved order is the five link keys, then enable, uart and serialno for slots 1 to 8, then the
// eight remaining keys ending with mfg_station: 37 keys in all. The key and the IV are never
// listed, and mfg_database is added only by settings_toml.
std::vector<SavedKey> saved_keys(const Settings& s) {
    std::vector<SavedKey> keys{
        {"mfg_chip", s.chip},           {"mfg_interface", s.interface},
        {"mfg_uartspeed", s.uartspeed}, {"mfg_jlinkspeed", s.jlinkspeed},
        {"mfg_mode", s.mode},
    };
    for (int i = 0; i < kSlotCount; ++i) {
        const auto& slot = s.slots[static_cast<std::size_t>(i)];
        keys.push_back({slot_key(i + 1, "enable"), slot.enable});
        keys.push_back({slot_key(i + 1, "uart"), slot.uart});
        keys.push_back({slot_key(i + 1, "serialno"), slot.serialno});
    }
    keys.push_back({"mfg_encrypt", s.encrypt});
    keys.push_back({"mfg_auto", s.autoburn});
    keys.push_back({"mfg_flash", s.flash});
    keys.push_back({"mfg_efuse", s.efuse});
    keys.push_back({"mfg_address", s.address});
    keys.push_back({"mfg_imgpath_flash", s.imgpath_flash});
    keys.push_back({"mfg_imgpath_efuse", s.imgpath_efuse});
    keys.push_back({kStationKey, s.station});
    return keys;
}

// How one key is restored onto the settings.
struct RestoreStep {
    std::string key;
    // It throws Error through wrong_type when the node's TOML type is not the field's type, which
    // stops restore_settings at that key.
    std::function<void(const toml::node&, Settings&)> apply;
};

[[noreturn]] void wrong_type(const std::string& key, const char* type) {
    throw Error("config.toml: " + key + " is not " + type);
}

// These factories capture the key text and a pointer to member, so one lambda shape serves every
// field of that type. value_exact takes only the exact TOML type: for an int_into field, a float
// 1.0 or a string "1" is refused.
std::function<void(const toml::node&, Settings&)> text_into(std::string key, std::string Settings::*field) {
    return [key, field](const toml::node& n, Settings& s) {
        const auto v = n.value_exact<std::string>();
        if (!v) wrong_type(key, "a string");
        s.*field = *v;
    };
}
std::function<void(const toml::node&, Settings&)> int_into(std::string key, long long Settings::*field) {
    return [key, field](const toml::node& n, Settings& s) {
        const auto v = n.value_exact<std::int64_t>();
        if (!v) wrong_type(key, "an integer");
        s.*field = *v;
    };
}
std::function<void(const toml::node&, Settings&)> flag_into(std::string key, bool Settings::*field) {
    return [key, field](const toml::node& n, Settings& s) {
        const auto v = n.value_exact<bool>();
        if (!v) wrong_type(key, "a boolean");
        s.*field = *v;
    };
}

// Built once on first use as a function-local static and shared with restore_order. The order
// differs from saved_keys: mfg_mode comes second and mfg_encrypt last. The 36 steps leave out
// mfg_station, which restore_settings handles as optional.
const std::vector<RestoreStep>& restore_steps() {
    static const std::vector<RestoreStep> steps = [] {
        std::vector<RestoreStep> v{
            {"mfg_chip", text_into("mfg_chip", &Settings::chip)},
            {"mfg_mode", int_into("mfg_mode", &Settings::mode)},
            {"mfg_interface", text_into("mfg_interface", &Settings::interface)},
            {"mfg_uartspeed", int_into("mfg_uartspeed", &Settings::uartspeed)},
            {"mfg_jlinkspeed", int_into("mfg_jlinkspeed", &Settings::jlinkspeed)},
        };
        for (int i = 0; i < kSlotCount; ++i) {
            const auto idx = static_cast<std::size_t>(i);
            const std::string enable = slot_key(i + 1, "enable");
            const std::string uart = slot_key(i + 1, "uart");
            const std::string serial = slot_key(i + 1, "serialno");
            // Each slot needs its own closure holding the slot index and its key text. A pointer
            // to member cannot reach into slots[idx], so the lambdas here are written out instead
            // of using the factories.
            v.push_back({enable, [enable, idx](const toml::node& n, Settings& s) {
                             const auto b = n.value_exact<bool>();
                             if (!b) wrong_type(enable, "a boolean");
                             s.slots[idx].enable = *b;
                         }});
            v.push_back({uart, [uart, idx](const toml::node& n, Settings& s) {
                             const auto t = n.value_exact<std::string>();
                             if (!t) wrong_type(uart, "a string");
                             s.slots[idx].uart = *t;
                         }});
            v.push_back({serial, [serial, idx](const toml::node& n, Settings& s) {
                             const auto t = n.value_exact<std::string>();
                             if (!t) wrong_type(serial, "a string");
                             s.slots[idx].serialno = *t;
                         }});
        }
        v.push_back({"mfg_auto", flag_into("mfg_auto", &Settings::autoburn)});
        v.push_back({"mfg_flash", flag_into("mfg_flash", &Settings::flash)});
        v.push_back({"mfg_efuse", flag_into("mfg_efuse", &Settings::efuse)});
        v.push_back({"mfg_address", text_into("mfg_address", &Settings::address)});
        v.push_back({"mfg_imgpath_flash", text_into("mfg_imgpath_flash", &Settings::imgpath_flash)});
        v.push_back({"mfg_imgpath_efuse", text_into("mfg_imgpath_efuse", &Settings::imgpath_efuse)});
        // Only the three known choices change the encryption; another number is ignored.
        v.push_back({"mfg_encrypt", [](const toml::node& n, Settings& s) {
                         const auto e = n.value_exact<std::int64_t>();
                         if (!e) wrong_type("mfg_encrypt", "an integer");
                         // An out-of-range value keeps whatever encrypt held before, usually the
                         // default. restore_settings later reports it in ignored.
                         if (*e >= 0 && *e <= 2) s.encrypt = *e;
                     }});
        return v;
    }();
    return steps;
}

// The whole text of a settings file, checked before it is read: opening does
// not wait on a pipe, and only a regular file of a settings file's size is read.
std::string read_settings_text(const std::string& file) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. O_NOCTTY stops a terminal
    // device from becoming the controlling terminal. O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot read " + file + ": " + std::strerror(errno));
    // Closer closes the descriptor on every way out, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error("cannot read " + file + ": " + std::strerror(errno));
    // Only a regular file is read: a pipe could block the read loop, and a device might never
    // report the end.
    if (!S_ISREG(st.st_mode)) throw Error(file + " is not a regular file");
    const auto too_large = [&file] {
        return Error(file + " is larger than " + std::to_string(kMaxSettingsFileSize) + " bytes");
    };
    // The size from fstat is checked first so an oversized file is refused without reading it.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileSize) throw too_large();
    std::string text;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read " + file + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the same bound.
        if (text.size() > kMaxSettingsFileSize) throw too_large();
    }
    return text;
}

}  // namespace

// Each row maps a display text to a chip directory and a family code. Two display rows can share a
// family code, as the first two rows share zv31x.
const std::array<ChipEntry, 4>& chip_table() {
    static const std::array<ChipEntry, 4> table{{
        {"ZV211/213", "zv21x", "zv31x"},
        {"ZV316/318", "zv31x", "zv31x"},
        {"ZV220/222", "zv220", "zv320"},
        {"ZV320/322", "zv320", "zv320"},
    }};
    return table;
}

// The match is exact and case-sensitive, so "zv211/213" is unknown and throws.
ChipPair chip_pair(std::string_view display) {
    for (const auto& e : chip_table()) {
        if (display == e.display) return {e.chip_name, e.chip_type};
    }
    throw Error("unknown chip \"" + std::string(display) + "\"");
}

const std::array<const char*, 6>& uart_rates() {
    static const std::array<const char*, 6> rates{"57600", "115200", "512000", "1000000", "2000000", "5000000"};
    return rates;
}

const std::array<const char*, 2>& jlink_rates() {
    static const std::array<const char*, 2> rates{"1000", "10000"};
    return rates;
}

// uartspeed holds a position, not a rate: 1 gives "115200", and 6 or -1 throws.
std::string Settings::uart_rate_text() const {
    if (uartspeed < 0 || uartspeed >= static_cast<long long>(uart_rates().size()))
        throw Error("mfg_uartspeed " + std::to_string(uartspeed) + " is not a position of the UART rate list");
    return uart_rates()[static_cast<std::size_t>(uartspeed)];
}

std::string Settings::jlink_rate_text() const {
    if (jlinkspeed < 0 || jlinkspeed >= static_cast<long long>(jlink_rates().size()))
        throw Error("mfg_jlinkspeed " + std::to_string(jlinkspeed) + " is not a position of the J-Link rate list");
    return jlink_rates()[static_cast<std::size_t>(jlinkspeed)];
}

// Unlike the saved file, this map carries mfg_key and mfg_iv for the production flow. mfg_database
// is not part of it.
StationSettings Settings::to_map() const {
    SettingsTable param;
    for (auto& k : saved_keys(*this)) param[k.name] = std::move(k.value);
    param["mfg_key"] = key;
    param["mfg_iv"] = iv;
    return {{"param", std::move(param)}};
}

namespace {

// The mfg_database of a settings file; empty when it has none or cannot be read.
std::string saved_database(const std::string& file) {
    try {
        const toml::table doc = toml::parse_file(file);
        if (const auto v = doc["param"]["mfg_database"].value<std::string>()) return *v;
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace

std::string settings_toml(const Settings& s) {
    std::string out = "[param]\n";
    auto keys = saved_keys(s);
    // The database goes after mfg_station, and only when it is set and not empty.
    if (s.database && !s.database->empty()) keys.push_back({"mfg_database", *s.database});
    for (const auto& k : keys) {
        out += k.name + " = ";
        // A string value goes through toml_string, which can throw for text that is not UTF-8.
        // Integers and booleans are written as TOML literals.
        if (const auto* t = std::get_if<std::string>(&k.value)) {
            out += toml_string(k.name, *t);
        } else if (const auto* i = std::get_if<long long>(&k.value)) {
            out += std::to_string(*i);
        } else if (const auto* b = std::get_if<bool>(&k.value)) {
            out += *b ? "true" : "false";
        }
        out += "\n";
    }
    return out;
}

void save_settings(const Settings& s, const std::string& file) {
    // The copy leaves the caller's settings untouched. An unset database is taken from the current
    // file so that saving does not drop it.
    Settings kept = s;
    if (!kept.database) kept.database = saved_database(file);
    const std::string text = settings_toml(kept);
    const fs::path target(file);
    fs::path tmp = target;
    // The temporary name sits beside the target and carries the process id. The rename below then
    // stays on one filesystem, and two processes saving at once do not share a temporary file.
    tmp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // The flush pushes buffered data so the stream state checked next reflects write failures.
        // On failure the temporary file is removed and the target is left as it was.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw Error("cannot write " + target.string());
        }
    }
    std::error_code ec;
    // The rename replaces the target in one step, so readers see either the old file or the new
    // one. If it fails, the temporary file is removed and the error text is added.
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw Error("cannot write " + target.string() + ": " + ec.message());
    }
}

std::optional<std::string> invalid_setting(const Settings& s) {
    bool chip_known = false;
    // The chip must match a display text of the table exactly.
    for (const auto& e : chip_table()) chip_known = chip_known || s.chip == e.display;
    if (!chip_known) return "mfg_chip \"" + s.chip + "\" is not a chip of the chip table";
    if (s.mode != 0 && s.mode != 1)
        return "mfg_mode " + std::to_string(s.mode) + " is not a mode (0 single-file mode, 1 development mode)";
    // The rate checks reuse the rate_text range tests, and their Error message is returned as the
    // finding.
    try {
        (void)s.uart_rate_text();
        (void)s.jlink_rate_text();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    if (s.encrypt < 0 || s.encrypt > 2)
        return "mfg_encrypt " + std::to_string(s.encrypt) +
               " is not an encryption choice (0 none, 1 custom, 2 automatic)";
    return std::nullopt;
}

const std::vector<std::string>& restore_order() {
    // Derived from restore_steps so the reported order always matches the order applied.
    static const std::vector<std::string> order = [] {
        std::vector<std::string> v;
        for (const auto& s : restore_steps()) v.push_back(s.key);
        return v;
    }();
    return order;
}

RestoreResult restore_settings(const std::string& file, Settings defaults) {
    // The result starts from the defaults with no error and nothing ignored. Every key applied
    // before a failure stays in it.
    RestoreResult r{std::move(defaults), std::nullopt, {}};
    try {
        const std::string text = read_settings_text(file);
        toml::table doc;
        try {
            // TOML syntax errors are rethrown as Error with the file name in front.
            doc = toml::parse(text, file);
        } catch (const toml::parse_error& e) {
            throw Error(file + ": " + std::string(e.description()));
        }
        const toml::table* param = doc["param"].as_table();
        if (param == nullptr) throw Error(file + ": no table param");
        // Every step's key is required. A missing key throws here, after the earlier keys were
        // already applied.
        for (const auto& step : restore_steps()) {
            const toml::node* n = param->get(step.key);
            if (n == nullptr) throw Error(file + ": no key " + step.key);
            step.apply(*n, r.settings);
        }
        // mfg_station is optional and is applied only when present, after all required keys.
        if (const toml::node* n = param->get(kStationKey)) text_into(kStationKey, &Settings::station)(*n, r.settings);
        if (const toml::node* n = param->get("mfg_database")) {
            const auto v = n->value_exact<std::string>();
            if (!v) wrong_type("mfg_database", "a string");
            // A connection string with a problem, such as a password, throws here, so database
            // stays unset and error says why.
            if (const auto problem = records::connection_string_problem(*v)) throw Error("mfg_database: " + *problem);
            r.settings.database = *v;
        }
        // This dereference is reached only after the mfg_encrypt step found the key and passed its
        // integer check. Without either, an earlier throw would have left this block.
        const auto encrypt = param->get("mfg_encrypt")->value_exact<std::int64_t>();
        // Example: with mfg_encrypt = 7 in the file, encrypt keeps its default and ignored gets
        // "mfg_encrypt = 7".
        if (*encrypt < 0 || *encrypt > 2) r.ignored.push_back("mfg_encrypt = " + std::to_string(*encrypt));
    } catch (const std::exception& e) {
        // Every failure, including wrong types and refused files, ends here as text. The caller
        // still receives the partly restored settings.
        r.error = e.what();
    }
    return r;
}

std::string host_name() {
    char name[256] = {};
    // The buffer is zeroed and only sizeof - 1 bytes are offered, so a truncated name still ends
    // in a zero byte. A failure or an empty name falls back to "station".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

std::string station_name(const StationSettings& config) {
    const auto t = config.find("param");
    if (t != config.end()) {
        const auto v = t->second.find(kStationKey);
        if (v != t->second.end()) {
            // An mfg_station that is empty or not text falls through to the host name.
            if (const auto* text = std::get_if<std::string>(&v->second); text != nullptr && !text->empty())
                return *text;
        }
    }
    return host_name();
}

const SettingValue& param_value(const StationSettings& config, const std::string& key) {
    const auto t = config.find("param");
    // A missing table and a missing key both throw, naming what was missing. The typed getters
    // below add a throw for a value of the wrong type.
    if (t == config.end()) throw Error("station settings have no table param");
    const auto v = t->second.find(key);
    if (v == t->second.end()) throw Error("station settings have no key " + key);
    return v->second;
}

std::string param_text(const StationSettings& config, const std::string& key) {
    const auto* v = std::get_if<std::string>(&param_value(config, key));
    if (v == nullptr) throw Error("station setting " + key + " is not text");
    return *v;
}

bool param_flag(const StationSettings& config, const std::string& key) {
    const auto* v = std::get_if<bool>(&param_value(config, key));
    if (v == nullptr) throw Error("station setting " + key + " is not a flag");
    return *v;
}

long long param_int(const StationSettings& config, const std::string& key) {
    const auto* v = std::get_if<long long>(&param_value(config, key));
    if (v == nullptr) throw Error("station setting " + key + " is not a whole number");
    return *v;
}

}  // namespace zvrk::station
