// The loader run: attempts with their retry budget, the options and the loader
// configuration they read, the MAC check, the flash-id check with its rebuild
// callback, the crystal patch of the loader file, and the flash configuration
// lookup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "family/zvrk_flash_select_do.hpp"
#include "link/zvrk_link_factory.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "loader/zvrk_eflash_loader_options.hpp"
#include "util/globalvar.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_version.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoadCfg = "LOAD_CFG";
constexpr const char* kFlashCfg = "FLASH_CFG";
constexpr const char* kEfuseCfg = "EFUSE_CFG";
// Offset of the crystal code in the dual-CPU family's eflash loader file.
constexpr std::size_t kXtalOffset = 220;

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// A decimal integer (an optional sign, then digits, nothing else); Error naming `what` otherwise.
long long parse_decimal(const std::string& text, const std::string& what) {
    const std::string t = trim(text);
    long long value = 0;
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    if (!t.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    if (t.empty() || ec != std::errc() || ptr != end) {
        throw Error(what + " must be a decimal number, not \"" + text + "\"");
    }
    return value;
}

// A hexadecimal 32-bit value, with or without "0x"; Error naming `what` otherwise.
std::uint32_t parse_hex(const std::string& text, const std::string& what) {
    std::string t = trim(text);
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, 16);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || value > 0xFFFFFFFFull) {
        throw Error(what + " must be a hexadecimal 32-bit address, not \"" + text + "\"");
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto comma = text.find(',', pos);
        out.push_back(trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// The inclusive hex range of --start and --end, for -e and -r.
struct OptionRange {
    std::uint32_t start;
    std::uint32_t end;
    // Bytes to read. 0 to FFFFFFFF would wrap to 0 and "succeed" with nothing read.
    std::uint32_t length() const {
        if (end - start == 0xFFFFFFFFu) throw Error("the range of --start and --end is longer than 32 bits can count");
        return end - start + 1;
    }
};

// `needs` is the error when --start or --end is missing.
OptionRange option_range(const LoaderOptions& opt, const char* needs) {
    if (!opt.start || !opt.end) throw Error(needs);
    const std::uint32_t start = parse_hex(*opt.start, "option --start");
    const std::uint32_t end = parse_hex(*opt.end, "option --end");
    if (end < start) throw Error("option --end is below --start");
    return {start, end};
}

// The value of --speed as an int; larger numbers are as wrong as letters.
int speed_option(const std::string& text) {
    const long long v = parse_decimal(text, "option --speed");
    if (v < INT32_MIN || v > INT32_MAX) throw Error("option --speed is out of range: " + text);
    return static_cast<int>(v);
}

// Reads the loader configuration's keys with their requirement and value form.
class CfgReader {
public:
    explicit CfgReader(const QZConfigParser& cfg) : cfg_(cfg) {}

    bool has(const char* section, const char* key) const { return cfg_.has_option(section, key); }
    std::string text(const char* section, const char* key) const {
        if (!has(section, key)) {
            throw Error(std::string("loader configuration: key ") + key + " is missing in section [" + section + "]");
        }
        return cfg_.get(section, key);
    }
    std::optional<std::string> opt_text(const char* section, const char* key) const {
        if (!has(section, key)) return std::nullopt;
        return cfg_.get(section, key);
    }
    long long dec(const char* section, const char* key) const {
        return parse_decimal(text(section, key), std::string("loader configuration key ") + key);
    }
    long long dec_or(const char* section, const char* key, long long fallback) const {
        return has(section, key) ? dec(section, key) : fallback;
    }
    // An int-sized decimal value; larger numbers are as wrong as letters.
    int dec_int(const char* section, const char* key) const { return to_int(dec(section, key), key); }
    int dec_int_or(const char* section, const char* key, int fallback) const {
        return to_int(dec_or(section, key, fallback), key);
    }

private:
    static int to_int(long long v, const char* key) {
        if (v < INT32_MIN || v > INT32_MAX) {
            throw Error(std::string("loader configuration key ") + key + " is out of range: " + std::to_string(v));
        }
        return static_cast<int>(v);
    }
    const QZConfigParser& cfg_;
};

// Flash file names may come from a Windows configuration.
std::string flash_file_name(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return resolve_app_path(name).string();
}

// Writes the crystal code into byte 220 of the loader file. Several slots share
// one loader file and may be reading it right now: the new content goes to a
// temporary file beside it that then replaces it in one rename, so a reader sees
// either the old or the new whole file. An unchanged byte is not rewritten.
void patch_loader_crystal(const std::string& loader_file, std::uint8_t value) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(resolve_app_path(loader_file), ec);  // write beside a link's target
    if (ec) path = resolve_app_path(loader_file);
    Bytes data = read_file_bytes(path.string());
    if (data.size() <= kXtalOffset) {
        throw Error("loader file " + path.string() + " is too short (" + std::to_string(data.size()) +
                    " bytes) for the crystal code at byte 220");
    }
    if (data[kXtalOffset] == value) return;
    data[kXtalOffset] = value;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw Error("cannot stat loader file " + path.string() + ": " + std::strerror(errno));
    }
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        throw Error("cannot create a temporary file beside " + path.string() + ": " + std::strerror(errno));
    }
    auto fail = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Error(std::string(what) + " " + tmp + ": " + std::strerror(err));
    };
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail("cannot set the permissions of");
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw Error("cannot close " + tmp + ": " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw Error("cannot replace loader file " + path.string() + ": " + std::strerror(err));
    }
}

// The configuration of one attempt: the caller's object, or one read here.
struct AttemptConfig {
    QZConfigParser* cfg = nullptr;
    std::shared_ptr<QZConfigParser> owned;
};

