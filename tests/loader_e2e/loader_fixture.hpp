#pragma once
// A loader run against simulated boards on in-process ports, on a virtual
// clock: the shipped loader configuration of the family with the board's port,
// files written in a temporary directory, and the console caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "loader/zvrk_eflash_loader.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/bin_dir.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::e2e {

namespace fs = std::filesystem;

inline constexpr std::uint8_t kFlashErase = 0x30;
inline constexpr std::uint8_t kFlashWrite = 0x31;
inline constexpr std::uint8_t kFlashReadJid = 0x36;
inline constexpr std::uint8_t kFlashSetPara = 0x3B;
inline constexpr std::uint8_t kFlashChipErase = 0x3C;
inline constexpr std::uint8_t kFlashXipReadSha = 0x3E;
inline constexpr std::uint8_t kFlashWriteCheck = 0x3A;
inline constexpr std::uint8_t kEfuseWrite = 0x40;
inline constexpr std::uint8_t kEfuseRead = 0x41;
inline constexpr std::uint8_t kEfuseReadMac = 0x42;

inline sim::BoardConfig board_config(const std::string& family,
                                     std::array<std::uint8_t, 3> jedec_id = {0xEF, 0x40, 0x15}) {
    sim::BoardConfig c;
    c.family = family;
    c.jedec_id = jedec_id;
    return c;
}

// A fault on `command` (any command when absent) from its nth occurrence on, `times` times.
inline sim::Fault make_fault(sim::FaultKind kind, std::optional<std::uint8_t> command, int times, unsigned nth = 1) {
    sim::Fault f;
    f.kind = kind;
    f.command = command;
    f.times = times;
    f.nth = nth;
    return f;
}
inline sim::Fault with_after_bytes(sim::Fault f, std::size_t after) {
    f.after_bytes = after;
    return f;
}

inline Bytes pattern_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

using test::bin_dir;

// Console lines, without their "[Task...] " prefix.
class Console {
public:
    Console() {
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            const auto p = line.find("] ");
            lines_.emplace_back(p == std::string_view::npos ? line : line.substr(p + 2));
        });
    }
    ~Console() { set_console_sink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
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
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One simulated board reachable as an in-process serial device.
struct SimBoard {
    SimBoard(sim::BoardConfig cfg, std::string port) : name(std::move(port)) {
        board = std::make_shared<sim::Board>(std::move(cfg));
        sim::register_inproc_device(name, board);
    }
    ~SimBoard() { unregister_serial_device(name); }
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // The eflash loader's commands, in order (the boot ROM's are left out).
    std::vector<std::uint8_t> loader_commands() const {
        std::vector<std::uint8_t> ids;
        for (const auto& c : board->command_log()) {
            if (c.mode == "eflash") ids.push_back(c.id);
        }
        return ids;
    }
    int loader_count(std::uint8_t id) const {
        const auto ids = loader_commands();
        return static_cast<int>(std::count(ids.begin(), ids.end(), id));
    }
    bool flash_holds(std::uint32_t address, const Bytes& data) const {
        return board->flash_read(address, data.size()) == data;
    }
    bool flash_erased(std::uint32_t address, std::size_t length) const {
        return board->flash_read(address, length) == Bytes(length, 0xFF);
    }

    std::string name;
    std::shared_ptr<sim::Board> board;
};

class LoaderE2E : public ::testing::Test {
protected:
    LoaderE2E() : scoped_(clock_) {}

    void SetUp() override {
        set_app_path(bin_dir());
        for (const char* family : {"zv320", "zv31x"}) {
            write_file_bytes(dir_.file(std::string("eflash_loader_") + family + ".bin"),
                             sim::build_eflash_loader_image(family));
        }
    }

    // The family's shipped loader configuration, pointed at `port`. The chip is
    // reset through RTS before each load, so a board left on the link after a
    // run is back in its boot ROM for the next one.
    QZConfigParser config(const std::string& family, const std::string& port) {
        QZConfigParser c((bin_dir() / family / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "device", port);
        c.set("LOAD_CFG", "do_reset", "true");
        c.set("LOAD_CFG", "eflash_loader_file", dir_.file("eflash_loader_" + family + ".bin"));
        return c;
    }
    // A file in the temporary directory; its absolute name.
    std::string file(const std::string& name, const Bytes& data) {
        write_file_bytes(dir_.file(name), data);
        return dir_.file(name);
    }

    VirtualClock clock_;
    ScopedClock scoped_;
    TempDir dir_;
    Console console_;
};

}  // namespace zvrk::e2e
