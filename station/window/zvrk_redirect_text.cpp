// Console pieces to the log file and the window's pane signals.
#include "station/window/zvrk_redirect_text.hpp"

namespace zvrk::window {

RedirectText::RedirectText(station::LogFile& log, QObject* parent)
    : QObject(parent), core_(log, [this](const station::ConsolePiece& p) { route(p); }) {}

RedirectText::~RedirectText() { core_.uninstall(); }

void RedirectText::route(const station::ConsolePiece& piece) {
    if (piece.pane == station::PaneKind::None) return;
    queue_.post([this, kind = piece.pane, text = piece.pane_text] {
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