// The errors nested in `e`, at most four more levels (five with `e`), one
// error line each.
void print_nested_causes(const std::exception& e, int level = 0) {
    if (level >= 4) return;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        printf("  error caused by: ", inner.what());
        print_nested_causes(inner, level + 1);
    } catch (...) {
    }
}

// The file list of -p -t flash: --file/--addr (always erased first) or the
// configuration's file/address with its erase mode.
struct FlashFileList {
    std::vector<std::string> files;
    std::vector<std::string> addrs;
    int erase = 0;
};

FlashFileList flash_file_list(const LoaderOptions& opt, const CfgReader& rd, int erase_cfg) {
    FlashFileList list;
    list.erase = erase_cfg;
    if (opt.file) {
        // Names and addresses pair by position: an empty name is kept so that no
        // later file moves to another file's address, and it fails when its turn comes.
        list.files = split_commas(*opt.file);
        if (opt.addr) list.addrs = split_commas(*opt.addr);
        list.erase = 1;
    } else {
        list.files = split_blanks(rd.text(kFlashCfg, "file"));
        list.addrs = split_blanks(rd.text(kFlashCfg, "address"));
    }
    return list;
}

// A flash file's kind and size, before anything of it is read or the board is touched.
std::uint64_t flash_file_size(const std::string& name, std::uint32_t address) {
    const fs::path path = flash_file_name(name);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (fs::is_directory(status)) throw Error("flash file " + path.string() + " is a directory, not a file");
    if (!fs::is_regular_file(status)) return 0;  // missing: reported when its turn comes
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return 0;
    if (size > kMaxFlashBytes || size > 0x100000000ull - address) {
        throw Error(fmt::format("flash file {} ({} bytes) does not fit in the flash from 0x{:08x}", path.string(), size,
                                address));
    }
    return size;
}

// Files of the -p -t flash list whose byte ranges overlap: one would overwrite the
// other. Refused, naming both, before the board is touched.
void check_flash_file_list(const LoaderOptions& opt, const CfgReader& rd, int erase_cfg) {
    const FlashFileList list = flash_file_list(opt, rd, erase_cfg);
    if (list.addrs.size() > list.files.size()) {
        throw Error("option --addr gives " + std::to_string(list.addrs.size()) + " addresses for " +
                    std::to_string(list.files.size()) + " files; give one address per file");
    }
    struct Range {
        std::uint64_t first;
        std::uint64_t end;  // one past the last byte
        std::string name;
    };
    std::vector<Range> ranges;
    std::vector<std::pair<std::uint32_t, std::string>> starts;
    for (std::size_t i = 0; i < list.files.size() && i < list.addrs.size(); ++i) {
        if (list.files[i].empty()) continue;
        const std::uint32_t addr = parse_hex(list.addrs[i], "flash address of " + list.files[i]);
        starts.emplace_back(addr, list.files[i]);
        const std::uint64_t size = flash_file_size(list.files[i], addr);
        if (size > 0) ranges.push_back({addr, addr + size, list.files[i]});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    // Sorted by start: a range overlaps an earlier one exactly when it begins before the furthest end so far.
    const Range* widest = ranges.empty() ? nullptr : &ranges.front();
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < widest->end) {
            throw Error(fmt::format("flash files {} (0x{:08x} to 0x{:08x}) and {} (0x{:08x} to 0x{:08x}) overlap",
                                    widest->name, widest->first, widest->end - 1, ranges[i].name, ranges[i].first,
                                    ranges[i].end - 1));
        }
        if (ranges[i].end > widest->end) widest = &ranges[i];
    }
    // Two files at one address, one of them empty or missing: no bytes overlap,
    // yet one of them is not what the board should hold.
    std::map<std::uint32_t, std::string> at_address;
    for (const auto& [addr, name] : starts) {
        if (const auto [it, fresh] = at_address.emplace(addr, name); !fresh) {
            throw Error(
                fmt::format("flash files {} and {} are both given the address 0x{:08x}", it->second, name, addr));
        }
    }
}

// After the last file is written, every file's digest is read from the chip
// again: a later file must not have changed an earlier one.
bool final_digest_check(ZVRK_Eflash_Loader& loader, const std::vector<WrittenFile>& written) {
    printf("Check every file after the last write");
    bool all_good = true;
    for (const auto& w : written) {
        auto [ok, digest] = loader.flash_xip_readSha_main_process(w.address, w.length, 0);
        if (ok && digest && *digest == w.sha256) continue;
        printf(fmt::format("File at 0x{:08x} changed after it was written: ", w.address), w.name);
        all_good = false;
        for (auto& f : loader.run_report().files) {
            if (f.address == w.address && f.name == w.name) f.digest_matched = false;
        }
    }
    if (!all_good) {
        printf("Verify fail");
        loader.error_code_print("003E");
    }
    return all_good;
}

