#pragma once
// The J-Link access layer: the probe operations the J-Link link relies on, and
// their implementation over SEGGER's J-Link shared library loaded at run time.
// Only the library functions we call are declared, in our own words.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// One probe connection. Every failure raises zvrk::Error with the library's
// own reason where it gave one.
class JLinkAccess {
public:
    virtual ~JLinkAccess() = default;

    // Opens the probe with this serial number, or the default probe when 0.
    virtual void open_probe(std::uint32_t serial_number) = 0;
    // 0 = JTAG, 1 = SWD.
    virtual void select_interface(int tif) = 0;
    virtual void connect(const std::string& device, int speed_khz) = 0;
    virtual bool halted() = 0;
    virtual void halt() = 0;
    virtual void reset(int delay_ms, bool halt_after) = 0;
    // Index 15 is the program counter and 13 the stack pointer of a Cortex-M core.
    virtual void write_register(int index, std::uint32_t value) = 0;
    // Resumes the core from its program counter.
    virtual void restart() = 0;
    // Units of `width` bits (8, 16, 32), little-endian in `data`, stored in order from `address`.
    virtual void write_memory(std::uint32_t address, ByteView data, int width) = 0;
    // `count` units of `width` bits from `address`, little-endian.
    virtual Bytes read_memory(std::uint32_t address, std::size_t count, int width) = 0;
    // Releases the probe; safe when not open.
    virtual void close() = 0;
};

// Environment variable naming the library file; it then is the only place looked.
inline constexpr const char* kJLinkLibraryEnv = "ZVRK_JLINK_LIBRARY";

// The places the library is looked for, in order: the environment variable
// alone when set; otherwise SEGGER's library in app_path, then in the usual
// install folder.
std::vector<std::filesystem::path> jlink_library_candidates();
// The first candidate that exists; Error naming every place looked otherwise.
std::filesystem::path find_jlink_library();

// Whether the J-Link library loads, and why not, for the station to show.
struct JLinkLibraryStatus {
    bool available = false;
    std::string library;  // the file found (empty when none)
    std::string reason;   // why it is unavailable (empty when available)
};
JLinkLibraryStatus jlink_library_status();

// A connection through its own private copy of the library file: SEGGER's
// library serves one probe per loaded copy, and up to eight task slots each
// drive a probe of their own in one process.
std::unique_ptr<JLinkAccess> open_jlink_access(const std::filesystem::path& library);
// The same on the library that find_jlink_library finds.
std::unique_ptr<JLinkAccess> open_jlink_access();

// A J-Link probe attached to the host.
struct JLinkProbe {
    std::uint32_t serial_number = 0;
    bool operator==(const JLinkProbe&) const = default;
};
// The attached probes in the order the library reports them; none when the
// library cannot be loaded (jlink_library_status says why).
std::vector<JLinkProbe> jlink_enumerate();

}  // namespace zvrk
