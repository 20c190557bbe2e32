/*
 * Drives a target through an OpenOCD server's telnet port. if_init looks up the family's mailbox
 * addresses, starts or reuses a server, connects, and stores a Session that holds the client and a
 * scratch file. Every later command goes through command, which sends and waits for the end
 * marker, or post, which only sends. Memory writes become mwb lines or one load_image of the
 * scratch file, and reads become mdb/mdw commands whose printed answers read_data_parse turns back
 * into bytes. Frames pass through the RAM mailbox: the frame goes in the data area and then the
 * host flag, and replies are awaited by polling the flag area. The session pointer is swapped
 * under mutex_ and each operation works on its own copy, so if_close from another thread only
 * shuts the connection down.
 */
#include "link/zvrk_com_if_openocd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "family/zvrk_family.hpp"
#include "link/zvrk_com_if_mailbox.hpp"
#include "link/zvrk_openocd_server.hpp"
#include "link/zvrk_openocd_telnet.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk {

namespace {

using std::chrono::milliseconds;

// Blocks up to this size go as one "mwb" line per byte, larger ones through a file.
constexpr std::size_t kMwbLimit = 32;
// if_write puts this at the flag address after each frame, once the frame's bytes are in place.
constexpr std::uint8_t kHostReady[] = {0x48, 0x52, 0x44, 0x59};  // "HRDY"
// if_read waits until the first four bytes of the flag area equal these.
constexpr std::uint8_t kTargetAck[] = {0x53, 0x41, 0x43, 0x4B};  // "SACK"
// if_read returns this as the reply on a time-out, which is the (0, time-out text) case
// MailboxRead describes.
constexpr std::string_view kTimeoutText = "waiting response time out";

// Accepts hex digits with or without a 0x/0X prefix and nothing else: "0x20000000" gives
// 0x20000000, while "", "0x", "12G" or more than 32 bits' worth of digits throw.
std::uint32_t parse_address(const std::string& text) {
    std::string_view s = text;
    if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        throw Error("openocd link: \"" + text + "\" is not a 32-bit hex address");
    return value;
}

// Lowercase with a 0x prefix, e.g. 255 gives "0xff"; every address and count in the memory
// commands below takes this form.
std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

// A non-empty run of hex digits only, so a "0x" prefix does not pass.
bool is_hex_token(std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The server reads the file by its name inside a command line: only names of
// plain characters can go there unquoted.
bool plain_path(std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

// Binds a loopback socket to port 0 so the system picks a free port, reads the number back and
// closes the socket so the server can bind that port next.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error(std::string("openocd link: socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    // Either a failed bind or a failed getsockname ends here; the socket is closed before the
    // throw.
    if (!ok) throw Error("openocd link: no free port on the loopback address");
    return ntohs(addr.sin_port);
}

}  // namespace

// ---------------------------------------------------------------- settings and record

OpenocdSettings OpenocdSettings::from_environment() {
    OpenocdSettings s;
    // A set but empty ZVRK_OPENOCD clears program, so no server is started; the other two
    // variables are ignored when empty.
    if (const char* v = std::getenv("ZVRK_OPENOCD")) s.program = v;
    if (const char* v = std::getenv("ZVRK_OPENOCD_CFG"); v && *v) s.config_file = v;
    if (const char* v = std::getenv("ZVRK_OPENOCD_PORT"); v && *v) {
        unsigned port = 0;
        const std::string_view t(v);
        // The whole text must be a decimal number: "4444" passes, while "44a", "-1" and "70000"
        // throw.
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
        if (ec != std::errc() || end != t.data() + t.size() || port > 65535)
            throw Error("ZVRK_OPENOCD_PORT must be a port number 0 to 65535, not \"" + std::string(t) + "\"");
        s.port = static_cast<std::uint16_t>(port);
    }
    return s;
}

// A family without an OpenOCD load record fails in this lookup, before any copy.
OpenocdAddresses openocd_addresses(const std::string& chip_type) {
    const OpenocdLoadCfg& cfg = family_package(chip_type).openocd_load_cfg();
    return {cfg.openocd_shake_hand_addr, cfg.openocd_data_addr, cfg.openocd_run_addr};
}

// ---------------------------------------------------------------- session

// One connection and its file; the last holder releases them, so a closer on
// another thread never pulls the socket from under a waiting read.
struct ZVRK_Openocd_Port::Session {
    openocd::TelnetClient client;
    std::string file;
    int file_fd = -1;
    std::uint16_t port = 0;

