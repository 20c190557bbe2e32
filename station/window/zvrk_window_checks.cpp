// Start checks of the window.
#include "station/window/zvrk_window_checks.hpp"

#include <filesystem>

#include "util/zvrk_utils.hpp"

namespace zvrk::window {

namespace {

// An empty string passes, since no character is found; callers skip empty values before calling
// it.
bool all_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos; }

}  // namespace

// The key is checked before the IV and the first failure is returned, so a bad key hides a bad IV;
// hex comes before length, so "12g4" reports its digits, not its length of 4.
std::optional<std::string> check_key_iv(const std::string& key, const std::string& iv) {
    if (!key.empty()) {
        if (!all_hex(key)) return "密钥 Key 只能含十六进制数字 (0-9, a-f)";
        // The station's build encrypts with AES-128: its key is 16 bytes.
        if (key.size() != 32)
            return "密钥 Key 须为 32 位十六进制数字 (16 字节)，现为 " + std::to_string(key.size()) + " 位";
    }
    if (!iv.empty()) {
        if (!all_hex(iv)) return "初始向量 IV 只能含十六进制数字 (0-9, a-f)";
        if (iv.size() != 32)
            return "初始向量 IV 须为 32 位十六进制数字 (16 字节)，现为 " + std::to_string(iv.size()) + " 位";
    }
    return std::nullopt;
}

bool loader_checks_mac(const std::string& chip_name) {
    const std::filesystem::path file = app_path() / chip_name / "eflash_loader" / "eflash_loader_cfg.conf";
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing, and a parse error
    // below also gives false.
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    try {
        QZConfigParser cfg(file.string());
        // Only the exact text "true" counts.
        return cfg.has_option("LOAD_CFG", "check_mac") && cfg.get("LOAD_CFG", "check_mac") == "true";
    } catch (const std::exception&) {
        return false;
    }
}

const char* const kRepeatWarning =
    "自动烧写未检查 MAC：同一块板会被反复烧写，直到取下；在 eflash_loader_cfg.conf 的 LOAD_CFG 中设 check_mac = true "
    "可使每块板只计一次";

}  // namespace zvrk::window
