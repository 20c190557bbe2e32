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

// The group a user joins to open serial devices of group `gid`: its name, or
// "dialout" (the group the udev rule gives USB-serial adapters) for root's
// group and for a group without a name.
std::string access_group_name(unsigned gid);

// The text of a failed open of `name` with errno `err`; for lack of rights it
// says which group to join.
std::string open_failure_text(const std::string& name, int err);

}  // namespace zvrk::posix_serial
