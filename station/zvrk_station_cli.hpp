#pragma once
// The station program's modes without a window: --build, --headless, --help.
namespace zvrk::station {

// Runs the program with its arguments; the exit status. Returns -1 when no
// mode of its own was asked for (the window's default mode).
int station_cli_main(int argc, char** argv);

}  // namespace zvrk::station