    // Each session's scratch file lasts only as long as its last holder, then is closed and
    // removed by name.
    ~Session() {
        client.close();
        if (file_fd >= 0) ::close(file_fd);
        if (!file.empty()) ::unlink(file.c_str());
    }

    // A TMPDIR with other characters falls back to /tmp, because the name goes unquoted into a
    // load_image line.
    void make_file() {
        std::string dir = "/tmp";
        if (const char* t = std::getenv("TMPDIR"); t && plain_path(t)) dir = t;
        std::string name = dir + "/zvrk_openocd_XXXXXX.bin";
        // The 4 keeps the ".bin" suffix while the six X's get a unique name; close-on-exec keeps
        // the descriptor out of started processes.
        file_fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        if (file_fd < 0)
            throw Error("openocd link: cannot create a file in " + dir + " for load_image: " + std::strerror(errno));
        file = name;
    }

    void put_file(ByteView data) {
        // Truncating first means a shorter block leaves no tail of an earlier, longer one.
        if (::ftruncate(file_fd, 0) != 0) throw Error("openocd link: cannot rewrite " + file);
        std::size_t done = 0;
        while (done < data.size()) {
            // Writing at the running offset resumes a partial write; EINTR retries, and a write of
            // zero bytes throws so the loop cannot spin.
            const ssize_t n = ::pwrite(file_fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Error("openocd link: cannot write " + file + ": " + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }
};

// ---------------------------------------------------------------- port

ZVRK_Openocd_Port::ZVRK_Openocd_Port() : ZVRK_Openocd_Port(OpenocdSettings::from_environment()) {}

ZVRK_Openocd_Port::ZVRK_Openocd_Port(OpenocdSettings settings) : settings_(std::move(settings)) {}

// The connection is dropped before the server it talks to is ended.
ZVRK_Openocd_Port::~ZVRK_Openocd_Port() {
    if_close();
    server_.reset();  // ends the server this link started
}

// The caller's copy keeps the session alive even if if_close clears session_ meanwhile.
std::shared_ptr<ZVRK_Openocd_Port::Session> ZVRK_Openocd_Port::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

// Throws both when closed and when a failed if_init left a session without a connection.
std::shared_ptr<ZVRK_Openocd_Port::Session> ZVRK_Openocd_Port::require_connected(const char* operation) const {
    auto s = session();
    if (!s || !s->client.connected())
        throw Error(std::string("openocd link: ") + operation + " needs a connection to the openocd server");
    return s;
}

void ZVRK_Openocd_Port::if_init(const std::string& /*device*/, int rate, const std::string& chip_type) {
    // A second if_init without if_close changes nothing, even with another rate or chip type. This
    // also holds after a failed connection, because the failure path leaves open_ set.
    if (open_) return;
    // A family without an OpenOCD load record fails here, before any server starts.
    addresses_ = openocd_addresses(chip_type);
    auto s = std::make_shared<Session>();
    s->make_file();
    speed_ = rate;
    chip_type_ = chip_type;
    open_ = true;
    std::string why;
    try {
        // A server started by an earlier if_init that is still running is reused on its own port.
        if (server_ && !server_->exited()) {
            // Reopened after a close: the server this link started still holds the target.
            s->port = server_port_;
        } else {
            server_.reset();
            // With no program and port 0 there is no server to start and none to reach.
            if (settings_.program.empty() && settings_.port == 0)
                throw Error("no openocd server to start and no port of a running one");
            // A port setting of 0 picks a fresh loopback port for this link.
            s->port = settings_.port != 0 ? settings_.port : free_loopback_port();
            if (!settings_.program.empty()) {
                // Another server on the port would take our commands to its own board.
                openocd::TelnetClient probe;
                // connect returns an empty text on success, so success here means the port already
                // has a listener.
                if (probe.connect(s->port, milliseconds(1000)).empty())
                    throw Error("port " + std::to_string(s->port) + " already has a server; not starting another");
                // The server gets the configuration with -f and the chosen port through a
                // telnet_port command.
                server_ = std::make_unique<openocd::ServerProcess>(
                    settings_.program, std::vector<std::string>{"-f", settings_.config_file, "-c",
                                                                "telnet_port " + std::to_string(s->port)});
                server_port_ = s->port;
            }
        }
        // A server just started listens only after it has read its configuration.
        const auto deadline = std::chrono::steady_clock::now() + settings_.connect_limit;
        // Retries every 10 ms until it connects, the deadline passes or the started server exits.
        // Without a server of our own, !server_ ends the loop after a single attempt.
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            // At least 1 ms, so an attempt made at or after the deadline still has a positive
            // time-out.
            why = s->client.connect(s->port, std::max(left, milliseconds(1)));
            if (why.empty() || !server_ || server_->exited() || left <= milliseconds(0)) break;
            std::this_thread::sleep_for(milliseconds(10));
        }
        if (!why.empty()) {
            // Adds the server's exit to the reason, so it is not taken for a slow start.
            if (server_ && server_->exited()) why += " (the openocd server has ended)";
            throw Error("cannot connect to 127.0.0.1:" + std::to_string(s->port) + ": " + why);
        }
        {
            std::lock_guard lock(mutex_);
            // Stored before the first command, because command finds its session through session_.
            session_ = s;
        }
        // Sets the adapter speed in kHz to the rate passed in; the answer is read and dropped.
        command("adapter_khz " + std::to_string(rate) + "\n");
    } catch (const std::exception& e) {
        // The cause on the same line: only error lines reach every console.
        printf("Failed to connect openocd server: ", e.what());
        // if_init does not throw on failure; it records error code "0009" instead.
        set_error_code("0009");
        // The link stays open without a connection: later operations fail on it.
        s->client.close();
        // Ends a server this call started, so the next if_init after if_close starts afresh.
        server_.reset();
        std::lock_guard lock(mutex_);
        // The disconnected session is still stored, so port and load_data_file report it, while
        // require_connected makes later commands throw.
        session_ = s;
    }
}

void ZVRK_Openocd_Port::if_set_rx_timeout(double seconds) {
    // 0.25 s gives 250 ms; zero or negative gives 0 ms, with which if_read returns the time-out
    // after a single poll of the flag.
    rx_timeout_ = seconds > 0 ? milliseconds(std::llround(seconds * 1000.0)) : milliseconds(0);
}

int ZVRK_Openocd_Port::if_get_rate() const { return speed_; }

// Data first, then the flag, so the target never finds the flag set before the frame is complete.
void ZVRK_Openocd_Port::if_write(ByteView frame) {
    if_raw_write(addresses_.data_addr, frame);
    if_raw_write(addresses_.flag_addr, kHostReady);
}

// Polls the flag area every 1 ms, 16 bytes per poll, until it starts with kTargetAck or
// rx_timeout_ passes. It then reads n bytes from the data area.
std::pair<int, Bytes> ZVRK_Openocd_Port::if_read(std::size_t n) {
    try {
        const auto start = now();
        for (;;) {
            // Checked on every poll, so a close from another thread ends the wait at once.
            if (!session()) return {0, {}};  // closed, perhaps from another thread
            const Bytes flag = if_raw_read(addresses_.flag_addr, 16);
            if (flag.size() >= 4 && std::equal(std::begin(kTargetAck), std::end(kTargetAck), flag.begin())) break;
            if (now() - start >= rx_timeout_) return {0, Bytes(kTimeoutText.begin(), kTimeoutText.end())};
            sleep_for(milliseconds(1));
        }
        Bytes data = if_raw_read(addresses_.data_addr, n);
        // (1, data) only when all n bytes came; a short read gives (0, fewer bytes).
        return {data.size() == n ? 1 : 0, std::move(data)};
    } catch (const Error&) {
        // A close from another thread can land between the check above and a
        // command: the read then ends with nothing, as a read on a closed link does.
        if (!session()) return {0, {}};
        throw;
    }
}

// All arguments are ignored: there is no reset and no retry, only one exchange.
std::string ZVRK_Openocd_Port::if_shakehand(bool, int, int, bool, int, int) {
    // An empty command: only the end marker is sent, and the call waits for its answer before the
    // exchange starts.
    if_clear_buff();
    // A one-byte zero frame; any 'O' or 'K' byte in the reply counts as success, even in a short
    // or time-out reply.
    if_write(Bytes{0x00});
    const auto [ok, reply] = if_read(2);
    printf("ack is ", reply);
    if (std::any_of(reply.begin(), reply.end(), [](std::uint8_t b) { return b == 'O' || b == 'K'; })) {
        sleep_for(milliseconds(30));
        return "OK";
    }
    return "FL";
}

std::string ZVRK_Openocd_Port::if_deal_ack() {
    return mailbox_deal_ack([this](std::size_t n) { return if_read(n); });
}

std::pair<std::string, std::optional<Bytes>> ZVRK_Openocd_Port::if_deal_response() {
    return mailbox_deal_response([this](std::size_t n) { return if_read(n); });
}

void ZVRK_Openocd_Port::if_close() {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        // After the swap, later session() calls find nothing, while readers keep working on their
        // own copies.
        s.swap(session_);
    }
    // Wakes a read on another thread; the last holder of the session releases it.
    if (s) s->client.shutdown();
    open_ = false;
}

bool ZVRK_Openocd_Port::halt_cpu() {
    // post does not wait for the server's answer, so the result is true whether or not the halt
    // took effect.
    post("halt\n");
    return true;
}

// The ms argument is unused; with halt set, the target is halted before the reset command.
void ZVRK_Openocd_Port::reset_cpu(int /*ms*/, bool halt) {
    if (halt) halt_cpu();
    post("reset\n");
}

void ZVRK_Openocd_Port::set_pc_msp(const std::string& /*pc*/, const std::string& /*msp*/) {
    halt_cpu();
    // The pc and msp arguments are unused. Only chip type "zv320" gets its program counter set to
    // the record's run address and is resumed; any other family is left halted.
    if (chip_type_ == "zv320") post("reg pc 0x" + addresses_.run_addr + "\nresume\n");
}

void ZVRK_Openocd_Port::if_raw_write(const std::string& address, ByteView data) {
    // Parsed before the empty check, so a bad address throws even when there is nothing to write.
    const std::uint32_t addr = parse_address(address);
    if (data.empty()) return;
    // Above 32 bytes, one load_image of the scratch file is sent instead of one mwb line per byte,
    // e.g. 100 bytes become one command rather than 100.
    if (data.size() > kMwbLimit) {
        const auto s = require_connected("if_raw_write");
        s->put_file(data);
        // Awaited, so the file is never rewritten while the server may still read it.
        const std::string reply = command("load_image " + s->file + " " + hex(addr) + " bin\n");
        // A reply without "bytes written" is only printed; the write does not throw.
        if (reply.find("bytes written") == std::string::npos) printf("openocd load_image: ", reply);
        return;
    }
    std::string lines;
    // 24 characters per line is only an estimate for reserve, not a limit.
    lines.reserve(data.size() * 24);
    // E.g. bytes 0x12 0x34 at 0x1000 give "mwb 0x1000 0x12\nmwb 0x1001 0x34\n", posted without
    // waiting for an answer.
    for (std::size_t i = 0; i < data.size(); ++i) lines += "mwb " + hex(addr + i) + " " + hex(data[i]) + "\n";
    post(lines);
}

Bytes ZVRK_Openocd_Port::if_raw_read(const std::string& address, std::size_t n) {
    const std::uint32_t addr = parse_address(address);
    if (n == 0) return {};
    // Up to 4 bytes are always read as bytes, whatever the alignment.
    if (n <= 4) return if_addr_unaligned_read(addr, n);
    // Bytes up to the next 4-byte boundary: address 0x1002 with n 10 gives p 2 (by mdb), then 8
    // bytes from 0x1004 as two words (by mdw). An aligned address gives p 0.
    const std::size_t p = (4 - addr % 4) % 4;
    Bytes out;
    if (p != 0) {
        out = if_addr_unaligned_read(addr, p);
        // A short head returns at once, since the rest would land at the wrong offsets.
        if (out.size() != p) return out;
    }
    const Bytes rest = if_addr_aligned_read(addr + static_cast<std::uint32_t>(p), n - p);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void ZVRK_Openocd_Port::if_clear_buff() { command(""); }

Bytes ZVRK_Openocd_Port::if_addr_unaligned_read(std::uint32_t address, std::size_t n) {
    // The answer may hold more than n values, so it is cut to n.
    Bytes b = read_data_parse(command("mdb " + hex(address) + " " + hex(n) + "\n"), false);
    if (b.size() > n) b.resize(n);
    return b;
}

Bytes ZVRK_Openocd_Port::if_addr_aligned_read(std::uint32_t address, std::size_t n) {
    // E.g. n 10 gives 2 words (8 bytes) by mdw and a 2-byte tail by mdb at address + 8.
    const std::size_t words = n / 4;
    Bytes out;
    if (words != 0) {
        out = read_data_parse(command("mdw " + hex(address) + " " + hex(words) + "\n"), true);
        if (out.size() > words * 4) out.resize(words * 4);
        // A short word part leaves the tail without its place: return the short read.
        if (out.size() != words * 4) return out;
    }
    if (n % 4 != 0) {
        const Bytes tail = if_addr_unaligned_read(address + static_cast<std::uint32_t>(words * 4), n % 4);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
}

Bytes ZVRK_Openocd_Port::read_data_parse(std::string_view reply, bool aligned) {
    // Each value is 8 hex digits for words and 2 for bytes.
    const std::size_t width = aligned ? 8 : 2;
    Bytes out;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        std::size_t eol = reply.find('\n', pos);
        if (eol == std::string_view::npos) eol = reply.size();
        std::string_view line = reply.substr(pos, eol - pos);
        // Without a further LF this passes the end and ends the outer loop.
        pos = eol + 1;
        // The echo of the end marker: nothing after it belongs to the read.
        if (line.find(openocd::kEndMarker) != std::string_view::npos) break;
        // Drop what may precede a memory line: NULs after an echo, a prompt, blanks.
        const auto first = line.find_first_not_of(std::string_view("\0\r\t >", 5));
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        // Only lines of the form "0x<hex address>: values" hold memory; all others are skipped.
        if (!line.starts_with("0x")) continue;
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || !is_hex_token(line.substr(2, colon - 2))) continue;
        std::string_view values = line.substr(colon + 2);
        while (!values.empty()) {
            const std::size_t start = values.find_first_not_of(" \t\r\0", 0, 4);
            if (start == std::string_view::npos) break;
            values.remove_prefix(start);
            const std::size_t end = std::min(values.find_first_of(" \t\r\0", 0, 4), values.size());
            const std::string_view token = values.substr(0, end);
            // A token of the wrong width or with non-hex characters ends the line. E.g. "0x1000:
            // 12345678 9abcdef0" gives 78 56 34 12 f0 de bc 9a as words, and "0x1000: 12 34" gives
            // 12 34 as bytes.
            if (token.size() != width || !is_hex_token(token)) break;
            std::uint32_t v = 0;
            // The token has been checked as hex of at most 8 digits, so the result always fits and
            // the status is not needed.
            std::from_chars(token.data(), token.data() + token.size(), v, 16);
            if (aligned) {
                append_u32_le(out, v);  // printed most significant digit first
            } else {
                out.push_back(static_cast<std::uint8_t>(v));
            }
            values.remove_prefix(end);
        }
    }
    return out;
}

// True from if_init until if_close, even when if_init failed to connect; connected() tells whether
// a server is reachable.
bool ZVRK_Openocd_Port::is_open() const { return open_; }

bool ZVRK_Openocd_Port::connected() const {
    const auto s = session();
    return s && s->client.connected();
}

std::uint16_t ZVRK_Openocd_Port::port() const {
    const auto s = session();
    return s ? s->port : 0;
}

std::string ZVRK_Openocd_Port::load_data_file() const {
    const auto s = session();
    return s ? s->file : std::string();
}

// Waits up to marker_limit for the answer; a closed or disconnected link throws before anything is
// sent.
std::string ZVRK_Openocd_Port::command(const std::string& lines) {
    const auto s = require_connected("a command");
    s->client.send_batch(lines);
    return s->client.read_to_marker(settings_.marker_limit);
}

// Sends without reading the answer.
void ZVRK_Openocd_Port::post(const std::string& lines) { require_connected("a command")->client.send_batch(lines); }

}  // namespace zvrk
