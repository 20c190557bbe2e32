// Schema migrations and the batch insert.
#include "station/records/zvrk_records_db.hpp"

#include <algorithm>
#include <set>

namespace zvrk::records {

namespace {

// Any fixed number: the advisory lock that serialises migrations.
constexpr const char* kMigrationLock = "7262830521";

// A batch is one round trip to the server and one transaction, so it is in
// whole or not at all. Its values are data (COPY's text format), never SQL text.
// First straight into board_records: the fastest way in, and what every batch
// of new records takes.
const std::string kBatchNew = std::string("BEGIN; COPY board_records (") + kCopyColumns + ") FROM STDIN; COMMIT";
constexpr std::size_t kBatchNewCopy = 1;  // of its statements, the copy
// A batch that holds a record the database has (sent again after a crash
// before the cursor was saved, or a file pushed again) breaks the key: it goes
// into a staging table of the session, and from there into board_records
// without the ids already there.
const std::string kBatchAgain =
    std::string(
        "BEGIN; "
        "CREATE TEMP TABLE IF NOT EXISTS zvrk_stage (LIKE board_records INCLUDING DEFAULTS) ON COMMIT DELETE ROWS; "
        "COPY zvrk_stage (") +
    kCopyColumns + ") FROM STDIN; INSERT INTO board_records (" + kCopyColumns + ") SELECT " + kCopyColumns +
    " FROM zvrk_stage ON CONFLICT (id) DO NOTHING; COMMIT";
constexpr std::size_t kBatchAgainInsert = 3;  // of its statements, the insert

void rollback(PgConnection& db) {
    try {
        db.exec("ROLLBACK");
    } catch (const PgError&) {
        // The connection is gone: the server rolls back by itself.
    }
}

// The rows the statement numbered `statement` of a batch script took.
long long run_batch(PgConnection& db, const std::string& script, std::size_t statement, const std::string& rows) {
    try {
        const auto counts = db.copy_script(script, rows);
        if (counts.size() <= statement) throw PgError("database batch: not every statement ran", false);
        return counts[statement];
    } catch (const PgError& e) {
        if (!e.connection()) rollback(db);
        throw;
    }
}

// The server refused the values of a record (a data exception or a broken
// constraint). Anything else (a missing table, a full disk, a shutdown) is no
// fault of the records: the batch waits and is sent again.
bool data_fault(const PgError& e) {
    return !e.connection() && (e.sqlstate().rfind("22", 0) == 0 || e.sqlstate().rfind("23", 0) == 0);
}

// The new rows of one batch (rows in COPY's text format).
long long insert_rows(PgConnection& db, const std::string& rows) {
    try {
        return run_batch(db, kBatchNew, kBatchNewCopy, rows);
    } catch (const PgError& e) {
        // A key already there (unique_violation) or values the server refused:
        // the batch again, leaving out what is there (bad values are refused
        // once more, and then sent record by record).
        if (!data_fault(e)) throw;
    }
    return run_batch(db, kBatchAgain, kBatchAgainInsert, rows);
}

}  // namespace

std::vector<int> migrate(PgConnection& db) {
    std::vector<int> applied;
    for (const auto& m : migrations()) {
        db.exec("BEGIN");
        try {
            db.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock});
            db.exec(
                "CREATE TABLE IF NOT EXISTS zvrk_schema_migrations (version integer PRIMARY KEY, name text NOT NULL, "
                "applied_at timestamptz NOT NULL DEFAULT now())");
            const auto have =
                db.exec("SELECT 1 FROM zvrk_schema_migrations WHERE version = $1", {std::to_string(m.version)});
            if (have.rows() == 0) {
                // A migration may rework every row of a large table: it gets at
                // least 10 minutes (a stop still ends the wait at once).
                const auto timeout = db.timeout();
                db.set_timeout(std::max(timeout, std::chrono::milliseconds(std::chrono::minutes(10))));
                try {
                    db.exec_script(m.sql);
                } catch (...) {
                    db.set_timeout(timeout);
                    throw;
                }
                db.set_timeout(timeout);
                db.exec("INSERT INTO zvrk_schema_migrations (version, name) VALUES ($1, $2)",
                        {std::to_string(m.version), m.name});
                applied.push_back(m.version);
            }
            db.exec("COMMIT");
        } catch (const PgError& e) {
            if (!e.connection()) rollback(db);
            throw;
        }
    }
    return applied;
}

RecordBatch make_batch(std::vector<LineRecord> records) {
    RecordBatch b;
    b.rows.reserve(records.size() * 512);
    for (const auto& r : records) append_copy_row(b.rows, r);
    b.records = std::move(records);
    return b;
}

InsertResult insert_records(PgConnection& db, const RecordBatch& batch) {
    InsertResult r;
    const auto& records = batch.records;
    if (records.empty()) return r;
    try {
        r.inserted = static_cast<std::size_t>(insert_rows(db, batch.rows));
        r.duplicates = records.size() - r.inserted;
        return r;
    } catch (const PgError& e) {
        if (!data_fault(e)) throw;
        if (records.size() == 1) {
            r.rejected = 1;
            r.rejected_ids.push_back(records[0].id);
            return r;
        }
    }
    for (const auto& rec : records) {
        std::string row;
        append_copy_row(row, rec);
        try {
            if (insert_rows(db, row) > 0) {
                ++r.inserted;
            } else {
                ++r.duplicates;
            }
        } catch (const PgError& e) {
            if (!data_fault(e)) throw;
            ++r.rejected;
            r.rejected_ids.push_back(rec.id);
        }
    }
    return r;
}

InsertResult insert_records(PgConnection& db, const std::vector<LineRecord>& records) {
    return insert_records(db, make_batch(records));
}

}  // namespace zvrk::records
