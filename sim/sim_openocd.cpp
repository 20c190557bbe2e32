/*
 * Runs a loopback telnet server on its own thread that imitates OpenOCD's command port on top of a
 * simulated board. The constructor binds and listens (port 0 gets a kernel-chosen port, read back
 * with getsockname), creates a wake pipe, and only then starts serve. serve polls the pipe, the
 * listener and every connection, splits input into lines, and answers each line through execute,
 * which logs it and acts on the board. stop writes one byte to the pipe, joins the thread and
 * closes the descriptors. mutex_ guards the command log, the adapter speed and the connection
 * count, which other threads read while serve runs.
 */
#include "sim_openocd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD... as the real server sends them.
constexpr char kNegotiation[] = "\xff\xfb\x03\xff\xfb\x01\xff\xfd\x03\xff\xfe\x01";
constexpr std::string_view kPrompt = "\r> ";

// Splits on whitespace, so an empty or blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Numbers as the server's command parser reads them: 0x hex, leading 0 octal, else decimal.
std::optional<std::uint64_t> number(const std::string& text) {
    // strtoull with base 0 handles the prefixes. The checks reject trailing characters ("12k"),
    // out-of-range values (ERANGE) and a leading '-', which strtoull would otherwise wrap to a
    // huge value. For example, "0x10" gives 16 and "010" gives 8.
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-') return std::nullopt;
    return v;
}

// "\n" -> "\r\n", as the telnet server sends text.
std::string telnet_text(std::string_view text) {
    // Every '\n' gets a '\r' before it, without checking whether one is already there.
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// Word i of a command as a number, or `fallback` when the word is absent; false
// when it is neither.
bool arg(const std::vector<std::string>& w, std::size_t i, std::uint64_t& out, bool has_fallback = false,
         std::uint64_t fallback = 0) {
    // An absent word succeeds only when a fallback is allowed. A present word must parse, and out
    // becomes 0 when it does not.
    if (i >= w.size()) {
        out = fallback;
        return has_fallback;
    }
    const auto v = number(w[i]);
    out = v.value_or(0);
    return v.has_value();
}

// input keeps received bytes up to the last unfinished line, until its newline arrives.
struct Connection {
    int fd;
    std::string input;
};

}  // namespace

std::string OpenocdServer::greeting() {
    // sizeof - 1 drops the literal's terminating NUL from the negotiation bytes.
    return std::string(kNegotiation, sizeof kNegotiation - 1) + "Open On-Chip Debugger\r\n\r> ";
}

