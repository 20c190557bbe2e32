#pragma once
// A temporary program directory (app_path) for image building tests, with
// the console captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/console_lines.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::test {

class AppDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = app_path();
        set_app_path(dir_.path());
    }
    void TearDown() override { set_app_path(saved_); }

    // Writes a text file under the program directory; returns its full path.
    std::string put(const std::string& name, const std::string& text) {
        dir_.write(name, text);
        return dir_.file(name);
    }
    Bytes bytes(const std::string& name) const {
        const std::string s = dir_.read(name);
        return Bytes(s.begin(), s.end());
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir_.path() / name); }

    TempDir dir_;
    ConsoleLines console_;

private:
    std::filesystem::path saved_;
};

inline std::uint32_t word(const Bytes& b, std::size_t offset) { return read_u32_le(b, offset); }

}  // namespace zvrk::test
