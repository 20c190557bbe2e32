#pragma once
// The loader's option words: a pure, re-entrant parser (up to eight runs parse
// at once, so no libc getopt), the usage text and the option words as they
// may be printed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvrk {

struct LoaderOptions {
    // 'p' program, 'e' erase, 'r' read, 'n' environment only, 'v' version;
    // 0 when none was given. The last one given counts.
    char operation = 0;
    // Targets of -t/--type in order ("flash", "efuse").
    std::vector<std::string> types;
    // -h or -H: print the usage; the attempt goes on.
    bool print_usage = false;

    std::optional<std::string> config;     // -c, --config
    std::optional<std::string> interface;  // -i, --interface
    std::optional<std::string> device;     // -d, --device
    std::optional<std::string> speed;      // --speed
    std::optional<std::string> file;       // --file
    std::optional<std::string> addr;       // --addr
    std::optional<std::string> mass;       // --mass
    std::optional<std::string> userarea;   // --userarea
    std::optional<std::string> start;      // --start
    std::optional<std::string> end;        // --end
    std::optional<std::string> key;        // --key (never printed)
    std::optional<std::string> chip;       // --chip
    std::optional<std::string> loadfile;   // --loadfile
    std::optional<std::string> load_str;   // --load_str
    std::optional<std::string> auto_text;  // --auto

    bool has_type(std::string_view type) const;
};

struct LoaderOptionsParse {
    LoaderOptions options;
    // Empty on success; otherwise a message naming the offending option.
    std::string error;
    bool ok() const { return error.empty(); }
};

// Parses option words. Short options may be grouped and take their argument
// attached or as the next word (-ptflash); long options take it after "=" or as
// the next word and may be shortened to any unambiguous prefix (an exact name
// wins over longer names it begins). Parsing stops at the first word that is
// not an option ("--" is consumed and also ends the options); later words are
// ignored.
LoaderOptionsParse parse_loader_options(const std::vector<std::string>& words);

// A 32-bit hexadecimal value as options and the loader configuration write
// addresses: hex digits with or without "0x", blanks around them; nothing else.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// --start and --end of the operation that uses them (-e, -r), checked before a
// board is contacted: every value given is a 32-bit hex number, --end is not
// below --start, and the operation has the values it needs. Empty when they
// can be used; otherwise a message naming the values.
std::string check_range_options(const LoaderOptions& options);

// The words with the value of --key (in any spelling the parser accepts), and
// the attached value of a long option that does not exist (--kye=...),
// replaced by "******", for printing.
std::vector<std::string> redact_loader_options(const std::vector<std::string>& words);

// The usage lines after the program name, one console line each.
const std::vector<std::string>& loader_usage_lines();

}  // namespace zvrk