// Programs the file list. Only errors of the loop over the files fail the
// attempt; a missing key before it ends the run, as does a list that names no
// file at all (a run asked to program must not succeed having programmed nothing).
bool program_file_list(ZVRK_Eflash_Loader& loader, const LoaderOptions& opt, const CfgReader& rd, int erase_cfg,
                       int verify, const ProgressCallback& callback) {
    FlashFileList list = flash_file_list(opt, rd, erase_cfg);
    const auto& files = list.files;
    const auto& addrs = list.addrs;
    int erase = list.erase;
    if (erase == 2) {
        if (!loader.flash_chiperase_main_process(loader._need_shake_hand ? 1 : 0)) return false;
        loader._need_shake_hand = false;
        erase = 0;
    }
    if (files.empty()) {
        printf("No input file to program to flash");
        throw Error("nothing to program: the flash file list is empty");
    }
    // Sectors shared by several files are erased once, for the first of them.
    const auto plan = loader.erase_plan_scope();
    std::vector<WrittenFile> written;
    std::string where;
    try {
        for (std::size_t index = 0; index < files.size(); ++index) {
            if (loader.cancelled()) return false;
            where = "file " + std::to_string(index) + " (" + files[index] + ")";
            printf("Dealing Index ", index);
            if (files[index].empty()) throw Error("file " + std::to_string(index) + " of the list has no name");
            // A name without its address is never programmed at a guess.
            if (index >= addrs.size()) throw Error("no flash address is given for " + files[index]);
            printf("========= programming ", files[index], " to 0x", addrs[index]);
            const std::uint32_t addr = parse_hex(addrs[index], "flash address of " + files[index]);
            if (!loader.flash_load_specified(flash_file_name(files[index]), addr, erase, verify,
                                             loader._need_shake_hand ? 1 : 0, callback)) {
                return false;
            }
            written.push_back(loader.last_written_file());
            if (callback) {
                callback(static_cast<long long>(index + 1), static_cast<long long>(files.size()), "program", "");
            }
            loader._need_shake_hand = false;
        }
    } catch (const std::exception& e) {
        // The cause on the error line itself: a console that shows only error
        // lines must still say why.
        printf("Error while programming the flash file list, at ", where, ": ", e.what());
        print_nested_causes(e);
        return false;
    }
    if (written.size() > 1 && !final_digest_check(loader, written)) return false;
    printf("Program Finished");
    return true;
}

// Hands the run's configuration, flash id already updated, to the rebuild that
// follows through the shared values holder. A copy, not an alias: the holder
// outlives the caller's object, and the rebuild must not see a later change by
// another slot's run to an object it does not own.
void store_run_config(const AttemptConfig& ac) { global_var().set_cfg(std::make_shared<QZConfigParser>(*ac.cfg)); }

}  // namespace

// ---------------------------------------------------------------- usage and flash configuration lookup

void ZVRK_Eflash_Loader::usage() const {
    printf(program_invocation_short_name);
    for (const auto& line : loader_usage_lines()) printf(line);
}

// The flash parameter files are chosen by the same rule as the image builder's.
std::string ZVRK_Eflash_Loader::get_suitable_conf_name(const std::string& cfg_dir, const std::string& flash_id) const {
    return flash_select::get_suitable_file_name(cfg_dir, flash_id);
}

bool ZVRK_Eflash_Loader::is_conf_exist(const std::string& flash_id) const {
    const fs::path cfg_dir = app_path() / "common" / "flash_config" / _chip_type;
    const std::string name = get_suitable_conf_name(cfg_dir.string() + "/", flash_id);
    if (name.empty()) return false;
    std::error_code ec;
    return fs::is_regular_file(cfg_dir / name, ec);
}

// ---------------------------------------------------------------- the run

LoaderRunResult ZVRK_Eflash_Loader::efuse_flash_loader(const std::vector<std::string>& options,
                                                       LoaderConfigArg eflash_loader_cfg,
                                                       std::optional<std::string> eflash_loader_bin,
                                                       const ProgressCallback& callback,
                                                       const RebuildCallback& create_simple_callback,
                                                       const RebuildCallback& create_img_callback) {
    set_error_code("FFFF");
    _error_code.clear();
    printf("Version: ", eflash_loader_version_text);
    const auto start = now();
    run_report_ = {};
    run_report_.started = start;
    // An environment-only run leaves its link open for the caller: the word -n
    // anywhere in the options, or -n as the operation that counts (-pn).
    const bool keep_link = std::find(options.begin(), options.end(), "-n") != options.end() ||
                           parse_loader_options(options).options.operation == 'n';
    try {
        bool first = true;
        while (true) {
            if (_zvrk_com_if) _zvrk_com_if->if_close();
            if (cancelled()) return interrupted();
            ++run_report_.attempts;
            run_report_.files.clear();
            run_report_.efuse.reset();
            printf("Program Start");
            const auto [ok, budget] = efuse_flash_loader_do(options, eflash_loader_cfg, eflash_loader_bin, callback,
                                                            true, false, create_simple_callback, create_img_callback);
            if (first) {
                attempt_budget_ = budget;
                first = false;
            }
            if (cancelled()) return interrupted();
            if (ok) {
                printf("All time cost(ms): ", elapsed_ms(start));
                sleep_seconds(0.1);
                if (!keep_link) close_if();
                printf("[All Success]");
                return {true, ""};
            }
            attempt_budget_ -= 1;
            printf("Burn Retry", attempt_budget_);
            if (attempt_budget_ <= 0) break;
        }
        printf("Burn return with retry fail");
        if (_zvrk_com_if) close_if();
        return {false, _error_code};
    } catch (const std::exception& e) {
        if (cancelled()) return interrupted();  // the closed link's error is the stop, not a fault
        // One line: the cause is what the operator needs, and only error lines reach every console.
        printf("efuse_flash_loader fail: ", e.what());
        // The caller cannot use a link left behind by a broken attempt.
        try {
            close_if();
        } catch (const std::exception&) {
        }
        return {false, errorcode_msg()};
    }
}

