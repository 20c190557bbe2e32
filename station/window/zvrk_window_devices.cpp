// Device lists of the window.
#include "station/window/zvrk_window_devices.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "link/zvrk_jlink_access.hpp"
#include "station/zvrk_slot_devices.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::window {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Walks both strings together, comparing a digit run in each by numeric value and any other
// character by its byte; for "COM2" and "COM10" the letters match, then the runs "2" and "10"
// differ in length, so "COM2" comes first.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            // Compare by value without overflow: skip leading zeros, then length, then digits.
            std::size_t is = i;
            std::size_t js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            // Leading zeros are skipped but one digit is always kept, so "0" keeps length 1; after
            // that a shorter run is the smaller value, and runs of equal length compare digit by
            // digit as text.
            if (ie - is != je - js) return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // When one string runs out first, the one with less left sorts first, as "COM" before "COM1";
    // "COM01" and "COM1" both end with nothing left and fall to plain text order, where "COM01"
    // comes first.
    if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
    return a < b;  // "COM01" and "COM1": any fixed order
}

std::vector<std::string> sort_serial_ports(std::vector<std::string> ports) {
    std::stable_sort(ports.begin(), ports.end(), natural_less);
    return ports;
}

std::vector<std::string> or_one_empty(std::vector<std::string> list) {
    if (list.empty()) list.emplace_back();
    return list;
}

std::optional<int> kept_position(const std::vector<std::string>& list, const std::string& had) {
    // An empty entry, such as the one or_one_empty adds, is never kept, so an unchosen selector
    // stays unchosen.
    if (had.empty()) return std::nullopt;
    const auto it = std::find(list.begin(), list.end(), had);
    if (it == list.end()) return std::nullopt;
    return static_cast<int>(it - list.begin());
}

std::string device_identity(const std::string& device, bool probe) {
    // The headless station's rule: ports by the device they reach, probes by number.
    return station::slot_device_key(device, probe);
}

std::optional<SharedDevice> find_shared_device(const std::vector<std::pair<int, std::string>>& slots, bool probe) {
    std::map<std::string, std::pair<int, std::string>> seen;
    for (const auto& [slot, device] : slots) {
        if (device.empty()) continue;
        // emplace leaves an existing entry in place, so the first slot and its device text stay;
        // for (1,"COM3"), (2,"COM4"), (3,"COM3") the result is {1, 3, "COM3"} when both COM3
        // entries map to one identity.
        const auto [it, fresh] = seen.emplace(device_identity(device, probe), std::make_pair(slot, device));
        if (!fresh) return SharedDevice{it->second.first, slot, it->second.second};
    }
    return std::nullopt;
}

DeviceSources system_device_sources() {
    DeviceSources s;
    s.serial = [] { return serial_enumerate(); };
    s.jlink = [] {
        JLinkList l;
        try {
            const auto status = jlink_library_status();
            l.library_loaded = status.available;
            l.reason = status.reason;
            // Probes are listed only when the library reports itself available, and each serial
            // number becomes decimal text.
            if (status.available) {
                for (const auto& p : jlink_enumerate()) l.serials.push_back(std::to_string(p.serial_number));
            }
        } catch (const std::exception& e) {
            // A library that loads but fails to list probes counts as unusable.
            l.library_loaded = false;
            l.reason = e.what();
            l.serials.clear();
        }
        return l;
    };
    return s;
}

}  // namespace zvrk::window
