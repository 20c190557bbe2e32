#pragma once
// Inside of a simulated board, shared by its sources: the byte-stream parser
// and reply queue (sim_board.cpp), the boot ROM (sim_bootrom.cpp) and the
// eflash loader (sim_eflash.cpp). Every member is guarded by `mu`.
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "sim_board.hpp"
#include "sim_efuse.hpp"
#include "sim_family.hpp"
#include "sim_flash.hpp"

namespace zvrk::sim {

using Nanos = std::chrono::nanoseconds;

// Flash timings used when BoardConfig::flash_timing is on: modest figures of
// a common 3.3 V SPI NOR device, chosen so that benchmarks see realistic
// proportions without long runs.
inline constexpr Nanos kSectorEraseTime = std::chrono::milliseconds(25);   // per 4 KiB sector
inline constexpr Nanos kPageProgramTime = std::chrono::microseconds(500);  // per 256-byte page
inline constexpr Nanos kChipEraseTime = std::chrono::milliseconds(2000);

// A partial frame is dropped when the line stays quiet this long.
inline constexpr Nanos kFrameTimeout = std::chrono::milliseconds(100);
// 0x55 bytes closer together than this belong to one sync burst.
inline constexpr Nanos kBurstGap = std::chrono::milliseconds(20);
// Size of the eflash loader's log buffer.
inline constexpr std::size_t kLogLimit = 8192;

// What one command produced.
struct Reply {
    enum class After { None, Reboot, StartLoader, ChangeRate };
    Bytes bytes;
    std::string text;  // "OK" or "FL" + four hex digits
    Nanos busy{0};
    After after = After::None;
    std::uint32_t new_rate = 0;
    bool silent = false;  // a scripted silence: nothing goes out
};

Reply ok_reply();
// "OK", after which the board does `after` (reboots, starts the loader).
inline Reply ok_reply_then(Reply::After after) {
    Reply r = ok_reply();
    r.after = after;
    return r;
}
Reply ok_payload(ByteView payload);
Reply fl_reply(std::uint16_t status);

// Reply bytes on their way to the host.
struct OutChunk {
    Bytes bytes;
    std::size_t pos = 0;
    std::uint32_t rate = 0;  // the chip's rate when it sent them
    Board::TimePoint start;  // when the first byte starts on the line
    Nanos byte_time{0};      // line time per byte (zero without line timing)
    bool rate_ack = false;
    Board::TimePoint ready(std::size_t index) const { return start + byte_time * static_cast<long>(index + 1); }
};

// The boot ROM's view of the image being fed to it.
struct ImageFeed {
    enum class Next { PublicKey, PublicKey2, Signature, Signature2, AesIv, Segments };
    bool header = false;
    Bytes header_bytes;
    std::uint32_t segments = 0;
    int sign = 0;
    int encrypt = 0;
    int key_sel = 0;
    bool crc_ignore = false;
    bool hash_ignore = false;
    Next next = Next::Segments;
    Bytes public_key[2];
    Bytes signature[2];
    Bytes aes_key;
    Bytes chain;       // CBC chaining value of the encrypted stream
    Bytes hash_input;  // IV block, then segment headers and data as received
    std::uint32_t segments_done = 0;
    bool in_segment = false;
    std::uint32_t seg_dest = 0;
    std::uint32_t seg_length = 0;
    std::uint32_t seg_received = 0;
    std::uint32_t seg_crc_expected = 0;
    std::uint32_t seg_crc = 0;
};

struct FaultState {
    Fault fault;
    unsigned seen = 0;
    int hits = 0;
    std::size_t bytes_left = 0;
    bool armed = false;  // Gone: its frame has begun; bytes_left more of it get through
};

struct Board::Impl {
    explicit Impl(BoardConfig c);

    mutable std::mutex mu;
    BoardConfig cfg;
    const FamilyFacts& facts;
    NorFlash flash;
    Efuse efuse;
    std::size_t nor_and_writes = 0;
    std::array<std::uint8_t, 3> jedec;
    bool bad_mac_crc = false;
    std::vector<FaultState> faults;

