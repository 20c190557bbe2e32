#pragma once
// The wire between the simulated probe server (the simulated boards' side) and
// its clients: the simulated J-Link library and the simulated J-Link Commander.
// A Unix-domain stream socket, one request and then one reply at a time:
//   request: u32 length of the rest, u8 operation, operation arguments
//   reply:   u32 length of the rest, i32 status (< 0 failure), data
// A failed reply carries its error text as data. Integers are little-endian.
// Standalone on purpose: the simulated library must not carry the station's
// own libraries into the process that loads it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zvrk::sim::probe {

// Where clients find the server.
inline constexpr const char* kServerEnv = "ZVRK_SIM_JLINK_SERVER";

enum class Op : std::uint8_t {
    Select = 1,     // u32 serial number (0: the first probe)
    Open = 2,       // open the selected probe (the first one when none was selected)
    Tif = 3,        // u32 target interface (0 JTAG, 1 SWD)
    Device = 4,     // device name
    Speed = 5,      // u32 kHz
    Connect = 6,    //
    IsHalted = 7,   // status 1 halted, 0 running
    Halt = 8,       //
    Reset = 9,      // u32 delay ms, u8 halt after reset
    WriteReg = 10,  // u32 index, u32 value
    Go = 11,        //
    WriteMem = 12,  // u32 address, u32 unit width in bytes, the bytes
    ReadMem = 13,   // u32 address, u32 unit width in bytes, u32 byte count -> the bytes
    List = 14,      // -> u32 serial numbers
    Close = 15,     //
    SetPc = 16,     // u32 value: the core's program counter, whatever its register file
};

using Buffer = std::vector<std::uint8_t>;

inline void put_u32(Buffer& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}
inline bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// One message: its length, then the body (kept in one write so small requests
// leave in one segment).
inline bool send_message(int fd, const Buffer& body) {
    Buffer m;
    m.reserve(4 + body.size());
    put_u32(m, static_cast<std::uint32_t>(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return write_all(fd, m.data(), m.size());
}
inline bool receive_message(int fd, Buffer& body) {
    std::uint8_t len[4];
    if (!read_all(fd, len, 4)) return false;
    const std::uint32_t n = get_u32(len);
    if (n > (64u << 20)) return false;  // no message is this large; the peer is confused
    body.resize(n);
    return read_all(fd, body.data(), n);
}

inline int connect_to(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client's side: one request, its reply.
struct Reply {
    std::int32_t status = -1;
    Buffer data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

inline Reply call(int fd, Op op, const Buffer& args = {}) {
    Buffer body;
    body.reserve(1 + args.size());
    body.push_back(static_cast<std::uint8_t>(op));
    body.insert(body.end(), args.begin(), args.end());
    Reply r;
    Buffer reply;
    if (fd < 0 || !send_message(fd, body) || !receive_message(fd, reply) || reply.size() < 4) {
        const std::string t = "the simulated probe server does not answer";
        r.data.assign(t.begin(), t.end());
        return r;
    }
    r.status = static_cast<std::int32_t>(get_u32(reply.data()));
    r.data.assign(reply.begin() + 4, reply.end());
    return r;
}

}  // namespace zvrk::sim::probe
