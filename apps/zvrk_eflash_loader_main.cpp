// zvrk_eflash_loader: one loader run on the board behind the configured link,
// and with --auto=True board after board until SIGINT or SIGTERM.
//
//   zvrk_eflash_loader -p -t flash                     (eflash_loader_cfg.ini in the working directory)
//   zvrk_eflash_loader -p -t flash -c station.ini      (another configuration file)
//
// Exit status: 0 when the last run succeeded, 1 when it failed, 2 for a usage
// error, 130 or 143 when SIGINT or SIGTERM stopped it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "loader/zvrk_eflash_loader.hpp"
#include "loader/zvrk_eflash_loader_options.hpp"
#include "util/zvrk_app_dir.hpp"
#include "util/zvrk_cancel.hpp"
#include "util/zvrk_clock.hpp"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Between two runs of the auto loop: the program's 2 s after a run and 0.2 s more.
constexpr double kAutoPause = 2.0 + 0.2;

enum class Outcome { Success, Failed, UsageError };

// One run as the module's command line makes it.
Outcome run_once(zvrk::ZVRK_Eflash_Loader& loader, const std::vector<std::string>& args) {
    Outcome outcome = Outcome::Failed;
    try {
        // -c names another configuration; without it the working directory's file is used.
        zvrk::LoaderConfigArg cfg = std::string("eflash_loader_cfg.ini");
        if (zvrk::parse_loader_options(args).options.config) cfg = std::monostate{};
        const auto result = loader.efuse_flash_loader(args, cfg, std::nullopt);
        if (result.success) {
            outcome = Outcome::Success;
        } else {
            loader.error_code_print("0005");
            if (result.error == "0002") outcome = Outcome::UsageError;
        }
        loader.close_if();
    } catch (const std::exception& e) {
        zvrk::printf(e.what());
    }
    return outcome;
}

void print_usage(const zvrk::ZVRK_Eflash_Loader& loader) {
    loader.usage();
    zvrk::console_line(zvrk::kAppDirHelp);
    zvrk::console_line("exit status: 0 success, 1 the run failed, 2 usage error, 130/143 stopped by sigint/sigterm");
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = zvrk::setup_app_dir(argc, argv)) return rc;
    const std::vector<std::string> args(argv + 1, argv + argc);
    zvrk::ZVRK_Eflash_Loader loader("zv31x");
    // Help reads no configuration and opens no port.
    const auto parsed = zvrk::parse_loader_options(args);
    const bool help_word = std::find(args.begin(), args.end(), "--help") != args.end();
    if (help_word || (parsed.ok() && parsed.options.print_usage)) {
        print_usage(loader);
        return 0;
    }

    auto token = std::make_shared<zvrk::CancelToken>();
    const zvrk::SignalStop signals(*token, "Stopping: the run ends and the link is closed");
    loader.set_cancel_token(token);

    Outcome outcome = run_once(loader, args);
    // The auto loop waits between runs; nothing follows the last run, so no wait after it.
    while (loader._zvrk_auto_download && !token->cancelled()) {
        if (!token->sleep_for(kAutoPause)) break;
        outcome = run_once(loader, args);
    }
    if (token->cancelled()) return zvrk::SignalStop::exit_status(*token);
    switch (outcome) {
        case Outcome::Success: return 0;
        case Outcome::UsageError: return kExitUsage;
        case Outcome::Failed: break;
    }
    return kExitFailed;
}
