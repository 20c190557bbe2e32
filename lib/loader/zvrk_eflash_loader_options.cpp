// Option words of the loader run.
#include "loader/zvrk_eflash_loader_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace zvrk {

namespace {

// Turns a run's option words into LoaderOptions, checks its address range, masks key values for
// printing and supplies the usage text. The parser resolves each word through the kShort and kLong
// tables to an Opt and passes it, with its argument, to apply, which fills the shared
// LoaderOptions. The redactor walks the words through the same tables and lookups, so it stays in
// step with the parser on which word is a key's argument. check_range_options reads the operation,
// types, start and end that parsing left, so it runs on a finished parse result.
enum class Opt {
    Program,
    Erase,
    Read,
    Env,
    Version,
    Type,
    Config,
    Interface,
    Device,
    Help,
    Speed,
    File,
    Addr,
    Mass,
    Userarea,
    Start,
    End,
    Key,
    Chip,
    Loadfile,
    LoadStr,
    Auto,
    LongHelp
};

// One letter of a short option; when takes_arg is true, the rest of its word or the next word is
// its argument.
struct ShortOpt {
    char letter;
    Opt opt;
    bool takes_arg;
};

struct LongOpt {
    std::string_view name;
    Opt opt;
    bool takes_arg;
};

// Both -h and -H mean Help; only t, c, i and d take an argument, and each of the others only sets
// a flag or an operation.
constexpr std::array<ShortOpt, 11> kShort{{
    {'p', Opt::Program, false},
    {'e', Opt::Erase, false},
    {'r', Opt::Read, false},
    {'n', Opt::Env, false},
    {'v', Opt::Version, false},
    {'h', Opt::Help, false},
    {'H', Opt::Help, false},
    {'t', Opt::Type, true},
    {'c', Opt::Config, true},
    {'i', Opt::Interface, true},
    {'d', Opt::Device, true},
}};

// Table order is the order in which an ambiguity message lists its candidates: "--s" matches speed
// and start and reports "--speed, --start", and "--lo" matches loadfile and load_str.
constexpr std::array<LongOpt, 17> kLong{{
    {"type", Opt::Type, true},
    {"config", Opt::Config, true},
    {"interface", Opt::Interface, true},
    {"device", Opt::Device, true},
    {"speed", Opt::Speed, true},
    {"file", Opt::File, true},
    {"addr", Opt::Addr, true},
    {"mass", Opt::Mass, true},
    {"userarea", Opt::Userarea, true},
    {"start", Opt::Start, true},
    {"end", Opt::End, true},
    {"key", Opt::Key, true},
    {"chip", Opt::Chip, true},
    {"loadfile", Opt::Loadfile, true},
    {"load_str", Opt::LoadStr, true},
    {"auto", Opt::Auto, true},
    {"help", Opt::LongHelp, false},
}};

// A linear scan; a letter in no entry gives nullptr, which the parser reports as an unknown
// option.
const ShortOpt* find_short(char c) {
    for (const auto& s : kShort) {
        if (s.letter == c) return &s;
    }
    return nullptr;
}

// The long option a (possibly shortened) name stands for; an error text otherwise.
const LongOpt* find_long(std::string_view name, std::string& error) {
    // Reached by a word such as "--=x", whose name before the '=' is empty and would otherwise
    // match every name as a prefix.
    if (name.empty()) {
        error = "unknown option --";
        return nullptr;
    }
    std::vector<const LongOpt*> candidates;
    for (const auto& l : kLong) {
        if (l.name == name) return &l;  // an exact name wins over longer ones it begins
        // A name longer than l.name leaves substr with all of l.name, which cannot equal it, so
        // "--ends" matches nothing.
        if (l.name.substr(0, name.size()) == name) candidates.push_back(&l);
    }
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) {
        error = "unknown option --" + std::string(name);
        return nullptr;
    }
    error = "option --" + std::string(name) + " is ambiguous: it could be";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        error += (i == 0 ? " --" : ", --") + std::string(candidates[i]->name);
    }
    return nullptr;
}

// Applies one option; false with an error text when its argument is not acceptable.
bool apply(LoaderOptions& o, Opt opt, const std::string& arg, const std::string& spelled, std::string& error) {
    // The operation letter and the scalar fields are overwritten, so the last word given counts;
    // only Type appends, so "-t flash -t efuse" keeps both.
    switch (opt) {
        case Opt::Program: o.operation = 'p'; break;
        case Opt::Erase: o.operation = 'e'; break;
        case Opt::Read: o.operation = 'r'; break;
        case Opt::Env: o.operation = 'n'; break;
        case Opt::Version: o.operation = 'v'; break;
        case Opt::Help: o.print_usage = true; break;
        case Opt::LongHelp: break;
        case Opt::Type:
            // Another word would give a run that succeeds without touching the board.
            if (arg != "flash" && arg != "efuse") {
                // spelled is "-t" for the short form and "--type" for any long spelling, even a
                // shortened one such as "--ty".
                error = "option " + spelled + " wants flash or efuse, not \"" + arg + "\"";
                return false;
            }
            o.types.push_back(arg);
            break;
        case Opt::Config: o.config = arg; break;
        case Opt::Interface: o.interface = arg; break;
        case Opt::Device: o.device = arg; break;
        case Opt::Speed: o.speed = arg; break;
        case Opt::File: o.file = arg; break;
        case Opt::Addr: o.addr = arg; break;
        case Opt::Mass: o.mass = arg; break;
        case Opt::Userarea: o.userarea = arg; break;
        case Opt::Start: o.start = arg; break;
        case Opt::End: o.end = arg; break;
        case Opt::Key: o.key = arg; break;
        case Opt::Chip: o.chip = arg; break;
        case Opt::Loadfile: o.loadfile = arg; break;
        case Opt::LoadStr: o.load_str = arg; break;
        case Opt::Auto: o.auto_text = arg; break;
    }
    return true;
}

