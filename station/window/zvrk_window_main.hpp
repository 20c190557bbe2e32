#pragma once
// The station program's window mode.
#include <QSize>

namespace zvrk::window {

// The smallest the window may be made; it still shows all eight slots.
extern const QSize kMinimumWindow;

// Opens the log file, builds the window (1280 x 720, or the screen's size when
// that is smaller) and runs the event loop; the loop's exit code.
int window_main(int argc, char** argv);

}  // namespace zvrk::window
