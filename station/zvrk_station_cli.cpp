// The station without a window: the build action and every enabled slot run
// at once, with a live line per slot, a log file and a record per board.
#include "station/zvrk_station_cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "station/records/zvrk_record_sender.hpp"
#include "station/zvrk_board_record.hpp"
#include "station/zvrk_log_file.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "station/zvrk_station_settings.hpp"
#include "station/zvrk_task_worker.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk::station {

namespace {

const char* kUsage =
    "usage: zelvor_mass_production_tool [--build | --headless] [--settings FILE]\n"
    "\n"
    "  --build            builds the boot header, efuse data and images of the chosen chip\n"
    "                     (the window's \"生成镜像\") and prints the result\n"
    "  --headless         runs every enabled slot of the settings at once; in auto mode until\n"
    "                     Ctrl-C or SIGTERM\n"
    "  --settings FILE    station settings (default: config.toml in the working directory)\n"
    "  --verbose          --headless prints every console line, not only errors, successes\n"
    "                     and milestones\n"
    "  --app-dir DIR      data tree (also ZVRK_APP_DIR; default: beside the program, else the station folder)\n"
    "  --help             this text\n"
    "\n"
    "The AES key and IV are never kept in the settings file; give them in the environment\n"
    "variables ZVRK_MFG_KEY and ZVRK_MFG_IV. Every console line goes to log/<start>.log;\n"
    "every board a slot finishes adds a line to log/records-YYYYMMDD.jsonl; with mfg_database in\n"
    "the settings, a background sender copies those lines into the line's database.\n"
    "Exit status: 0 on success (every slot succeeded and every board has its record), 1 otherwise,\n"
    "2 for a usage error.\n";

struct Args {
    std::string mode;
    std::string settings = kSettingsFile;
    bool verbose = false;
};

std::optional<Args> parse_args(int argc, char** argv, std::string& error) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--build" || w == "--headless" || w == "--help" || w == "-h") {
            const std::string m = w == "-h" ? "--help" : w;
            if (!a.mode.empty() && a.mode != m) {
                error = "choose one of --build, --headless and --help";
                return std::nullopt;
            }
            a.mode = m;
        } else if (w == "--settings" && i + 1 < argc) {
            a.settings = argv[++i];
        } else if (w.rfind("--settings=", 0) == 0) {
            a.settings = w.substr(11);
        } else if (w == "--verbose") {
            a.verbose = true;
        } else {
            error = "unknown argument \"" + w + "\"";
            return std::nullopt;
        }
    }
    return a;
}

// Settings of the file, with key and IV from the environment. Error text when
// the file does not restore whole: a station must not program with half its settings.
std::optional<Settings> load_settings(const std::string& file, std::string& error) {
    auto r = restore_settings(file);
    if (r.error) {
        error = "station settings " + file + ": " + *r.error;
        return std::nullopt;
    }
    if (const char* k = std::getenv("ZVRK_MFG_KEY")) r.settings.key = k;
    if (const char* v = std::getenv("ZVRK_MFG_IV")) r.settings.iv = v;
    return r.settings;
}

std::string hms(long long seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buf;
}

// What one slot shows: progress, status and elapsed time.
struct SlotView {
    int num = 0;
    std::string device;
    int percent = 0;
    std::string status = "等待";
    bool running = false;
    Clock::time_point started{};
    Clock::time_point ended{};
};

// The live display: one line per slot, redrawn in place on a terminal; plain
// lines (status changes) otherwise. Pane lines of the console scroll above it.
class Display {
public:
    Display(bool tty, bool verbose) : tty_(tty), verbose_(verbose) {}

