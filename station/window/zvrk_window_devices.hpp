#pragma once
// What the window's selectors list: the serial ports and the J-Link probes,
// enumerated at start and again by "刷新设备".
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// Where a slot's selector stands after its list was filled again: on the
// entry it had when that is still listed; none (no port chosen) when it had
// none or its entry is gone, so no slot is ever moved to another board.
std::optional<int> kept_position(const std::vector<std::string>& list, const std::string& had);

// The board a port or probe reaches: a port by its real path (links
// resolved), a probe by its serial number's value ("0600" is "600").
std::string device_identity(const std::string& device, bool probe);

// Two slots that would reach the same board, with the device as the first named it.
struct SharedDevice {
    int first = 0;
    int second = 0;
    std::string device;
};
// Among (slot, device) pairs, the first two slots on one board; empty devices
// are skipped.
std::optional<SharedDevice> find_shared_device(const std::vector<std::pair<int, std::string>>& slots, bool probe);

}  // namespace zvrk::window
