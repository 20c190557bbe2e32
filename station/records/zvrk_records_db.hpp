#pragma once
// The records database: its schema (numbered migrations compiled into the
// program from station/records/migrations/) and the batch insert keyed on
// the record id, so a record delivered twice is stored once.
#include <string>
#include <vector>

#include "station/records/zvrk_pg.hpp"
#include "station/records/zvrk_record_line.hpp"

namespace zvrk::records {

struct Migration {
    int version = 0;
    std::string name;  // file name
    std::string sql;
};
// The migrations of the tree, by version.
const std::vector<Migration>& migrations();

// Applies the migrations the database lacks, each in its own transaction,
// under a lock that serialises stations migrating at once. The versions newly applied.
std::vector<int> migrate(PgConnection& db);

struct InsertResult {
    std::size_t inserted = 0;    // new rows
    std::size_t duplicates = 0;  // already there (same id)
    std::size_t rejected = 0;    // refused by the server (logged by id)
    std::vector<std::string> rejected_ids;
};

// Records made ready for the database: their rows in COPY's text format, made
// apart from the insert, so the next batch can be made while one is sent.
struct RecordBatch {
    std::vector<LineRecord> records;
    std::string rows;
};
RecordBatch make_batch(std::vector<LineRecord> records);

// Inserts the records in one transaction; when the server refuses the batch
// for its data, record by record, so one bad record never holds back the
// others. PgError when the server is gone or fails: nothing is known delivered.
InsertResult insert_records(PgConnection& db, const RecordBatch& batch);
InsertResult insert_records(PgConnection& db, const std::vector<LineRecord>& records);

}  // namespace zvrk::records
