// The records sink against a real PostgreSQL server: the schema and its hour
// counts, the batch insert keyed on id with every value as data, the sender
// through a server that is down, stopped mid-run or frozen, two stations at
// once, and zvrk_records push.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "records/records_fixture.hpp"
#include "station/records/zvrk_record_sender.hpp"
#include "station/records/zvrk_records_db.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::records {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::PgEnvironment;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

// Rows of the hour counts that differ from counts made now from the rows
// themselves (0: they agree), both ways.
long long hour_count_mismatches(PgConnection& db) {
    const std::string hour = "date_trunc('hour', finished_at AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'";
    const std::string hours = "SELECT " + hour +
                              ", station, slot, count(*), count(*) FILTER (WHERE result = 'success') "
                              "FROM board_records GROUP BY 1, 2, 3";
    const std::string errors =
        "SELECT " + hour +
        ", error_code, count(*), max(error_message) FROM board_records WHERE result <> 'success' "
        "GROUP BY 1, 2";
    return db
        .exec("SELECT (SELECT count(*) FROM ((SELECT hour, station, slot, boards, passed FROM board_hours EXCEPT ALL " +
              hours + ") UNION ALL (" + hours +
              " EXCEPT ALL SELECT hour, station, slot, boards, passed FROM board_hours)) AS d) + "
              "(SELECT count(*) FROM ((SELECT hour, error_code, boards, error_message FROM board_hour_errors EXCEPT "
              "ALL " +
              errors + ") UNION ALL (" + errors +
              " EXCEPT ALL SELECT hour, error_code, boards, error_message FROM board_hour_errors)) AS e)")
        .whole(0, 0);
}

class RecordsDb : public ::testing::Test {
protected:
    void SetUp() override { test::drop_records_tables(); }

    SenderOptions options(const fs::path& dir, const std::string& station = "st1") {
        SenderOptions o;
        o.conninfo = PgEnvironment::server().conninfo();
        o.dir = dir;
        o.station = station;
        o.poll = 20ms;
        o.retry_first = 20ms;
        o.retry_max = 200ms;
        o.connect_timeout = 500ms;
        o.query_timeout = 500ms;
        o.batch = 300;
        o.note = [this](const std::string& l) {
            std::lock_guard lock(notes_mutex_);
            notes_ += l + "\n";
        };
        return o;
    }
    std::string notes() {
        std::lock_guard lock(notes_mutex_);
        return notes_;
    }

    TempDir dir_;
    std::mutex notes_mutex_;
    std::string notes_;
};

TEST_F(RecordsDb, MigrationsApplyOnceWithTheReportIndexes) {
    auto db = test::connect_test_db();
    const auto first = migrate(db);
    ASSERT_EQ(first.size(), migrations().size());
    EXPECT_TRUE(migrate(db).empty());
    const auto idx = db.exec("SELECT indexname FROM pg_indexes WHERE tablename = $1 ORDER BY indexname",
                             {std::string("board_records")});
    std::vector<std::string> names;
    for (int i = 0; i < idx.rows(); ++i) names.emplace_back(idx.text(i, 0));
    EXPECT_EQ(names, (std::vector<std::string>{"board_records_files", "board_records_mac", "board_records_pkey",
                                               "board_records_time"}));
}

TEST_F(RecordsDb, BadRecordIsRefusedAloneAndTheBatchGoesIn) {
    auto db = test::connect_test_db();
    migrate(db);
    std::vector<LineRecord> recs;
    for (int i = 0; i < 5; ++i)
        recs.push_back(
            *read_record_line(test::record_line(i), {"records-20261217.jsonl", static_cast<std::uint64_t>(i), "s"}));
    recs[2].time_ms = 9'000'000'000'000'000'000LL;  // beyond the years a timestamp holds
    const auto r = insert_records(db, recs);
    EXPECT_EQ(r.inserted, 4u);
    EXPECT_EQ(r.rejected, 1u);
    EXPECT_EQ(r.rejected_ids, std::vector<std::string>{recs[2].id});
    const auto again = insert_records(db, recs);
    EXPECT_EQ(again.inserted, 0u);
    EXPECT_EQ(again.duplicates, 4u);
}

