/*
 * Serves simulated debug probes over a Unix stream socket, with each registered serial number
 * mapped to a Board. A client selects, opens and connects to a probe, and only then can it halt,
 * reset, write registers, or read and write the board's RAM. One acceptor thread gives each
 * connection its own serve thread, which keeps a per-connection Session and answers every request
 * with a 32-bit status followed by data. mutex_ guards the probe map, the client list, the connect
 * log and the open count, while each Probe's own mutex guards its access log. The destructor shuts
 * every socket down before joining the threads, so their blocking calls return.
 */
#include "sim_probe_server.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "jlink/sim_probe_protocol.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace p = probe;

// Held by shared_ptr, so a session keeps its probe alive after remove_probe drops it from the map.
// halt_refused is atomic because set_halt_refused writes it while serve threads read it without
// mutex_.
struct ProbeServer::Probe {
    std::shared_ptr<Board> board;
    std::mutex mu;
    std::vector<ProbeAccess> accesses;
    std::atomic<bool> halt_refused{false};
};

namespace {

// How each family's core is reached: the device name the probe is given and
// the target interface it must select.
struct CoreFacts {
    const char* device;
    int tif;
};
// Only the family name zv320 gets the first device name over interface 0; every other family
// expects the second device name over interface 1.
CoreFacts core_facts(const std::string& family) {
    return family == "zv320" ? CoreFacts{"RISC-V", 0} : CoreFacts{"Cortex-M4", 1};
}

// Used only to word Connect's failure message.
const char* tif_name(int tif) { return tif == 0 ? "JTAG" : tif == 1 ? "SWD" : "an unknown interface"; }

// A reply: the status word, then the data. Sized once and filled, which g++ 12
// at -O3 does not mistake for an overflow (it does with growing inserts).
p::Buffer reply(std::int32_t status, const void* data, std::size_t size) {
    // The status fills the first four bytes, lowest byte first: -1 becomes ff ff ff ff and 1
    // becomes 01 00 00 00.
    p::Buffer b(4 + size);
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(status) >> (8 * i));
    // Skipping memcpy for empty data means the data pointer of an empty buffer or string is never
    // passed to it.
    if (size != 0) std::memcpy(b.data() + 4, data, size);
    return b;
}
// Status 0 means success; IsHalted passes 1 or 0 here as its answer.
p::Buffer ok(std::int32_t status = 0, const p::Buffer& data = {}) { return reply(status, data.data(), data.size()); }
// Status -1, with the reason text as the data.
p::Buffer fail(const std::string& why) { return reply(-1, why.data(), why.size()); }

// One client's view: the probe it chose and how it reaches the target.
struct Session {
    // 0 means no choice has been made, so Open takes the first probe the map yields.
    std::uint32_t selected = 0;
    std::uint32_t serial = 0;
    // Non-null once Open succeeds; it also tells open_probes_ whether this session is counted.
    std::shared_ptr<ProbeServer::Probe> probe;
    // -1 until Tif is called, and it matches no family, so Connect fails until then.
    int tif = -1;
    std::string device;
    // 0 until Speed is called, and Connect refuses a speed of 0 or less.
    int speed = 0;
    bool connected = false;
};

}  // namespace

// Makes a private directory under the temp directory so the socket path is unique. Because dir_ is
// set, the destructor removes the whole directory.
ProbeServer::ProbeServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zvrk_probe_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Error("cannot make the probe server directory");
    dir_ = pattern;
    listen_on(dir_ + "/probe.sock");
}

ProbeServer::ProbeServer(const std::string& socket_path) {
    std::error_code ec;
    // A leftover socket at the given path is removed so bind can reuse the path; any other kind of
    // file is left in place, and bind then fails.
    if (std::filesystem::is_socket(socket_path, ec)) std::filesystem::remove(socket_path, ec);
    listen_on(socket_path);
}

void ProbeServer::listen_on(const std::string& path) {
    socket_path_ = path;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, hence the >= comparison.
    if (listen_fd_ < 0 || socket_path_.size() >= sizeof(addr.sun_path))
        throw Error("cannot make the probe socket " + socket_path_);
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        // errno is saved before close can change it.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw Error("cannot listen on " + socket_path_ + ": " + why);
    }
    // The acceptor starts only once the socket is listening, so a failure above leaves no thread
    // to join.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters. stopping_ is set under mutex_ first, so an accept that races past the listen
// shutdown closes its new fd instead of starting a thread. Client sockets are shut down so each
// serve loop's receive fails. The acceptor is joined before threads_ is swapped out, so no thread
// can be added after the swap.
ProbeServer::~ProbeServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::error_code ec;
    // An empty dir_ means the caller chose the path, so only the socket file is removed.
    if (dir_.empty())
        std::filesystem::remove(socket_path_, ec);
    else
        std::filesystem::remove_all(dir_, ec);
}