void ZVRK_Eflash_Loader::set_cancel_token(std::shared_ptr<CancelToken> token) {
    if (cancel_) cancel_->remove(cancel_action_);
    cancel_ = std::move(token);
    if (!cancel_) return;
    cancel_action_ = cancel_->on_cancel([this] {
        std::shared_ptr<Link> link;
        {
            std::lock_guard lock(watched_mutex_);
            link = watched_link_;
        }
        if (link) link->if_close();  // safe while the worker blocks in a read: it wakes with nothing
    });
}

void ZVRK_Eflash_Loader::watch_link(const std::shared_ptr<Link>& link) {
    {
        std::lock_guard lock(watched_mutex_);
        watched_link_ = link;
    }
    if (cancelled() && link) link->if_close();  // cancelled before the link existed
}

LoaderRunResult ZVRK_Eflash_Loader::interrupted() {
    printf("Interrupted: the run was stopped");
    try {
        close_if();
    } catch (const std::exception&) {  // the link may be gone already
    }
    return {false, "interrupted"};
}

// ---------------------------------------------------------------- one attempt, phase by phase

namespace {

using AttemptResult = std::pair<bool, int>;
// A phase either lets the attempt go on (nullopt) or ends it with this result.
using PhaseEnd = std::optional<AttemptResult>;

// What the phases of one attempt hand on to each other.
struct Attempt {
    Attempt(ZVRK_Eflash_Loader& l, const ProgressCallback& cb) : loader(l), callback(cb) {}

    ZVRK_Eflash_Loader& loader;
    const ProgressCallback& callback;
    LoaderOptions opt;
    AttemptConfig ac;
    std::optional<CfgReader> rd;
    std::string interface;
    int verify = 0;
    int erase_cfg = 0;
    int budget = 1;
    HandshakeSettings hs;  // do_reset false, 100 ms hold and delay, revert true, no power cut, 2 tries
    std::optional<std::string> loader_bin;
    std::string loader_file;
    Bytes mac;  // the board's MAC when MAC checking is on

