// Reading a slot's console lines.
#include "station/window/zvrk_slot_trace.hpp"

namespace zvrk::window {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII-only upper case; any other byte, such as part of a UTF-8 character, passes unchanged.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

// A tool error code: four hex digits.
bool is_code(std::string_view s) {
    // Exactly four characters, so "36" and "00361" are not codes.
    if (s.size() != 4) return false;
    for (char c : s) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

// The code of the one-line error text of the error register, in any case:
// {"errorcode": "0036","errormsg":"..."}.
std::string json_code(std::string_view text) {
    // key + 10 steps past the text errorcode and its closing quote; the next quote opens the
    // value, so "errorcode": "0036" yields 0036, while a value that is not four hex digits yields
    // an empty string.
    const auto key = text.find("errorcode\"");
    if (key == std::string_view::npos) return {};
    const auto open = text.find('"', key + 10);
    // open + 5 must fit within the text, so four characters follow the opening quote.
    if (open == std::string_view::npos || open + 5 > text.size()) return {};
    const std::string_view v = text.substr(open + 1, 4);
    return is_code(v) ? upper(v) : std::string();
}

}  // namespace

// Takes one to three digits followed by ']' and drops one space after it: "[Task12] write check"
// gives 12 and "write check", while "[Task]", "[Task1234]" and "[Task1 x" give none. The returned
// view points into line's text.
std::optional<std::pair<int, std::string_view>> split_task_line(std::string_view line) {
    constexpr std::string_view kPrefix = "[Task";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    std::size_t i = kPrefix.size();
    int slot = 0;
    const std::size_t digits_from = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - digits_from < 3) {
        slot = slot * 10 + (line[i] - '0');
        ++i;
    }
    if (i == digits_from || i >= line.size() || line[i] != ']') return std::nullopt;
    ++i;
    if (i < line.size() && line[i] == ' ') ++i;
    return std::make_pair(slot, line.substr(i));
}

LineFacts read_line(std::string_view t) {
    LineFacts f;
    // Each test below reads one fact; several can hold for one line, and a later cause replaces an
    // earlier one.
    if (t.starts_with("version: ")) f.board_start = true;
    // Only a line that names a serial port or a /dev path can give a port cause; busy is tested
    // before permission, and missing needs both "cannot open" and a no-such message.
    if (has(t, "serial port") || has(t, "/dev/")) {
        if (has(t, "is busy") || has(t, "device or resource busy")) {
            f.cause = LinkCause::PortBusy;
        } else if (has(t, "permission denied")) {
            f.cause = LinkCause::PortDenied;
        } else if (has(t, "cannot open") && (has(t, "no such file") || has(t, "no such device"))) {
            f.cause = LinkCause::PortMissing;
        }
    }
    // Exact matches on the whole text after the prefix; a failed handshake replaces any port cause
    // found above.
    if (t == "shake hand fail") f.cause = LinkCause::NoAnswer;
    if (t == "shake hand success") f.answered = true;
    // Every line is searched for a JSON error code; a line without one gives an empty code.
    f.code = json_code(t);
    // Only erase and verify are read from lines; no line sets Write here.
    if (has(t, "========= flash erase") || t.starts_with("erase flash ") || t == "flash chip erase") {
        f.phase = Phase::Erase;
    } else if (t == "write check" || t == "xip mode verify" || t.starts_with("read sha256")) {
        f.phase = Phase::Verify;
    }
    return f;
}

LineFacts SlotTrace::line(std::string_view text) {
    LineFacts f = read_line(text);
    // A "version: " line resets the trace before its own facts are applied, so a new board never
    // inherits the previous board's cause, code or answer.
    if (f.board_start) reset();
    if (f.answered) answered_ = true;
    // The first cause and code of a board are the ones that tell why; later
    // lines (the retry wrapper's code) only follow from them.
    if (cause_ == LinkCause::None) cause_ = f.cause;
    if (first_code_.empty()) first_code_ = f.code;
    // Unlike cause and code, the phase follows the latest line that names one.
    if (f.phase) phase_ = *f.phase;
    return f;
}

bool is_port_cause(LinkCause c) {
    return c == LinkCause::PortMissing || c == LinkCause::PortBusy || c == LinkCause::PortDenied;
}

