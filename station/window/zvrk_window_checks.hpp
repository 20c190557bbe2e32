#pragma once
// Checks the window makes before it lets a job start.
#include <optional>
#include <string>

namespace zvrk::window {

// The Key and IV entries of the development group: empty (the image
// configuration's own values stay), or hex digits only, a 16-, 24- or 32-byte
// key and a 16-byte IV. None when both are fine; otherwise the reason, naming
// the field in Chinese and never showing the value.
std::optional<std::string> check_key_iv(const std::string& key, const std::string& iv);

// Whether the chip's loader configuration checks MACs (LOAD_CFG check_mac is
// "true"); false when the file or the key is missing.
bool loader_checks_mac(const std::string& chip_name);

// The one line the window shows when 自动烧写 starts without MAC checking.
extern const char* const kRepeatWarning;

}  // namespace zvrk::window
