/*
 * Keeps a name-to-opener registry of in-process serial devices under one mutex; registering a name
 * again replaces its opener, and lookups return a copy or an empty function.
 */
#include "link/serial_port.hpp"

#include <map>
#include <mutex>

namespace zvrk {

namespace {
std::mutex g_devices_mutex;
std::map<std::string, SerialDeviceOpener>& devices() {
    // A function-local static is built on first use, whenever that call comes.
    static std::map<std::string, SerialDeviceOpener> d;
    return d;
}
}  // namespace

void register_serial_device(const std::string& name, SerialDeviceOpener opener) {
    std::lock_guard lock(g_devices_mutex);
    devices()[name] = std::move(opener);
}

void unregister_serial_device(const std::string& name) {
    std::lock_guard lock(g_devices_mutex);
    devices().erase(name);
}

SerialDeviceOpener find_serial_device(const std::string& name) {
    std::lock_guard lock(g_devices_mutex);
    const auto it = devices().find(name);
    return it != devices().end() ? it->second : SerialDeviceOpener{};
}

}  // namespace zvrk
