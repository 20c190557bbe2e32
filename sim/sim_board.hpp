#pragma once
// A simulated board: one chip of either family with its boot ROM, eflash
// loader, NOR flash, efuse and RAM. Hosts reach it through a transport
// (in-process serial port, pseudo-terminal, or the debug mailbox in RAM).
//
// This header is the contract that host-side tests rely on; the simulator
// may add to it but keeps these members.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial_port.hpp"
#include "zvrk_utils.hpp"

namespace zvrk::sim {

struct BoardConfig {
    std::string family = "zv320";  // "zv320" (single CPU, 128-byte efuse) or "zv31x" (dual CPU, 256-byte efuse)
    std::array<std::uint8_t, 3> jedec_id{0xEF, 0x40, 0x15};
    std::size_t flash_size = 4 * 1024 * 1024;
    std::array<std::uint8_t, 6> mac{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Bytes efuse_initial;            // empty: all zero
    std::uint8_t boot_sign = 0;     // what the boot info reports
    std::uint8_t boot_encrypt = 0;
    std::size_t max_frame = 8192;   // largest accepted frame, in bytes
    bool line_timing = false;       // 10 bits per byte at the port's rate, both ways
    bool flash_timing = false;      // erase and program times
};

// One DTR or RTS change seen on the in-process port, with the clock's time.
struct LineEvent {
    std::chrono::nanoseconds at;
    char line;  // 'D' or 'R'
    bool on;
};

// One command the board received.
struct CommandRecord {
    std::uint8_t id;
    std::size_t length;
    std::string reply;  // "OK", or "FL" + four hex digits
};

enum class Mode { BootRom, EflashLoader };

class Board;

// In-process transport: a SerialPort connected to the board, running on the
// calling thread's clock. Registering makes open_serial_port(name) reach it.
std::unique_ptr<SerialPort> make_inproc_port(std::shared_ptr<Board> board, const SerialSettings& settings);
void register_inproc_device(const std::string& name, std::shared_ptr<Board> board);

}  // namespace zvrk::sim