// A lone "-" is not an option word and so ends the options like any plain word.
bool is_option_word(const std::string& w) { return w.size() >= 2 && w[0] == '-'; }

}  // namespace

// An exact string match; types holds only "flash" or "efuse" because apply rejects anything else.
bool LoaderOptions::has_type(std::string_view type) const {
    return std::find(types.begin(), types.end(), type) != types.end();
}

LoaderOptionsParse parse_loader_options(const std::vector<std::string>& words) {
    LoaderOptionsParse result;
    auto& o = result.options;
    std::size_t i = 0;
    // On an error the function returns at once; result.options keeps whatever the earlier words
    // had set.
    while (i < words.size() && is_option_word(words[i])) {
        const std::string& w = words[i++];
        if (w == "--") break;
        if (w.rfind("--", 0) == 0) {
            // For "--start=0x10", eq is 7, so name is "start" and arg becomes "0x10"; the search
            // begins at 2 because the two dashes come first.
            const auto eq = w.find('=', 2);
            const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const LongOpt* l = find_long(name, result.error);
            if (l == nullptr) return result;
            // The full table name, so an error for "--st" names "--start".
            const std::string spelled = "--" + std::string(l->name);
            std::string arg;
            if (l->takes_arg) {
                if (eq != std::string::npos) {
                    arg = w.substr(eq + 1);
                } else if (i < words.size()) {
                    // The next word is taken even if it starts with '-': "--file -p" sets file to
                    // "-p".
                    arg = words[i++];
                } else {
                    result.error = "option " + spelled + " needs an argument";
                    return result;
                }
            } else if (eq != std::string::npos) {
                result.error = "option " + spelled + " takes no argument";
                return result;
            }
            if (!apply(o, l->opt, arg, spelled, result.error)) return result;
            continue;
        }
        // A group of short options; one that takes an argument ends the group.
        for (std::size_t k = 1; k < w.size(); ++k) {
            const ShortOpt* s = find_short(w[k]);
            const std::string spelled = std::string("-") + w[k];
            if (s == nullptr) {
                result.error = "unknown option " + spelled;
                return result;
            }
            std::string arg;
            if (s->takes_arg) {
                if (k + 1 < w.size()) {
                    arg = w.substr(k + 1);
                } else if (i < words.size()) {
                    arg = words[i++];
                } else {
                    result.error = "option " + spelled + " needs an argument";
                    return result;
                }
                if (!apply(o, s->opt, arg, spelled, result.error)) return result;
                break;
            }
            if (!apply(o, s->opt, arg, spelled, result.error)) return result;
        }
    }
    return result;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    // Leading and trailing blanks are trimmed first; " 0x1F " yields 31, and an all-blank text is
    // rejected here.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // A bare "0x" leaves the text empty, which the check below rejects.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Parsed into 64 bits so that "100000000" (2^32) is read and then refused as above 0xFFFFFFFF.
    // A longer text that overflows 64 bits fails with an error code instead, and a '-' sign is not
    // accepted for an unsigned type.
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string check_range_options(const LoaderOptions& o) {
    // Only erase and read use a range; every other operation passes with no check.
    if (o.operation != 'e' && o.operation != 'r') return {};
    // Every value given is checked, also one the operation would not use: a typo
    // must not turn a range read into a JEDEC id read without a word.
    for (const auto& [name, value] : {std::pair{"--start", &o.start}, std::pair{"--end", &o.end}}) {
        if (*value && !parse_hex_u32(**value)) {
            return std::string("option ") + name + " must be a hexadecimal 32-bit address, not \"" + **value + "\"";
        }
    }
    // Only the exact text "0" means a chip erase; "00" or "0x0" is taken as an end address and
    // then needs --start.
    const bool chip_erase = o.operation == 'e' && o.end && *o.end == "0";
    if (o.operation == 'e' && !o.end) return "option -e needs --end (\"0\" erases the whole chip)";
    if (o.operation == 'e' && !chip_erase && !o.start) return "option -e needs --start with an --end other than 0";
    // A flash read may omit both values, but an efuse read needs both.
    if (o.operation == 'r' && o.has_type("efuse") && (!o.start || !o.end)) {
        return "reading the efuse needs --start and --end";
    }
    // A read with only one of the two values, or a chip erase, has no range to compare.
    if (!o.start || !o.end || chip_erase) return {};
    // Both texts passed the check above, so these optionals always hold a value here.
    const std::uint32_t start = *parse_hex_u32(*o.start);
    const std::uint32_t end = *parse_hex_u32(*o.end);
    if (end < start) return "option --end is below --start: --start " + *o.start + ", --end " + *o.end;
    // A read of all 2^32 bytes: its length wraps to 0 and it would "succeed" reading nothing.
    if (o.operation == 'r' && end - start == 0xFFFFFFFFu) {
        return "the range of --start " + *o.start + " and --end " + *o.end + " is longer than 32 bits can count";
    }
    return {};
}

std::vector<std::string> redact_loader_options(const std::vector<std::string>& words) {
    // The same mask replaces a key given as the next word and follows the '=' of an attached one.
    static const std::string kMask = "******";
    std::vector<std::string> out = words;
    // The words the parser reads: the key is masked exactly where the parser
    // takes it, so a word that only looks like --key (another option's
    // argument) cannot draw the mask away from the real key.
    std::size_t i = 0;
    // Lookup errors are not reported here; a failed lookup only marks where the parser would stop.
    std::string error;
    while (i < out.size() && is_option_word(out[i])) {
        const std::string& w = out[i++];
        if (w == "--") break;
        if (w.rfind("--", 0) == 0) {
            const auto eq = w.find('=', 2);
            const LongOpt* l = find_long(w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2), error);
            if (l == nullptr) {
                --i;  // the parser stops here; the scan below looks at the rest
                break;
            }
            if (!l->takes_arg || eq != std::string::npos) {
                // "--key=abc" becomes "--key=******"; a long option without '=' reaches this only
                // when it takes no argument, so there is nothing to mask.
                if (l->opt == Opt::Key) out[i - 1] = w.substr(0, eq + 1) + kMask;
                continue;
            }
            // A key as the last word has no argument; the parser reports that, and there is
            // nothing to mask.
            if (i < out.size()) {
                if (l->opt == Opt::Key) out[i] = kMask;
                ++i;
            }
            continue;
        }
        bool bad = false;
        for (std::size_t k = 1; k < w.size(); ++k) {
            const ShortOpt* s = find_short(w[k]);
            if (s == nullptr) {
                bad = true;
                break;
            }
            if (s->takes_arg) {
                // No short option is a key, so a group only has to skip the word its argument
                // uses; an attached argument stays inside the word.
                if (k + 1 == w.size() && i < out.size()) ++i;  // its argument is the next word
                break;
            }
        }
        if (bad) {
            // An unknown letter ends the parser's walk here, so this word is scanned again below
            // by its look.
            --i;
            break;
        }
    }
    // Words the parser does not read are masked by their look, so that a key
    // after a bad word is masked too.
    for (; i < out.size(); ++i) {
        const std::string& w = out[i];
        if (w.rfind("--", 0) != 0) continue;
        // Unlike the parser's search, this one starts at 0, which finds the same '=' since "--"
        // contains none.
        const auto eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        // The value given to an option that does not exist may be a key whose
        // option was mistyped (--kye=...): it is not shown either.
        std::string unknown;
        // "--kye=abc" becomes "--kye=******"; an option that does exist keeps its value unless it
        // is a key spelling.
        if (eq != std::string::npos && find_long(name, unknown) == nullptr) {
            out[i] = w.substr(0, eq + 1) + kMask;
            continue;
        }
        // Any prefix of "key" ("--k", "--ke", "--key") counts, matching the shortened spellings
        // the parser accepts.
        if (name.empty() || std::string_view("key").substr(0, name.size()) != name) continue;
        if (eq != std::string::npos) {
            out[i] = w.substr(0, eq + 1) + kMask;
        } else if (i + 1 < out.size()) {
            // The next word is masked and skipped, so it is not itself read as an option.
            out[++i] = kMask;
        }
    }
    return out;
}

const std::vector<std::string>& loader_usage_lines() {
    // Built once on the first call; the language makes that first initialisation happen only once
    // even when several threads call at the same time.
    static const std::vector<std::string> lines{
        "-p/-e/-r/-n      :operation type: -e for flash erase, -p for efuse/flash program -r for efuse/flash read "
        "-n for eflash loader environment init",
        "-t/--type=       :program type: efuse or flash",
        "-c/--config=     :config file name",
        "--start=         :start address of operation",
        "--end=           :end address of operation",
        "--file=          :file to store read data or file to program",
        "--addr=          :address to program",
        "-h/--help        :helper",
        "for exmple",
        "-e --start=00000000 --end=0000FFFF -c  config.ini",
        "-p -t flash -c  config.ini",
        "-p -t flash --file=1.bin,2.bin --addr=000000000,00001000 -c  config.ini",
        "-r -t flash --start=00000000 --end=0000FFFF --file=flash.bin -c  config.ini",
    };
    return lines;
}

}  // namespace zvrk
