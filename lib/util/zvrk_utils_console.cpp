// The print routine, the console sink, the UDP log mirror and the tool error register.
#include <arpa/inet.h>
#include <locale.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace {

// Name shown in the console prefix "[Task<name>] "; each thread starts with an empty name until
// set_thread_name runs on that thread.
thread_local std::string t_thread_name;

std::mutex g_console_mutex;
// When set, this receives every console line instead of stdout, without the added newline and
// without the flush timing below.
ConsoleSink g_console_sink;                          // guarded by g_console_mutex
std::chrono::steady_clock::time_point g_last_flush;  // guarded by g_console_mutex

// Shared state of the log mirror: enabled and local_echo are read by print_joined, and the two
// maps are keyed by the same kernel thread id text and kept in step by add_udp_client and
// remove_udp_client, so an address that is found always has its length.
struct UdpMirror {
    std::mutex mutex;
    bool enabled = false;
    bool local_echo = false;
    int socket_fd = -1;
    std::map<std::string, sockaddr_storage> clients;
    std::map<std::string, socklen_t> client_lengths;
};
// Function-local static, so the mirror is built on first use, whatever order globals of other
// files are constructed in.
UdpMirror& udp_mirror() {
    static UdpMirror m;
    return m;
}

std::mutex g_register_mutex;
// Register holding the current tool error code; "FFFF" marks the reset state, which set_error_code
// treats as empty.
std::string g_error_code = "FFFF";  // guarded by g_register_mutex

// Letters beyond ASCII (Ä, Ω, Д) fold through the Unicode tables of a UTF-8
// locale, opened once and used without touching the process's own locale.
locale_t utf8_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Lower case of UTF-8 text; characters without case and bytes that are not UTF-8 stay as they are.
std::string fold_case(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_ctype();
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // ASCII is folded by hand, so letters below 0x80 never depend on whether the UTF-8 locale
        // could be opened.
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        // utf8_sequence reads the code point at i into cp and gives its length; a length of zero
        // is treated as a byte that starts no valid sequence.
        const std::size_t len = utf8_sequence(text, i, cp);
        // Such a byte, or any multibyte character when the UTF-8 locale could not be opened, is
        // copied unchanged; a bad byte advances by one, so the loop always moves forward.
        if (len == 0 || loc == static_cast<locale_t>(nullptr)) {
            out.append(text, i, len == 0 ? 1 : len);
            i += len == 0 ? 1 : len;
            continue;
        }
        // For example, Д (U+0414) lowers to U+0434 and is written back as two bytes by
        // append_utf8.
        const auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
        append_utf8(out, lower);
        i += len;
    }
    return out;
}