OpenocdServer::OpenocdServer(std::shared_ptr<Board> board, std::uint16_t port) : board_(std::move(board)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw Error(std::string("openocd sim: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls run in order and stop at the first failure, so errno belongs to whichever call
    // failed.
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw Error("openocd sim: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // Read back from getsockname, so a request for port 0 reports the port actually bound.
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw Error("openocd sim: pipe failed");
    }
    // The thread starts only after every descriptor is ready. A throw earlier in the constructor
    // leaves no thread, and every throw after socket() has closed the listener first.
    thread_ = std::thread(&OpenocdServer::serve, this);
}

OpenocdServer::~OpenocdServer() { stop(); }

void OpenocdServer::stop() {
    // Once the thread has been joined it is no longer joinable, so a second stop() and the
    // destructor's call do nothing.
    if (!thread_.joinable()) return;
    const char c = 0;
    // Any byte on the pipe wakes poll, and serve leaves its loop on any event on the pipe.
    [[maybe_unused]] const auto n = ::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> OpenocdServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void OpenocdServer::clear_commands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

int OpenocdServer::adapter_speed_khz() const {
    std::lock_guard lock(mutex_);
    return speed_khz_;
}

int OpenocdServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void OpenocdServer::serve() {
    std::vector<Connection> conns;
    char buf[65536];
    for (;;) {
        // The poll set is rebuilt on every pass: index 0 is the pipe, 1 the listener, and i the
        // connection conns[i - 2]. A connection accepted during the pass goes on the end of conns,
        // so the indices stay aligned until erase_if runs.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
        // Any poll error other than EINTR ends the serving loop.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A wake is handled before anything else, so input already waiting on connections goes
        // unanswered.
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                const std::string hello = greeting();
                // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; a failed
                // greeting is ignored.
                [[maybe_unused]] const auto n = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                conns.push_back({fd, {}});
                std::lock_guard lock(mutex_);
                ++connections_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Connection& c = conns[i - 2];
            // End of stream or a recv error closes the socket and marks it -1; marked entries are
            // removed at the end of the pass.
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            c.input.append(buf, static_cast<std::size_t>(n));
            // Everything the lines of this chunk produce goes out in one write.
            std::string out;
            // Every complete line is answered and a partial tail waits for the next chunk. For
            // example, "halt\r\nreg p" answers "halt" and keeps "reg p".
            for (std::size_t nl; (nl = c.input.find('\n')) != std::string::npos;) {
                std::string line = c.input.substr(0, nl);
                c.input.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // The reply to each line is the echoed line, the three bytes "\r\n\0", the command
                // output with "\r\n" line ends, then the prompt.
                out += line;
                out += std::string("\r\n\0", 3);
                out += telnet_text(execute(line));
                out += kPrompt;
            }
            if (!out.empty()) {
                std::size_t sent = 0;
                // Partial sends are retried. An error just stops sending, and the next recv on
                // that socket handles the closed peer.
                while (sent < out.size()) {
                    const ssize_t w = ::send(c.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    sent += static_cast<std::size_t>(w);
                }
            }
        }
        std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
    }
    // Connections still open when the loop ends are closed here.
    for (const auto& c : conns) ::close(c.fd);
}

std::string OpenocdServer::execute(const std::string& line) {
    const std::vector<std::string> w = words(line);
    {
        std::lock_guard lock(mutex_);
        // The line is logged before parsing, so blank and invalid lines appear in commands() too.
        commands_.push_back(line);
    }
    if (w.empty()) return {};
    const std::string& cmd = w[0];
    const auto usage = [&](const std::string& text) { return "Error: usage: " + cmd + " " + text + "\n"; };

    // Both spellings are accepted. A value must lie in 0..1000000, or usage is returned, prefixed
    // by the deprecation notice for the old name. Without a value the current speed is just
    // reported.
    if (cmd == "adapter_khz" || (cmd == "adapter" && w.size() >= 2 && w[1] == "speed")) {
        const bool old_name = cmd == "adapter_khz";
        const std::size_t at = old_name ? 1 : 2;
        std::string out = old_name ? "DEPRECATED! use 'adapter speed' not 'adapter_khz'\n" : "";
        std::lock_guard lock(mutex_);
        if (w.size() > at) {
            std::uint64_t v = 0;
            if (!arg(w, at, v) || v > 1000000) return out + usage("[khz]");
            speed_khz_ = static_cast<int>(v);
        }
        return out + fmt::format("adapter speed: {} kHz\n\n", speed_khz_);
    }
    if (cmd == "halt") {
        board_->debug_halt();
        return {};
    }
    // "run" resets without halting; "halt" and "init" both reset into halt.
    if (cmd == "reset") {
        const std::string mode = w.size() > 1 ? w[1] : "run";
        if (mode != "run" && mode != "halt" && mode != "init") return usage("[run|halt|init]");
        board_->debug_reset(mode != "run");
        return {};
    }
    // An address given to resume is first written to register 15, so execution resumes there.
    if (cmd == "resume") {
        if (w.size() > 1) {
            std::uint64_t v = 0;
            if (!arg(w, 1, v) || v > 0xFFFFFFFFu) return usage("[address]");
            board_->debug_write_register(15, static_cast<std::uint32_t>(v));
        }
        board_->debug_resume();
        return {};
    }
    // Only pc exists. A bare "reg" prints nothing, and any other register name gets a not-found
    // error.
    if (cmd == "reg") {
        if (w.size() < 2 || w[1] != "pc")
            return w.size() < 2 ? std::string() : "Error: register " + w[1] + " not found\n";
        if (w.size() > 2) {
            std::uint64_t v = 0;
            if (!arg(w, 2, v) || v > 0xFFFFFFFFu) return usage("pc [value]");
            board_->debug_write_register(15, static_cast<std::uint32_t>(v));
        }
        return fmt::format("pc (/32): 0x{:08x}\n\n", board_->debug_read_register(15));
    }
    // Count defaults to 1, 0 prints nothing, and more than 65536 is refused. Each line covers 32
    // bytes: 8 words, 16 halfwords or 32 bytes. Values are assembled little-endian and printed
    // with 2 * size hex digits, each followed by a space.
    if (cmd == "mdw" || cmd == "mdh" || cmd == "mdb") {
        const std::size_t size = cmd == "mdw" ? 4 : cmd == "mdh" ? 2 : 1;
        std::uint64_t addr = 0;
        std::uint64_t count = 0;
        if (!arg(w, 1, addr) || !arg(w, 2, count, true, 1) || w.size() > 3 || addr > 0xFFFFFFFFu)
            return usage("['phys'] address [count]");
        if (count == 0) return {};
        if (count > 65536) return "Error: too many values\n";
        const Bytes data = board_->ram_read(static_cast<std::uint32_t>(addr), static_cast<std::size_t>(count * size));
        std::string out;
        const std::size_t per_line = 32 / size;
        for (std::size_t i = 0; i < count; ++i) {
            if (i % per_line == 0) out += fmt::format("0x{:08x}: ", addr + i * size);
            std::uint32_t v = 0;
            for (std::size_t b = 0; b < size; ++b) v |= std::uint32_t{data[i * size + b]} << (8 * b);
            out += fmt::format("{:0{}x} ", v, size * 2);
            if (i % per_line == per_line - 1 || i + 1 == count) out += "\n";
        }
        return out + "\n";
    }
    // The value must fit in size bytes, so "mwb 0x100 0x1ff" returns an error. It is repeated
    // count times as little-endian bytes, and a count of 0 writes an empty buffer.
    if (cmd == "mww" || cmd == "mwh" || cmd == "mwb") {
        const std::size_t size = cmd == "mww" ? 4 : cmd == "mwh" ? 2 : 1;
        std::uint64_t addr = 0;
        std::uint64_t value = 0;
        std::uint64_t count = 0;
        if (!arg(w, 1, addr) || !arg(w, 2, value) || !arg(w, 3, count, true, 1) || w.size() > 4 || addr > 0xFFFFFFFFu ||
            count > 65536)
            return usage("['phys'] address value [count]");
        if (value >> (8 * size) != 0) return "Error: value too large for " + cmd + "\n";
        Bytes bytes;
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t b = 0; b < size; ++b) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
        board_->ram_write(static_cast<std::uint32_t>(addr), bytes);
        return {};
    }
    // The address defaults to 0 and only the "bin" type is accepted. The whole file goes into RAM,
    // and the reported time is always 0.0001 s: 2048 bytes give 2 KiB / 0.0001 s = 20000.000
    // KiB/s.
    if (cmd == "load_image") {
        std::uint64_t addr = 0;
        if (w.size() < 2 || !arg(w, 2, addr, true, 0) || addr > 0xFFFFFFFFu) return usage("filename [address [type]]");
        if (w.size() > 3 && w[3] != "bin") return "Error: the simulator loads only binary images\n";
        std::ifstream in(w[1], std::ios::binary);
        if (!in) return "Error: couldn't open " + w[1] + "\n";
        const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        board_->ram_write(static_cast<std::uint32_t>(addr), data);
        return fmt::format("{} bytes written at address 0x{:08x}\ndownloaded {} bytes in 0.000100s ({:.3f} KiB/s)\n\n",
                           data.size(), addr, data.size(), data.size() / 1024.0 / 0.0001);
    }
    // Any unrecognized first word gets this message, the same one a real server prints.
    return "invalid command name \"" + cmd + "\"\n";
}

}  // namespace zvrk::sim
