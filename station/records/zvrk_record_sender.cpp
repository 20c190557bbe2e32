// The sender thread and the delivery it shares with zvrk_records push.
#include "station/records/zvrk_record_sender.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <set>

#include "station/records/zvrk_record_line.hpp"
#include "station/records/zvrk_records_db.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::records {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

DeliveryStats& DeliveryStats::operator+=(const DeliveryStats& o) {
    lines += o.lines;
    inserted += o.inserted;
    duplicates += o.duplicates;
    rejected += o.rejected;
    unreadable += o.unreadable;
    return *this;
}

DeliveryStats deliver_lines(PgConnection& db, const std::string& file_name, const std::vector<Line>& lines,
                            const std::string& station, const std::function<void(const std::string&)>& note) {
    DeliveryStats s;
    std::vector<LineRecord> recs;
    recs.reserve(lines.size());
    for (const auto& l : lines) {
        ++s.lines;
        if (auto r = read_record_line(l.text, {file_name, l.offset, station})) {
            recs.push_back(std::move(*r));
        } else if (l.text.find_first_not_of(" \t\r") != std::string::npos) {
            ++s.unreadable;
            if (note) note("records: " + file_name + " at byte " + std::to_string(l.offset) + " holds no record");
        }
    }
    const InsertResult r = insert_records(db, recs);
    s.inserted = r.inserted;
    s.duplicates = r.duplicates;
    s.rejected = r.rejected;
    if (note) {
        for (const auto& id : r.rejected_ids) note("records: the database refused the record " + id);
    }
    return s;
}

DeliveryStats push_file(PgConnection& db, const fs::path& file, const std::string& station, std::size_t batch,
                        const std::function<void(const std::string&)>& note) {
    DeliveryStats total;
    const std::string name = file.filename().string();
    for (std::uint64_t off = 0;;) {
        const LineChunk chunk = read_lines(file, off, batch);
        if (chunk.end == off) break;
        total += deliver_lines(db, name, chunk.lines, station, note);
        off = chunk.end;
    }
    return total;
}

RecordSender::RecordSender(SenderOptions options) : o_(std::move(options)) {
    cursor_file_ = o_.cursor_file.empty() ? o_.dir / "records.cursor" : o_.cursor_file;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw Error("records: cannot make an event descriptor");
}

RecordSender::~RecordSender() {
    stop();
    ::close(wake_fd_);
}

void RecordSender::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void RecordSender::stop(milliseconds drain) {
    {
        std::lock_guard lock(mutex_);
        if (stop_ && !thread_.joinable()) return;
        stop_ = true;
        drain_until_ = steady_clock::now() + drain;
    }
    cv_.notify_all();
    if (!thread_.joinable()) return;
    if (drain.count() > 0) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, drain_until_, [this] { return thread_done_; });
    }
    // Whatever the thread waits for now (a stalled server) is given up.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
}

void RecordSender::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

SenderStatus RecordSender::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void RecordSender::note(const std::string& line) const {
    if (o_.note) o_.note(line);
}

void RecordSender::set_state(bool connected, const std::string& error) {
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        status_.connected = connected;
        if (!connected) status_.last_error = error;
        // One line per change, not one per retry of a long outage.
        tell = connected == noted_down_;
        noted_down_ = !connected;
    }
    if (!tell) return;
    if (connected) {
        note("records: delivering board records to the database " + db_->target());
    } else {
        note("records: the database is unreachable; records wait in their files (" + error + ")");
    }
}

void RecordSender::connect(milliseconds connect_timeout, milliseconds query_timeout) {
    db_ = std::make_unique<PgConnection>(o_.conninfo, connect_timeout, wake_fd_);
    db_->set_timeout(query_timeout);
    for (const int v : migrate(*db_)) note("records: applied database migration " + std::to_string(v));
    cursor_ = Cursor::load(cursor_file_);
    if (cursor_.target != db_->target()) {
        // Offsets of another database say nothing about this one.
        cursor_ = Cursor{};
        cursor_.target = db_->target();
    }
    set_state(true, {});
}

bool RecordSender::deliver_all() {
    std::set<std::string> present;
    for (const auto& file : record_files(o_.dir)) {
        const std::string name = file.filename().string();
        present.insert(name);
        std::uint64_t off = cursor_.offsets.count(name) != 0 ? cursor_.offsets[name] : 0;
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) continue;
        if (size < off) off = 0;  // not the file the cursor knew: deliver it whole (doubles are ignored)
        while (size > off) {
            const LineChunk chunk = read_lines(file, off, o_.batch);
            if (chunk.end == off) break;  // only an unfinished line
            const DeliveryStats s = deliver_lines(*db_, name, chunk.lines, o_.station, o_.note);
            {
                std::lock_guard lock(mutex_);
                status_.delivered += s;
            }
            off = chunk.end;
            cursor_.offsets[name] = off;
            cursor_.save(cursor_file_);
            std::lock_guard lock(mutex_);
            // A stop without a last pass leaves the rest for the next start.
            if (stop_ && steady_clock::now() >= drain_until_) return false;
        }
    }
    bool pruned = false;
    for (auto it = cursor_.offsets.begin(); it != cursor_.offsets.end();) {
        if (present.count(it->first) == 0) {
            it = cursor_.offsets.erase(it);
            pruned = true;
        } else {
            ++it;
        }
    }
    if (pruned) cursor_.save(cursor_file_);
    return true;
}

bool RecordSender::pass() {
    milliseconds connect_timeout = o_.connect_timeout;
    milliseconds query_timeout = o_.query_timeout;
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            // The last pass of a stop gets what is left of its time.
            const auto left = std::chrono::duration_cast<milliseconds>(drain_until_ - steady_clock::now());
            if (left.count() <= 0) return false;
            connect_timeout = std::min(connect_timeout, left);
            query_timeout = std::min(query_timeout, left);
        }
    }
    try {
        if (!db_) {
            connect(connect_timeout, query_timeout);
        } else {
            db_->set_timeout(query_timeout);
        }
        return deliver_all();
    } catch (const PgError& e) {
        db_.reset();
        set_state(false, e.what());
    } catch (const std::exception& e) {
        // A record file or the cursor could not be read or written: try again later.
        db_.reset();
        set_state(false, e.what());
    }
    return false;
}

void RecordSender::run() {
    milliseconds retry = o_.retry_first;
    for (bool ok = pass();; ok = pass()) {
        std::unique_lock lock(mutex_);
        if (!stop_) {
            const milliseconds wait = ok ? o_.poll : retry;
            retry = ok ? o_.retry_first : std::min(retry * 2, o_.retry_max);
            cv_.wait_for(lock, wait, [this] { return stop_ || woken_; });
            woken_ = false;
        }
        if (stop_) {
            lock.unlock();
            // The last pass: at once over when stop() gave no time for one.
            pass();
            break;
        }
    }
    db_.reset();
    std::lock_guard lock(mutex_);
    thread_done_ = true;
    cv_.notify_all();
}

std::unique_ptr<RecordSender> start_station_sender(const std::string& conninfo, const fs::path& dir,
                                                   const std::string& station) {
    if (conninfo.empty()) return nullptr;
    SenderOptions o;
    o.conninfo = conninfo;
    o.dir = dir;
    o.station = station;
    o.note = [](const std::string& line) { console_line(line); };
    auto sender = std::make_unique<RecordSender>(std::move(o));
    sender->start();
    return sender;
}

}  // namespace zvrk::records
