#pragma once

namespace zvrk {

inline constexpr const char* version_text = "(V_0.2.0)";
inline constexpr const char* eflash_loader_version_text = "zvrk_eflash_loader_v1.6.0";
// The package's own version record; nothing prints it.
inline constexpr const char* package_version = "5.0.6";

}  // namespace zvrk
