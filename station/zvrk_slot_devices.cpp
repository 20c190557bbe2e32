// The device a slot reaches, and slots that share one.
#include "station/zvrk_slot_devices.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace zvrk::station {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string port_key(const std::string& device) {
    // A character device is known by its number, whatever name or link leads to it.
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "char " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::path(device), ec);
    return "path " + (ec ? fs::path(device).lexically_normal() : real).string();
}

std::string probe_key(const std::string& device) {
    // The J-Link link takes a port name as "the default probe" and digits as a
    // decimal serial number; leading zeros name the same probe.
    const std::string l = lower(device);
    if (l.find("com") != std::string::npos || l.find("tty") != std::string::npos) return "probe default";
    if (!device.empty() && std::all_of(device.begin(), device.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const auto first = device.find_first_not_of('0');
        return "probe " + (first == std::string::npos ? std::string("0") : device.substr(first));
    }
    return "probe text " + device;
}

// What a message shows of a key: the real path, or the probe number.
std::string key_text(const std::string& key, const std::string& device) {
    if (key.rfind("path ", 0) == 0) return key.substr(5);
    if (key.rfind("char ", 0) == 0) {
        std::error_code ec;
        const fs::path real = fs::canonical(fs::path(device), ec);
        return ec ? device : real.string();
    }
    if (key == "probe default") return "the default J-Link probe";
    if (key.rfind("probe text ", 0) == 0) return key.substr(11);
    return "J-Link probe " + key.substr(6);
}

}  // namespace

bool is_jlink_interface(const std::string& interface) { return lower(interface) == "jlink"; }

std::string slot_device_key(const std::string& device, bool jlink) {
    return jlink ? probe_key(device) : port_key(device);
}

std::optional<std::string> find_shared_device(const Settings& settings, std::optional<int> slot) {
    const bool jlink = is_jlink_interface(settings.interface);
    struct Seen {
        int num;
        std::string text;
        std::string key;
    };
    std::vector<Seen> seen;
    for (int i = 1; i <= kSlotCount; ++i) {
        const auto& s = settings.slots[static_cast<std::size_t>(i - 1)];
        const std::string& text = jlink ? s.serialno : s.uart;
        if (!s.enable || text.empty()) continue;
        seen.push_back({i, text, slot_device_key(text, jlink)});
    }
    for (std::size_t a = 0; a < seen.size(); ++a) {
        for (std::size_t b = a + 1; b < seen.size(); ++b) {
            if (seen[a].key != seen[b].key) continue;
            if (slot && seen[a].num != *slot && seen[b].num != *slot) continue;
            std::string names = "\"" + seen[a].text + "\"";
            if (seen[b].text != seen[a].text) names += " and \"" + seen[b].text + "\"";
            return "slots " + std::to_string(seen[a].num) + " and " + std::to_string(seen[b].num) +
                   " reach one device, " + key_text(seen[a].key, seen[a].text) + " (" + names +
                   "): give each slot its own";
        }
    }
    return std::nullopt;
}

}  // namespace zvrk::station
