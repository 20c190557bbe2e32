/*
 * Drives a board through a J-Link probe. if_init opens the probe through the access factory and
 * records the chip family's flag, data and run addresses. After that, each probe call goes through
 * with_access under access_mutex_, so a close from another thread waits for the call in progress.
 * A frame goes out as a write of the data area followed by the host-ready word in the flag word. A
 * reply comes back by polling the flag word for the target's ack and then reading the data area,
 * and the mailbox helpers parse it.
 */
#include "link/zvrk_com_if_jlink.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "family/zvrk_family.hpp"
#include "link/zvrk_com_if_mailbox.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

// Guards only the program name set through set_jlink_commander_program; the environment is read
// outside it.
std::mutex g_commander_mutex;
std::string g_commander_program;

// Accepts one to eight hex digits with no prefix: "20010000" gives 0x20010000, while "0x2001" and
// "" throw.
std::uint32_t parse_address(const std::string& hex) {
    if (hex.empty() || hex.size() > 8 ||
        !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        throw Error("\"" + hex + "\" is not a target address (up to eight hex digits)");
    return static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
}

// The probe a device text names: 0 (the default probe) for a serial port name,
// otherwise its decimal serial number.
std::uint32_t probe_serial(const std::string& device) {
    // Lower-cased so "COM3" and "com3" are both taken as port names.
    std::string lower = device;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Any name containing "com" or "tty", such as "/dev/ttyUSB0", selects the default probe (0).
    if (lower.find("com") != std::string::npos || lower.find("tty") != std::string::npos) return 0;
    printf("jlink probe: ", device);
    // At most ten digits keeps stoull in range; the bound below then rejects values above 32 bits.
    const bool digits = !device.empty() && device.size() <= 10 &&
                        std::all_of(device.begin(), device.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    const unsigned long long sn = digits ? std::stoull(device) : 0;
    // Zero is refused because 0 already means the default probe; "600123456" passes, "0" and
    // "4294967296" throw.
    if (!digits || sn == 0 || sn > 0xFFFFFFFFull)
        throw Error("\"" + device + "\" is neither a J-Link serial number nor a serial port name");
    return static_cast<std::uint32_t>(sn);
}

// One of the two bytes is enough, so a reply with a single corrupted byte still counts as
// acknowledged.
bool is_ok_byte(std::uint8_t b) { return b == 'O' || b == 'K'; }

// A private directory for one Commander run, removed with its file afterwards.
class CommandDir {
public:
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed and
    // then kept.
    CommandDir() {
        std::string pattern = (fs::temp_directory_path() / "zvrk_jlink_cmd_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw Error("cannot make a directory for the J-Link Commander script: " +
                        std::string(std::strerror(errno)));
        dir_ = pattern;
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    ~CommandDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    CommandDir(const CommandDir&) = delete;
    CommandDir& operator=(const CommandDir&) = delete;
    fs::path file(const std::string& name) const { return dir_ / name; }

private:
    fs::path dir_;
};

}  // namespace

// A program set here takes precedence over the environment variable; an empty setting or an empty
// variable falls through to the platform name.
std::string jlink_commander_program() {
    {
        std::lock_guard lock(g_commander_mutex);
        if (!g_commander_program.empty()) return g_commander_program;
    }
    if (const char* env = std::getenv(kJLinkCommanderEnv); env != nullptr && *env != '\0') return env;
#ifdef _WIN32
    return "JLink.exe";
#else
    return "JLinkExe";
#endif
}

void set_jlink_commander_program(std::string program) {
    std::lock_guard lock(g_commander_mutex);
    g_commander_program = std::move(program);
}

// The default factory defers opening SEGGER's library until if_init calls it.
ZVRK_JLink_Port::ZVRK_JLink_Port() : factory_([] { return open_jlink_access(); }) {}

ZVRK_JLink_Port::ZVRK_JLink_Port(AccessFactory factory) : factory_(std::move(factory)) {}

// Closing here also stops any Commander run still owned by this link.
ZVRK_JLink_Port::~ZVRK_JLink_Port() { if_close(); }

template <class F>
auto ZVRK_JLink_Port::with_access(const char* operation, F&& f) {
    // The lock is held for the whole call, so if_close cannot destroy access_ while the probe is
    // in use.
    std::lock_guard lock(access_mutex_);
    if (!access_ || !open_) throw Error(std::string(operation) + ": the J-Link link is not open");
    return f(*access_);
}

void ZVRK_JLink_Port::if_init(const std::string& device, int rate, const std::string& chip_type) {
    // An open link ignores the new device and rate; close it first to change either.
    if (open_) return;  // an open probe keeps its speed
    // Pairs with the stop in if_close before a new run can be made.
    commander_.rearm();
    const JlinkLoadCfg& cfg = family_package(chip_type).jlink_load_cfg();
    const std::uint32_t serial = probe_serial(device);
    // The new connection is built outside the lock and published only once open_probe,
    // select_interface and connect have all succeeded.
    auto access = factory_();
    try {
        access->open_probe(serial);
        access->select_interface(cfg.jlink_set_tif);
        access->connect(cfg.jlink_core_type, rate);
    } catch (...) {
        // A half-opened probe is closed before the exception leaves, so nothing is stored in
        // access_.
        access->close();
        throw;
    }
    std::lock_guard lock(access_mutex_);
    access_ = std::move(access);
    speed_ = rate;
    flag_address_ = cfg.jlink_shake_hand_addr;
    data_address_ = cfg.jlink_data_addr;
    run_address_ = cfg.jlink_run_addr;
    core_type_ = cfg.jlink_core_type;
    chip_type_ = chip_type;
    probe_serial_ = serial;
    // Set last, so is_open and with_access see a link only after all its addresses are filled in.
    open_ = true;
}

// Seconds become milliseconds for if_read's polling: 2.5 becomes 2500.0.
void ZVRK_JLink_Port::if_set_rx_timeout(double seconds) { rx_timeout_ms_ = seconds * 1000.0; }

int ZVRK_JLink_Port::if_get_rate() const { return speed_; }

void ZVRK_JLink_Port::write_units(std::uint32_t address, ByteView data, int width) {
    with_access("memory write", [&](JLinkAccess& a) {
        a.write_memory(address, data, width);
        return 0;
    });
}

Bytes ZVRK_JLink_Port::read_units(std::uint32_t address, std::size_t count, int width) {
    return with_access("memory read", [&](JLinkAccess& a) { return a.read_memory(address, count, width); });
}

void ZVRK_JLink_Port::if_raw_write(const std::string& address, ByteView data) {
    const std::uint32_t a = parse_address(address);
    // Rounds down to whole words: for 10 bytes at 0x20000000, 8 bytes go as two 32-bit units and
    // the last 2 as bytes at 0x20000008.
    const std::size_t words = data.size() / 4 * 4;
    if (words > 0) write_units(a, data.first(words), 32);
    if (words < data.size()) write_units(a + static_cast<std::uint32_t>(words), data.subspan(words), 8);
}

void ZVRK_JLink_Port::if_raw_write8(const std::string& address, ByteView data) {
    write_units(parse_address(address), data, 8);
}

void ZVRK_JLink_Port::if_raw_write16(const std::string& address, ByteView data) {
    // An odd trailing byte is dropped; if_raw_write32 likewise drops up to three.
    write_units(parse_address(address), data.first(data.size() / 2 * 2), 16);
}

void ZVRK_JLink_Port::if_raw_write32(const std::string& address, ByteView data) {
    write_units(parse_address(address), data.first(data.size() / 4 * 4), 32);
}

Bytes ZVRK_JLink_Port::if_raw_read(const std::string& address, std::size_t n) {
    const std::uint32_t a = parse_address(address);
    // A misaligned address is read byte by byte throughout.
    if (a % 4 != 0) return read_units(a, n, 8);
    // read_units counts units, not bytes: n = 10 reads two words (8 bytes), then the tail read
    // below fetches 2 bytes at offset 8.
    Bytes out = n >= 4 ? read_units(a, n / 4, 32) : Bytes{};
    if (n % 4 != 0) {
        const Bytes tail = read_units(a + static_cast<std::uint32_t>(n / 4 * 4), n % 4, 8);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
}

Bytes ZVRK_JLink_Port::if_raw_read8(const std::string& address, std::size_t n) {
    return read_units(parse_address(address), n, 8);
}

Bytes ZVRK_JLink_Port::if_raw_read16(const std::string& address, std::size_t n) {
    // n = 5 reads two 16-bit units; the odd byte is not read.
    return read_units(parse_address(address), n / 2, 16);
}

Bytes ZVRK_JLink_Port::if_raw_read32(const std::string& address, std::size_t n) {
    return read_units(parse_address(address), n / 4, 32);
}

void ZVRK_JLink_Port::if_write(ByteView frame) {
    // The data must be in place before the flag word changes, since the flag is what tells the
    // target to look at the data area.
    if_raw_write(data_address_, frame);
    Bytes marker;
    append_u32_le(marker, kJLinkHostReady);
    write_units(parse_address(flag_address_), marker, 32);
}

std::pair<int, Bytes> ZVRK_JLink_Port::if_read(std::size_t n) {
    // The timeout covers only the wait for the target's ack, not the data read that follows.
    const auto start = now();
    const std::uint32_t flag = parse_address(flag_address_);
    try {
        for (;;) {
            // Polls once per millisecond of the clock; a flag that never becomes the ack value
            // ends with (0, the timeout text) once rx_timeout_ms_ has passed.
            if (read_u32_le(read_units(flag, 1, 32), 0) == kJLinkTargetAck) break;
            const double waited = std::chrono::duration<double, std::milli>(now() - start).count();
            if (waited >= rx_timeout_ms_) return {0, string_to_bytearray("waiting response time out")};
            clock().idle_for(std::chrono::milliseconds(1));
        }
        Bytes data = if_raw_read(data_address_, n);
        // A short read returns 0 together with the bytes it did get.
        return {data.size() == n ? 1 : 0, std::move(data)};
    } catch (const Error&) {
        // A link closed from another thread (the station stopping a slot) ends the wait.
        if (!open_) return {0, {}};
        // Any other Error, such as a bad address, still propagates while the link is open.
        throw;
    }
}

// Every parameter is ignored: a handshake here is a single zero byte written through the mailbox.
std::string ZVRK_JLink_Port::if_shakehand(bool, int, int, bool, int, int) {
    if_write(Bytes{0x00});
    const auto [ok, ack] = if_read(2);
    printf("ack is ", ByteView(ack));
    // The bound keeps a reply shorter than two bytes, such as an empty one, from being read past
    // its end.
    if (std::any_of(ack.begin(), ack.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ack.size(), 2)),
                    is_ok_byte)) {
        // On success there is a 30 ms pause before "OK" is returned.
        sleep_for(std::chrono::milliseconds(30));
        return "OK";
    }
    return "FL";
}

std::string ZVRK_JLink_Port::if_deal_ack() {
    // Each mailbox read goes through if_read, so every read starts again at the data address.
    return mailbox_deal_ack([this](std::size_t n) { return if_read(n); });
}

std::pair<std::string, std::optional<Bytes>> ZVRK_JLink_Port::if_deal_response() {
    return mailbox_deal_response([this](std::size_t n) { return if_read(n); });
}

void ZVRK_JLink_Port::if_close() {
    // The Commander run is not made under access_mutex_, so it can be stopped before the lock is
    // taken.
    commander_.stop();  // a Commander run in the worker ends with the link
    std::lock_guard lock(access_mutex_);
    // Cleared under the lock, so a with_access call that comes after this one fails with "not
    // open".
    open_ = false;
    if (access_) {
        access_->close();
        access_.reset();
    }
}

bool ZVRK_JLink_Port::halt_cpu() {
    // A core that is already halted is not halted again; the result is the state after the
    // attempt.
    const bool halted = with_access("halt", [](JLinkAccess& a) {
        if (!a.halted()) a.halt();
        return a.halted();
    });
    if (!halted) printf("couldn't halt cpu");
    return halted;
}

void ZVRK_JLink_Port::reset_cpu(int ms, bool halt) {
    with_access("reset", [&](JLinkAccess& a) {
        a.reset(ms, halt);
        return 0;
    });
}

void ZVRK_JLink_Port::set_pc_msp(const std::string& pc, const std::string& msp) {
    // Nothing is started when the halt fails.
    if (!halt_cpu()) return;
    // For zv320, pc and msp are unused: Commander sets the PC to the chip's run address instead.
    if (chip_type_ == "zv320") {
        run_commander();
        return;
    }
    const std::uint32_t pc_value = parse_address(pc);
    const std::uint32_t sp_value = parse_address(msp);
    with_access("start", [&](JLinkAccess& a) {
        // pc goes to register 15 and msp to register 13 before the core is restarted.
        a.write_register(15, pc_value);
        a.write_register(13, sp_value);
        a.restart();
        return 0;
    });
}

// The RISC-V core's program counter is set by J-Link Commander, from a script
// in a private directory of this link (several slots may start at once).
void ZVRK_JLink_Port::run_commander() {
    // Halts the core, sets the PC to the run address and exits, with CRLF line ends.
    const std::string script = "h\r\nSetPC " + run_address_ + "\r\nexit";
    printf(script);
    // The directory and script remain until this function returns, after Commander has finished
    // with them.
    CommandDir dir;
    const fs::path file = dir.file("jlink.cmd");
    {
        std::ofstream f(file, std::ios::binary);
        f << script;
        // The inner scope closes the file before Commander opens it.
        if (!f.flush()) throw Error("cannot write the J-Link Commander script " + file.string());
    }
    std::vector<std::string> args{jlink_commander_program(),
                                  "-device",
                                  core_type_,
                                  "-Speed",
                                  std::to_string(speed_),
                                  "-IF",
                                  "JTAG",
                                  "-jtagconf",
                                  "-1,-1",
                                  "-autoconnect",
                                  "1"};
    // With several probes attached, Commander must reach this link's one.
    if (probe_serial_ != 0) {
        args.push_back("-USB");
        args.push_back(std::to_string(probe_serial_));
    }
    args.push_back("-CommanderScript");
    args.push_back(file.string());
    const auto limit = jlink_commander_limit();
    const CommanderResult r = commander_.run(args, limit);
    // When no process was started there is no output or status to report.
    if (!r.started) {
        if (r.stopped)
            printf("J-Link Commander not started: the run was stopped");
        else
            printf("cannot start J-Link Commander ", args[0], ": ", r.start_error);
        return;
    }
    printf(r.out);
    if (!r.err.empty()) printf("J-Link Commander error: ", r.err);
    if (r.output_cut) printf("J-Link Commander output cut after ", CommanderResult::kMaxOutput, " bytes");
    if (r.timed_out)
        printf("J-Link Commander did not end within ", limit.count(), " ms: it and its processes were ended");
    if (r.stopped) printf("J-Link Commander ended with its processes: the run was stopped");
    // An abandoned process is not reported with an exit status.
    if (r.abandoned) {
        printf("J-Link Commander does not end even when killed; left behind");
        return;
    }
    printf("J-Link Commander exit status ", r.status);
}

}  // namespace zvrk
