#pragma once
// What a slot's own console lines say about the board it works on: the phase
// (erase, write, verify), the cause the link reported and the first tool error
// code. The window reads every "[Task<N>] " line of the console redirection in
// the thread that printed it, so a slot's worker can name the reason of a
// failure together with the outcome, in its own thread, without any ordering
// question between the two.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "station/zvrk_station_settings.hpp"

namespace zvrk::window {

enum class LinkCause { None, PortMissing, PortBusy, PortDenied, NoAnswer };
enum class Phase { None, Erase, Write, Verify };

// The slot number and the text after the "[Task<N>] " prefix; none for a line
// of no slot.
std::optional<std::pair<int, std::string_view>> split_task_line(std::string_view line);

// What one line (without its prefix, as printed: lower case) tells.
struct LineFacts {
    bool board_start = false;  // a loader run begins: a new board
    bool answered = false;     // the board answered the boot ROM's handshake
    LinkCause cause = LinkCause::None;
    std::string code;  // a tool error code the line reports, upper case
    std::optional<Phase> phase;
};
LineFacts read_line(std::string_view text);

// The lines of one board of one slot.
class SlotTrace {
public:
    // Returns the facts of the line.
    LineFacts line(std::string_view text);
    void reset() { *this = SlotTrace{}; }
    LinkCause cause() const { return cause_; }
    const std::string& first_code() const { return first_code_; }
    Phase phase() const { return phase_; }
    bool answered() const { return answered_; }

private:
    bool answered_ = false;
    LinkCause cause_ = LinkCause::None;
    std::string first_code_;
    Phase phase_ = Phase::None;
};

// The one-line reason of a failed board, in Chinese with the tool error code:
// from the causes its lines gave, else from the code (the first one printed,
// else the flow's result when that is a code). `result_error` is the flow's
// error text (empty for a per-board outcome of the auto loop).
std::string failure_reason(const SlotTrace& trace, const std::string& result_error);
// The reason of a run of the auto loop that took no board (status 等待): none
// answered, or one answered the handshake but the eflash loader could not be
// loaded (mostly the last board, left on the fixture and still running it).
std::string waiting_reason(const SlotTrace& trace);
// Causes that the link reports at INFO but an operator must see (port missing,
// busy, permission): the pane shows them in red.
bool is_port_cause(LinkCause c);
// "擦除", "写入", "校验"; empty for None.
const char* phase_text(Phase p);

// One trace per slot, fed by the console redirection in the printing thread
// and read by that slot's worker in the same thread; the lock covers a new
// worker of the slot starting while the old one still prints.
class SlotTraces {
public:
    // Feeds a console line; the slot and the facts when it is a slot's line.
    std::optional<std::pair<int, LineFacts>> line(std::string_view console_line);
    void reset(int slot);
    // A copy of the slot's trace as it is now.
    SlotTrace get(int slot) const;

private:
    struct Entry {
        mutable std::mutex mutex;
        SlotTrace trace;  // guarded by mutex
    };
    std::array<Entry, station::kSlotCount + 1> slots_;
};

}  // namespace zvrk::window
