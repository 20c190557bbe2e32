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

#include "link/serial_port.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::sim {

struct BoardConfig {
    std::string family = "zv320";  // "zv320" (single CPU, 128-byte efuse) or "zv31x" (dual CPU, 256-byte efuse)
    std::array<std::uint8_t, 3> jedec_id{0xEF, 0x40, 0x15};
    std::size_t flash_size = 4 * 1024 * 1024;
    std::array<std::uint8_t, 6> mac{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Bytes efuse_initial;         // empty: all zero
    std::uint8_t boot_sign = 0;  // what the boot info reports
    std::uint8_t boot_encrypt = 0;
    std::size_t max_frame = 8192;  // largest accepted frame, in bytes
    bool line_timing = false;      // 10 bits per byte at the port's rate, both ways
    bool flash_timing = false;     // erase and program times

    // Reset input on RTS: the chip is held in reset while RTS is at this level
    // and boots its ROM when RTS leaves it. Off matches the host's default
    // reset_revert (idle on, active off).
    bool reset_active_rts_on = false;
    // Power switch on DTR: power is cut while DTR is at this level. Off matches
    // a port's state at open (DTR on = powered).
    bool power_cut_dtr_on = false;
    // Commands kept in the command log (about 100 bytes each); older ones are
    // counted and let go, so that a demo running for days stays bounded.
    std::size_t command_log_limit = 500000;
    // PEM private key (P-256) the eflash loader uses for every key agreement of
    // the secure efuse channel; empty: a fresh key pair per agreement. A test
    // that knows it can derive the shared secret from the host's public key.
    std::string ecdh_key_pem;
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
    // Added: which program answered, and a scripted fault that changed the
    // answer ("silence", "short", "garbled", "digest", "nosync", "late", "gone",
    // "badmac"), if any.
    std::string mode;  // "bootrom", "eflash", "mailbox"
    std::string fault;
};

enum class Mode { BootRom, EflashLoader };

// A flash range [start, start + length).
struct FlashRange {
    std::uint32_t start;
    std::uint32_t length;
    bool operator==(const FlashRange&) const = default;
};

// What the last flash parameter command carried.
struct FlashParams {
    bool received = false;
    std::uint32_t setting_word = 0;
    Bytes parameters;
};

// ---------------------------------------------------------------- faults

enum class FaultKind {
    FailStatus,     // "FL" + status instead of running the command
    ChecksumError,  // "FL" 0103 instead of running the command
    Silence,        // no reply; the command is not run
    ShortReply,     // the command runs; only the first `keep` reply bytes go out
    GarbledReply,   // the command runs; its reply bytes are scrambled (no "O" or "K" left)
    WrongDigest,    // digest commands: one bit of the digest flipped
    Disconnect,     // the link drops after `after_bytes` further bytes from the host
    NoSync,         // a sync burst gets no answer
    LateReply,      // the command runs; its reply goes out `delay` later than it would
    Gone,           // the board is gone after `after_bytes` bytes of the command's frame (serial links)
    BadMacCrc,      // MAC replies (command 0x42 unless given): the CRC does not match the MAC
};

struct Fault {
    static constexpr int kAlways = -1;
    FaultKind kind = FaultKind::FailStatus;
    std::optional<std::uint8_t> command;  // command id it applies to; none: any command
    unsigned nth = 1;                     // first affected occurrence, counted from 1 after add()
    int times = 1;                        // occurrences affected from then on, or kAlways
    std::uint16_t status = 0xFFFF;        // FailStatus: the status code sent
    std::size_t keep = 1;                 // ShortReply: reply bytes kept
    std::size_t after_bytes = 0;          // Disconnect: host bytes still carried; Gone: bytes of the frame
    std::chrono::milliseconds delay{0};   // LateReply: how much later the reply goes out
};

class Board;

// Scripted faults of one board. Thread-safe.
class Faults {
public:
    void add(const Fault& fault);
    void clear();
    std::vector<Fault> list() const;
    // How often each added fault has fired, in the order of add().
    std::vector<int> hits() const;
    // Another flash device: the JEDEC id the board reports from now on.
    void set_jedec_id(std::array<std::uint8_t, 3> id);
    // The MAC read reply carries a CRC that does not match the MAC.
    void set_bad_mac_crc(bool bad);
    // Efuse bits already set (OR-ed in, whatever the locks say).
    void set_efuse_bits(std::size_t offset, ByteView bits);

private:
    friend class Board;
    explicit Faults(Board& board) : board_(board) {}
    Board& board_;
};

// ---------------------------------------------------------------- board

class Board {
public:
    using TimePoint = Clock::time_point;