    // Chip state
    Mode mode = Mode::BootRom;
    std::uint32_t uart_rate = 0;
    bool dtr = true;
    bool rts = true;
    bool halted = false;
    std::array<std::uint32_t, 16> regs{};
    std::map<std::uint32_t, std::array<std::uint8_t, 4096>> ram;

    // Boot ROM
    ImageFeed feed_state;
    bool image_valid = false;

    // Eflash loader
    bool xip = false;
    FlashParams flash_params;
    std::array<std::uint8_t, 3> status_regs{0x00, 0x02, 0x60};
    Bytes ecdh_key;  // shared secret, once agreed
    bool ecdh_confirmed = false;
    std::string log_buffer;

    // Byte stream
    Bytes frame;
    std::size_t discard_left = 0;
    bool discarding = false;
    TimePoint last_byte{};
    bool in_burst = false;
    TimePoint last_sync{};
    std::size_t burst_record = 0;
    TimePoint rx_free{};
    TimePoint tx_free{};
    std::deque<OutChunk> out;
    bool rate_change_pending = false;
    TimePoint last_rate_ack{};
    bool disconnected = false;

    // Observation
    std::vector<LineEvent> line_events;
    std::deque<CommandRecord> commands;
    std::size_t commands_dropped = 0;  // oldest records let go to bound the memory of long runs

    // ---- core (sim_board.cpp)
    bool running() const;
    void reboot(bool keep_output);
    void start_loader();
    void log(const std::string& line);
    void record(CommandRecord rec);
    void feed(ByteView bytes, std::uint32_t baud, TimePoint now);
    void parse_byte(std::uint8_t b, std::uint32_t baud, TimePoint t);
    void sync_byte(std::uint32_t baud, TimePoint t);
    void dispatch(TimePoint t);
    Nanos byte_time(std::uint32_t rate) const;
    void queue(Bytes bytes, TimePoint at, std::uint32_t rate, bool rate_ack);
    // Runs one frame (id, checksum, length, payload) through faults and the
    // program of the current mode; `via` is "bootrom", "eflash" or "mailbox".
    Reply run_frame(ByteView frame, const std::string& via);
    FaultState* fault_for(std::uint8_t id, bool sync);
    // A frame with this id begins: arms a Gone fault that is due.
    void frame_begins(std::uint8_t id);
    // The Gone fault whose frame has had all the bytes it lets through, if any.
    FaultState* gone_now();
    FaultState* gone_armed();
    void serve_mailbox();
    Bytes ram_get(std::uint32_t address, std::size_t n) const;
    void ram_put(std::uint32_t address, ByteView bytes);

    // ---- boot ROM (sim_bootrom.cpp)
    Reply bootrom_command(std::uint8_t id, ByteView payload);
    Reply load_boot_header(ByteView p);
    Reply load_public_key(int which, ByteView p);
    Reply load_signature(int which, ByteView p);
    Reply load_aes_iv(ByteView p);
    Reply load_seg_header(ByteView p);
    Reply load_seg_data(ByteView p);
    Reply check_image();
    Bytes boot_info() const;
    Bytes decrypt_stream(ByteView data);

    // ---- eflash loader (sim_eflash.cpp), also the commands the boot ROM shares
    Reply eflash_command(std::uint8_t id, ByteView payload);
    Reply change_rate(ByteView p);
    Reply flash_erase(ByteView p);
    Reply flash_write(ByteView p);
    Reply flash_read(ByteView p);
    Reply efuse_write(ByteView p, bool secure);
    Reply efuse_read(ByteView p, bool secure);
    Reply ecdh_get_pk(ByteView p);
    Reply ecdh_challenge(ByteView p);
};

// Command names for logs and dumps.
std::string command_name(Mode mode, std::uint8_t id);

}  // namespace zvrk::sim