// Case is folded first, then ASCII whitespace is cut from both ends, so "  Done\r\n" gives "done";
// text of only whitespace gives an empty string.
std::string fold_and_trim(const std::string& text) {
    std::string s = fold_case(text);
    const char* ws = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

// Sends one datagram to the thread's registered address; false with an error text otherwise.
bool udp_send(const std::string& tid, const std::string& text, std::string& error) {
    auto& m = udp_mirror();
    // The mutex is held across sendto, so a client cannot be removed or replaced while its address
    // is in use.
    std::lock_guard lock(m.mutex);
    const auto it = m.clients.find(tid);
    if (it == m.clients.end()) {
        error = "no udp log address registered for thread " + tid;
        return false;
    }
    // Each message goes as its own datagram ending in CRLF; sendto needs the stored length because
    // sockaddr_storage does not carry the real address size.
    const std::string datagram = text + "\r\n";
    const auto sent = ::sendto(m.socket_fd, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&it->second), m.client_lengths[tid]);
    if (sent < 0) {
        error = std::string("udp log send failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Encodes one code point as UTF-8 by range: below 0x80 one byte, below 0x800 two, below 0x10000
// three, otherwise four; for example U+00E9 gives 0xC3 0xA9 (0xC0|0x03, 0x80|0x29).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& thread_name() { return t_thread_name; }

// Booleans print capitalised, as True and False.
std::string print_text(bool b) { return b ? "True" : "False"; }

std::string print_text(double d) {
    std::array<char, 64> buf{};
    // to_chars without a format gives the shortest text that reads back to the same double.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    // Exponent forms such as 1e+20, and the texts inf and nan, contain e, E or n, so the check
    // below adds no ".0" to them.
    std::string s(buf.data(), ec == std::errc() ? end : buf.data());
    // A whole number keeps one decimal place, as 2.0 reads in the log.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string print_text(ByteView bytes) { return bytes_to_hex(bytes); }

// Lists print with single quotes inside brackets, so {"a","b"} gives ['a', 'b'] and an empty list
// gives []; quotes inside items are not escaped.
std::string print_text(const std::vector<std::string>& list) {
    std::string s = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) s += ", ";
        s += "'" + list[i] + "'";
    }
    return s + "]";
}

std::string print_text(const std::exception& e) { return e.what(); }

void console_line(std::string_view line) {
    // The lock covers the sink call as well as the stdout write and flush, so a sink that calls
    // console_line on the same thread would lock this non-recursive mutex twice.
    std::lock_guard lock(g_console_mutex);
    if (g_console_sink) {
        g_console_sink(line);
        return;
    }
    std::string out(line);
    out.push_back('\n');
    // One write per line so that lines of different threads never mix.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Progress comes once per data frame, and a flush each would cost a system
    // call per frame: progress lines are flushed at most every 250 ms; any
    // other line flushes at once, so nothing else waits behind them.
    const auto now = std::chrono::steady_clock::now();
    if (line.find("{\"progress\":") == std::string_view::npos || now - g_last_flush >= std::chrono::milliseconds(250)) {
        std::fflush(stdout);
        g_last_flush = now;
    }
}

// An empty sink sends output back to stdout.
void set_console_sink(ConsoleSink sink) {
    std::lock_guard lock(g_console_mutex);
    g_console_sink = std::move(sink);
}

// Empty input prints nothing; otherwise the text is case-folded and trimmed first. Without the
// mirror it goes to the console under the thread's name. With the mirror it goes by UDP to the
// address registered for the kernel thread id, is echoed locally as "[tid:]text" when echo is on,
// and a failed send is reported on the console instead.
void print_joined(const std::string& joined) {
    if (joined.empty()) return;
    const std::string text = fold_and_trim(joined);
    auto& m = udp_mirror();
    bool mirror = false;
    bool echo = false;
    {
        // The flags are copied and the lock is released before printing, because udp_send takes
        // the same mutex again.
        std::lock_guard lock(m.mutex);
        mirror = m.enabled;
        echo = m.local_echo;
    }
    if (!mirror) {
        console_line("[Task" + t_thread_name + "] " + text);
        return;
    }
    const std::string tid = current_thread_id_text();
    if (echo) console_line("[" + tid + ":]" + text);
    std::string error;
    if (!udp_send(tid, text, error)) console_line(error);
}

// Kernel thread id from gettid as decimal text; registrations through add_udp_client must use this
// same key.
std::string current_thread_id_text() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

void enable_udp_send_log(bool local_echo) {
    auto& m = udp_mirror();
    std::lock_guard lock(m.mutex);
    // The socket is created once and kept; later calls only change the echo flag, and the mirror
    // stays enabled.
    if (m.socket_fd < 0) {
        // An IPv6 socket with IPV6_V6ONLY off can also send to IPv4-mapped addresses; if no IPv6
        // socket can be made, a plain IPv4 socket is used.
        m.socket_fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m.socket_fd >= 0) {
            int off = 0;  // one socket for IPv4 and IPv6 destinations
            ::setsockopt(m.socket_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        } else {
            m.socket_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        // errno here comes from the last socket call that failed.
        if (m.socket_fd < 0) throw Error(std::string("cannot create the udp log socket: ") + std::strerror(errno));
    }
    m.enabled = true;
    m.local_echo = local_echo;
}

// The name is resolved before the mirror lock is taken, so a slow lookup does not hold up other
// threads' sends. Only the first getaddrinfo result is used, and registering a thread id again
// replaces its address.
void add_udp_client(const std::string& tid, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0 || res == nullptr)
        throw Error("cannot resolve udp log address " + host + ": " + ::gai_strerror(rc));
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (res->ai_family == AF_INET) {
        // Mapped into IPv6 so the dual-stack socket reaches it.
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        a6.sin6_addr.s6_addr[10] = 0xFF;
        a6.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(&a6.sin6_addr.s6_addr[12], &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
        std::memcpy(&addr, &a6, sizeof a6);
        len = sizeof a6;
    } else {
        std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
        len = res->ai_addrlen;
    }
    ::freeaddrinfo(res);
    auto& m = udp_mirror();
    std::lock_guard lock(m.mutex);
    m.clients[tid] = addr;
    m.client_lengths[tid] = len;
}

void remove_udp_client(const std::string& tid) {
    auto& m = udp_mirror();
    std::lock_guard lock(m.mutex);
    // An unknown id throws and leaves both maps unchanged; otherwise the entry is removed from
    // both maps.
    if (m.clients.erase(tid) == 0) throw Error("no udp log client registered for thread " + tid);
    m.client_lengths.erase(tid);
}

// Maps four-hex-digit code text to its message; keys are upper case, so "000a" is not found.
const std::map<std::string, std::string>& eflash_loader_error_code() {
    static const std::map<std::string, std::string> table = {
        {"0000", "ZVRK SUCCESS"},
        {"0001", "ZVRK EFLASH LOADER SHAKEHAND FAIL"},
        {"0002", "ZVRK OPTION SET UNSUPPORTED"},
        {"0003", "ZVRK LOAD HELP BIN FAIL"},
        {"0004", "ZVRK RESET CPU FAIL"},
        {"0005", "ZVRK BURN RETRY FAIL"},
        {"0006", "ZVRK LOG READ FAIL"},
        {"0007", "ZVRK READ MAC ADDR FAIL"},
        {"0008", "ZVRK MAC ADDR CRC FAIL"},
        {"0009", "ZVRK CONNECT OPENOCD SERVER FAIL"},
        {"000A", "ZVRK REPEAT BURN"},
        {"0020", "ZVRK EFUSE READ FAIL"},
        {"0021", "ZVRK EFUSE WRITE FAIL"},
        {"0022", "ZVRK EFUSE COMPARE FAIL"},
        {"0030", "ZVRK READ FLASH JEDEC ID FAIL"},
        {"0031", "ZVRK READ FLASH STATUS REGISTER FAIL"},
        {"0032", "ZVRK WRITE FLASH STATUS REGISTER FAIL"},
        {"0033", "ZVRK FLASH CHIP ERASE FAIL"},
        {"0034", "ZVRK FLASH ERASE FAIL"},
        {"0035", "ZVRK FLASH READ FAIL"},
        {"0036", "ZVRK FLASH WRITE FAIL"},
        {"0037", "ZVRK FLASH WRITE CHECK FAIL"},
        {"0038", "ZVRK FLASH READ SHA FAIL"},
        {"0039", "ZVRK FLASH XIP MODE ENTER FAIL"},
        {"003A", "ZVRK FLASH XIP MODE EXIT FAIL"},
        {"003B", "ZVRK FLASH SET PARA FAIL"},
        {"003C", "ZVRK FLASH LOAD FIRMWARE BIN FAIL"},
        {"003D", "ZVRK FLASH MATCH TYPE FAIL"},
        {"003E", "ZVRK FLASH LOAD VERIFY FAIL"},
        {"0050", "ZVRK IMG LOAD SHAKEHAND FAIL"},
        {"0051", "ZVRK IMG LOAD BOOT CHECK FAIL"},
        {"0060", "ZVRK IMG CREATE FAIL"},
        {"0061", "ZVRK IMG FILE DO NOT SET"},
        {"0062", "ZVRK IMG ADDR DO NOT SET"},
        {"0063", "ZVRK BOOTINFO ADDR DO NOT SET"},
        {"0064", "ZVRK AES KEY DO NOT SET"},
        {"0065", "ZVRK AES IV DO NOT SET"},
        {"0066", "ZVRK PUBLIC KEY DO NOT SET"},
        {"0067", "ZVRK PRIVATE KEY DO NOT SET"},
        {"0068", "ZVRK RAW DATA DO NOT NEED CREATE"},
        {"0069", "ZVRK FLASH ID NOT SUPPORT"},
        {"0070", "ZVRK FLASH ID NOT FOUND"},
        {"0071", "ZVRK ENCRYPT KEY LEN ERROR"},
        {"0072", "ZVRK AES IV LEN ERROR"},
        {"0073", "ZVRK AES IV SHOULD END WITH 00000000"},
        {"0074", "ZVRK IMG TYPE NOT FIT"},
        {"0075", "ZVRK IMG CREATE ENTER EXCEPT"},
        {"0076", "ZVRK PT NOT SET"},
        {"0077", "ZVRK AES KEY DATA OR LEN ERROR"},
        {"0078", "ZVRK AES IV DATA OR LEN ERROR"},
        {"0079", "ZVRK FACTORY IMG NOT FOUND"},
        {"007A", "ZVRK GENERATE ROMFS FAIL"},
        {"007B", "ZVRK PT PARCEL IS NULL"},
        {"007C", "ZVRK PT TABLE DO NOT SET"},
        {"007D", "ZVRK BOOT2 BIN DO NOT SET"},
        {"007E", "ZVRK FW BIN DO NOT SET"},
        {"007F", "ZVRK MEDIA DO NOT SET"},
        {"0080", "ZVRK ROMFS DO NOT SET"},
        {"0081", "ZVRK MFG BIN DO NOT SET"},
        {"FFFF", "ZVRK BURN RETRY FAIL"},
    };
    return table;
}

// Returns a reference into the static table, which stays valid for the whole run; a code not in
// the table throws.
const std::string& error_code_message(const std::string& code) {
    const auto& table = eflash_loader_error_code();
    const auto it = table.find(code);
    if (it == table.end()) throw Error("unknown tool error code \"" + code + "\"");
    return it->second;
}

void set_error_code(const std::string& code) {
    // For example, from reset, setting "0030" and then "0036" keeps "0030"; setting "FFFF" resets,
    // and the next code sticks. Any text is accepted here, even one missing from the table.
    std::lock_guard lock(g_register_mutex);
    // The first code after a reset stays until the next reset.
    if (g_error_code == "FFFF") g_error_code = code;
    if (code == "FFFF") g_error_code = "FFFF";
}

std::string get_error_code() {
    std::lock_guard lock(g_register_mutex);
    return g_error_code;
}

std::string errorcode_msg() {
    const std::string code = get_error_code();
    // The JSON text is built by hand; the message lookup throws if the stored code is not in the
    // table.
    return "{\"ErrorCode\": \"" + code + "\", \"ErrorMsg\":\"" + error_code_message(code) + "\"}";
}

}  // namespace zvrk
