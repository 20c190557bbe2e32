#pragma once
// A raw host for simulator tests: builds frames by hand, speaks through the
// in-process port on a virtual clock and decodes replies by their grammar.
// It deliberately shares no code with the station's host side.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim_board.hpp"
#include "sim_image.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk::sim::testing {

// Eflash loader frame: id, checksum (low byte of the sum of the length bytes
// and the payload), length, payload.
inline Bytes loader_frame(std::uint8_t id, ByteView payload = {}) {
    Bytes f(4 + payload.size());
    f[0] = id;
    f[2] = static_cast<std::uint8_t>(payload.size());
    f[3] = static_cast<std::uint8_t>(payload.size() >> 8);
    unsigned sum = f[2] + f[3];
    for (std::size_t i = 0; i < payload.size(); ++i) {
        f[4 + i] = payload[i];
        sum += payload[i];
    }
    f[1] = static_cast<std::uint8_t>(sum);
    return f;
}

// Boot ROM frame: the checksum byte is 0.
inline Bytes rom_frame(std::uint8_t id, ByteView payload = {}) {
    Bytes f = loader_frame(id, payload);
    f[1] = 0;
    return f;
}

inline Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (auto w : ws) append_u32_le(b, w);
    return b;
}

struct Answer {
    std::string status;  // "OK", "FL" + 4 hex digits, or the raw bytes as text
    Bytes payload;
    bool ok() const { return status == "OK"; }
};

// Speaks raw frames over any serial port to a board of the given family.
class FrameHost {
public:
    virtual ~FrameHost() = default;
    virtual SerialPort& port() = 0;
    virtual std::string family() = 0;

    // A sync burst of 6 ms line time; the bytes that came back within 0.1 s.
    Bytes sync() {
        port().set_read_timeout(std::chrono::milliseconds(100));
        port().read(10000);  // discard what is waiting
        const std::size_t n = static_cast<std::size_t>(0.006 * port().baud_rate() / 10);
        port().write(Bytes(n, 0x55));
        Bytes got = port().read(6);
        port().set_read_timeout(std::chrono::milliseconds(2000));
        return got;
    }

    Answer ask(ByteView frame, bool with_payload) {
        port().write(frame);
        return read_answer(with_payload);
    }

    Answer read_answer(bool with_payload) {
        Answer a;
        const Bytes st = port().read(2);
        if (st.size() < 2 || !(st[0] == 'O' && st[1] == 'K')) {
            if (st.size() == 2 && st[0] == 'F' && st[1] == 'L') {
                const Bytes code = port().read(2);
                if (code.size() == 2) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "FL%02x%02x", code[1], code[0]);
                    a.status = buf;
                    return a;
                }
            }
            a.status = std::string(st.begin(), st.end());
            return a;
        }
        a.status = "OK";
        if (with_payload) {
            const Bytes len = port().read(2);
            if (len.size() < 2) {
                a.status = "short length";
                return a;
            }
            a.payload = port().read(read_u16_le(len, 0));
        }
        return a;
    }

    // Feeds an interface image as a boot-ROM host does; returns the first
    // status that is not OK, or the check's status.
    std::string feed_image(ByteView file) {
        const Answer info = ask(rom_frame(0x10), true);
        if (!info.ok()) return info.status;
        const bool dual = family() == "zv31x";
        const int sign = dual ? (info.payload[4] & 3) : info.payload[4];
        const int encrypt = dual ? ((info.payload[4] >> 2) & 3) : info.payload[5];
        std::size_t pos = 0;
        auto piece = [&](std::uint8_t id, std::size_t n, bool payload = false) {
            const Bytes p(file.begin() + static_cast<long>(pos),
                          file.begin() + static_cast<long>(std::min(pos + n, file.size())));
            pos += p.size();
            return ask(rom_frame(id, p), payload);
        };
        Answer a = piece(0x11, 176);
        if (!a.ok()) return a.status;
        const std::uint32_t segments = read_u32_le(file, 120);
        if (sign != 0) {
            for (std::uint8_t id : dual ? std::vector<std::uint8_t>{0x12, 0x13} : std::vector<std::uint8_t>{0x12}) {
                if (!(a = piece(id, 68)).ok()) return a.status;
            }
            for (std::uint8_t id : dual ? std::vector<std::uint8_t>{0x14, 0x15} : std::vector<std::uint8_t>{0x14}) {
                const std::uint32_t len = read_u32_le(file, pos);
                if (!(a = piece(id, 8 + len)).ok()) return a.status;
            }
        }
        if (encrypt != 0 && !(a = piece(0x16, 20)).ok()) return a.status;
        for (std::uint32_t s = 0; s < segments; ++s) {
            a = piece(0x17, 16, true);
            if (!a.ok()) return a.status;
            std::uint32_t len = read_u32_le(a.payload, 4);
            for (std::uint32_t sent = 0; sent < len;) {
                const std::uint32_t chunk = std::min<std::uint32_t>(4080, len - sent);
                if (!(a = piece(0x18, chunk)).ok()) return a.status;
                sent += chunk;
            }
        }
        return ask(rom_frame(0x19), false).status;
    }

    // Syncs, loads the simulator's eflash loader and runs it.
    void boot_loader() {
        ASSERT_EQ(sync(), (Bytes{'O', 'K'}));
        ASSERT_EQ(feed_image(build_eflash_loader_image(family())), "OK");
        ASSERT_EQ(ask(rom_frame(0x1a), false).status, "OK");
        ASSERT_EQ(sync(), (Bytes{'O', 'K'}));
    }
};

// A board on an in-process port, on a virtual clock.
class RawHost : public FrameHost {
public:
    explicit RawHost(BoardConfig cfg = {}, std::uint32_t baud = 115200)
        : scoped_(clock_), board_(std::make_shared<Board>(std::move(cfg))) {
        port_ = make_inproc_port(board_, SerialSettings{baud, std::chrono::milliseconds(2000)});
    }

    Board& board() { return *board_; }
    std::string family() override { return board_->family(); }
    SerialPort& port() override { return *port_; }
    std::shared_ptr<Board> board_ptr() { return board_; }
    VirtualClock& clock() { return clock_; }
    void reopen(std::uint32_t baud) {
        port_->close();
        port_ = make_inproc_port(board_, SerialSettings{baud, std::chrono::milliseconds(2000)});
    }

private:
    VirtualClock clock_;
    ScopedClock scoped_;
    std::shared_ptr<Board> board_;
    std::unique_ptr<SerialPort> port_;
};

}  // namespace zvrk::sim::testing