// Files pushed twice, one with a non-ASCII path: every record once, texts exact.
TEST_F(RecordsDb, PushTwiceStoresEachRecordOnce) {
    const fs::path f = dir_.path() / "records-20261217.jsonl";
    test::append_lines(f, 0, 250);
    const std::string path = "/数据/固件 ü/app<1>.bin";
    {
        std::ofstream out(f, std::ios::app);
        out << test::record_line(900, "line3-pc2", "failure", path) << "\nnot a record\n";
    }
    const auto push = [&] {
        return test::run_tool({(test::bin_dir() / "zvrk_records").string(), "push", "--database",
                               PgEnvironment::server().conninfo(), "--station", "line3-pc1", f.string()});
    };
    const auto first = push();
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("252 lines, 251 new, 0 already there, 0 refused, 1 no record"), std::string::npos)
        << first.output;
    const auto second = push();
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("252 lines, 0 new, 251 already there"), std::string::npos) << second.output;
    EXPECT_EQ(test::count_rows(), 251);
    EXPECT_EQ(test::count_station("line3-pc1"), 250);
    auto db = test::connect_test_db();
    const auto row = db.exec("SELECT files->0->>'file', error_message FROM board_records WHERE id = $1",
                             {std::string("line3-pc2/run1/900")});
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(row.text(0, 0), path);
    EXPECT_EQ(row.text(0, 1), "ZVRK FLASH WRITE FAIL");
}

