// zelvor_mass_production_tool: the production station. Without a window it
// builds images (--build) or runs the enabled slots (--headless); see --help.
#include <cstdio>

#include "station/zvrk_station_cli.hpp"

int main(int argc, char** argv) {
    const int rc = zvrk::station::station_cli_main(argc, argv);
    if (rc >= 0) return rc;
    std::fprintf(stderr, "this build has no window; use --build, --headless or --help\n");
    return 2;
}