// Serial 0 is refused because Select uses 0 for "no choice". A repeated serial replaces the
// earlier probe for later opens, while sessions that already hold the old one keep it.
void ProbeServer::add_probe(std::uint32_t serial_number, std::shared_ptr<Board> board) {
    if (serial_number == 0) throw Error("a probe serial number is nonzero");
    auto probe = std::make_shared<Probe>();
    probe->board = std::move(board);
    std::lock_guard lock(mutex_);
    probes_[serial_number] = std::move(probe);
}

// Sessions that already opened this probe keep their shared_ptr and go on working with the board.
void ProbeServer::remove_probe(std::uint32_t serial_number) {
    std::lock_guard lock(mutex_);
    probes_.erase(serial_number);
}

void ProbeServer::set_halt_refused(std::uint32_t serial_number, bool refused) {
    std::lock_guard lock(mutex_);
    const auto it = probes_.find(serial_number);
    if (it == probes_.end()) throw Error("no probe with serial number " + std::to_string(serial_number));
    it->second->halt_refused = refused;
}

// Returns a copy. mutex_ is released before the probe's own lock is taken, and an unknown serial
// gives an empty list.
std::vector<ProbeAccess> ProbeServer::accesses(std::uint32_t serial_number) const {
    std::shared_ptr<Probe> probe;
    {
        std::lock_guard lock(mutex_);
        const auto it = probes_.find(serial_number);
        if (it == probes_.end()) return {};
        probe = it->second;
    }
    std::lock_guard lock(probe->mu);
    return probe->accesses;
}

// Takes mutex_ and then the probe's mutex; no shown code takes them in the reverse order.
void ProbeServer::clear_accesses(std::uint32_t serial_number) {
    std::lock_guard lock(mutex_);
    const auto it = probes_.find(serial_number);
    if (it == probes_.end()) return;
    std::lock_guard plock(it->second->mu);
    it->second->accesses.clear();
}

std::vector<ProbeConnect> ProbeServer::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

// Counts sessions that currently hold an opened probe, including reopen and close bookkeeping from
// serve.
int ProbeServer::open_probes() const {
    std::lock_guard lock(mutex_);
    return open_probes_;
}

