// Device lists of the window.
#include "station/window/zvrk_window_devices.hpp"

#include <algorithm>

#include "link/zvrk_jlink_access.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::window {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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

DeviceSources system_device_sources() {
    DeviceSources s;
    s.serial = [] { return serial_enumerate(); };
    s.jlink = [] {
        JLinkList l;
        try {
            const auto status = jlink_library_status();
            l.library_loaded = status.available;
            l.reason = status.reason;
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