const char* phase_text(Phase p) {
    switch (p) {
        case Phase::Erase: return "擦除";
        case Phase::Write: return "写入";
        case Phase::Verify: return "校验";
        case Phase::None: break;
    }
    // Phase::None, and any value not named in the switch, give an empty text.
    return "";
}

namespace {

// Each row lists its codes separated by spaces; because code is four hex digits without a space,
// the substring search matches only a whole listed code, so 003E gives 校验失败. A code that is in no
// row gives the plain 失败.
std::string code_text(const std::string& code) {
    struct Row {
        const char* codes;
        const char* text;
    };
    static constexpr Row rows[] = {
        {"0001 0050", "无响应"},        {"0003", "加载失败"},       {"0007 0008", "读取 MAC 失败"},
        {"0009", "无法连接 OpenOCD"},   {"000A", "重复烧写"},       {"0020", "Efuse 读取失败"},
        {"0021", "Efuse 写入失败"},     {"0022", "Efuse 校验失败"}, {"0030", "读取 Flash ID 失败"},
        {"0033 0034", "擦除失败"},      {"0035", "读取失败"},       {"0036", "写入失败"},
        {"0037 003E 0038", "校验失败"},
    };
    for (const Row& r : rows) {
        if (std::string_view(r.codes).find(code) != std::string_view::npos) return r.text;
    }
    return "失败";
}

}  // namespace

// The code is the trace's first code, else result_error when it is itself a bare code in either
// case, else a JSON code inside result_error. A link cause then wins over the code's own text:
// cause PortBusy with code 0036 gives "串口被占用 0036", and no cause gives "写入失败 0036".
std::string failure_reason(const SlotTrace& trace, const std::string& result_error) {
    std::string code = trace.first_code();
    if (code.empty() && is_code(result_error)) code = upper(result_error);
    if (code.empty()) code = json_code(result_error);
    const std::string tail = code.empty() ? "" : " " + code;
    switch (trace.cause()) {
        case LinkCause::PortMissing: return "串口不存在" + tail;
        case LinkCause::PortBusy: return "串口被占用" + tail;
        case LinkCause::PortDenied: return "串口无权限，请加入 dialout 组" + tail;
        case LinkCause::NoAnswer: return "无响应" + tail;
        case LinkCause::None: break;
    }
    // With neither cause nor code, an empty result_error is a plain failure, and any other text
    // marks a run that ended with an error.
    if (code.empty()) return result_error.empty() ? "失败" : "运行出错";
    return code_text(code) + tail;
}

std::string waiting_reason(const SlotTrace& trace) {
    // A port cause gives the same reason as a failure would, with no flow error to add.
    if (is_port_cause(trace.cause())) return failure_reason(trace, "");
    // Not an empty fixture: the operator must take the board off.
    if (trace.answered()) return "有板应答但无法加载" + (trace.first_code().empty() ? "" : " " + trace.first_code()) + "，请取下";
    return "等待放板";
}

// Lines of no slot, and slot numbers outside 1..kSlotCount, leave every trace untouched; index 0
// of slots_ is never used, so the slot number indexes the array directly.
std::optional<std::pair<int, LineFacts>> SlotTraces::line(std::string_view console_line) {
    const auto split = split_task_line(console_line);
    if (!split || split->first < 1 || split->first > station::kSlotCount) return std::nullopt;
    Entry& e = slots_[static_cast<std::size_t>(split->first)];
    // Each slot has its own lock, so slots printing at the same time never wait on each other.
    std::lock_guard lock(e.mutex);
    return std::make_pair(split->first, e.trace.line(split->second));
}

void SlotTraces::reset(int slot) {
    // Slot numbers out of range are ignored.
    if (slot < 1 || slot > station::kSlotCount) return;
    Entry& e = slots_[static_cast<std::size_t>(slot)];
    std::lock_guard lock(e.mutex);
    e.trace.reset();
}

// An out-of-range slot gives an empty trace; the copy is taken under the lock, so the caller reads
// it without holding the lock.
SlotTrace SlotTraces::get(int slot) const {
    if (slot < 1 || slot > station::kSlotCount) return {};
    const Entry& e = slots_[static_cast<std::size_t>(slot)];
    std::lock_guard lock(e.mutex);
    return e.trace;
}

}  // namespace zvrk::window
