#pragma once
// Shared utilities: byte/hex/CRC helpers, the INI configuration class, the
// print routine, the tool error register, program paths and device enumeration.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/zvrk_error.hpp"

namespace zvrk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Progress of a run: (current, total, status text, colour name); the last two
// may be empty. A total of 0 can occur (the digest read of an empty file).
using ProgressCallback =
    std::function<void(long long current, long long total, const std::string& status, const std::string& colour)>;

// ---------------------------------------------------------------- bytes, hex, CRC

Bytes hexstr_to_bytearray(std::string_view hex);    // "12345678" -> 12 34 56 78
Bytes hexstr_to_bytearray_b(std::string_view hex);  // same as hexstr_to_bytearray
Bytes hexstr_to_bytearray_l(std::string_view hex);  // "12345678" -> 78 56 34 12
Bytes int_to_2bytearray_l(long long value);         // 0..65535, else Error
Bytes int_to_2bytearray_b(long long value);
Bytes int_to_4bytearray_l(long long value);  // modulo 2^32
Bytes int_to_4bytearray_b(long long value);
Bytes bytearray_reverse(ByteView bytes);
// Unsigned big-endian value of 1 to 8 bytes; Error when empty or longer.
std::uint64_t bytearray_to_int(ByteView bytes);
Bytes string_to_bytearray(std::string_view text);  // UTF-8 bytes
Bytes get_byte_array(std::string_view text);
Bytes get_crc32_bytearray(ByteView bytes);  // CRC-32 (ISO-HDLC), 4 bytes little-endian
Bytes sha256(ByteView data);                // 32 bytes

// Length of the UTF-8 sequence at text[i], with its code point in cp; 0 when the
// bytes there are not UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included). ASCII gives 1.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp);
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// CRC-32 (ISO-HDLC); pass the previous result to continue over further bytes.
std::uint32_t crc32(ByteView bytes, std::uint32_t previous = 0);
// Lower-case hex text without separators.
std::string bytes_to_hex(ByteView bytes);
inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::uint32_t read_u32_le(ByteView bytes, std::size_t offset);
std::uint16_t read_u16_le(ByteView bytes, std::size_t offset);
void put_u32_le(Bytes& bytes, std::size_t offset, std::uint32_t value);
void append_u32_le(Bytes& bytes, std::uint32_t value);
void append_u16_le(Bytes& bytes, std::uint16_t value);

// ---------------------------------------------------------------- configuration files

// Text form of a number or boolean stored in a configuration: decimal integers,
// the shortest decimal form of a floating value, and "true"/"false" (boolean
// keys are true only for the exact text "true").
std::string config_value_text(double value);
template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
std::string config_value_text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return config_value_text(static_cast<double>(value));
    } else {
        return std::to_string(value);
    }
}

// An INI configuration: ordered sections of ordered text values. Comments and
// order survive a write; values are quoted only where needed to read back the same.
class QZConfigParser {
public:
    QZConfigParser();
    explicit QZConfigParser(const std::string& file_name);
    QZConfigParser(const QZConfigParser& other);
    QZConfigParser& operator=(const QZConfigParser& other);
    QZConfigParser(QZConfigParser&&) noexcept;
    QZConfigParser& operator=(QZConfigParser&&) noexcept;
    ~QZConfigParser();

    // Replaces the content by the file's; a missing file gives an empty configuration.
    QZConfigParser& read(const std::string& file_name);
    // Replaces the content by the text (the loader's --load_str); remembers no file.
    QZConfigParser& read_string(const std::string& text, const std::string& name_for_errors = "<string>");

