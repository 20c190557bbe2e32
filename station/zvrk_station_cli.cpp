// The station without a window: the build action and every enabled slot run
// at once, with a live line per slot, a log file and a record per board.
#include "station/zvrk_station_cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/records/zvrk_record_sender.hpp"
#include "station/zvrk_board_record.hpp"
#include "station/zvrk_log_file.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "station/zvrk_slot_devices.hpp"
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
    "                     Ctrl-C, SIGTERM or SIGHUP\n"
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
    "A stop (Ctrl-C, SIGTERM, SIGHUP) shows 中止 on every slot still at work and the summary;\n"
    "a slot whose link does not let go within 1.5 s (at once at a second signal) is given up.\n"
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
    // Checked before any board is contacted: a value the window would pass
    // over must not make the station program something else than meant.
    std::optional<std::string> invalid;
    if (!r.ignored.empty()) {
        invalid = r.ignored.front() + " is not an encryption choice (0 none, 1 custom, 2 automatic)";
    } else {
        invalid = invalid_setting(r.settings);
    }
    if (invalid) {
        error = "station settings " + file + ": " + *invalid;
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
        // Every line of a piece carries its slot, as in the log file.
        std::string text;
        for (const auto& line : record_lines(p.pane == PaneKind::Milestone && !verbose_ ? p.pane_text : p.text)) {
            if (!text.empty()) text += '\n';
            text += line;
        }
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

// How long a stop may take before the station gives up on the slots that did
// not end (a link frozen inside a call that never returns).
constexpr std::chrono::milliseconds kStopGiveUp{1500};

// The stop signals of the headless station, taken from the program's start by
// a thread of their own: the first one asks for the stop; when the stop has
// not ended within kStopGiveUp, or at a second signal, the give-up action ends
// the process, whatever the other threads are blocked on.
class StopSignals {
public:
    explicit StopSignals(const sigset_t& set) : set_(set), thread_([this] { watch(); }) {}
    ~StopSignals() {
        quit_ = true;
        thread_.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const { return signal_.load() != 0; }
    // Waits at most `d` of real time for a stop request; true when one came.
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, d, [this] { return requested(); });
    }
    // What ends the process on a give-up; it must not return. Without one the
    // process ends with status 1.
    void set_give_up(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        give_up_action_ = std::move(action);
    }
    // The stop (or the run) ended in time: no give-up from here on. False when
    // a give-up has begun; it ends the process, the caller only waits.
    bool finish() {
        int expected = kRunning;
        return state_.compare_exchange_strong(expected, kFinished) || expected == kFinished;
    }
    // Gives up now, once, from any thread; returns only when the give-up is
    // not (or no longer) to be run here.
    void give_up() {
        int expected = kRunning;
        if (!state_.compare_exchange_strong(expected, kGivingUp)) return;
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = give_up_action_;
        }
        if (action) {
            action();
        } else {
            std::fputs("stopped\n", stderr);
        }
        std::_Exit(1);
    }

private:
    enum { kRunning, kFinished, kGivingUp };

    void watch() {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        while (!quit_) {
            const timespec step{0, 50'000'000};
            const int sig = ::sigtimedwait(&set_, nullptr, &step);
            if (sig > 0 && !requested()) {
                deadline = std::chrono::steady_clock::now() + kStopGiveUp;
                {
                    std::lock_guard lock(mutex_);
                    signal_ = sig;
                }
                cv_.notify_all();
            } else if (sig > 0) {
                give_up();  // a second signal: at once
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) give_up();
        }
    }

    sigset_t set_;
    std::atomic<int> signal_{0};
    std::atomic<int> state_{kRunning};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> give_up_action_;  // guarded by mutex_
    std::thread thread_;
};

// What a slot still at work shows after a stop: stopped; in auto mode a slot
// between boards keeps the last board's outcome.
std::string stopped_status(const std::string& action, const std::string& status) {
    return action == "auto" && status != "进行" ? status : "中止";
}

// The summary line, on the console and in the log (the console may be gone);
// the number of slots that did not succeed.
// The summary line, on the console and in the log; the number of slots that did
// not succeed, plus one when a board's record could not be written (every board
// keeps its own result, but a board without its record fails the run).
int print_summary(Display& display, LogFile& log, std::size_t unrecorded) {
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
    if (unrecorded != 0) summary += " | " + std::to_string(unrecorded) + " board records not written (error)";
    log.write(unrecorded != 0 ? LogLevel::Error : LogLevel::Info, summary);
    std::printf("%s\n", summary.c_str());
    std::fflush(stdout);
    return failed + (unrecorded != 0 ? 1 : 0);
}

