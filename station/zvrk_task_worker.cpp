// The slot worker: loader configuration of a slot, the run on its own thread,
// stopping it from another thread, and the record of each board it finishes.
#include "station/zvrk_task_worker.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "util/zvrk_error.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

// A serial port of this slot: forwards to the real one and lets stop() wake
// a read blocked in the worker.
class TaskWorker::SlotPort final : public SerialPort {
public:
    SlotPort(TaskWorker& owner, std::unique_ptr<SerialPort> inner) : owner_(owner), inner_(std::move(inner)) {}
    ~SlotPort() override {
        std::lock_guard lock(owner_.mutex_);
        owner_.ports_.erase(this);
    }
    void set_baud_rate(std::uint32_t baud) override { inner_->set_baud_rate(baud); }
    std::uint32_t baud_rate() const override { return inner_->baud_rate(); }
    void set_read_timeout(std::chrono::milliseconds t) override { inner_->set_read_timeout(t); }
    std::chrono::milliseconds read_timeout() const override { return inner_->read_timeout(); }
    void set_dtr(bool on) override { inner_->set_dtr(on); }
    void set_rts(bool on) override { inner_->set_rts(on); }
    Bytes read(std::size_t count) override { return inner_->read(count); }
    std::size_t bytes_waiting() override { return inner_->bytes_waiting(); }
    void write(ByteView data) override { inner_->write(data); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    void cancel() override { inner_->cancel(); }

private:
    TaskWorker& owner_;
    std::unique_ptr<SerialPort> inner_;
};

namespace {

// A flash address of the loader configuration (hex); none when it is no 32-bit number.
std::optional<std::uint32_t> record_address(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<QZConfigParser> prepare_slot_config(const Settings& settings, int slot) {
    const auto [chip_name, chip_type] = chip_pair(settings.chip);
    const auto& s = settings.slots.at(static_cast<std::size_t>(slot - 1));
    const fs::path file = app_path() / chip_name / "eflash_loader" / "eflash_loader_cfg.conf";
    std::string interface = settings.interface;
    for (auto& c : interface) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (interface == "jlink" && s.serialno.empty()) {
        console_line("[Task" + std::to_string(slot) + "] Error: 未找到设备序列号");
        return std::nullopt;
    }
    QZConfigParser cfg(file.string());
    if (!cfg.has_section("LOAD_CFG")) {
        console_line("[Task" + std::to_string(slot) + "] Error: loader configuration " + file.string() +
                     " is missing or has no section LOAD_CFG");
        return std::nullopt;
    }
    cfg.set("LOAD_CFG", "interface", interface);
    cfg.set("LOAD_CFG", "device", interface == "jlink" ? s.serialno : s.uart);
    cfg.set("LOAD_CFG", "speed_uart_load", settings.uart_rate_text());
    cfg.set("LOAD_CFG", "speed_jlink", settings.jlink_rate_text());
    return cfg;
}

std::optional<std::string> efuse_without_read_back_notice(const Settings& settings) {
    // Only single-file mode with efuse ticked programs the efuse.
    if (settings.mode != 0 || !settings.efuse) return std::nullopt;
    ChipPair pair;
    try {
        pair = chip_pair(settings.chip);
    } catch (const std::exception&) {
        return std::nullopt;  // refused where the chip is looked up
    }
    const fs::path file = app_path() / pair.first / "eflash_loader" / "eflash_loader_cfg.conf";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const QZConfigParser cfg(file.string());
    if (!cfg.has_option("LOAD_CFG", "verify")) return std::nullopt;
    const std::string text = cfg.get("LOAD_CFG", "verify");
    char* end = nullptr;
    const long long verify = std::strtoll(text.c_str(), &end, 10);
    // A value that is no number is refused by the loader run itself.
    if (end == text.c_str() ||
        text.find_first_not_of(" \t", static_cast<std::size_t>(end - text.c_str())) != std::string::npos || verify != 0)
        return std::nullopt;
    return "========= efuse is programmed without read-back (verify = 0 in " + file.string() +
           "): an efuse bit that does not take goes unnoticed and the records show efuse.verified false; "
           "verify = 1 reads every step back =========";
}

bool announce_efuse_without_read_back(const Settings& settings) {
    const auto notice = efuse_without_read_back_notice(settings);
    if (!notice) return false;
    console_line("[Task] " + *notice);
    return true;
}

TaskWorker::TaskWorker(Job job) : job_(std::move(job)) {}

TaskWorker::~TaskWorker() {
    stop();
    join();
}

void TaskWorker::start() {
    thread_ = std::thread([this] { run(); });
}

void TaskWorker::join() {
    if (thread_.joinable()) thread_.join();
}

bool TaskWorker::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, timeout, [this] { return done_.load(); });
}

FlowResult TaskWorker::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void TaskWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_.request();
        for (auto* p : ports_) p->cancel();
    }
    {
        // Not under mutex_: closing a serial link ends its SlotPort, which takes mutex_.
        std::lock_guard lock(cancel_mutex_);
        cancel_->cancel();
    }
    // A report already under way ends before stop() returns; none starts after.
    std::lock_guard report(report_mutex_);
}