    int shake() const { return loader._need_shake_hand ? 1 : 0; }
    AttemptResult fail() const { return {false, budget}; }
};

// Option words: parsed, checked, and the version answered at once.
PhaseEnd attempt_options(Attempt& at, const std::vector<std::string>& options) {
    ZVRK_Eflash_Loader& loader = at.loader;
    printf("option is ", redact_loader_options(options));  // the AES key never reaches the console
    auto parsed = parse_loader_options(options);
    auto option_error = [&loader](const std::string& message) {
        printf(message);
        loader.usage();
        loader.error_code_print("0002");
        return AttemptResult{false, 0};
    };
    if (!parsed.ok()) return option_error(parsed.error);
    at.opt = std::move(parsed.options);
    const LoaderOptions& opt = at.opt;
    // A flash image must never be taken for efuse data, nor a flash read-back be
    // overwritten by the efuse read-back: with both targets, --file is ambiguous,
    // unless --key, --mass or --userarea leaves it only one meaning.
    const bool both = opt.file && opt.has_type("flash") && opt.has_type("efuse");
    if (both && opt.operation == 'p' && !opt.key && !opt.mass && !opt.userarea) {
        return option_error("option --file is ambiguous with both targets flash and efuse");
    }
    if (both && opt.operation == 'r') {
        return option_error(
            "option --file cannot take both the flash and the efuse read-back: read one target per run");
    }
    if (opt.print_usage) loader.usage();
    if (opt.auto_text) {
        loader._zvrk_auto_download = *opt.auto_text == "true" || *opt.auto_text == "True" || *opt.auto_text == "TRUE";
    }
    if (opt.operation == 'v') {
        printf("Version: ", eflash_loader_version_text);
        return AttemptResult{true, 0};
    }
    return std::nullopt;
}

// Keys the loader reads, by section; the readers ignore any other key, so a
// misspelled one would change nothing without a word.
const std::map<std::string, std::set<std::string>>& known_keys() {
    static const std::map<std::string, std::set<std::string>> keys = {
        {kLoadCfg,
         {"interface",
          "device",
          "verify",
          "erase",
          "tx_size",
          "erase_time_out",
          "shake_hand_retry",
          "flash_burn_retry",
          "checksum_err_retry",
          "chiptype",
          "eflash_loader_file",
          "auto_burn",
          "speed_uart_load",
          "speed_uart_boot",
          "speed_jlink",
          "reset_hold_time",
          "shake_hand_delay",
          "do_reset",
          "reset_revert",
          "cutoff_time",
          "xtal_type",
          "load_bin",
          "check_mac"}},
        {kFlashCfg, {"flash_para", "flash_pin", "flash_clock_div", "flash_io_mode", "flash_id", "file", "address"}},
        {kEfuseCfg, {"file", "maskfile", "security_write"}},
    };
    return keys;
}

// Warns of unknown keys and of boolean values that are neither "true" nor "false",
// naming key and file; the run goes on.
void warn_doubtful_keys(const QZConfigParser& cfg, const std::string& source) {
    for (const auto& [section, keys] : known_keys()) {
        if (!cfg.has_section(section)) continue;
        for (const auto& key : cfg.options(section)) {
            if (!keys.contains(key)) {
                printf("Warning: unknown key ", key, " in section [", section, "] of ", source, " is ignored");
            }
        }
    }
    const std::pair<const char*, const char*> booleans[] = {{kLoadCfg, "do_reset"},  {kLoadCfg, "reset_revert"},
                                                            {kLoadCfg, "check_mac"}, {kLoadCfg, "auto_burn"},
                                                            {kLoadCfg, "load_bin"},  {kEfuseCfg, "security_write"}};
    for (const auto& [section, key] : booleans) {
        if (!cfg.has_option(section, key)) continue;
        const std::string value = trim(cfg.get(section, key));
        if (value != "true" && value != "false") {
            printf("Warning: key ", key, " in section [", section, "] of ", source, " is \"", value,
                   "\", neither \"true\" nor \"false\"");
        }
    }
}

// The configuration: --load_str text, the caller's object, or a file.
PhaseEnd attempt_config(Attempt& at, const LoaderConfigArg& eflash_loader_cfg) {
    const LoaderOptions& opt = at.opt;
    AttemptConfig& ac = at.ac;
    if (opt.load_str) {
        std::string text = *opt.load_str;
        std::replace(text.begin(), text.end(), '*', '\n');
        std::replace(text.begin(), text.end(), '%', ' ');
        printf("Config str: ", text);
        ac.owned = std::make_shared<QZConfigParser>();
        ac.owned->read_string(text, "--load_str");
        ac.cfg = ac.owned.get();
    } else if (auto* obj = std::get_if<QZConfigParser*>(&eflash_loader_cfg); obj != nullptr && *obj != nullptr) {
        ac.cfg = *obj;
    } else {
        std::optional<std::string> name;
        if (auto* s = std::get_if<std::string>(&eflash_loader_cfg); s != nullptr && !s->empty())
            name = *s;
        else if (opt.config)
            name = *opt.config;
        if (!name) {
            at.loader.usage();
            return AttemptResult{false, 0};
        }
        // A missing file would read as an empty configuration and be reported as
        // its first missing key, which sends the user looking in the wrong place.
        std::error_code ec;
        if (!fs::exists(fs::path(*name), ec)) {
            throw Error("loader configuration file " + *name + " does not exist (in " + fs::current_path(ec).string() +
                        ")");
        }
        ac.owned = std::make_shared<QZConfigParser>();
        ac.owned->read(*name);
        ac.cfg = ac.owned.get();
        printf("Config file: ", *name);
    }
    warn_doubtful_keys(*ac.cfg, opt.load_str                  ? std::string("--load_str")
                                : ac.cfg->file_name().empty() ? std::string("the configuration")
                                                              : ac.cfg->file_name());
    at.rd.emplace(*ac.cfg);
    return std::nullopt;
}

// Values that would be taken silently and do harm or nothing are refused before
// the board is touched, naming the key and what it allows.
void check_settings(const Attempt& at, const ZVRK_Eflash_Loader& loader) {
    const auto refuse = [](const char* key, const std::string& allowed, long long value) {
        throw Error(std::string("loader configuration key ") + key + " must be " + allowed + ", not " +
                    std::to_string(value));
    };
    if (at.erase_cfg < 0 || at.erase_cfg > 2) {
        refuse("erase", "0 (no erase), 1 (each file's range) or 2 (the whole chip)", at.erase_cfg);
    }
    if (at.verify < 0) refuse("verify", "0 (digest only) or 1 or more (also read back)", at.verify);
    if (at.budget < 0) refuse("flash_burn_retry", "0 or more (attempts per run; 0 gives one)", at.budget);
    if (loader._erase_time_out <= 0) refuse("erase_time_out", "more than 0 ms", loader._erase_time_out);
}

// Settings of LOAD_CFG, in their order, then --chip and --loadfile, which win.
void attempt_settings(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const LoaderOptions& opt = at.opt;
    const CfgReader& rd = *at.rd;
    at.interface = opt.interface ? *opt.interface : rd.text(kLoadCfg, "interface");
    loader._zvrk_com_device = opt.device ? *opt.device : rd.text(kLoadCfg, "device");
    if (opt.device) printf("com device: ", loader._zvrk_com_device);
    at.verify = rd.dec_int(kLoadCfg, "verify");
    at.erase_cfg = rd.dec_int(kLoadCfg, "erase");
    loader._zvrk_com_tx_size = rd.dec_int(kLoadCfg, "tx_size");
    if (loader._zvrk_com_tx_size <= 8) {
        // Each frame carries tx_size - 8 data bytes: nothing would ever be sent.
        throw Error("loader configuration key tx_size must be larger than 8, not " +
                    std::to_string(loader._zvrk_com_tx_size));
    }
    loader._erase_time_out = rd.dec_int_or(kLoadCfg, "erase_time_out", loader._erase_time_out);
    at.hs.shake_hand_retry = rd.dec_int_or(kLoadCfg, "shake_hand_retry", at.hs.shake_hand_retry);
    // The attempt budget; the run takes it from its first attempt only.
    at.budget = rd.dec_int_or(kLoadCfg, "flash_burn_retry", 1);
    loader._checksum_err_retry_limit = rd.dec_int_or(kLoadCfg, "checksum_err_retry", loader._checksum_err_retry_limit);
    if (auto v = rd.opt_text(kLoadCfg, "chiptype")) loader._chip_type = trim(*v);
    if (!at.loader_bin) {
        if (auto v = rd.opt_text(kLoadCfg, "eflash_loader_file")) at.loader_bin = *v;
    }
    if (auto v = rd.opt_text(kLoadCfg, "auto_burn")) loader._zvrk_auto_download = *v == "true";
    if (opt.chip) loader._chip_type = *opt.chip;
    if (opt.loadfile) at.loader_bin = *opt.loadfile;
    printf("chiptype: ", loader._chip_type);
    check_settings(at, loader);
}

// Ranges of -e and -r; files and addresses of -p -t flash: kind, size and
// overlaps. All before the board is touched.
void attempt_check_inputs(const Attempt& at) {
    const LoaderOptions& opt = at.opt;
    if (const std::string bad = check_range_options(opt); !bad.empty()) throw Error(bad);
    if (opt.operation != 'p' || !opt.has_type("flash")) return;
    if (opt.userarea) {
        (void)flash_file_size(*opt.userarea, 0);
    } else if (opt.mass) {
        (void)flash_file_size(*opt.mass, 0);
    } else {
        check_flash_file_list(opt, *at.rd, at.erase_cfg);
    }
}

// A rate of 0 or below would only fail after the eflash loader was loaded.
void check_rate(const std::string& what, int rate) {
    if (rate <= 0) throw Error(what + " must be more than 0, not " + std::to_string(rate));
}

// The link of the interface with its rates and, over UART, the handshake settings.
PhaseEnd attempt_link(Attempt& at, bool update_cutoff_time) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const LoaderOptions& opt = at.opt;
    const CfgReader& rd = *at.rd;
    if (at.interface == "uart") {
        printf("========= Interface is Uart =========");
        loader._zvrk_com_img_loader = std::make_shared<ZVRK_Img_Loader>(loader._chip_type);
        loader._zvrk_com_if = loader._zvrk_com_img_loader->link();
        loader.watch_link(loader._zvrk_com_if);
        if (opt.speed) {
            loader._zvrk_com_speed = speed_option(*opt.speed);
            printf("com speed: ", loader._zvrk_com_speed);
        } else {
            loader._zvrk_com_speed = rd.dec_int(kLoadCfg, "speed_uart_load");
        }
        loader._zvrk_boot_speed = rd.dec_int(kLoadCfg, "speed_uart_boot");
        check_rate(opt.speed ? "option --speed" : "loader configuration key speed_uart_load", loader._zvrk_com_speed);
        check_rate("loader configuration key speed_uart_boot", loader._zvrk_boot_speed);
        HandshakeSettings& hs = at.hs;
        hs.reset_hold_time = rd.dec_int_or(kLoadCfg, "reset_hold_time", hs.reset_hold_time);
        hs.shake_hand_delay = rd.dec_int_or(kLoadCfg, "shake_hand_delay", hs.shake_hand_delay);
        if (auto v = rd.opt_text(kLoadCfg, "do_reset")) hs.do_reset = *v == "true";
        if (auto v = rd.opt_text(kLoadCfg, "reset_revert")) hs.reset_revert = *v == "true";
        if (update_cutoff_time) hs.cutoff_time = rd.dec_int_or(kLoadCfg, "cutoff_time", hs.cutoff_time);
    } else if (at.interface == "jlink" || at.interface == "openocd") {
        printf(at.interface == "jlink" ? "========= Interface is JLink ========="
                                       : "========= Interface is Openocd =========");
        if (opt.speed) {
            loader._zvrk_com_speed = speed_option(*opt.speed) / 1000;
            printf(fmt::format("com speed: {}k", loader._zvrk_com_speed));
        } else {
            loader._zvrk_com_speed = rd.dec_int(kLoadCfg, "speed_jlink");
        }
        loader._zvrk_boot_speed = loader._zvrk_com_speed;
        check_rate(opt.speed ? "option --speed (kHz after dividing by 1000)" : "loader configuration key speed_jlink",
                   loader._zvrk_com_speed);
        loader._zvrk_com_if = make_link(at.interface);
        loader.watch_link(loader._zvrk_com_if);
    } else {
        printf(at.interface, " is NOT supported ");
        return at.fail();
    }
    return std::nullopt;
}

