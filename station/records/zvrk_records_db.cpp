// Schema migrations and the batch insert.
#include "station/records/zvrk_records_db.hpp"

#include <algorithm>
#include <set>

namespace zvrk::records {

namespace {

// Any fixed number: the advisory lock that serialises migrations.
constexpr const char* kMigrationLock = "7262830521";

// A batch goes into a staging table of the session by COPY (its values are
// data, never SQL text), then into board_records by one insert that leaves out
// the ids already there; in one transaction, so a batch is in whole or not at
// all, and in one round trip to the server.
const std::string kBatch = std::string(
                               "BEGIN; "
                               "CREATE TEMP TABLE IF NOT EXISTS zvrk_stage (id text, station text, time_ms bigint, "
                               "slot integer, interface text, device text, chip text, family text, mac text, "
                               "jedec_id text, files jsonb, efuse jsonb, attempts integer, duration_ms bigint, "
                               "result text, status text, error_code text, error_message text) "
                               "ON COMMIT DELETE ROWS; "
                               "COPY zvrk_stage (") +
                           kCopyColumns +
                           ") FROM STDIN; "
                           "INSERT INTO board_records (id, station, finished_at, slot, interface, device, chip, "
                           "family, mac, jedec_id, files, efuse, attempts, duration_ms, result, status, error_code, "
                           "error_message) "
                           "SELECT id, station, to_timestamp(time_ms / 1000.0), slot, interface, device, chip, "
                           "family, mac, jedec_id, files, efuse, attempts, duration_ms, result, status, error_code, "
                           "error_message FROM zvrk_stage ON CONFLICT (id) DO NOTHING; "
                           "COMMIT";
// Of kBatch's statements, the insert.
constexpr std::size_t kBatchInsert = 3;

void rollback(PgConnection& db) {
    try {
        db.exec("ROLLBACK");
    } catch (const PgError&) {
        // The connection is gone: the server rolls back by itself.
    }
}

// The new rows of one batch (rows in COPY's text format).
long long insert_rows(PgConnection& db, const std::string& rows) {
    try {
        const auto counts = db.copy_script(kBatch, rows);
        if (counts.size() <= kBatchInsert) throw PgError("database batch: not every statement ran", false);
        return counts[kBatchInsert];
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
