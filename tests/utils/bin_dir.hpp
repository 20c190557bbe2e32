#pragma once
#include <cstdlib>
#include <filesystem>

namespace zvrk::test {

// The directory of the programs and their data tree (the build sets ZVRK_BIN_DIR).
inline std::filesystem::path bin_dir() {
    const char* d = std::getenv("ZVRK_BIN_DIR");
    return d != nullptr ? std::filesystem::path(d) : std::filesystem::current_path();
}

}  // namespace zvrk::test
