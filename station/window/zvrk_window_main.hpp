#pragma once
// The station program's window mode.
namespace zvrk::window {

// Opens the log file, builds the window (1280 x 720, also its minimum) and
// runs the event loop; the loop's exit code.
int window_main(int argc, char** argv);

}  // namespace zvrk::window
