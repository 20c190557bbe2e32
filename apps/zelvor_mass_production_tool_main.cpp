// zelvor_mass_production_tool: the production station. It opens the window by
// default; without one it builds images (--build) or runs the enabled slots
// (--headless); see --help.
#include "station/window/zvrk_window_main.hpp"
#include "station/zvrk_station_cli.hpp"

int main(int argc, char** argv) {
    const int rc = zvrk::station::station_cli_main(argc, argv);
    if (rc >= 0) return rc;
    return zvrk::window::window_main(argc, argv);
}
