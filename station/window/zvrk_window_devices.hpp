#pragma once
// What the window's selectors list: the serial ports and the J-Link probes,
// enumerated at start and again by "刷新设备".
#include <functional>
#include <string>
#include <vector>

namespace zvrk::window {

// Port names in natural order: "COM2" before "COM10", "ttyUSB2" before
// "ttyUSB10"; digits compare by value, the rest by text.
bool natural_less(const std::string& a, const std::string& b);
std::vector<std::string> sort_serial_ports(std::vector<std::string> ports);

struct JLinkList {
    bool library_loaded = false;
    std::string reason;                // why the library is not usable (empty when it is)
    std::vector<std::string> serials;  // decimal serial numbers, in the library's order
};

// Where the lists come from; tests put their own sources in.
struct DeviceSources {
    std::function<std::vector<std::string>()> serial;
    std::function<JLinkList()> jlink;
};
// The machine's ports (with ZVRK_EXTRA_SERIAL_PORTS) and probes.
DeviceSources system_device_sources();

// A selector's list: one empty entry when nothing was found.
std::vector<std::string> or_one_empty(std::vector<std::string> list);

}  // namespace zvrk::window
