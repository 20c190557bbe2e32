#pragma once
// USB-serial adapters with a latency timer (FTDI) hold received bytes up to
// 16 ms before passing them on; every stop-and-wait frame pays that. 1 ms
// removes most of it.
#include <filesystem>
#include <optional>
#include <string>

namespace zvrk::posix_serial {

// Sets <sysfs_devices>/<tty>/latency_timer to 1 when the file exists, holds
// another value and is writable. Returns the line to log when it changed it.
std::optional<std::string> set_low_latency_timer(const std::filesystem::path& sysfs_devices, const std::string& tty);

}  // namespace zvrk::posix_serial