TEST_F(RecordsDb, PushRefusesAPasswordOnTheCommandLine) {
    const fs::path f = dir_.path() / "records-20261217.jsonl";
    test::append_lines(f, 0, 1);
    const auto r = test::run_tool({(test::bin_dir() / "zvrk_records").string(), "push", "--database",
                                   PgEnvironment::server().conninfo() + " password=s3cret-pw", f.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("~/.pgpass"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
}

// The server is down when the station starts, stopped mid-run and started
// again: records written all along arrive, each once, in the end.
TEST_F(RecordsDb, SenderWaitsOutAServerThatIsDownAndCatchesUp) {
    auto& server = PgEnvironment::server();
    const fs::path log = dir_.path() / "log";
    const fs::path file = log / "records-20261217.jsonl";
    server.stop();
    RecordSender sender(options(log));
    sender.start();
    test::append_lines(file, 0, 100);
    ASSERT_TRUE(eventually([&] { return !sender.status().last_error.empty(); }));
    EXPECT_FALSE(sender.status().connected);
    server.start();
    ASSERT_TRUE(eventually([&] { return sender.status().delivered.inserted == 100; })) << notes();
    server.stop();
    test::append_lines(file, 100, 100);
    ASSERT_TRUE(eventually([&] { return !sender.status().connected; })) << notes();
    server.start();
    test::append_lines(file, 200, 100);
    ASSERT_TRUE(eventually([&] { return sender.status().delivered.inserted == 300; })) << notes();
    sender.stop();
    EXPECT_EQ(test::count_rows(), 300);
    EXPECT_EQ(sender.status().delivered.duplicates, 0u);
    // One line per change of state, not one per retry (besides one per migration applied).
    const std::string n = notes();
    EXPECT_EQ(std::count(n.begin(), n.end(), '\n'), 4 + static_cast<long>(migrations().size())) << n;
    EXPECT_EQ(Cursor::load(log / "records.cursor").offsets.at("records-20261217.jsonl"), fs::file_size(file));
}

// A server that accepts and never answers: the sender gives up within its
// time-out, a stop does not wait for the server, and after the server thaws
// nothing is lost or doubled.
TEST_F(RecordsDb, FrozenServerHoldsNothingUp) {
    auto& server = PgEnvironment::server();
    const fs::path log = dir_.path() / "log";
    const fs::path file = log / "records-20261217.jsonl";
    test::append_lines(file, 0, 50);
    {
        auto o = options(log);
        o.query_timeout = 60s;  // only the stop may end the wait
        RecordSender sender(o);
        sender.start();
        ASSERT_TRUE(eventually([&] { return sender.status().delivered.inserted == 50; })) << notes();
        server.pause();
        test::append_lines(file, 50, 50);
        sender.wake();
        std::this_thread::sleep_for(100ms);  // the sender is now waiting on the frozen server
        const auto t0 = std::chrono::steady_clock::now();
        sender.stop(200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    }
    {
        RecordSender sender(options(log));
        sender.start();
        ASSERT_TRUE(eventually([&] { return !sender.status().last_error.empty(); }, 5s));
        EXPECT_FALSE(sender.status().connected);
        server.resume();
        ASSERT_TRUE(eventually([&] { return test::count_rows() == 100; })) << notes();
        sender.stop();
    }
    EXPECT_EQ(test::count_rows(), 100);
}

// A crash between the insert and the cursor update sends records again: the
// database keeps one row each.
TEST_F(RecordsDb, RecordsSentAgainAfterALostCursorAreStoredOnce) {
    const fs::path log = dir_.path() / "log";
    test::append_lines(log / "records-20261217.jsonl", 0, 120);
    test::append_lines(log / "records-20261218.jsonl", 200, 30);
    // Batches of 50: the next batch of a file is read while one is in the database.
    auto o = options(log);
    o.batch = 50;
    RecordSender first(o);
    ASSERT_TRUE(first.pass()) << notes();
    EXPECT_EQ(first.status().delivered.inserted, 150u);
    EXPECT_EQ(Cursor::load(log / "records.cursor").offsets.at("records-20261217.jsonl"),
              fs::file_size(log / "records-20261217.jsonl"));
    fs::remove(log / "records.cursor");
    RecordSender again(o);
    ASSERT_TRUE(again.pass()) << notes();
    EXPECT_EQ(again.status().delivered.inserted, 0u);
    EXPECT_EQ(again.status().delivered.duplicates, 150u);
    EXPECT_EQ(test::count_rows(), 150);
}

// Two stations writing and delivering at once into one database, with old
// records (ids made from the station name) and the writers never waiting.
TEST_F(RecordsDb, TwoStationsAtOnce) {
    const fs::path a = dir_.path() / "a" / "log";
    const fs::path b = dir_.path() / "b" / "log";
    fs::create_directories(a);
    fs::create_directories(b);
    RecordSender sa(options(a, "line3-pc1"));
    RecordSender sb(options(b, "line3-pc2"));
    sa.start();
    sb.start();
    std::thread wa([&] {
        for (int i = 0; i < 400; i += 20) test::append_lines(a / "records-20261217.jsonl", i, 20);
    });
    std::thread wb([&] {
        for (int i = 0; i < 400; i += 20) test::append_lines(b / "records-20261217.jsonl", i, 20);
    });
    wa.join();
    wb.join();
    ASSERT_TRUE(eventually([&] { return test::count_rows() == 800; })) << notes();
    sa.stop();
    sb.stop();
    EXPECT_EQ(test::count_station("line3-pc1"), 400);
    EXPECT_EQ(test::count_station("line3-pc2"), 400);
    auto db = test::connect_test_db();
    EXPECT_EQ(hour_count_mismatches(db), 0);
}

LineRecord record(int n, const std::string& station = "st1") {
    return *read_record_line(test::record_line(n, station), {"records-20261217.jsonl", 0, station});
}

// Texts that could end a COPY field or row, read as NULL or as SQL, and times
// at the edges go in and come back exactly.
TEST_F(RecordsDb, EveryValueGoesInAsData) {
    auto db = test::connect_test_db();
    migrate(db);
    const std::string hostile[] = {
        "tab\there",
        "line\nbreak",
        "carriage\rreturn",
        "back\\slash\\",
        "\\N",
        "\\.",
        "end\n\\.\n",
        "'); DROP TABLE board_records; --",
        "\"quoted\" ü 数据",
        "trailing\\",
    };
    const long long times[] = {0, -1, 1797494400123, -62135596800001, 253402300799999};
    std::vector<LineRecord> recs;
    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        LineRecord r = record(static_cast<int>(i));
        r.id = hostile[i] + "/" + std::to_string(i);
        r.station = hostile[i];
        r.device = hostile[i];
        r.mac = hostile[i];
        r.error_message = hostile[i];
        r.files = JsonValue{JsonArray{JsonValue{JsonObject{{"file", JsonValue{hostile[i]}}}}}};
        r.time_ms = times[i % std::size(times)];
        recs.push_back(r);
    }
    const auto first = insert_records(db, recs);
    ASSERT_EQ(first.inserted, recs.size());
    for (const auto& r : recs) {
        const auto row = db.exec(
            "SELECT station, device, mac, error_message, files->0->>'file', "
            "(extract(epoch FROM finished_at) * 1000)::bigint, jedec_id IS NULL, efuse IS NULL FROM board_records "
            "WHERE id = $1",
            {r.id});
        ASSERT_EQ(row.rows(), 1) << r.id;
        for (int c = 0; c < 5; ++c) EXPECT_EQ(row.text(0, c), r.station) << r.id << " column " << c;
        EXPECT_EQ(row.whole(0, 5), r.time_ms) << r.id;
        EXPECT_EQ(row.text(0, 6), "f");
        EXPECT_EQ(row.text(0, 7), "t");
    }
    EXPECT_EQ(test::count_rows(), static_cast<long long>(recs.size()));
}

// A batch that holds records the database has (sent again after a crash before
// the cursor was saved) adds only the others, and their hour counts once.
TEST_F(RecordsDb, BatchWithKnownRecordsAddsOnlyTheNewOnes) {
    auto db = test::connect_test_db();
    migrate(db);
    std::vector<LineRecord> recs;
    for (int i = 0; i < 10; ++i) recs.push_back(record(i));
    const auto first = insert_records(db, std::vector<LineRecord>(recs.begin() + 3, recs.begin() + 7));
    EXPECT_EQ(first.inserted, 4u);
    const auto again = insert_records(db, recs);
    EXPECT_EQ(again.inserted, 6u);
    EXPECT_EQ(again.duplicates, 4u);
    EXPECT_EQ(test::count_rows(), 10);
    EXPECT_EQ(db.exec("SELECT sum(boards)::bigint FROM board_hours").whole(0, 0), 10);
    EXPECT_EQ(hour_count_mismatches(db), 0);
}

// The hour counts equal the rows however the rows change: the sender's
// batches, a row written by hand, a clean-up that deletes or moves rows, a truncate.
TEST_F(RecordsDb, HourCountsFollowEveryChangeOfTheRows) {
    auto db = test::connect_test_db();
    migrate(db);
    std::vector<LineRecord> recs;
    for (int i = 0; i < 400; i += 7) {
        recs.push_back(record(i * 37, i % 2 == 0 ? "st1" : "st2"));
        if (i % 3 == 0) recs.back().result = "failure", recs.back().error_code = i % 2 == 0 ? "0036" : "0030";
    }
    insert_records(db, recs);
    const char* changes[] = {
        "INSERT INTO board_records (id, station, finished_at, slot, interface, device, chip, family, files, attempts, "
        "duration_ms, result, status, error_code, error_message) VALUES ('by-hand', 'st3', '2026-12-17 "
        "07:59:59.999+00', "
        "2, 'uart', 'd', 'zv320', 'zv320', '[]', 1, 1, 'failure', 'x', '0036', 'ZVRK FLASH WRITE FAIL')",
        "DELETE FROM board_records WHERE slot = 3",
        "UPDATE board_records SET finished_at = finished_at + interval '90 minutes' WHERE slot = 5",
        "UPDATE board_records SET result = 'failure', error_code = '0001' WHERE slot = 1",
        "UPDATE board_records SET station = 'st9' WHERE station = 'st2'",
    };
    ASSERT_EQ(hour_count_mismatches(db), 0);
    for (const char* change : changes) {
        db.exec(change);
        EXPECT_EQ(hour_count_mismatches(db), 0) << change;
    }
    EXPECT_GT(db.exec("SELECT count(*) FROM board_hour_errors WHERE error_code = '0001'").whole(0, 0), 0);
    db.exec("TRUNCATE board_records");
    EXPECT_EQ(
        db.exec("SELECT (SELECT count(*) FROM board_hours) + (SELECT count(*) FROM board_hour_errors)").whole(0, 0), 0);
}

// A database that has records from before the hour counts gets them counted
// by the migration that brings them, and keeps counting.
TEST_F(RecordsDb, MigrationCountsTheRowsAlreadyThere) {
    auto db = test::connect_test_db();
    ASSERT_GE(migrations().size(), 2u);
    db.exec(
        "CREATE TABLE zvrk_schema_migrations (version integer PRIMARY KEY, name text NOT NULL, "
        "applied_at timestamptz NOT NULL DEFAULT now())");
    db.exec_script(migrations()[0].sql);
    db.exec("INSERT INTO zvrk_schema_migrations (version, name) VALUES ($1, $2)",
            {std::to_string(migrations()[0].version), migrations()[0].name});
    std::vector<LineRecord> recs;
    for (int i = 0; i < 300; ++i) recs.push_back(record(i * 61, i % 3 == 0 ? "st1" : "st2"));
    recs[5].result = "failure";
    recs[5].error_code = "0036";
    ASSERT_EQ(insert_records(db, recs).inserted, 300u);
    EXPECT_EQ(migrate(db).size(), migrations().size() - 1);
    EXPECT_EQ(db.exec("SELECT sum(boards)::bigint FROM board_hours").whole(0, 0), 300);
    EXPECT_EQ(hour_count_mismatches(db), 0);
    ASSERT_EQ(insert_records(db, {record(99999, "st1")}).inserted, 1u);
    EXPECT_EQ(hour_count_mismatches(db), 0);
}

}  // namespace
}  // namespace zvrk::records
