#pragma once
// Which board a slot reaches, so that two slots never drive one board: both
// would program it and both would report it.
#include <optional>
#include <string>

#include "station/zvrk_station_settings.hpp"

namespace zvrk::station {

// The device a slot's text reaches, as a comparable key: a serial port by its
// real path (symbolic links, "//" and "." resolved; one character device under
// two names is one device), a J-Link serial number by its value ("01000" is
// probe 1000; a port name reaches the default probe, as the link reads it).
std::string slot_device_key(const std::string& device, bool jlink);

// True when the settings' link is J-Link, in any case ("JLink", "jlink").
bool is_jlink_interface(const std::string& interface);

// The first two enabled slots that reach one device, as a message naming both
// slots and the device; none when every enabled slot has its own. With `slot`,
// only a device that this slot shares with another enabled slot counts (a
// single slot's start).
std::optional<std::string> find_shared_device(const Settings& settings, std::optional<int> slot = std::nullopt);

}  // namespace zvrk::station