// The loader file, its crystal code, and the eflash loader into RAM.
PhaseEnd attempt_helper_load(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const CfgReader& rd = *at.rd;
    at.loader_file = at.loader_bin ? resolve_app_path(*at.loader_bin).string() : std::string();
    printf("Eflash load helper file: ", at.loader_file);
    if (auto v = rd.opt_text(kLoadCfg, "xtal_type"); v && loader._chip_type != "zv320") {
        const long long xtal = parse_decimal(*v, "loader configuration key xtal_type");
        if (xtal < 0 || xtal > 255) {
            throw Error("loader configuration key xtal_type must be 0 to 255, not " + std::to_string(xtal));
        }
        printf("update xtal ", xtal);
        patch_loader_crystal(at.loader_file, static_cast<std::uint8_t>(xtal));
    }
    if (rd.opt_text(kLoadCfg, "load_bin").value_or("") == "false") {
        printf("Not load eflash_loader.bin");
    } else {
        bool loaded = false;
        try {
            loaded = loader.load_helper_bin(at.interface, at.loader_file, at.hs);
        } catch (const std::exception& e) {
            // The link's cause (port missing, busy, not a serial device) as the
            // error it is: the tool error that follows names no cause.
            printf("Error: ", e.what());
        }
        if (!loaded) {
            loader.error_code_print("0003");
            return at.fail();
        }
        loader.run_report().board_answered = true;
    }
    sleep_seconds(0.1);
    loader._need_shake_hand = true;
    return std::nullopt;
}

// Refuses the board just programmed, known by its MAC.
PhaseEnd attempt_mac_check(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    if (at.rd->opt_text(kLoadCfg, "check_mac").value_or("") != "true") return std::nullopt;
    auto [ok, read] = loader.efuse_read_mac_addr_process(1);
    if (!ok || !read) {
        printf("read mac addr fail!!");
        return at.fail();
    }
    if (*read == loader._macaddr_check) {
        loader.error_code_print("000A");
        return at.fail();
    }
    at.mac = *read;
    loader._need_shake_hand = false;
    loader._macaddr_check_status = true;
    return std::nullopt;
}

