// zelvor_mass_production_tool: the production station. It opens the window by
// default; without one it builds images (--build) or runs the enabled slots
// (--headless); see --help.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "station/window/zvrk_window_main.hpp"
#include "station/zvrk_station_cli.hpp"
#include "util/zvrk_app_dir.hpp"
#include "util/zvrk_utils.hpp"

int main(int argc, char** argv) {
    if (const int rc = zvrk::setup_app_dir(argc, argv)) return rc;
    const int rc = zvrk::station::station_cli_main(argc, argv);
    if (rc >= 0) return rc;
    // An installed window started from the menu (in the home folder) keeps its
    // settings and logs in the station folder, beside its data.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (const auto dir = zvrk::window_working_dir(zvrk::app_dir_source(), zvrk::app_path(), cwd, zvrk::home_dir())) {
        if (::chdir(dir->c_str()) != 0) std::perror(dir->c_str());
    }
    return zvrk::window::window_main(argc, argv);
}
