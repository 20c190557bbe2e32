// zvrk_eflash_loader: one loader run on the board behind the configured link,
// and with --auto=True board after board until SIGINT or SIGTERM.
//
//   zvrk_eflash_loader -p -t flash                     (eflash_loader_cfg.ini in the working directory)
//   zvrk_eflash_loader -p -t flash -c station.ini      (another configuration file)
//
// Exit status: 0 when the last run succeeded, 1 otherwise.
#include <csignal>
#include <string>
#include <vector>

#include "loader/zvrk_eflash_loader.hpp"
#include "loader/zvrk_eflash_loader_options.hpp"
#include "util/zvrk_clock.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int sig) {
    g_stop = 1;
    // A second signal ends the program at once.
    std::signal(sig, SIG_DFL);
}

// One run as the module's command line makes it; true on success.
bool run_once(zvrk::ZVRK_Eflash_Loader& loader, const std::vector<std::string>& args) {
    bool ok = false;
    try {
        // -c names another configuration; without it the working directory's file is used.
        zvrk::LoaderConfigArg cfg = std::string("eflash_loader_cfg.ini");
        if (zvrk::parse_loader_options(args).options.config) cfg = std::monostate{};
        const auto result = loader.efuse_flash_loader(args, cfg, std::nullopt);
        ok = result.success;
        if (!ok) loader.error_code_print("0005");
        loader.close_if();
    } catch (const std::exception& e) {
        zvrk::printf(e.what());
        ok = false;
    }
    zvrk::sleep_seconds(2.0);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    const std::vector<std::string> args(argv + 1, argv + argc);

    zvrk::ZVRK_Eflash_Loader loader("zv31x");
    bool ok = run_once(loader, args);
    while (loader._zvrk_auto_download && g_stop == 0) {
        ok = run_once(loader, args);
        zvrk::sleep_seconds(0.2);
    }
    return ok ? 0 : 1;
}