    std::string get(const std::string& section, const std::string& key) const;
    // The value split at unquoted commas, as the dialect reads a comma list
    // ("a, b" gives a and b; a single value gives itself; an empty value nothing).
    std::vector<std::string> get_list(const std::string& section, const std::string& key) const;
    void set(const std::string& section, const std::string& key, const std::string& value);
    void set(const std::string& section, const std::string& key, const char* value) {
        set(section, key, std::string(value));
    }
    template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    void set(const std::string& section, const std::string& key, T value) {
        set(section, key, config_value_text(value));
    }
    std::vector<std::string> sections() const;
    std::vector<std::string> options(const std::string& section) const;
    bool has_option(const std::string& section, const std::string& key) const noexcept;
    bool has_section(const std::string& section) const noexcept;
    // Adds an empty section at the end; nothing when a section of that name exists.
    void add_section(const std::string& section);
    void delete_section(const std::string& section);
    void update_section_name(const std::string& old_name, const std::string& new_name);
    // Writes the whole configuration; no name: the file it was read from (nothing
    // when none was read). The mode ("w", "w+") is accepted and ignored.
    void write(const std::string& file_name = "", const std::string& mode = "w") const;
    const std::string& file_name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void Update_Cfg(QZConfigParser& cfg, const std::string& section, const std::string& key, const std::string& value);
template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
void Update_Cfg(QZConfigParser& cfg, const std::string& section, const std::string& key, T value) {
    Update_Cfg(cfg, section, key, config_value_text(value));
}

// ---------------------------------------------------------------- print routine

// The name the "[Task<name>] " prefix shows; the station names each worker thread.
void set_thread_name(std::string name);
const std::string& thread_name();

// Text form of one print argument.
inline std::string print_text(const std::string& s) { return s; }
inline std::string print_text(std::string_view s) { return std::string(s); }
inline std::string print_text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
inline std::string print_text(char c) { return std::string(1, c); }
std::string print_text(bool b);
std::string print_text(double d);  // shortest form that reads back, "2.0" for whole numbers
inline std::string print_text(float f) { return print_text(static_cast<double>(f)); }
std::string print_text(ByteView bytes);  // hex
inline std::string print_text(const Bytes& bytes) { return print_text(ByteView(bytes)); }
std::string print_text(const std::vector<std::string>& list);
std::string print_text(const std::exception& e);
template <class T,
          std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
std::string print_text(T value) {
    return std::to_string(value);
}

// Prints one already-joined text: folded to lower case, trimmed, prefixed
// with the task name (or mirrored over UDP); an empty text prints nothing.
void print_joined(const std::string& joined);

// The print routine: joins the text forms of all arguments without separators.
template <class... Args>
void printf(const Args&... args) {
    std::string joined;
    ((joined += print_text(args)), ...);
    print_joined(joined);
}

// One console line as it is, without the task prefix, in one write.
void console_line(std::string_view line);
// Tests and the station's console redirection catch console lines here; an
// empty sink restores the standard output.
using ConsoleSink = std::function<void(std::string_view line)>;
void set_console_sink(ConsoleSink sink);

// UDP log mirror.
void enable_udp_send_log(bool local_echo);
void add_udp_client(const std::string& tid, const std::string& host, std::uint16_t port);
void remove_udp_client(const std::string& tid);
std::string current_thread_id_text();

// ---------------------------------------------------------------- tool error register

// Code text -> message, for every tool error code.
const std::map<std::string, std::string>& eflash_loader_error_code();
// The message of a code; Error for a code that is not in the table.
const std::string& error_code_message(const std::string& code);
void set_error_code(const std::string& code);
std::string get_error_code();
std::string errorcode_msg();

// ---------------------------------------------------------------- paths and files

// Directory of the running program, which also holds the data tree.
std::filesystem::path app_path();
void set_app_path(const std::filesystem::path& path);  // tests and tools
// A data file name resolved against app_path; absolute names are unchanged.
std::filesystem::path resolve_app_path(const std::string& name);
// Opens a file resolved against app_path: "rb" reads, "wb"/"wb+" create or truncate.
std::fstream open_file(const std::string& name, const std::string& mode = "rb");
Bytes read_file_bytes(const std::string& name);
void write_file_bytes(const std::string& name, ByteView data);
// Copies a file, creating the destination directory; Error when the source is missing.
void copyfile(const std::string& src, const std::string& dst);

// Serial ports present (and ZVRK_EXTRA_SERIAL_PORTS), no duplicates.
std::vector<std::string> serial_enumerate();

namespace detail {
// Where serial_enumerate looks; tests point it at a fake tree.
struct SerialRoots {
    std::filesystem::path by_id = "/dev/serial/by-id";
    std::filesystem::path by_path = "/dev/serial/by-path";
    std::filesystem::path dev = "/dev";  // holds the ttyS* devices
    // Colon-separated extra names (ZVRK_EXTRA_SERIAL_PORTS); empty pieces are skipped.
    std::string extra;
};
std::vector<std::string> serial_enumerate(const SerialRoots& roots);
}  // namespace detail

}  // namespace zvrk
