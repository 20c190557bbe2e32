#pragma once
// The console redirection as the window sees it: every console piece of every
// thread goes to the log file (station core), and errors, successes and
// milestones come out as Qt signals in the GUI thread, in the order each
// thread printed them.
#include <QObject>
#include <QString>

#include "station/window/zvrk_gui_queue.hpp"
#include "station/window/zvrk_slot_trace.hpp"
#include "station/zvrk_log_file.hpp"

namespace zvrk::window {

// Every line of a slot ("[Task<N>] ...") also feeds that slot's trace, in the
// printing thread; a port cause the link reports (missing, busy, no
// permission) is shown in red although the log file keeps it at INFO, and the
// erase step is told to the slot.
class RedirectText : public QObject {
    Q_OBJECT
public:
    explicit RedirectText(station::LogFile& log, SlotTraces* traces = nullptr, QObject* parent = nullptr);
    ~RedirectText() override;

    // Makes this object the program's console output.
    void install() { core_.install(); }
    void uninstall() { core_.uninstall(); }
    void write(std::string_view piece) { core_.write(piece); }

Q_SIGNALS:
    void update_text_signal_error(const QString& text);
    void update_text_signal_success(const QString& text);
    void update_text_signal(const QString& text);
    // A slot's line told its step (Phase as int).
    void slot_phase_signal(int slot, int phase);

private:
    void route(const station::ConsolePiece& piece);

    GuiQueue queue_;
    SlotTraces* traces_;
    station::RedirectText core_;
};

}  // namespace zvrk::window
