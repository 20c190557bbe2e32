// The simulated J-Link library: the C functions the station's J-Link access
// layer calls, served by the simulated probe server (ZVRK_SIM_JLINK_SERVER).
// Like SEGGER's library it holds one probe connection per loaded copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "sim_probe_protocol.hpp"

namespace p = zvrk::sim::probe;

namespace {

using LogFn = void (*)(const char*);

// Each exported function holds this mutex for its whole call, so one thread's request and reply on
// the shared socket never interleave with another's.
std::mutex g_mutex;
// Socket to the probe server. It is -1 until the first request connects lazily, and JLINKARM_Close
// sets it back to -1 so the next request connects afresh.
int g_fd = -1;
// Serial number kept by JLINKARM_EMU_SelectByUSBSN and re-sent by JLINKARM_OpenEx. JLINKARM_Close
// returns it to 0, which the protocol reads as the first probe.
std::uint32_t g_selected = 0;
bool g_open = false;
// Callback handed in by JLINKARM_OpenEx; report passes it the text of every failed reply.
LogFn g_error_log = nullptr;
// Kept here only: JLINKARM_SetResetDelay sends nothing, and each reset request carries the value
// current at that moment.
std::uint32_t g_reset_delay = 0;
// Owns the text whose c_str JLINKARM_OpenEx returns. The pointer stays valid until a later failed
// OpenEx overwrites the string.
std::string g_open_error;

// With the variable unset or empty it fails without trying. A failed connect leaves g_fd negative,
// so every later request tries to connect again.
bool ensure_server() {
    if (g_fd >= 0) return true;
    const char* path = std::getenv(p::kServerEnv);
    if (path == nullptr || *path == '\0') return false;
    g_fd = p::connect_to(path);
    return g_fd >= 0;
}

// Only failed replies reach the log, and only once a callback has been set.
void report(const p::Reply& r) {
    if (r.status < 0 && g_error_log != nullptr) g_error_log(r.text().c_str());
}

// With no server reachable it returns a Reply keeping its default status -1 plus an explanatory
// text. That text is not passed to the error log, because report is skipped.
p::Reply call(p::Op op, const p::Buffer& args = {}) {
    if (!ensure_server()) {
        p::Reply r;
        const std::string t = std::string("no simulated probe server (") + p::kServerEnv + " names none that answers)";
        r.data.assign(t.begin(), t.end());
        return r;
    }
    p::Reply r = p::call(g_fd, op, args);
    report(r);
    return r;
}

// Four little-endian bytes, the form every integer argument takes on the wire.
p::Buffer u32(std::uint32_t v) {
    p::Buffer b;
    p::put_u32(b, v);
    return b;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* JLINKARM_OpenEx(LogFn, LogFn error_log) {
    std::lock_guard lock(g_mutex);
    g_error_log = error_log;
    // The stored selection is sent before Open, so the server opens the chosen probe even over a
    // freshly made connection. If Select fails, Open is not attempted and the Select error is
    // returned.
    p::Reply r = call(p::Op::Select, u32(g_selected));
    if (r.status >= 0) r = call(p::Op::Open);
    // A null return means success; otherwise the caller gets the server's error text.
    if (r.status < 0) {
        g_open_error = r.text();
        return g_open_error.c_str();
    }
    g_open = true;
    return nullptr;
}

__attribute__((visibility("default"))) int JLINKARM_EMU_SelectByUSBSN(std::uint32_t serial_number) {
    std::lock_guard lock(g_mutex);
    const p::Reply r = call(p::Op::Select, u32(serial_number));
    // The selection is kept only once the server accepts it, so a refused serial leaves the
    // previous one in force.
    if (r.status < 0) return -1;
    g_selected = serial_number;
    return 0;
}

__attribute__((visibility("default"))) int JLINKARM_TIF_Select(int tif) {
    std::lock_guard lock(g_mutex);
    // 0 for success and 1 for failure, unlike JLINKARM_Connect, which returns -1.
    return call(p::Op::Tif, u32(static_cast<std::uint32_t>(tif))).status < 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int JLINKARM_ExecCommand(const char* command, char* error, int error_size) {
    std::lock_guard lock(g_mutex);
    // Only "device=<name>" is understood. Spaces before '=' and before the name are trimmed. For
    // example, "device = ABC" gives key "device" and name "ABC". A command without '=' falls to
    // "unknown command".
    std::string c = command != nullptr ? command : "";
    std::string why;
    const auto eq = c.find('=');
    std::string key = c.substr(0, eq);
    key.erase(key.find_last_not_of(' ') + 1);
    if (eq != std::string::npos && key == "device") {
        std::string name = c.substr(eq + 1);
        name.erase(0, name.find_first_not_of(' '));
        const p::Reply r = call(p::Op::Device, p::Buffer(name.begin(), name.end()));
        if (r.status < 0) why = r.text();
    } else {
        why = "unknown command: " + c;
    }
    // The buffer is written whenever one is given, with an empty string on success; snprintf
    // truncates to error_size - 1 characters plus the terminator.
    if (error != nullptr && error_size > 0)
        std::snprintf(error, static_cast<std::size_t>(error_size), "%s", why.c_str());
    return why.empty() ? 0 : -1;
}

__attribute__((visibility("default"))) void JLINKARM_SetSpeed(std::uint32_t khz) {
    std::lock_guard lock(g_mutex);
    call(p::Op::Speed, u32(khz));
}

__attribute__((visibility("default"))) int JLINKARM_Connect() {
    std::lock_guard lock(g_mutex);
    return call(p::Op::Connect).status < 0 ? -1 : 0;
}

__attribute__((visibility("default"))) signed char JLINKARM_IsHalted() {
    std::lock_guard lock(g_mutex);
    const p::Reply r = call(p::Op::IsHalted);
    // The server's status passes straight through: 1 halted, 0 running, and any failure becomes
    // -1.
    return static_cast<signed char>(r.status < 0 ? -1 : r.status);
}

__attribute__((visibility("default"))) signed char JLINKARM_Halt() {
    std::lock_guard lock(g_mutex);
    return call(p::Op::Halt).status < 0 ? 1 : 0;
}

__attribute__((visibility("default"))) void JLINKARM_SetResetDelay(int ms) {
    std::lock_guard lock(g_mutex);
    g_reset_delay = static_cast<std::uint32_t>(ms);
}

__attribute__((visibility("default"))) int JLINKARM_Reset() {
    std::lock_guard lock(g_mutex);
    p::Buffer args = u32(g_reset_delay);
    // The trailing byte 1 asks the server to halt after the reset; JLINKARM_ResetNoHalt sends 0.
    args.push_back(1);
    return call(p::Op::Reset, args).status < 0 ? -1 : 0;
}

__attribute__((visibility("default"))) void JLINKARM_ResetNoHalt() {
    std::lock_guard lock(g_mutex);
    p::Buffer args = u32(g_reset_delay);
    args.push_back(0);
    call(p::Op::Reset, args);
}

__attribute__((visibility("default"))) signed char JLINKARM_WriteReg(std::uint32_t index, std::uint32_t value) {
    std::lock_guard lock(g_mutex);
    p::Buffer args = u32(index);
    p::put_u32(args, value);
    // 0 for success and 1 for failure.
    return call(p::Op::WriteReg, args).status < 0 ? 1 : 0;
}

__attribute__((visibility("default"))) void JLINKARM_Go() {
    std::lock_guard lock(g_mutex);
    call(p::Op::Go);
}

__attribute__((visibility("default"))) int JLINKARM_WriteMemEx(std::uint32_t address, std::uint32_t count,
                                                               const void* data, std::uint32_t width) {
    std::lock_guard lock(g_mutex);
    p::Buffer args = u32(address);
    p::put_u32(args, width);
    const auto* b = static_cast<const std::uint8_t*>(data);
    // The count bytes go out as they are, whatever the width; the width is forwarded only as the
    // unit size. On success the caller gets count back.
    args.insert(args.end(), b, b + count);
    return call(p::Op::WriteMem, args).status < 0 ? -1 : static_cast<int>(count);
}

__attribute__((visibility("default"))) int JLINKARM_ReadMemEx(std::uint32_t address, std::uint32_t count, void* data,
                                                              std::uint32_t width) {
    std::lock_guard lock(g_mutex);
    p::Buffer args = u32(address);
    p::put_u32(args, width);
    p::put_u32(args, count);
    const p::Reply r = call(p::Op::ReadMem, args);
    // The reply must carry exactly count bytes. Otherwise -1 is returned and the caller's buffer
    // is left untouched.
    if (r.status < 0 || r.data.size() != count) return -1;
    std::memcpy(data, r.data.data(), count);
    return static_cast<int>(count);
}

__attribute__((visibility("default"))) void JLINKARM_Close() {
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) {
        // p::call is used directly, so a failure here never reaches the error log. The socket is
        // closed whatever the reply.
        p::call(g_fd, p::Op::Close);
        ::close(g_fd);
        g_fd = -1;
    }
    g_open = false;
    g_selected = 0;
}

// Records of 264 bytes, the serial number in the first word; returns how many
// probes are attached (which may be more than fit).
__attribute__((visibility("default"))) int JLINKARM_EMU_GetList(int, void* records, int max_records) {
    std::lock_guard lock(g_mutex);
    const p::Reply r = call(p::Op::List);
    if (r.status < 0) return 0;
    // The status is the number of probes attached. At most max_records records are filled, each
    // zeroed before its first word is copied from the i-th serial in the reply. A failed request
    // reports 0 probes.
    const int n = r.status;
    auto* out = static_cast<std::uint8_t*>(records);
    for (int i = 0; i < n && i < max_records; ++i) {
        std::memset(out + 264 * i, 0, 264);
        std::memcpy(out + 264 * i, r.data.data() + 4 * i, 4);
    }
    return n;
}

}  // extern "C"

// A copy unloaded with its connection still open lets it go.
__attribute__((destructor)) static void release_connection() {
    // Runs at unload without taking the mutex and sends no Close request; it only closes the
    // socket.
    if (g_fd >= 0) ::close(g_fd);
}
