// Console pieces to the log file and the window's pane signals.
#include "station/window/zvrk_redirect_text.hpp"

namespace zvrk::window {

// core_ is declared after queue_ and traces_, so both exist before the core can call route with a
// piece.
RedirectText::RedirectText(station::LogFile& log, SlotTraces* traces, QObject* parent)
    : QObject(parent), traces_(traces), core_(log, [this](const station::ConsolePiece& p) { route(p); }) {}

// Uninstalling in the body runs before any member is destroyed, while queue_ and traces_ are still
// whole.
RedirectText::~RedirectText() { core_.uninstall(); }

// Runs in the thread that printed the piece: the trace is fed there, and only the resulting
// signals are posted to queue_ for the GUI thread.
void RedirectText::route(const station::ConsolePiece& piece) {
    station::PaneKind pane = piece.pane;
    std::string pane_text = piece.pane_text;
    if (traces_ != nullptr) {
        if (const auto seen = traces_->line(piece.text)) {
            const LineFacts& f = seen->second;
            if (f.phase) {
                // The phase is posted before the pane text of the same piece, so the two arrive in
                // printed order.
                queue_.post([this, slot = seen->first, phase = static_cast<int>(*f.phase)] {
                    Q_EMIT slot_phase_signal(slot, phase);
                });
            }
            // A port cause moves a line that the core left without a pane to the error pane, with
            // the line's own text; a piece that already has a pane keeps it.
            if (is_port_cause(f.cause) && pane == station::PaneKind::None) {
                pane = station::PaneKind::Error;
                pane_text = piece.text;
            }
        }
    }
    if (pane == station::PaneKind::None) return;
    queue_.post([this, kind = pane, text = std::move(pane_text)] {
        const QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        switch (kind) {
            case station::PaneKind::Error: Q_EMIT update_text_signal_error(t); break;
            case station::PaneKind::Success: Q_EMIT update_text_signal_success(t); break;
            case station::PaneKind::Milestone: Q_EMIT update_text_signal(t); break;
            case station::PaneKind::None: break;
        }
    });
}

}  // namespace zvrk::window