void ProbeServer::accept_loop() {
    for (;;) {
        // Retries on EINTR. Any other error, including the one the destructor's shutdown causes,
        // ends the loop.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // shut down
        }
        std::lock_guard lock(mutex_);
        // The destructor may already be stopping, so the new connection is closed instead of
        // getting a thread it would never join.
        if (stopping_) {
            ::close(fd);
            return;
        }
        client_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// Handles requests one at a time until receive fails or an empty message arrives. The first byte
// is the operation, and arg(i) reads the i-th 32-bit word after it, giving 0 if the request is too
// short: with a 5-byte request, arg(0) is read and arg(1) is 0.
void ProbeServer::serve(int fd) {
    Session s;
    p::Buffer req;
    while (p::receive_message(fd, req) && !req.empty()) {
        const auto op = static_cast<p::Op>(req[0]);
        const std::uint8_t* a = req.data() + 1;
        const std::size_t n = req.size() - 1;
        auto arg = [&](std::size_t i) { return 4 * (i + 1) <= n ? p::get_u32(a + 4 * i) : 0u; };
        p::Buffer reply;
        // Relies on the enum order: every operation from IsHalted through ReadMem needs a prior
        // Connect.
        const bool needs_target = op >= p::Op::IsHalted && op <= p::Op::ReadMem;
        // SetPc is also refused before Connect, with the same message.
        if (op == p::Op::SetPc && !s.connected) {
            reply = fail("not connected to a target");
        } else if (needs_target && !s.connected) {
            reply = fail("not connected to a target");
        } else {
            // Null while no probe is open. It is only used by the target operations, and those are
            // reached only after Connect succeeded with a probe.
            Board* board = s.probe ? s.probe->board.get() : nullptr;
            try {
                switch (op) {
                    case p::Op::Select: {
                        // Serial 0 clears the choice, so Open falls back to the first probe.
                        const std::uint32_t sn = arg(0);
                        std::lock_guard lock(mutex_);
                        if (sn != 0 && probes_.count(sn) == 0) {
                            reply = fail("no probe with serial number " + std::to_string(sn) + " is attached");
                        } else {
                            s.selected = sn;
                            reply = ok();
                        }
                        break;
                    }
                    case p::Op::Open: {
                        std::lock_guard lock(mutex_);
                        const auto it = s.selected != 0 ? probes_.find(s.selected) : probes_.begin();
                        if (it == probes_.end()) {
                            reply = fail("no probe is attached");
                        } else {
                            // Reopening within the same session switches probes without counting
                            // the session twice.
                            if (!s.probe) ++open_probes_;
                            s.serial = it->first;
                            s.probe = it->second;
                            reply = ok();
                        }
                        break;
                    }
                    case p::Op::Tif:
                        s.tif = static_cast<int>(arg(0));
                        reply = ok();
                        break;
                    case p::Op::Device:
                        // The device name is the raw argument bytes, compared as they are against
                        // the family's name at Connect.
                        s.device.assign(a, a + n);
                        reply = ok();
                        break;
                    case p::Op::Speed:
                        s.speed = static_cast<int>(arg(0));
                        reply = ok();
                        break;
                    case p::Op::Connect: {
                        if (!s.probe) {
                            reply = fail("no probe is open");
                            break;
                        }
                        const CoreFacts f = core_facts(s.probe->board->family());
                        // Both the device name and the interface must match the board's family; a
                        // mismatch names both sides in the message.
                        if (s.device != f.device || s.tif != f.tif) {
                            reply = fail(std::string("no ") + s.device + " core answers over " + tif_name(s.tif) +
                                         "; the target is a " + f.device + " reached over " + tif_name(f.tif));
                        } else if (s.speed <= 0) {
                            reply = fail("no interface speed set");
                        } else {
                            s.connected = true;
                            std::lock_guard lock(mutex_);
                            // Every successful connect is logged for connects(), with the serial,
                            // device, interface and speed used.
                            connects_.push_back({s.serial, s.device, s.tif, s.speed});
                            reply = ok();
                        }
                        break;
                    }
                    case p::Op::IsHalted: reply = ok(board->debug_halted() ? 1 : 0); break;
                    case p::Op::Halt:
                        // A refused halt still reports success, but the board keeps running.
                        if (!s.probe->halt_refused) board->debug_halt();
                        reply = ok();
                        break;
                    case p::Op::Reset:
                        // Argument byte 4, just after the first word, asks for a halt after reset,
                        // which is honoured only when halts are not refused.
                        board->debug_reset(n >= 5 && a[4] != 0 && !s.probe->halt_refused);
                        reply = ok();
                        break;
                    case p::Op::WriteReg:
                        board->debug_write_register(static_cast<int>(arg(0)), arg(1));
                        reply = ok();
                        break;
                    case p::Op::SetPc:
                        // Register 15 serves as the program counter here.
                        board->debug_write_register(15, arg(0));
                        reply = ok();
                        break;
                    case p::Op::Go:
                        board->debug_resume();
                        reply = ok();
                        break;
                    case p::Op::WriteMem:
                    case p::Op::ReadMem: {
                        const std::uint32_t address = arg(0);
                        const std::uint32_t width = arg(1);
                        const bool write = op == p::Op::WriteMem;
                        // For WriteMem, the data follows the address and width words, so its
                        // length is n − 8; ReadMem takes the byte count from arg(2). For example,
                        // width 4 with 10 bytes is refused because 10 % 4 ≠ 0.
                        const std::size_t bytes = write ? (n >= 8 ? n - 8 : 0) : arg(2);
                        if ((width != 1 && width != 2 && width != 4) || bytes % width != 0) {
                            reply = fail("bad memory access width");
                            break;
                        }
                        {
                            std::lock_guard lock(s.probe->mu);
                            // The access is logged before it runs, as its width in bits and number
                            // of units: 16 bytes at width 4 is logged as 32 bits times 4.
                            s.probe->accesses.push_back({write, address, static_cast<int>(width * 8), bytes / width});
                        }
                        if (write) {
                            board->ram_write(address, ByteView(a + 8, bytes));
                            reply = ok();
                        } else {
                            reply = ok(0, board->ram_read(address, bytes));
                        }
                        break;
                    }
                    case p::Op::List: {
                        p::Buffer list;
                        std::lock_guard lock(mutex_);
                        for (const auto& [sn, probe] : probes_) p::put_u32(list, sn);
                        // The status carries the probe count, and the data carries each serial in
                        // the map's order.
                        reply = ok(static_cast<std::int32_t>(probes_.size()), list);
                        break;
                    }
                    case p::Op::Close: {
                        std::lock_guard lock(mutex_);
                        if (s.probe) --open_probes_;
                        // Resetting the whole session means the client must open and connect again
                        // before any target operation.
                        s = Session{};
                        reply = ok();
                        break;
                    }
                    default: reply = fail("unknown operation"); break;
                }
            } catch (const std::exception& e) {
                // An exception from the board becomes a failure reply, and the connection stays
                // open for further requests.
                reply = fail(e.what());
            }
        }
        // A failed send ends the session, with the same cleanup as a client that disconnects.
        if (!p::send_message(fd, reply)) break;
    }
    std::lock_guard lock(mutex_);
    if (s.probe) --open_probes_;  // a client gone without closing
    // The fd is removed under the lock before it is closed, so the destructor never shuts down a
    // descriptor number that has already been closed and reused.
    client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
    ::close(fd);
}

}  // namespace zvrk::sim
