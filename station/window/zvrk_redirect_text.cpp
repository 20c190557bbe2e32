// Console pieces to the log file and the window's pane signals.
#include "station/window/zvrk_redirect_text.hpp"

namespace zvrk::window {

RedirectText::RedirectText(station::LogFile& log, QObject* parent)
    : QObject(parent), core_(log, [this](const station::ConsolePiece& p) { route(p); }) {}

RedirectText::~RedirectText() { core_.uninstall(); }

void RedirectText::route(const station::ConsolePiece& piece) {
    const QString text = QString::fromUtf8(piece.pane_text.data(), static_cast<qsizetype>(piece.pane_text.size()));
    switch (piece.pane) {
        case station::PaneKind::Error: Q_EMIT update_text_signal_error(text); break;
        case station::PaneKind::Success: Q_EMIT update_text_signal_success(text); break;
        case station::PaneKind::Milestone: Q_EMIT update_text_signal(text); break;
        case station::PaneKind::None: break;
    }
}

}  // namespace zvrk::window
