/*
 * Loads the J-Link shared library at run time and implements JLinkAccess over it, one private copy
 * of the library file per connection. Library binds every function the code calls or fails as a
 * whole; each LibraryAccess method opens an ErrorScope so the library's error callback text lands
 * in that call's Error message. The free functions find the library file (environment variable,
 * then fixed folders), report whether it loads, and list the attached probes.
 */
#include "link/zvrk_jlink_access.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/zvrk_error.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

// The library's C functions as we call them. A log callback receives one text.
using LogFn = void (*)(const char*);
// Every pointer stays null until Library::bind fills it; a Library that finished constructing has
// all of them set.
struct JLinkApi {
    const char* (*open_ex)(LogFn log, LogFn error_log) = nullptr;
    int (*select_by_usb_sn)(std::uint32_t serial_number) = nullptr;
    int (*tif_select)(int tif) = nullptr;
    int (*exec_command)(const char* command, char* error, int error_size) = nullptr;
    void (*set_speed)(std::uint32_t khz) = nullptr;
    int (*connect)() = nullptr;
    signed char (*is_halted)() = nullptr;
    signed char (*halt)() = nullptr;
    void (*set_reset_delay)(int ms) = nullptr;
    int (*reset)() = nullptr;
    void (*reset_no_halt)() = nullptr;
    signed char (*write_reg)(std::uint32_t index, std::uint32_t value) = nullptr;
    void (*go)() = nullptr;
    int (*write_mem_ex)(std::uint32_t address, std::uint32_t count, const void* data, std::uint32_t width) = nullptr;
    int (*read_mem_ex)(std::uint32_t address, std::uint32_t count, void* data, std::uint32_t width) = nullptr;
    void (*close)() = nullptr;
    int (*emu_get_list)(int host_interfaces, void* records, int max_records) = nullptr;
};

// Size of one probe record of the enumeration; its first word is the serial number.
constexpr std::size_t kProbeRecordSize = 264;
// The host-interface argument that jlink_enumerate passes to the enumeration call.
constexpr int kHostInterfaceUsb = 1;

// Owns one dlopen handle; RTLD_NOW resolves every symbol at load, and the handle is closed by the
// destructor or, when binding fails, by the constructor.
class Library {
public:
    explicit Library(const fs::path& file) : file_(file) {
        handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            throw Error("cannot load the J-Link library " + file.string() + ": " + (why ? why : "unknown reason"));
        }
        // A throwing constructor never reaches the destructor, so the handle is closed here before
        // the exception goes on.
        try {
            bind();
        } catch (...) {
            ::dlclose(handle_);
            throw;
        }
    }
    ~Library() { ::dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const JLinkApi& api() const { return api_; }

private:
    // Looks the name up and casts it to the field's own pointer type; a missing function throws
    // with its name.
    template <class F>
    void sym(F& f, const char* name) {
        void* p = ::dlsym(handle_, name);
        if (p == nullptr) throw Error("the J-Link library " + file_.string() + " lacks the function " + name);
        f = reinterpret_cast<F>(p);
    }
    void bind() {
        sym(api_.open_ex, "JLINKARM_OpenEx");
        sym(api_.select_by_usb_sn, "JLINKARM_EMU_SelectByUSBSN");
        sym(api_.tif_select, "JLINKARM_TIF_Select");
        sym(api_.exec_command, "JLINKARM_ExecCommand");
        sym(api_.set_speed, "JLINKARM_SetSpeed");
        sym(api_.connect, "JLINKARM_Connect");
        sym(api_.is_halted, "JLINKARM_IsHalted");
        sym(api_.halt, "JLINKARM_Halt");
        sym(api_.set_reset_delay, "JLINKARM_SetResetDelay");
        sym(api_.reset, "JLINKARM_Reset");
        sym(api_.reset_no_halt, "JLINKARM_ResetNoHalt");
        sym(api_.write_reg, "JLINKARM_WriteReg");
        sym(api_.go, "JLINKARM_Go");
        sym(api_.write_mem_ex, "JLINKARM_WriteMemEx");
        sym(api_.read_mem_ex, "JLINKARM_ReadMemEx");
        sym(api_.close, "JLINKARM_Close");
        sym(api_.emu_get_list, "JLINKARM_EMU_GetList");
    }

    fs::path file_;
    void* handle_ = nullptr;
    JLinkApi api_;
};

// The library reports errors through a callback without context; each call
// collects them for the thread that made it.
thread_local std::string* t_errors = nullptr;
// Joins texts with "; ", so reports "a" then "b" give "a; b"; a report on a thread with no open
// ErrorScope is dropped.
extern "C" void collect_error(const char* text) {
    if (t_errors != nullptr && text != nullptr) {
        if (!t_errors->empty()) *t_errors += "; ";
        *t_errors += text;
    }
}
extern "C" void ignore_log(const char*) {}