// The flash setting word and parameter file, when the flash is a target.
PhaseEnd attempt_flash_parameters(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const CfgReader& rd = *at.rd;
    if (!at.opt.has_type("flash")) return std::nullopt;
    const std::string& chip = loader._chip_type;
    const std::string pin_text = trim(rd.text(kFlashCfg, "flash_pin"));
    const long long pin = pin_text.empty() ? 0 : parse_decimal(pin_text, "loader configuration key flash_pin");
    long long clock_div = 0;
    long long io_mode = 0;
    if (chip == "zv320" || chip == "zv330") {
        clock_div = rd.dec_or(kFlashCfg, "flash_clock_div", 0);
        io_mode = rd.dec_or(kFlashCfg, "flash_io_mode", 0);
    }
    const auto word = static_cast<std::uint32_t>(pin + clock_div * 256 + io_mode * 65536);
    const std::string para = trim(rd.text(kFlashCfg, "flash_para"));
    bool ok = true;
    if (!para.empty()) {
        const Bytes para_bytes = read_file_bytes(flash_file_name(para));
        ok = loader.flash_set_para_main_process(word, para_bytes, at.shake());
        loader._need_shake_hand = false;
    } else if ((chip != "zv31x" && word != 0x40000) || (chip == "zv31x" && pin != 0)) {
        printf(fmt::format("set flash cfg: {:X}", word));
        ok = loader.flash_set_para_main_process(word, {}, at.shake());
        loader._need_shake_hand = false;
    }
    if (!ok) return at.fail();
    return std::nullopt;
}

// The board's flash id against the configured one; another known id rebuilds the images.
bool check_flash_id(Attempt& at, const RebuildCallback& create_simple_callback,
                    const RebuildCallback& create_img_callback) {
    ZVRK_Eflash_Loader& loader = at.loader;
    auto [id_ok, jid] = loader.flash_read_jedec_id_process(at.callback);
    if (!id_ok || !jid || jid->size() < 3) {
        loader.error_code_print("0030");
        return false;
    }
    loader._need_shake_hand = false;
    const std::string id_text = bytes_to_hex(ByteView(*jid).first(3));
    const std::string cfg_id = at.rd->text(kFlashCfg, "flash_id");
    printf(fmt::format("========= chip initial flash id: {} =========", cfg_id));
    // Called also when the ids agree: the files on disk may have been built for another flash.
    const auto hook_accepts = [&loader, &id_text] {
        const auto& hook = loader.flash_id_hook();
        return !hook || hook(id_text);
    };
    if (id_text == cfg_id) return hook_accepts();
    if (!loader.is_conf_exist(id_text)) {
        loader.error_code_print("003D");
        return false;
    }
    Update_Cfg(*at.ac.cfg, kFlashCfg, "flash_id", id_text);
    store_run_config(at.ac);
    if (create_img_callback) {
        create_img_callback();
    } else if (create_simple_callback) {
        create_simple_callback();
    }
    return hook_accepts();
}

// The flash target of -p: the firmware slot, the mass file, or the file list.
bool program_flash_target(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const LoaderOptions& opt = at.opt;
    if (opt.userarea) {
        printf("load firmware bin ", *opt.userarea);
        if (!loader.load_firmware_bin(flash_file_name(*opt.userarea), at.verify, at.shake(), at.callback)) {
            loader.error_code_print("003C");
            return false;
        }
        loader._need_shake_hand = false;
        printf("Program fwbin Finished");
        return true;
    }
    if (opt.mass) {
        printf("load mass bin ", *opt.mass);
        printf("========= programming mass ", *opt.mass, " to ", "0x0");
        if (!loader.flash_load_specified(flash_file_name(*opt.mass), 0, 1, at.verify, at.shake(), at.callback)) {
            return false;
        }
        loader._need_shake_hand = false;
        printf("Program massbin Finished");
        return true;
    }
    return program_file_list(loader, opt, *at.rd, at.erase_cfg, at.verify, at.callback);
}

// The efuse target of -p: the AES key of --key, or the data file under its mask.
bool program_efuse_target(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const LoaderOptions& opt = at.opt;
    const CfgReader& rd = *at.rd;
    if (opt.key) {
        printf("write efuse aes key");
        if (!loader.efuse_load_aes_key("flash_aes_key", {*opt.key, ""}, 1, at.shake())) {
            printf("load aes key fail");
            return false;
        }
    } else {
        const std::string data_file = opt.file ? *opt.file : rd.text(kEfuseCfg, "file");
        const std::string mask_file = rd.text(kEfuseCfg, "maskfile");
        const bool security = rd.text(kEfuseCfg, "security_write") == "true";
        if (!loader.efuse_load_specified(resolve_app_path(data_file).string(), resolve_app_path(mask_file).string(),
                                         at.verify, at.shake(), security)) {
            return false;
        }
    }
    loader._need_shake_hand = false;
    return true;
}

// -p: the flash id check, then the flash before the efuse.
bool operation_program(Attempt& at, const RebuildCallback& create_simple_callback,
                       const RebuildCallback& create_img_callback) {
    if (at.opt.types.empty()) {
        printf("No target select");
        return false;
    }
    printf("Program operation");
    if (!check_flash_id(at, create_simple_callback, create_img_callback)) return false;
    if (at.opt.has_type("flash") && !program_flash_target(at)) return false;
    if (at.opt.has_type("efuse") && !program_efuse_target(at)) return false;
    return true;
}

