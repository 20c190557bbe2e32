#pragma once
// The database sink: a background thread that copies the station's record
// files into the records database in order, keeping a cursor of what the
// database has confirmed. Slots never meet it: they append to their files as
// always, and the sender reads the files. When the server is down or stalls,
// records wait in their files and the sender catches up when it answers
// again; a record sent twice (a crash between insert and cursor) is stored once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/records/zvrk_pg.hpp"
#include "station/records/zvrk_record_files.hpp"
#include "station/records/zvrk_record_line.hpp"

namespace zvrk::records {

struct DeliveryStats {
    std::uint64_t lines = 0;       // whole lines read
    std::uint64_t inserted = 0;    // new rows
    std::uint64_t duplicates = 0;  // already in the database
    std::uint64_t rejected = 0;    // refused by the server for their data
    std::uint64_t unreadable = 0;  // lines that are no record
    DeliveryStats& operator+=(const DeliveryStats& o);
};

// Delivers the whole lines of `file` from byte `offset` on, up to `until` (or
// its end), `batch` lines a transaction; the next batch is read and made ready
// while one is in the database. After each batch the database confirmed,
// `done(end offset, what it did)`, which returns false to stop there. PgError
// when the database fails: that batch is not known delivered.
void deliver_file(PgConnection& db, const std::filesystem::path& file, std::uint64_t offset, std::uint64_t until,
                  const std::string& station, std::size_t batch, const std::function<void(const std::string&)>& note,
                  const std::function<bool(std::uint64_t, const DeliveryStats&)>& done);

// A whole file from its start (zvrk_records push): the same delivery as the
// sender's, without a cursor.
DeliveryStats push_file(PgConnection& db, const std::filesystem::path& file, const std::string& station,
                        std::size_t batch = 2000, const std::function<void(const std::string&)>& note = {});

struct SenderOptions {
    std::string conninfo;
    std::filesystem::path dir = "log";            // the record files
    std::filesystem::path cursor_file;            // empty: dir/records.cursor
    std::string station;                          // of records that name none
    std::chrono::milliseconds poll{1000};         // between passes while all is delivered
    std::chrono::milliseconds retry_first{1000};  // after a failure, doubling ...
    std::chrono::milliseconds retry_max{30000};   // ... up to this
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds query_timeout{30000};
    std::size_t batch = 2000;
    // A line for the station's log when the sender's state changes (connected,
    // unreachable, a record refused). Never carries the connection string.
    std::function<void(const std::string&)> note;
};

struct SenderStatus {
    bool connected = false;
    DeliveryStats delivered;
    std::string last_error;
};

class RecordSender {
public:
    explicit RecordSender(SenderOptions options);
    ~RecordSender();  // stop() without a last pass
    RecordSender(const RecordSender&) = delete;
    RecordSender& operator=(const RecordSender&) = delete;

    void start();
    // Ends the thread. With `drain`, first one more pass for what the files
    // gained, given at most that long; a server that does not answer is left
    // at once when it is over. Returns within `drain` plus a moment.
    void stop(std::chrono::milliseconds drain = {});
    // Asks for a pass now (otherwise the next poll finds new records).
    void wake();
    SenderStatus status() const;

    // One pass on the calling thread: connects (and migrates) when needed and
    // delivers what the files hold beyond the cursor. True when all of it went.
    bool pass();

private:
    void run();
    void connect(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds query_timeout);
    bool deliver_all();
    void note(const std::string& line) const;
    void set_state(bool connected, const std::string& error);

    SenderOptions o_;
    std::filesystem::path cursor_file_;
    int wake_fd_ = -1;  // readable: stop waiting for the server
    std::unique_ptr<PgConnection> db_;
    Cursor cursor_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    bool thread_done_ = false;
    std::chrono::steady_clock::time_point drain_until_{};
    SenderStatus status_;
    bool noted_down_ = false;
};

// The sink of a station: started when `conninfo` names a database (none
// otherwise), delivering the record files of `dir`, its notes in the console.
std::unique_ptr<RecordSender> start_station_sender(const std::string& conninfo, const std::filesystem::path& dir,
                                                   const std::string& station);

}  // namespace zvrk::records
