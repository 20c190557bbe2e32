// The sender thread and the delivery it shares with zvrk_records push.
#include "station/records/zvrk_record_sender.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <set>

#include "station/records/zvrk_record_line.hpp"
#include "station/records/zvrk_records_db.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::records {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Folds one batch's counts into a running total, field by field.
DeliveryStats& DeliveryStats::operator+=(const DeliveryStats& o) {
    lines += o.lines;
    inserted += o.inserted;
    duplicates += o.duplicates;
    rejected += o.rejected;
    unreadable += o.unreadable;
    return *this;
}

namespace {

// One batch of a record file, read and made ready for the database.
struct ReadyLines {
    // The offset after the last whole line read; equal to the starting offset when nothing new was
    // complete.
    std::uint64_t end = 0;
    DeliveryStats read;  // lines and unreadable
    std::vector<std::string> notes;
    RecordBatch batch;
};

ReadyLines ready_lines(const fs::path& file, const std::string& name, std::uint64_t offset, std::size_t max_lines,
                       const std::string& station) {
    ReadyLines r;
    LineChunk chunk = read_lines(file, offset, max_lines);
    r.end = chunk.end;
    std::vector<LineRecord> recs;
    recs.reserve(chunk.lines.size());
    for (const auto& l : chunk.lines) {
        ++r.read.lines;
        if (auto rec = read_record_line(l.text, {name, l.offset, station})) {
            recs.push_back(std::move(*rec));
        } else if (l.text.find_first_not_of(" \t\r") != std::string::npos) {
            ++r.read.unreadable;
            r.notes.push_back("records: " + name + " at byte " + std::to_string(l.offset) + " holds no record");
        }
    }
    r.batch = make_batch(std::move(recs));
    return r;
}

}  // namespace

void deliver_file(PgConnection& db, const fs::path& file, std::uint64_t offset, std::uint64_t until,
                  const std::string& station, std::size_t batch, const std::function<void(const std::string&)>& note,
                  const std::function<bool(std::uint64_t, const DeliveryStats&)>& done) {
    const std::string name = file.filename().string();
    const auto ready = [&file, &name, &station, batch](std::uint64_t from) {
        return ready_lines(file, name, from, batch, station);
    };
    // Reading and parsing the next batch runs beside the database's work on this one.
    std::future<ReadyLines> next = std::async(std::launch::async, ready, offset);
    for (std::uint64_t off = offset;;) {
        ReadyLines cur = next.get();
        // No whole line lies past `off`: either the end of the file or only a line still being
        // written.
        if (cur.end == off) break;  // the end, or only an unfinished line
        // No read is started past `until`; the loop then ends below. If insert_records throws, the
        // pending future's destructor waits for its read to finish before the exception leaves.
        if (cur.end < until) next = std::async(std::launch::async, ready, cur.end);
        if (note) {
            for (const auto& n : cur.notes) note(n);
        }
        // A throwing insert skips `done`, so the caller's offset stays at the start of this batch
        // and the batch is read again later.
        const InsertResult r = insert_records(db, cur.batch);
        DeliveryStats s = cur.read;
        s.inserted = r.inserted;
        s.duplicates = r.duplicates;
        s.rejected = r.rejected;
        if (note) {
            for (const auto& id : r.rejected_ids) note("records: the database refused the record " + id);
        }
        off = cur.end;
        // `done` returning false ends delivery after this batch; reaching `until` ends it even if
        // the file has grown since.
        if (!done(off, s) || off >= until) break;
    }
}

DeliveryStats push_file(PgConnection& db, const fs::path& file, const std::string& station, std::size_t batch,
                        const std::function<void(const std::string&)>& note) {
    DeliveryStats total;
    // An unbounded `until` delivers up to the file's current end, and a `done` that always returns
    // true never stops early.
    deliver_file(db, file, 0, std::numeric_limits<std::uint64_t>::max(), station, batch, note,
                 [&total](std::uint64_t, const DeliveryStats& s) {
                     total += s;
                     return true;
                 });
    return total;
}

RecordSender::RecordSender(SenderOptions options) : o_(std::move(options)) {
    cursor_file_ = o_.cursor_file.empty() ? o_.dir / "records.cursor" : o_.cursor_file;
    // Passed to every PgConnection this sender opens; stop() writes it so any database wait ends.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw Error("records: cannot make an event descriptor");
}

RecordSender::~RecordSender() {
    stop();
    ::close(wake_fd_);
}

void RecordSender::start() {
    // A second start while the thread exists does nothing.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void RecordSender::stop(milliseconds drain) {
    {
        std::lock_guard lock(mutex_);
        // A stop after the thread was joined returns at once.
        if (stop_ && !thread_.joinable()) return;
        stop_ = true;
        // pass() and deliver_all() read this deadline to bound the last pass and to decide when to
        // give up.
        drain_until_ = steady_clock::now() + drain;
    }
    cv_.notify_all();
    if (!thread_.joinable()) return;
    if (drain.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waits up to `drain` for run() to finish on its own; a zero drain goes straight to ending
        // waits.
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
        // Lets run() end its wait between passes early and start the next pass now.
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
    // Each migration applied on this connect is reported by its number.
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
        // count before [] keeps a lookup from adding an entry for a new file.
        std::uint64_t off = cursor_.offsets.count(name) != 0 ? cursor_.offsets[name] : 0;
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) continue;
        // A file now smaller than its offset is taken to be another file of that name.
        if (size < off) off = 0;  // not the file the cursor knew: deliver it whole (doubles are ignored)
        if (size <= off) continue;
        bool stopped = false;
        deliver_file(*db_, file, off, size, o_.station, o_.batch, o_.note,
                     [&](std::uint64_t end, const DeliveryStats& s) {
                         {
                             std::lock_guard lock(mutex_);
                             status_.delivered += s;
                         }
                         cursor_.offsets[name] = end;
                         // Saved after every batch, so an interrupted pass re-delivers at most the
                         // batch in flight.
                         cursor_.save(cursor_file_);
                         std::lock_guard lock(mutex_);
                         // A stop without a last pass leaves the rest for the next start.
                         stopped = stop_ && steady_clock::now() >= drain_until_;
                         return !stopped;
                     });
        if (stopped) return false;
    }
    // Entries for files no longer in the directory are dropped, but only after a pass that was not
    // stopped.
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
            // Both time-outs are cut to the remaining drain time, so the last pass cannot outlast
            // stop().
            connect_timeout = std::min(connect_timeout, left);
            query_timeout = std::min(query_timeout, left);
        }
    }
    try {
        // A connection dropped by an earlier failure is opened again here, which also reloads the
        // cursor from its file.
        if (!db_) {
            connect(connect_timeout, query_timeout);
        } else {
            db_->set_timeout(query_timeout);
        }
        return deliver_all();
    } catch (const PgError& e) {
        // Any failure drops the connection; the next pass reconnects, and the lines past the saved
        // offsets are sent again.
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
            // Failed passes double the wait up to retry_max: with retry_first at 1 s the waits are
            // 1, 2, 4, 8 s..., and one success resets it.
            retry = ok ? o_.retry_first : std::min(retry * 2, o_.retry_max);
            // A stop or a wake() ends the wait early; woken_ is cleared so one wake counts once.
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
    // The connection is closed before thread_done_ is set, so stop()'s drain wait covers closing
    // it too.
    db_.reset();
    std::lock_guard lock(mutex_);
    thread_done_ = true;
    cv_.notify_all();
}

std::unique_ptr<RecordSender> start_station_sender(const std::string& conninfo, const fs::path& dir,
                                                   const std::string& station) {
    // With no connection string no sender runs and records stay in their files.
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
