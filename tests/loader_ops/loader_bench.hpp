#pragma once
// A loader engine driving a simulated board: the board on an in-process serial
// port (with a tap that keeps every byte the host wrote), a virtual clock,
// captured console lines, and the eflash loader put into the chip's RAM through
// its boot ROM, as on a real line.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/console_lines.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::test {

// Every byte the host wrote to the board, in order, and the read time-outs
// it set. It can also flip one bit on the way back, as line noise would.
struct WireTap {
    std::mutex mutex;
    Bytes written;
    std::vector<std::chrono::milliseconds> timeouts;
    // Flip bit 0 of byte 10 of the next read asking for at least this many bytes (0: off).
    std::size_t corrupt_read_of_at_least = 0;
    Bytes take() {
        std::lock_guard lock(mutex);
        Bytes out;
        out.swap(written);
        return out;
    }
};

// The in-process port with a tap on the host's writes; everything else passes through.
class TappedPort final : public SerialPort {
public:
    TappedPort(std::unique_ptr<SerialPort> inner, std::shared_ptr<WireTap> tap)
        : inner_(std::move(inner)), tap_(std::move(tap)) {}
    void set_baud_rate(std::uint32_t baud) override { inner_->set_baud_rate(baud); }
    std::uint32_t baud_rate() const override { return inner_->baud_rate(); }
    void set_read_timeout(std::chrono::milliseconds t) override {
        {
            std::lock_guard lock(tap_->mutex);
            tap_->timeouts.push_back(t);
        }
        inner_->set_read_timeout(t);
    }
    std::chrono::milliseconds read_timeout() const override { return inner_->read_timeout(); }
    void set_dtr(bool on) override { inner_->set_dtr(on); }
    void set_rts(bool on) override { inner_->set_rts(on); }
    Bytes read(std::size_t count) override {
        Bytes got = inner_->read(count);
        std::lock_guard lock(tap_->mutex);
        if (tap_->corrupt_read_of_at_least != 0 && count >= tap_->corrupt_read_of_at_least && got.size() > 10) {
            got[10] ^= 0x01;
            tap_->corrupt_read_of_at_least = 0;
        }
        return got;
    }
    std::size_t bytes_waiting() override { return inner_->bytes_waiting(); }
    void write(ByteView data) override {
        {
            std::lock_guard lock(tap_->mutex);
            tap_->written.insert(tap_->written.end(), data.begin(), data.end());
        }
        inner_->write(data);
    }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    void cancel() override { inner_->cancel(); }

private:
    std::unique_ptr<SerialPort> inner_;
    std::shared_ptr<WireTap> tap_;
};

// Command frames (id, payload) in bytes the host wrote to the eflash loader.
struct Frame {
    std::uint8_t id;
    Bytes payload;
};
inline std::vector<Frame> split_frames(ByteView wire) {
    std::vector<Frame> out;
    std::size_t i = 0;
    while (i + 4 <= wire.size()) {
        const std::size_t n = read_u16_le(wire, i + 2);
        if (i + 4 + n > wire.size()) break;
        out.push_back({wire[i], Bytes(wire.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                      wire.begin() + static_cast<std::ptrdiff_t>(i + 4 + n))});
        i += 4 + n;
    }
    EXPECT_EQ(i, wire.size()) << "bytes left after the last whole frame";
    return out;
}

inline std::string unique_device_name() {
    static std::atomic<int> n{0};
    return "h4-sim-board-" + std::to_string(++n);
}

inline sim::BoardConfig board_config(const std::string& family) {
    sim::BoardConfig cfg;
    cfg.family = family;
    return cfg;
}

// One board, one loader engine, on a virtual clock.
struct LoaderBench {
    static constexpr int kBootRate = 115200;
    static constexpr int kCommandRate = 2000000;
    static constexpr int kTxSize = 4104;  // 4096 data bytes per frame

    explicit LoaderBench(sim::BoardConfig cfg = {})
        : scoped(clock),
          board(std::make_shared<sim::Board>(std::move(cfg))),
          device(unique_device_name()),
          tap(std::make_shared<WireTap>()),
          loader(board->family()) {
        std::weak_ptr<sim::Board> weak = board;
        auto t = tap;
        register_serial_device(device, [weak, t](const SerialSettings& s) -> std::unique_ptr<SerialPort> {
            auto b = weak.lock();
            if (!b) throw Error("simulated board is gone");
            return std::make_unique<TappedPort>(sim::make_inproc_port(b, s), t);
        });
        loader._zvrk_com_device = device;
        loader._zvrk_boot_speed = kBootRate;
        loader._zvrk_com_speed = kCommandRate;
        loader._zvrk_com_tx_size = kTxSize;
        set_error_code("FFFF");
    }
    ~LoaderBench() {
        loader.close_if();
        unregister_serial_device(device);
    }
    LoaderBench(const LoaderBench&) = delete;
    LoaderBench& operator=(const LoaderBench&) = delete;

    // Writes the simulator's eflash loader file for this board's family.
    std::string loader_file() {
        const std::string path = dir.file("eflash_loader_" + board->family() + ".bin");
        write_file_bytes(path, sim::build_eflash_loader_image(board->family()));
        return path;
    }

    // Puts the eflash loader into RAM through the boot ROM and handshakes with it
    // at the command rate, as the run does before its first operation.
    void start_loader() {
        ASSERT_TRUE(loader.load_helper_bin("uart", loader_file()));
        ASSERT_EQ(board->mode(), sim::Mode::EflashLoader);
        ASSERT_TRUE(loader.img_load_shake_hand());
        board->clear_command_log();
        tap->take();
    }

    // Command ids the eflash loader received since the last clear, without syncs and handshakes.
    std::vector<std::uint8_t> commands() const {
        std::vector<std::uint8_t> ids;
        for (const auto& c : board->command_log())
            if (c.id != 0x55 && c.id != 0x00) ids.push_back(c.id);
        return ids;
    }
    std::size_t count_of(std::uint8_t id) const {
        std::size_t n = 0;
        for (const auto c : commands()) n += c == id ? 1 : 0;
        return n;
    }

    // A file of `n` bytes of a fixed pseudo-random pattern.
    std::string data_file(const std::string& name, std::size_t n, std::uint32_t seed = 1) {
        write_file_bytes(dir.file(name), pattern(n, seed));
        return dir.file(name);
    }
    static Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
        Bytes b(n);
        std::uint32_t x = seed * 2654435761u + 1;
        for (auto& v : b) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<std::uint8_t>(x >> 24);
        }
        return b;
    }

    void add_fault(sim::FaultKind kind, std::optional<std::uint8_t> command, unsigned nth = 1, int times = 1) {
        sim::Fault f;
        f.kind = kind;
        f.command = command;
        f.nth = nth;
        f.times = times;
        board->faults().add(f);
    }

    ConsoleLines console;
    VirtualClock clock;
    ScopedClock scoped;
    TempDir dir;
    std::shared_ptr<sim::Board> board;
    std::string device;
    std::shared_ptr<WireTap> tap;
    ZVRK_Eflash_Loader loader;
};

}  // namespace zvrk::test