    explicit Board(BoardConfig config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardConfig& config() const;
    const std::string& family() const;
    Mode mode() const;

    // ---- flash (for tests; no timing, no faults)
    Bytes flash_read(std::uint32_t address, std::size_t length) const;
    // Ranges programmed by flash writes since the last chip erase, merged.
    std::vector<FlashRange> written_ranges() const;
    // Puts bytes into the flash as a programmer would (erase + write).
    void flash_preload(std::uint32_t address, ByteView data);
    // Writes that needed a 0 bit to become 1 (NOR flash ANDs them in).
    std::size_t nor_and_writes() const;
    FlashParams flash_params() const;
    bool xip_mode() const;
    std::array<std::uint8_t, 3> jedec_id() const;
    Bytes flash_status_registers() const;  // SR1, SR2, SR3

    // ---- efuse: raw bytes, ignoring read locks
    Bytes efuse() const;
    std::array<std::uint8_t, 6> mac() const;
    // True once a key agreement and its challenge succeeded since the last reset.
    bool secure_channel_ready() const;

    // ---- observation
    std::vector<LineEvent> line_events() const;
    void clear_line_events();
    // The most recent commands (at most BoardConfig::command_log_limit), oldest first.
    std::vector<CommandRecord> command_log() const;
    // Commands received before the oldest one kept (or cleared).
    std::size_t command_log_dropped() const;
    void clear_command_log();
    // The eflash loader's log buffer (what log_read returns).
    std::string log_text() const;
    // Current UART rate of the chip (0 until a sync burst set it).
    std::uint32_t uart_rate() const;
    // Whether the chip runs (not held in reset, powered).
    bool running() const;

    Faults& faults();
    // Back to the boot ROM, as after a power-on reset. Flash and efuse stay.
    void reset();

    // ---- RAM and the debug mailbox
    Bytes ram_read(std::uint32_t address, std::size_t n) const;
    // Writing the host-ready marker into the flag word makes a running eflash
    // loader take the frame from the data area, put its reply there and set
    // the target-ack marker, before this call returns.
    void ram_write(std::uint32_t address, ByteView bytes);
    std::uint32_t mailbox_flag_address() const;
    std::uint32_t mailbox_data_address() const;
    std::uint32_t ram_load_address() const;
    static constexpr std::uint32_t kHostReady = 0x59445248;  // "HRDY"
    static constexpr std::uint32_t kTargetAck = 0x4B434153;  // "SACK"

    // ---- debug probe view of the core
    void debug_halt();
    bool debug_halted() const;
    // Resets the core (back to the boot ROM), halted when asked.
    void debug_reset(bool halt);
    void debug_write_register(int index, std::uint32_t value);  // 15 = pc, 13 = sp
    std::uint32_t debug_read_register(int index) const;
    // Resumes the core; a program counter inside the family's loadable RAM
    // starts the eflash loader, anything else leaves the boot ROM running.
    void debug_resume();

    // ---- byte stream shared by the serial transports
    // Bytes from the host, sent at `baud`, handed over at `now`.
    void feed(ByteView bytes, std::uint32_t baud, TimePoint now);
    // Reply bytes that have reached the host by `now`, at most `max`. Bytes the
    // chip sent at another rate than the host listens at arrive garbled.
    Bytes take_output(std::size_t max, std::uint32_t host_baud, TimePoint now);
    // Pending reply bytes and when the n-th of them reaches the host.
    std::size_t output_pending() const;
    std::optional<TimePoint> output_ready_at(std::size_t n) const;
    // The next reply is the acknowledgement of a rate change, sent at this
    // rate; transports that cannot carry it at once wait for the host to follow.
    std::optional<std::uint32_t> output_awaits_rate() const;
    // A modem line change from the port ('D' or 'R'), recorded as a LineEvent.
    void set_line(char line, bool on, TimePoint now);
    // A host opened the port afresh (pseudo-terminal): back to the boot ROM,
    // except right after a rate change, which the host follows by reopening.
    void host_port_opened(TimePoint now);
    // The link dropped (scripted disconnect) and is not plugged in again yet.
    bool disconnected() const;
    void reconnect();

    struct Impl;

private:
    friend class Faults;
    std::unique_ptr<Impl> impl_;
    Faults faults_;
};

// In-process transport: a SerialPort connected to the board, running on the
// calling thread's clock. Registering makes open_serial_port(name) reach it.
std::unique_ptr<SerialPort> make_inproc_port(std::shared_ptr<Board> board, const SerialSettings& settings);
void register_inproc_device(const std::string& name, std::shared_ptr<Board> board);

}  // namespace zvrk::sim