// Stops every worker at once, each from a thread of its own (a stop that waits
// on a frozen link holds back no other slot), and waits for all of them until
// the give-up time; true when every worker and every stop ended.
bool stop_workers(std::vector<std::unique_ptr<TaskWorker>>& workers, std::vector<std::thread>& stoppers) {
    auto stopped = std::make_shared<std::atomic<std::size_t>>(0);
    for (auto& w : workers) {
        stoppers.emplace_back([worker = w.get(), stopped] {
            worker->stop();
            ++*stopped;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopGiveUp;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = stopped->load() == workers.size();
        for (auto& w : workers) all = all && w->done();
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The programs the links started (an OpenOCD server, a J-Link Commander)
// would outlive a give-up, holding their probe for the next start: they end
// with the station.
void end_child_processes() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child = 0; in >> child;) ::kill(child, SIGKILL);
    }
}

int run_headless(const Args& args, Display& display, LogFile& log, StopSignals& signals) {
    std::string error;
    const auto settings = load_settings(args.settings, error);
    if (!settings) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const ChipPair pair = chip_pair(settings->chip);
    global_var().set_type_chip(pair);
    const bool jlink = is_jlink_interface(settings->interface);
    // Two slots on one port or probe would fight over one board.
    if (const auto shared = find_shared_device(*settings)) {
        std::fprintf(stderr, "%s\n", shared->c_str());
        return 1;
    }
    const StationSettings config = settings->to_map();
    const std::string action = settings->autoburn ? "auto" : "download";
    RecordWriter records("log");
    // The line's records database, when the settings name one: a sender thread
    // copies the record files; slots never wait for it.
    auto sender = records::start_station_sender(settings->database.value_or(""), "log", station_name(config));

    std::vector<std::unique_ptr<TaskWorker>> workers;
    bool any_slot = false;
    for (int i = 1; i <= kSlotCount; ++i) {
        const auto& s = settings->slots[static_cast<std::size_t>(i - 1)];
        if (!s.enable) continue;
        any_slot = true;
        SlotView view;
        view.num = i;
        view.device = jlink ? s.serialno : s.uart;
        view.started = now();
        auto cfg = prepare_slot_config(*settings, i);
        if (!cfg) {
            view.status = "失败";
            view.ended = view.started;
            display.add(view);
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
    if (!any_slot) {
        std::fprintf(stderr, "no slot is enabled in %s\n", args.settings.c_str());
        return 1;
    }
    // The give-up: every slot still at work is stopped where it stands; the
    // statuses and the summary are shown and logged before the process ends.
    signals.set_give_up([&display, &log, &workers, &action, &records] {
        for (auto& w : workers) {
            if (w->done()) continue;
            const std::string line = "[Task" + std::to_string(w->num()) + "] did not stop in time";
            log.write(LogLevel::Error, line);
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        end_child_processes();
        for (const auto& v : display.snapshot()) {
            if (v.running) display.finish(v.num, stopped_status(action, v.status));
        }
        display.redraw();
        print_summary(display, log, records.failures());
        std::_Exit(1);
    });
    // However this function is left, no give-up runs on its objects afterwards.
    struct GiveUpScope {
        StopSignals& signals;
        ~GiveUpScope() {
            if (!signals.finish()) {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            signals.set_give_up({});
        }
    } give_up_scope{signals};
    // A stop asked for while the slots were being prepared: none starts.
    const bool started = !signals.requested();
    if (started) {
        announce_efuse_without_read_back(*settings);
        for (auto& w : workers) w->start();
    }

    while (!signals.requested()) {
        bool all_done = true;
        for (auto& w : workers) all_done = all_done && w->done();
        if (all_done) break;
        display.redraw();
        signals.wait_for(std::chrono::milliseconds(200));
    }
    std::vector<std::thread> stoppers;
    if (signals.requested()) {
        // Every slot at once: ports woken, no further attempt, nothing more reported.
        if (started && !stop_workers(workers, stoppers)) {
            signals.give_up();
            // The signal thread gives up: it ends the process.
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // Only a slot still at work is stopped: one that ended before keeps its outcome.
        for (const auto& s : display.snapshot()) {
            if (s.running) display.finish(s.num, stopped_status(action, s.status));
        }
    }
    if (!signals.finish()) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (auto& t : stoppers) t.join();
    for (auto& w : workers) w->join();
    display.redraw();
    // The last records go now when the database answers; otherwise at the next start.
    if (sender) sender->stop(std::chrono::seconds(3));
    return print_summary(display, log, records.failures()) == 0 ? 0 : 1;
}

// A write to a closed standard output (a pipe whose reader went) fails with
// EPIPE instead of ending the process: the slots go on and the log file keeps
// every line. A handler rather than SIG_IGN, so that programs the links start
// get the default action back.
void on_sigpipe(int) {}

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
    if (args->mode == "--build") {
        // A build keeps the default signal actions: Ctrl-C ends it as it ends any command.
        try {
            LogFile log("log");
            Display display(::isatty(STDOUT_FILENO) != 0, args->verbose);
            RedirectText redirect(log, [&display](const ConsolePiece& p) { display.console(p); });
            redirect.install();
            const int rc = run_build(*args);
            redirect.uninstall();
            return rc;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }

    // The stop signals are blocked before anything else, so every thread
    // started from here on inherits the mask and only the signal thread takes
    // them: from the first moment, a stop is heard even while the settings
    // are read. A hang-up (a dropped SSH session) stops as SIGTERM does.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    struct sigaction pipe_action {};
    pipe_action.sa_handler = on_sigpipe;
    sigemptyset(&pipe_action.sa_mask);
    pipe_action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &pipe_action, nullptr);
    StopSignals signals(stop_signals);
    int rc = 1;
    try {
        LogFile log("log");
        Display display(::isatty(STDOUT_FILENO) != 0, args->verbose);
        RedirectText redirect(log, [&display](const ConsolePiece& p) { display.console(p); });
        redirect.install();
        rc = run_headless(*args, display, log, signals);
        redirect.uninstall();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    if (!signals.finish()) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    signals.set_give_up({});
    return rc;
}

}  // namespace zvrk::station