void TaskWorker::guard_serial_device(const std::string& device) {
    if (device.empty()) return;
    guarded_device_ = device;
    previous_opener_ = find_serial_device(device);
    guarded_ = true;
    register_serial_device(device, [this, device, previous = previous_opener_](const SerialSettings& settings) {
        if (stop_.requested()) throw Error("task stopped");
        auto inner = previous ? previous(settings) : open_posix_serial_port(device, settings);
        auto port = std::make_unique<SlotPort>(*this, std::move(inner));
        std::lock_guard lock(mutex_);
        ports_.insert(port.get());
        // A stop between the open and this line still reaches the port.
        if (stop_.requested()) port->cancel();
        return std::unique_ptr<SerialPort>(std::move(port));
    });
}

void TaskWorker::release_serial_device() {
    if (!guarded_) return;
    if (previous_opener_) {
        register_serial_device(guarded_device_, previous_opener_);
    } else {
        unregister_serial_device(guarded_device_);
    }
    guarded_ = false;
}

void TaskWorker::on_progress(long long cur, long long tot, const std::string& status, const std::string& colour) {
    {
        std::lock_guard report(report_mutex_);
        if (stop_.requested()) return;
        if (job_.progress) job_.progress(cur, tot, status, colour);
    }
    // The auto loop's per-board outcome: a board was programmed or failed.
    if (job_.action == "auto" && cur == 100 && tot == 100 && (status == "成功" || status == "失败")) {
        last_status_ = status;
    }
}

void TaskWorker::write_record(const std::string& status, const FlowResult& r) {
    if (job_.records == nullptr) return;
    // The board's own result stays whatever happens to its record; but a board
    // without a record is an error the operator must see, with where and why.
    try {
        append_record(status, r);
    } catch (const std::exception& e) {
        console_line("[Task" + std::to_string(job_.num) + "] Error: board record not written: " + e.what());
    }
}

void TaskWorker::append_record(const std::string& status, const FlowResult& r) {
    BoardRecord rec;
    try {
        rec = make_record(status, r);
    } catch (...) {
        job_.records->count_failure();
        throw;
    }
    job_.records->append(rec);
}