    void add(SlotView v) {
        std::lock_guard lock(mutex_);
        slots_.push_back(std::move(v));
    }
    void progress(int num, long long cur, long long tot, const std::string& status, const std::string& colour) {
        std::lock_guard lock(mutex_);
        SlotView& v = slot(num);
        if (tot > 0) v.percent = static_cast<int>(cur * 100 / tot);
        if (!colour.empty() && !status.empty() && status != v.status) {
            v.status = status;
            if (!tty_) plain("[Task" + std::to_string(num) + "] " + status);
        }
    }
    void finish(int num, const std::string& status) {
        std::lock_guard lock(mutex_);
        SlotView& v = slot(num);
        v.status = status;
        v.running = false;
        v.ended = now();
        if (!tty_) plain("[Task" + std::to_string(num) + "] " + status);
    }
    void console(const ConsolePiece& p) {
        if (p.pane == PaneKind::None && !verbose_) return;
        std::lock_guard lock(mutex_);
        const std::string& text = p.pane == PaneKind::Milestone && !verbose_ ? p.pane_text : p.text;
        if (!tty_) {
            plain(text);
            return;
        }
        erase_live();
        const char* colour = p.pane == PaneKind::Error ? "\x1b[31m" : p.pane == PaneKind::Success ? "\x1b[32m" : "";
        std::string out = std::string(colour) + text + (*colour != '\0' ? "\x1b[0m" : "") + "\n";
        emit(out);
        draw_live();
    }
    void redraw() {
        if (!tty_) return;
        std::lock_guard lock(mutex_);
        erase_live();
        draw_live();
    }
    std::vector<SlotView> snapshot() {
        std::lock_guard lock(mutex_);
        return slots_;
    }

private:
    SlotView& slot(int num) {
        for (auto& s : slots_) {
            if (s.num == num) return s;
        }
        throw Error("no slot " + std::to_string(num));
    }
    static void emit(const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    }
    void plain(const std::string& line) { emit(line + "\n"); }
    void erase_live() {
        if (drawn_ == 0) return;
        std::string s = "\x1b[" + std::to_string(drawn_) + "A";
        for (int i = 0; i < drawn_; ++i) s += "\x1b[2K\n";
        s += "\x1b[" + std::to_string(drawn_) + "A";
        emit(s);
        drawn_ = 0;
    }
    void draw_live() {
        std::string s;
        const auto t = now();
        for (const auto& v : slots_) {
            const auto end = v.running ? t : v.ended;
            const long long secs = std::chrono::duration_cast<std::chrono::seconds>(end - v.started).count();
            const int bars = v.percent / 5;
            char line[256];
            std::snprintf(line, sizeof line, "[Task%d] %-20s [%-20s] %3d%%  %s  ", v.num, v.device.c_str(),
                          std::string(static_cast<std::size_t>(bars), '#').c_str(), v.percent, hms(secs).c_str());
            s += line + v.status + "\n";
        }
        emit(s);
        drawn_ = static_cast<int>(slots_.size());
    }

    std::mutex mutex_;
    bool tty_;
    bool verbose_;
    int drawn_ = 0;
    std::vector<SlotView> slots_;
};

int run_build(const Args& args) {
    std::string error;
    const auto settings = load_settings(args.settings, error);
    if (!settings) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    try {
        const ChipPair pair = chip_pair(settings->chip);
        global_var().set_type_chip(pair);
        SimpleFlasher flasher = flasher_init(pair.first, pair.second);
        QZConfigParser cfg((app_path() / pair.first / "eflash_loader" / "eflash_loader_cfg.conf").string());
        const auto r =
            flasher.flasher_download_thread(pair.first, pair.second, "build", settings->to_map(), cfg, nullptr, {});
        if (r.success) {
            std::printf("生成镜像成功\n");
            return 0;
        }
        std::fprintf(stderr, "错误: %s\n", r.error.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "错误: %s\n", e.what());
    }
    return 1;
}