// Points the thread's collector at its own string for its lifetime and restores the previous one
// after, so scopes can nest.
class ErrorScope {
public:
    ErrorScope() : previous_(t_errors) { t_errors = &errors_; }
    ~ErrorScope() { t_errors = previous_; }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    [[noreturn]] void fail(const std::string& what) const {
        throw Error(what + (errors_.empty() ? std::string() : ": " + errors_));
    }

private:
    std::string errors_;
    std::string* previous_;
};

// A private copy of the library file in a directory of its own; removed at
// once after loading, as the loaded copy no longer needs its file.
std::unique_ptr<Library> load_private_copy(const fs::path& library) {
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    std::string pattern = (fs::temp_directory_path() / "zvrk_jlink_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Error("cannot make a directory for the J-Link library copy: " +
                    std::error_code(errno, std::generic_category()).message());
    const fs::path dir = pattern;
    // Runs on every way out: after a failed copy or load, and after make_unique has loaded the
    // copy, since the loaded library no longer needs the file.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    const fs::path copy = dir / library.filename();
    std::error_code ec;
    fs::copy_file(library, copy, ec);
    if (ec) throw Error("cannot copy the J-Link library " + library.string() + ": " + ec.message());
    return std::make_unique<Library>(copy);
}

class LibraryAccess final : public JLinkAccess {
public:
    // Loading happens before the object exists; if it throws, there is no connection to close.
    explicit LibraryAccess(const fs::path& library) : lib_(load_private_copy(library)) {}
    ~LibraryAccess() override { close(); }

    void open_probe(std::uint32_t serial_number) override {
        ErrorScope errors;
        // Serial 0 skips selection, so open_ex takes whatever probe the library picks by default.
        if (serial_number != 0 && api().select_by_usb_sn(serial_number) < 0)
            errors.fail("no J-Link probe with serial number " + std::to_string(serial_number) + " is attached");
        // open_ex returns null on success and a reason text otherwise; collect_error becomes the
        // library's error log for the scopes that follow.
        if (const char* why = api().open_ex(ignore_log, collect_error); why != nullptr)
            throw Error(std::string("cannot open the J-Link probe: ") + why);
        open_ = true;
    }
    void select_interface(int tif) override {
        ErrorScope errors;
        if (api().tif_select(tif) != 0) errors.fail("the J-Link probe refused target interface " + std::to_string(tif));
    }
    void connect(const std::string& device, int speed_khz) override {
        ErrorScope errors;
        // The command's result is ignored; any text written into why means the device name was
        // refused.
        char why[256] = {};
        const std::string command = "device = " + device;
        api().exec_command(command.c_str(), why, sizeof why);
        if (why[0] != '\0') throw Error("the J-Link probe does not know the device " + device + ": " + why);
        api().set_speed(static_cast<std::uint32_t>(speed_khz));
        if (api().connect() < 0)
            errors.fail("the J-Link probe cannot connect to " + device + " at " + std::to_string(speed_khz) + " kHz");
    }
    bool halted() override {
        ErrorScope errors;
        const signed char r = api().is_halted();
        if (r < 0) errors.fail("cannot ask the J-Link probe whether the core is halted");
        // Negative means the query failed, positive halted, zero running.
        return r > 0;
    }
    void halt() override {
        ErrorScope errors;
        api().halt();  // its result says little; callers ask halted() afterwards
    }
    void reset(int delay_ms, bool halt_after) override {
        ErrorScope errors;
        api().set_reset_delay(delay_ms);
        if (halt_after) {
            // The delay is set first in both branches; only the halting reset reports a result
            // that is checked.
            if (api().reset() < 0) errors.fail("the J-Link probe could not reset the core");
        } else {
            api().reset_no_halt();
        }
    }
    void write_register(int index, std::uint32_t value) override {
        ErrorScope errors;
        if (api().write_reg(static_cast<std::uint32_t>(index), value) != 0)
            errors.fail("the J-Link probe could not write register " + std::to_string(index));
    }
    void restart() override {
        ErrorScope errors;
        api().go();
    }
    void write_memory(std::uint32_t address, ByteView data, int width) override {
        if (data.empty()) return;
        ErrorScope errors;
        const auto n = static_cast<std::uint32_t>(data.size());
        // width is in bits and the count is in bytes; writing 8 bytes as 32-bit units passes n = 8
        // and unit size 4, and success means all 8 bytes went through.
        if (api().write_mem_ex(address, n, data.data(), static_cast<std::uint32_t>(width / 8)) != static_cast<int>(n))
            errors.fail(memory_error("write", address, data.size()));
    }
    Bytes read_memory(std::uint32_t address, std::size_t count, int width) override {
        // count is in units, so 4 units of 16 bits make 8 bytes; a zero count returns empty
        // without calling the library.
        Bytes out(count * static_cast<std::size_t>(width / 8));
        if (out.empty()) return out;
        ErrorScope errors;
        const auto n = static_cast<std::uint32_t>(out.size());
        if (api().read_mem_ex(address, n, out.data(), static_cast<std::uint32_t>(width / 8)) != static_cast<int>(n))
            errors.fail(memory_error("read", address, out.size()));
        return out;
    }
    void close() override {
        // Cleared before the library call, so a second close, including the destructor's, does
        // nothing.
        if (!open_) return;
        open_ = false;
        ErrorScope errors;
        api().close();
    }

private:
    const JLinkApi& api() const { return lib_->api(); }
    static std::string memory_error(const char* what, std::uint32_t address, std::size_t n) {
        char a[16];
        // Eight zero-padded hex digits plus the terminator fit in the 16-byte buffer.
        std::snprintf(a, sizeof a, "%08x", address);
        return std::string("the J-Link probe could not ") + what + " " + std::to_string(n) + " bytes at 0x" + a;
    }