// -e: the whole chip (--end 0) or the range of --start and --end.
bool operation_erase(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const LoaderOptions& opt = at.opt;
    printf("Erase flash operation");
    if (!opt.end) throw Error("option -e needs --end (\"0\" erases the whole chip)");
    if (*opt.end == "0") {
        if (!loader.flash_chiperase_main_process(at.shake())) return false;
    } else {
        const auto range = option_range(opt, "option -e needs --start with an --end other than 0");
        if (!loader.flash_erase_main_process(range.start, range.end, 1)) return false;
    }
    loader._need_shake_hand = false;
    printf("Erase flash OK");
    return true;
}

// -r: flash (the JEDEC id without a range) and efuse, into --file when given.
bool operation_read(Attempt& at) {
    ZVRK_Eflash_Loader& loader = at.loader;
    const LoaderOptions& opt = at.opt;
    printf("Read operation");
    if (opt.types.empty()) {
        printf("No target select");
        return false;
    }
    if (opt.has_type("flash")) {
        if (!opt.start || !opt.end) {
            auto [ok, jid] = loader.flash_read_jedec_id_process(at.callback);
            if (!ok || !jid) return false;
            if (opt.file) write_file_bytes(*opt.file, *jid);
        } else {
            const auto range = option_range(opt, "reading the flash range needs --start and --end");
            auto [ok, data] =
                loader.flash_read_main_process(range.start, range.length(), at.shake(), opt.file, at.callback);
            if (!ok) return false;
        }
        loader._need_shake_hand = false;
    }
    if (opt.has_type("efuse")) {
        const auto range = option_range(opt, "reading the efuse needs --start and --end");
        auto [ok, data] = loader.efuse_read_main_process(range.start, range.length(), 1, opt.file);
        if (!ok) return false;
        loader._need_shake_hand = false;
    }
    return true;
}

// The operation of the options; -n (environment only) has nothing more to do.
bool attempt_operation(Attempt& at, const RebuildCallback& create_simple_callback,
                       const RebuildCallback& create_img_callback) {
    switch (at.opt.operation) {
        case 'p': return operation_program(at, create_simple_callback, create_img_callback);
        case 'e': return operation_erase(at);
        case 'r': return operation_read(at);
        default: return true;
    }
}

// A successful attempt: the optional CPU reset, then the MAC is remembered.
AttemptResult attempt_end(Attempt& at, bool cpu_reset) {
    ZVRK_Eflash_Loader& loader = at.loader;
    if (cpu_reset && !loader.reset_cpu()) return at.fail();
    loader._macaddr_check = at.mac;
    loader._macaddr_check_status = false;
    return {true, at.budget};
}

}  // namespace

std::pair<bool, int> ZVRK_Eflash_Loader::efuse_flash_loader_do(
    const std::vector<std::string>& options, LoaderConfigArg eflash_loader_cfg,
    std::optional<std::string> eflash_loader_bin, const ProgressCallback& callback, bool update_cutoff_time,
    bool cpu_reset, const RebuildCallback& create_simple_callback, const RebuildCallback& create_img_callback) {
    Attempt at(*this, callback);
    at.loader_bin = std::move(eflash_loader_bin);
    if (auto end = attempt_options(at, options)) return *end;
    if (auto end = attempt_config(at, eflash_loader_cfg)) return *end;
    attempt_settings(at);
    attempt_check_inputs(at);
    if (auto end = attempt_link(at, update_cutoff_time)) return *end;
    if (auto end = attempt_helper_load(at)) return *end;
    if (auto end = attempt_mac_check(at)) return *end;
    if (callback) callback(0, 100, "进行", "blue");  // work on this board begins
    if (auto end = attempt_flash_parameters(at)) return *end;
    if (at.opt.operation == 'n') return {true, at.budget};  // environment only: the eflash loader runs
    if (!attempt_operation(at, create_simple_callback, create_img_callback)) return at.fail();
    return attempt_end(at, cpu_reset);
}

// ---------------------------------------------------------------- listening variant

LoaderRunResult ZVRK_Eflash_Loader::efuse_flash_loader2(const std::vector<std::string>& options,
                                                        LoaderConfigArg eflash_loader_cfg,
                                                        std::optional<std::string> eflash_loader_bin,
                                                        const ProgressCallback& callback, const std::string& port) {
    if (port.empty())
        return efuse_flash_loader(options, std::move(eflash_loader_cfg), std::move(eflash_loader_bin), callback);
    const long long number = parse_decimal(port, "listening port");
    if (number < 1 || number > 65535) throw Error("listening port must be 1 to 65535, not " + port);
    printf("Listen on Port: ", port);

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) throw Error(std::string("cannot create a UDP socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(number));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never all interfaces
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(sock);
        throw Error("cannot listen on 127.0.0.1:" + port + ": " + std::strerror(err));
    }
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(sock);
        throw Error(std::string("cannot create the stop pipe: ") + std::strerror(err));
    }
    {
        std::lock_guard lock(listen_mutex_);
        listen_wake_fd_ = wake[1];
        if (listen_stop_) (void)!::write(wake[1], "x", 1);  // asked to stop before we got here
    }

    // The datagrams carry nothing that the loader acts on: each is read and dropped.
    std::uint8_t buffer[1024];
    while (true) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents & POLLIN) (void)::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    }
    {
        std::lock_guard lock(listen_mutex_);
        listen_wake_fd_ = -1;
        listen_stop_ = false;
    }
    ::close(wake[0]);
    ::close(wake[1]);
    ::close(sock);
    return {true, ""};
}

void ZVRK_Eflash_Loader::stop_listening() {
    std::lock_guard lock(listen_mutex_);
    listen_stop_ = true;
    if (listen_wake_fd_ >= 0) (void)!::write(listen_wake_fd_, "x", 1);
}

}  // namespace zvrk