BoardRecord TaskWorker::make_record(const std::string& status, const FlowResult& r) const {
    // What the loader itself saw on this board; a run that ended before the
    // loader started leaves an empty report.
    static const LoaderRunReport kNone;
    const LoaderRunReport& report = loader_ != nullptr ? loader_->run_report() : kNone;
    BoardRecord rec;
    rec.station = station_name(job_.config);
    rec.slot = job_.num;
    rec.interface = job_.cfg.has_option("LOAD_CFG", "interface") ? job_.cfg.get("LOAD_CFG", "interface") : "";
    rec.device = job_.cfg.has_option("LOAD_CFG", "device") ? job_.cfg.get("LOAD_CFG", "device") : "";
    rec.chip = job_.chip.first;
    rec.family = job_.chip.second;
    rec.mac = bytes_to_hex(report.mac);  // whenever it was read, a failed board's too
    rec.jedec_id = report.jedec_id;
    rec.attempts = report.attempts;
    rec.duration_ms = elapsed_ms(report.attempts > 0 ? report.started : board_start_);
    rec.result = r.success ? "success" : "failure";
    rec.status = status;
    // The run's first tool error code; a run that raised an error carries the register's JSON text instead.
    std::string code = loader_ != nullptr ? loader_->_error_code : "";
    const bool is_code = r.error.size() == 4 && r.error.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (code.empty() && is_code) code = r.error;
    rec.error_code = r.success ? "" : (code.empty() ? "FFFF" : code);
    if (!rec.error_code.empty()) {
        const auto& table = eflash_loader_error_code();
        const auto it = table.find(rec.error_code);
        rec.error_message = it != table.end() ? it->second : "";
    }

    const StationSettings& c = job_.config;
    const bool single = param_int(c, "mfg_mode") == 0;
    const bool flash_target = !(single && !param_flag(c, "mfg_flash") && param_flag(c, "mfg_efuse"));
    const bool efuse_target = single && param_flag(c, "mfg_efuse");
    if (flash_target) {
        // The files the loader reached, by the bytes it sent; the rest of the
        // list as configured, with nothing known of their content.
        for (const auto& f : report.files) {
            rec.files.push_back(
                {f.name, f.address, f.size, f.sha256.empty() ? "" : bytes_to_hex(f.sha256), f.digest_matched});
        }
        if (job_.cfg.has_option("FLASH_CFG", "file") && job_.cfg.has_option("FLASH_CFG", "address")) {
            std::istringstream files(job_.cfg.get("FLASH_CFG", "file"));
            std::istringstream addrs(job_.cfg.get("FLASH_CFG", "address"));
            std::string f;
            std::string a;
            for (std::size_t i = 0; files >> f; ++i) {
                const bool has_address = static_cast<bool>(addrs >> a);
                if (i < report.files.size()) continue;
                FileRecord fr;
                fr.file = resolve_app_path(f).string();
                if (has_address) fr.address = record_address(a);
                rec.files.push_back(std::move(fr));
            }
        }
    }
    if (efuse_target) {
        EfuseRecord er;
        if (report.efuse && !report.efuse->file.empty()) {
            er.file = report.efuse->file;
            er.data_sha256 = bytes_to_hex(report.efuse->data_sha256);
            er.mask_sha256 = bytes_to_hex(report.efuse->mask_sha256);
        } else {
            er.file = resolve_app_path(job_.cfg.get("EFUSE_CFG", "file")).string();
        }
        er.written = report.efuse && report.efuse->written;
        er.verified = report.efuse && report.efuse->verified;
        rec.efuse = er;
    }
    rec.time = std::chrono::system_clock::now();
    return rec;
}

void TaskWorker::run() {
    std::optional<ScopedClock> scoped;
    if (job_.clock != nullptr) scoped.emplace(*job_.clock);
    set_thread_name(std::to_string(job_.num));
    FlowResult r{true, ""};
    const std::string interface =
        job_.cfg.has_option("LOAD_CFG", "interface") ? job_.cfg.get("LOAD_CFG", "interface") : "";
    const std::string device = job_.cfg.has_option("LOAD_CFG", "device") ? job_.cfg.get("LOAD_CFG", "device") : "";
    board_start_ = now();
    try {
        if (interface == "uart") guard_serial_device(device);
        SimpleFlasher flasher = flasher_init(job_.chip.first, job_.chip.second);
        ZVRK_Eflash_Loader loader(job_.chip.second);
        {
            std::lock_guard lock(cancel_mutex_);
            loader.set_cancel_token(cancel_);
        }
        // Leaves the token before the loader goes, also when the run throws.
        struct Detach {
            TaskWorker& w;
            ZVRK_Eflash_Loader& l;
            ~Detach() {
                std::lock_guard lock(w.cancel_mutex_);
                l.set_cancel_token(nullptr);
            }
        } detach{*this, loader};
        loader_ = &loader;
        ProgressCallback cb = [this](long long cur, long long tot, const std::string& s, const std::string& col) {
            on_progress(cur, tot, s, col);
            if (!last_status_.empty()) {
                // An auto board ended: its record, with the loader's state of that board.
                write_record(last_status_, {last_status_ == "成功", ""});
                last_status_.clear();
            }
        };
        if (!stop_.requested()) {
            r = flasher.flasher_download_thread(job_.chip.first, job_.chip.second, job_.action, job_.config, job_.cfg,
                                                &loader, cb, &stop_);
        } else {
            r = {false, "task stopped"};
        }
        if (job_.action != "auto" && !stop_.requested()) write_record(r.success ? "成功" : "失败", r);
        loader_ = nullptr;
    } catch (const std::exception& e) {
        loader_ = nullptr;
        r = {false, e.what()};
    }
    release_serial_device();
    {
        std::lock_guard lock(mutex_);
        result_ = r;
        done_ = true;
    }
    {
        std::lock_guard report(report_mutex_);
        if (!stop_.requested() && job_.finished) job_.finished(r);
    }
    done_cv_.notify_all();
}

}  // namespace zvrk::station