    std::unique_ptr<Library> lib_;
    bool open_ = false;
};

// SEGGER's library files in a folder: the plain name first, then versioned ones.
void add_library_files(const fs::path& dir, std::vector<fs::path>& out) {
    // The plain name is added whether or not it exists; find_jlink_library checks existence later.
    out.push_back(dir / "libjlinkarm.so");
    std::vector<fs::path> versioned;
    std::error_code ec;
    // A missing or unreadable folder ends the listing quietly, leaving only the plain name.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("libjlinkarm.so.")) versioned.push_back(it->path());
    }
    // The newest version first (8.10 before 7.80, 10.0 before 8.10).
    std::sort(versioned.begin(), versioned.end(), [](const fs::path& a, const fs::path& b) {
        // strverscmp compares digit runs as numbers; "> 0" puts the higher version first.
        return ::strverscmp(a.filename().c_str(), b.filename().c_str()) > 0;
    });
    out.insert(out.end(), versioned.begin(), versioned.end());
}

}  // namespace

std::vector<fs::path> jlink_library_candidates() {
    // An empty value counts as unset and falls through to the folder search.
    if (const char* env = std::getenv(kJLinkLibraryEnv); env != nullptr && *env != '\0') return {fs::path(env)};
    std::vector<fs::path> out;
    add_library_files(app_path(), out);
    add_library_files("/opt/SEGGER/JLink", out);
    return out;
}

// Returns the first candidate that is a regular file; the rest, joined with ", ", only name the
// places in the error.
fs::path find_jlink_library() {
    const auto candidates = jlink_library_candidates();
    std::string looked;
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
        looked += (looked.empty() ? "" : ", ") + c.string();
    }
    throw Error("the J-Link library was not found; looked for " + looked + " (set " + kJLinkLibraryEnv +
                " to its file)");
}

// The file name is stored before the load, so a library that is found but fails to load keeps its
// name next to the reason; the trial load is of the file itself, not a copy, and is released at
// once.
JLinkLibraryStatus jlink_library_status() {
    JLinkLibraryStatus s;
    try {
        const fs::path file = find_jlink_library();
        s.library = file.string();
        Library lib(file);
        s.available = true;
    } catch (const std::exception& e) {
        s.reason = e.what();
    }
    return s;
}

std::unique_ptr<JLinkAccess> open_jlink_access(const fs::path& library) {
    return std::make_unique<LibraryAccess>(library);
}

std::unique_ptr<JLinkAccess> open_jlink_access() { return open_jlink_access(find_jlink_library()); }

// Starts with room for 8 records; if the library reports 11, the buffer is resized to 11 and the
// call repeated. A negative count also ends the loop and yields no probes.
std::vector<JLinkProbe> jlink_enumerate() {
    std::vector<JLinkProbe> probes;
    try {
        Library lib(find_jlink_library());
        ErrorScope errors;
        int max = 8;
        std::vector<std::uint8_t> records;
        int n = 0;
        for (;;) {
            records.assign(kProbeRecordSize * static_cast<std::size_t>(max), 0);
            n = lib.api().emu_get_list(kHostInterfaceUsb, records.data(), max);
            if (n <= max) break;
            max = n;  // more probes than room: ask again with room for all
        }
        // Record i begins at i × 264 bytes, so probe 2's serial is the little-endian word at
        // offset 528.
        for (int i = 0; i < n; ++i)
            probes.push_back({read_u32_le(records, static_cast<std::size_t>(i) * kProbeRecordSize)});
    } catch (const std::exception&) {
        // No library, no probes; jlink_library_status tells why.
    }
    return probes;
}

}  // namespace zvrk