int run_headless(const Args& args, Display& display) {
    std::string error;
    const auto settings = load_settings(args.settings, error);
    if (!settings) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ChipPair pair;
    try {
        pair = chip_pair(settings->chip);
        (void)settings->uart_rate_text();
        (void)settings->jlink_rate_text();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "station settings %s: %s\n", args.settings.c_str(), e.what());
        return 1;
    }
    global_var().set_type_chip(pair);
    const bool jlink = settings->interface == "JLink";
    // Two slots on one port or probe would fight over one board.
    std::set<std::string> devices;
    for (int i = 0; i < kSlotCount; ++i) {
        const auto& s = settings->slots[static_cast<std::size_t>(i)];
        if (!s.enable) continue;
        const std::string& d = jlink ? s.serialno : s.uart;
        if (!d.empty() && !devices.insert(d).second) {
            std::fprintf(stderr, "slots share the device %s; give each slot its own\n", d.c_str());
            return 1;
        }
    }
    const StationSettings config = settings->to_map();
    const std::string action = settings->autoburn ? "auto" : "download";
    RecordWriter records("log");
    // The line's records database, when the settings name one: a sender thread
    // copies the record files; slots never wait for it.
    auto sender = records::start_station_sender(settings->database.value_or(""), "log", station_name(config));

    std::vector<std::unique_ptr<TaskWorker>> workers;
    std::map<int, std::string> final_status;
    for (int i = 1; i <= kSlotCount; ++i) {
        const auto& s = settings->slots[static_cast<std::size_t>(i - 1)];
        if (!s.enable) continue;
        SlotView view;
        view.num = i;
        view.device = jlink ? s.serialno : s.uart;
        view.started = now();
        auto cfg = prepare_slot_config(*settings, i);
        if (!cfg) {
            view.status = "失败";
            view.ended = view.started;
            display.add(view);
            final_status[i] = "失败";
            continue;
        }
        view.status = "进行";
        view.running = true;
        display.add(view);
        TaskWorker::Job job;
        job.num = i;
        job.chip = pair;
        job.action = action;
        job.config = config;
        job.cfg = std::move(*cfg);
        job.records = &records;
        job.progress = [&display, i](long long cur, long long tot, const std::string& st, const std::string& col) {
            display.progress(i, cur, tot, st, col);
        };
        job.finished = [&display, i](const FlowResult& r) { display.finish(i, r.success ? "成功" : "失败"); };
        workers.push_back(std::make_unique<TaskWorker>(std::move(job)));
    }
    if (workers.empty() && final_status.empty()) {
        std::fprintf(stderr, "no slot is enabled in %s\n", args.settings.c_str());
        return 1;
    }
    announce_efuse_without_read_back(*settings);
    for (auto& w : workers) w->start();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    bool stopped = false;
    while (true) {
        bool all_done = true;
        for (auto& w : workers) all_done = all_done && w->done();
        if (all_done) break;
        display.redraw();
        const timespec wait{0, 200'000'000};
        if (::sigtimedwait(&stop_signals, nullptr, &wait) > 0) {
            stopped = true;
            break;
        }
    }
    if (stopped) {
        // Every slot at once: ports woken, no further attempt, nothing more reported.
        for (auto& w : workers) w->stop();
        for (auto& w : workers) {
            if (!w->wait_for(std::chrono::milliseconds(1500))) {
                console_line("[Task" + std::to_string(w->num()) + "] did not stop in time");
                std::fflush(stdout);
                std::_Exit(1);
            }
        }
        // Only a slot still at work is stopped: one that ended before keeps its
        // outcome. In auto mode a board cut short shows as stopped; otherwise the
        // last board's outcome stays.
        for (const auto& s : display.snapshot()) {
            if (!s.running) continue;
            display.finish(s.num, action == "auto" && s.status != "进行" ? s.status : "中止");
        }
    }
    for (auto& w : workers) w->join();
    display.redraw();
    // The last records go now when the database answers; otherwise at the next start.
    if (sender) sender->stop(std::chrono::seconds(3));

    int ok = 0;
    int failed = 0;
    std::string summary = "summary:";
    for (const auto& v : display.snapshot()) {
        summary += " [Task" + std::to_string(v.num) + "] " + v.status;
        if (v.status == "成功") {
            ++ok;
        } else {
            ++failed;
        }
    }
    summary += " | " + std::to_string(ok) + " 成功, " + std::to_string(failed) + " other";
    // Every board keeps its own result; a board without its record still fails the run.
    const std::size_t unrecorded = records.failures();
    if (unrecorded != 0) summary += " | " + std::to_string(unrecorded) + " board records not written (error)";
    std::printf("%s\n", summary.c_str());
    std::fflush(stdout);
    return failed == 0 && unrecorded == 0 ? 0 : 1;
}

}  // namespace

int station_cli_main(int argc, char** argv) {
    std::string error;
    const auto args = parse_args(argc, argv, error);
    if (!args) {
        std::fprintf(stderr, "%s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (args->mode.empty()) return -1;
    if (args->mode == "--help") {
        std::printf("%s", kUsage);
        return 0;
    }
    if (args->mode == "--headless") {
        // The stop signals are taken by the main thread only (sigtimedwait);
        // every thread started from here on inherits the blocked mask. A build
        // keeps them: Ctrl-C ends it as it ends any command.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    }

    try {
        LogFile log("log");
        Display display(::isatty(STDOUT_FILENO) != 0, args->verbose);
        RedirectText redirect(log, [&display](const ConsolePiece& p) { display.console(p); });
        redirect.install();
        const int rc = args->mode == "--build" ? run_build(*args) : run_headless(*args, display);
        redirect.uninstall();
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace zvrk::station
