#pragma once
// A task slot's worker without a window: prepares the slot's loader
// configuration, runs the production flow on a thread of its own named after
// the slot, and can be stopped from another thread at any moment.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "link/serial_port.hpp"
#include "station/zvrk_board_record.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_cancel.hpp"
#include "util/zvrk_clock.hpp"

namespace zvrk::station {

// The loader configuration of one slot: the chip's eflash_loader_cfg.conf with
// LOAD_CFG interface, device and the two rates set in memory. None (after
// printing why) when the slot cannot start: no probe serial number on J-Link,
// or the configuration file is missing or has no LOAD_CFG.
std::optional<QZConfigParser> prepare_slot_config(const Settings& settings, int slot);

// The line a station prints once at start when its settings program the efuse
// and the chip's loader configuration does not read it back (verify = 0): an
// efuse bit that does not take then goes unnoticed. None otherwise.
std::optional<std::string> efuse_without_read_back_notice(const Settings& settings);
// Prints that line, if there is one, on the console (the window's pane shows
// it as a milestone); true when printed. The headless station and the window
// call it once when they start their slots.
bool announce_efuse_without_read_back(const Settings& settings);

class TaskWorker {
public:
    struct Job {
        int num = 1;
        ChipPair chip;
        std::string action = "download";  // or "auto"
        StationSettings config;
        QZConfigParser cfg;
        ProgressCallback progress;
        // Called once when the run ends by itself (not after stop()), with the result.
        std::function<void(const FlowResult&)> finished;
        // Board records go here when set.
        RecordWriter* records = nullptr;
        // The worker thread's clock (tests: a virtual clock); none: the process clock.
        Clock* clock = nullptr;
    };

    explicit TaskWorker(Job job);
    ~TaskWorker();  // stops and joins
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    void start();
    // Ends the run at once from any thread: the run's cancel token closes the
    // loader's link of any kind (a blocked read wakes), the slot's serial ports
    // are woken and closed, no further attempt is made, nothing more is
    // reported once stop() returns. Not from inside the progress or finish callback.
    void stop();
    void join();
    bool done() const { return done_.load(); }
    // Waits until the run ended, at most `timeout` of real time; true when it did.
    bool wait_for(std::chrono::milliseconds timeout);
    // The run's result, once done().
    FlowResult result() const;
    int num() const { return job_.num; }

    class SlotPort;

private:
    void run();
    void guard_serial_device(const std::string& device);
    void release_serial_device();
    void on_progress(long long cur, long long tot, const std::string& status, const std::string& colour);
    void write_record(const std::string& status, const FlowResult& r);
    void append_record(const std::string& status, const FlowResult& r);
    BoardRecord make_record(const std::string& status, const FlowResult& r) const;

    Job job_;
    StopFlag stop_;
    // The run's own token; the loader checks it and closes its link on cancel.
    const std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
    // Held while the token is cancelled and while the loader leaves it, so a
    // cancel action never runs on a loader being destroyed.
    std::mutex cancel_mutex_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::mutex report_mutex_;  // held while a progress or finish report runs
    std::condition_variable done_cv_;
    FlowResult result_;                   // guarded by mutex_
    std::set<SlotPort*> ports_;           // live ports of this slot, guarded by mutex_
    std::string guarded_device_;          // worker thread only
    SerialDeviceOpener previous_opener_;  // worker thread only
    bool guarded_ = false;                // worker thread only

    // Per board (worker thread only).
    Clock::time_point board_start_{};
    ZVRK_Eflash_Loader* loader_ = nullptr;
    std::string last_status_;
};

}  // namespace zvrk::station
