#pragma once
// The production flow against simulated boards on in-process ports, on a
// virtual clock, with a private program directory (data tree copy) so that
// builds and records of parallel test programs never meet.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader_e2e/loader_fixture.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "station/zvrk_log_file.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station::testing {

namespace fs = std::filesystem;

using e2e::pattern_bytes;
using test::bin_dir;

// One simulated board of `family` reachable as an in-process serial device.
struct SimBoard : e2e::SimBoard {
    SimBoard(const std::string& family, std::string port, std::array<std::uint8_t, 3> jedec = {0xEF, 0x40, 0x15},
             std::array<std::uint8_t, 6> mac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66})
        : e2e::SimBoard(with_mac(e2e::board_config(family, jedec), mac), std::move(port)) {}

private:
    static sim::BoardConfig with_mac(sim::BoardConfig c, std::array<std::uint8_t, 6> mac) {
        c.mac = mac;
        return c;
    }
};

// Console lines with their "[Task..] " prefix, and the log file behind them.
class StationTest : public ::testing::Test {
protected:
    StationTest() : scoped_(clock_) {}

    void SetUp() override {
        // The loader configurations and flash parameter files of the data tree.
        for (const char* family : {"zv320", "zv31x"}) {
            fs::create_directories(app_.path() / family / "eflash_loader");
            fs::copy_file(bin_dir() / family / "eflash_loader" / "eflash_loader_cfg.conf",
                          app_.path() / family / "eflash_loader" / "eflash_loader_cfg.conf");
            write_file_bytes((app_.path() / ("eflash_loader_" + std::string(family) + ".bin")).string(),
                             sim::build_eflash_loader_image(family));
        }
        fs::copy(bin_dir() / "common", app_.path() / "common", fs::copy_options::recursive);
        set_app_path(app_.path());
        log_ = std::make_unique<LogFile>(app_.path() / "log", std::chrono::system_clock::now(), &clock_);
        redirect_ = std::make_unique<RedirectText>(*log_, [this](const ConsolePiece& p) {
            std::lock_guard lock(mutex_);
            lines_.push_back(p.text);
        });
        redirect_->install();
    }
    void TearDown() override { redirect_.reset(); }

    // The chip's loader configuration as a slot prepares it, for `port`; the
    // chip is reset through RTS before each load, so a board left on the link
    // is back in its boot ROM for the next run.
    QZConfigParser config(const std::string& chip_dir, const std::string& family, const std::string& port) {
        QZConfigParser c((app_.path() / chip_dir / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "interface", "uart");
        c.set("LOAD_CFG", "device", port);
        c.set("LOAD_CFG", "do_reset", "true");
        c.set("LOAD_CFG", "eflash_loader_file", (app_.path() / ("eflash_loader_" + family + ".bin")).string());
        return c;
    }
    std::string file(const std::string& name, const Bytes& data) {
        write_file_bytes(dir_.file(name), data);
        return dir_.file(name);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear_lines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string text() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }

    VirtualClock clock_;
    ScopedClock scoped_;
    TempDir app_;
    TempDir dir_;
    std::unique_ptr<LogFile> log_;
    std::unique_ptr<RedirectText> redirect_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zvrk::station::testing
