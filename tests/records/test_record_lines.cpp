// Record lines as the sink and the report read them, the record files read a
// piece at a time, the cursor, and the station's mfg_database setting. No server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "station/records/zvrk_json.hpp"
#include "station/records/zvrk_pg.hpp"
#include "station/records/zvrk_record_files.hpp"
#include "station/records/zvrk_record_line.hpp"
#include "station/zvrk_station_settings.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::records {
namespace {

namespace fs = std::filesystem;

struct JsonCase {
    const char* name;
    std::string input;
    const char* expected;  // compact JSON text; nullptr: not JSON
};

class JsonRead : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonRead, GivesCleanText) {
    const auto& c = GetParam();
    const auto v = parse_json(c.input);
    if (c.expected == nullptr) {
        EXPECT_FALSE(v.has_value()) << c.input;
    } else {
        ASSERT_TRUE(v.has_value()) << c.input;
        EXPECT_EQ(json_text(*v), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRead,
    ::testing::Values(JsonCase{"Escapes", R"({"a":"q\"b\\n\n\t\/"})", R"({"a":"q\"b\\n\n\t/"})"},
                      JsonCase{"SurrogatePair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
                      JsonCase{"LoneSurrogate", R"(["\ud83dx"])", "[\"\xEF\xBF\xBDx\"]"},
                      // The database refuses NUL in text and bytes that are no UTF-8.
                      JsonCase{"NulEscape", R"(["a\u0000b"])",
                               "[\"a\xEF\xBF\xBD"
                               "b\"]"},
                      JsonCase{"RawLatin1Byte", "[\"caf\xE9.bin\"]", "[\"caf\xEF\xBF\xBD.bin\"]"},
                      JsonCase{"Overlong", "[\"\xC0\xAF\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
                      JsonCase{"Numbers", "[0,-1.5,2e3,12345678901234]", "[0,-1.5,2e3,12345678901234]"},
                      JsonCase{"Literals", " {\"t\":true,\"f\":false,\"n\":null} ", R"({"t":true,"f":false,"n":null})"},
                      JsonCase{"TrailingText", "{} x", nullptr}, JsonCase{"UnclosedString", "[\"abc]", nullptr},
                      JsonCase{"ControlInString", "[\"a\nb\"]", nullptr}, JsonCase{"LeadingZero", "[01]", nullptr},
                      JsonCase{"TooDeep", std::string(100, '[') + std::string(100, ']'), nullptr},
                      JsonCase{"TrailingComma", "[1,]", nullptr}),
    [](const auto& info) { return info.param.name; });

struct TimeCase {
    const char* text;
    std::optional<long long> ms;
};

TEST(IsoTime, ReadsOffsetsAndRefusesLocalTimes) {
    const TimeCase cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2024-03-01T10:20:30.250+01:00", 1709284830250},
        {"2024-03-01T09:20:30.25Z", 1709284830250},
        {"2024-03-01T04:50:30.250-04:30", 1709284830250},
        {"2024-03-01T10:20:30+0100", 1709284830000},
        {"2024-03-01T10:20:30.250", std::nullopt},  // no offset: no point in time
        {"2024-13-01T10:20:30Z", std::nullopt},
        {"2024-03-01 10:20", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso_time(c.text), c.ms) << c.text;
}

// The database reads these texts as exactly the millisecond given.
TEST(IsoTime, DatabaseTextOfATime) {
    const std::pair<long long, const char*> cases[] = {
        {0, "1970-01-01 00:00:00.000+00"},
        {-1, "1969-12-31 23:59:59.999+00"},
        {1709284830250, "2024-03-01 09:20:30.250+00"},
        {1709164800000 - 1, "2024-02-28 23:59:59.999+00"},
        {1709164800000, "2024-02-29 00:00:00.000+00"},
        {253402300799999, "9999-12-31 23:59:59.999+00"},
        {-62135596800000, "0001-01-01 00:00:00.000+00"},
        {-62135596800001, "0001-12-31 23:59:59.999+00 BC"},  // no year 0
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(timestamp_text(ms), text) << ms;
}

const std::string kNewRecord =
    R"({"time":"2026-12-17T10:30:00.000+01:00","station":"line3-pc2","id":"line3-pc2/20261217T103000/42","slot":3,)"
    R"("interface":"uart","device":"/dev/ttyUSB2","chip":"zv320","family":"zv320","mac":"a1b2c3d4e5f6",)"
    R"("jedec_id":"ef4016","files":[{"file":"/img/app.bin","address":"0x00002000","size":4096,"sha256":"ab12",)"
    R"("digest_matched":true}],"efuse":null,"attempts":1,"duration_ms":5123,"result":"success","status":"成功",)"
    R"("error_code":"","error_message":""})";

const std::string kOldRecord =
    R"({"time":"2026-12-17T10:31:00.000+01:00","slot":4,"interface":"uart","device":"/dev/ttyUSB3","chip":"zv320",)"
    R"("family":"zv320","mac":null,"jedec_id":null,"files":[],"efuse":null,"attempts":3,"duration_ms":9000,)"
    R"("result":"failure","status":"失败","error_code":"0036"})";

TEST(RecordLine, KeepsTheIdAndStationARecordCarries) {
    const auto r = read_record_line(kNewRecord, {"records-20261217.jsonl", 0, "other"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, "line3-pc2/20261217T103000/42");
    EXPECT_EQ(r->station, "line3-pc2");
    EXPECT_EQ(r->time_ms, 1797499800000);  // 09:30 UTC
    EXPECT_EQ(r->slot, 3);
    EXPECT_EQ(r->mac, "a1b2c3d4e5f6");
    EXPECT_EQ(r->digests(), std::vector<std::string>{"ab12"});
    EXPECT_EQ(r->status, "成功");
}

TEST(RecordLine, OldRecordsGetStationIdAndErrorMeaningOnRead) {
    const auto a = read_record_line(kOldRecord, {"records-20261217.jsonl", 1234, "line3-pc2"});
    const auto b = read_record_line(kOldRecord, {"records-20261217.jsonl", 1234, "line3-pc2"});
    const auto c = read_record_line(kOldRecord, {"records-20261217.jsonl", 5678, "line3-pc2"});
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->station, "line3-pc2");
    EXPECT_EQ(a->id.rfind("line3-pc2/records-20261217.jsonl/1234/", 0), 0u) << a->id;
    EXPECT_EQ(a->id, b->id);  // the same line read again: the same record
    EXPECT_NE(a->id, c->id);
    // Another working directory of the same station: same file name and
    // offset, another line.
    std::string other = kOldRecord;
    other.replace(other.find("ttyUSB3"), 7, "ttyUSB4");
    EXPECT_NE(read_record_line(other, {"records-20261217.jsonl", 1234, "line3-pc2"})->id, a->id);
    EXPECT_EQ(a->error_message, "ZVRK FLASH WRITE FAIL");
    EXPECT_TRUE(a->mac.empty());
}

TEST(RecordLine, LinesThatAreNoRecordAreRefused) {
    const char* lines[] = {
        "",
        "not json",
        "[1,2]",
        R"({"slot":1,"result":"success"})",                               // no time
        R"({"time":"2026-12-17T10:30:00Z","result":"success"})",          // no slot
        R"({"time":"2026-12-17T10:30:00Z","slot":1})",                    // no result
        R"({"time":"2026-12-17T10:30:00","slot":1,"result":"success"})",  // no offset
        R"({"time":"2026-12-17T10:30:00Z","slot":-1,"result":"success"})",
    };
    for (const char* l : lines) EXPECT_FALSE(read_record_line(l, {"records-20261217.jsonl", 0, "s"})) << l;
}

// Only the known fields go into a row: a line that carries more (a key, efuse
// data) never hands it on.
TEST(RecordLine, RowHoldsOnlyTheKnownFields) {
    std::string line = kNewRecord;
    line.pop_back();
    line += R"(,"mfg_key":"00112233445566778899aabbccddeeff","aes_iv":"0f0e0d0c0b0a09080706050403020100")";
    line.replace(line.find(R"("efuse":null)"), 12,
                 R"("efuse":{"file":"efuse.bin","data":"deadbeefcafe","data_sha256":"d1","mask_sha256":"m1",)"
                 R"("written":true,"key":"feedfacefeedface"})");
    line.replace(line.find(R"("digest_matched":true)"), 21, R"("digest_matched":true,"key":"c0ffeec0ffee")");
    line += "}";
    const auto r = read_record_line(line, {"records-20261217.jsonl", 0, "s"});
    ASSERT_TRUE(r.has_value());
    std::string row;
    append_copy_row(row, *r);
    for (const char* secret : {"00112233445566778899aabbccddeeff", "0f0e0d0c0b0a09080706050403020100", "deadbeefcafe",
                               "feedfacefeedface", "c0ffeec0ffee"})
        EXPECT_EQ(row.find(secret), std::string::npos) << secret;
    EXPECT_NE(row.find(R"("data_sha256":"d1")"), std::string::npos) << row;
    // One row of 18 values.
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 17) << row;
    EXPECT_EQ(row.find('\n'), row.size() - 1) << row;
}

TEST(RecordFiles, WholeLinesOnlyAndTheirOffsets) {
    TempDir dir;
    dir.write("records-20261217.jsonl", "first\nsecond\nthird-unfinished");
    const fs::path f = dir.path() / "records-20261217.jsonl";
    auto c = read_lines(f, 0, 100);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].text, "first");
    EXPECT_EQ(c.lines[1].offset, 6u);
    EXPECT_EQ(c.end, 13u);  // the unfinished line waits for its break
    c = read_lines(f, 0, 1);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.end, 6u);
    std::ofstream(f, std::ios::app) << "\n";
    c = read_lines(f, 13, 100);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].text, "third-unfinished");
    EXPECT_EQ(c.end, 30u);
}

TEST(RecordFiles, AnOverlongLineIsPassedNotReturned) {
    TempDir dir;
    dir.write("records-20261217.jsonl", "a\n" + std::string(5000, 'x') + "\nb\n");
    const auto c = read_lines(dir.path() / "records-20261217.jsonl", 0, 100, 1000);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].text, "a");
    EXPECT_EQ(c.lines[1].text, "b");
    EXPECT_EQ(c.lines[1].offset, 5003u);
    EXPECT_EQ(c.end, 5005u);
}

TEST(RecordFiles, OnlyRecordFilesOldestFirst) {
    TempDir dir;
    for (const char* n : {"records-20261218.jsonl", "records-20261217.jsonl", "2026.log", "records-2026121.jsonl",
                          "records.cursor", "records-2026121x.jsonl"})
        dir.write(n, "");
    const auto files = record_files(dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "records-20261217.jsonl");
    EXPECT_EQ(files[1].filename(), "records-20261218.jsonl");
    EXPECT_TRUE(record_files(dir.path() / "missing").empty());
}

TEST(Cursor, RoundTripAndUnreadableStartsOver) {
    TempDir dir;
    const fs::path f = dir.path() / "records.cursor";
    EXPECT_TRUE(Cursor::load(f).offsets.empty());
    Cursor c;
    c.target = "/run/pg:5432/line";
    c.offsets["records-20261217.jsonl"] = 123456789012;
    c.offsets["records-20261218.jsonl"] = 0;
    c.save(f);
    const Cursor back = Cursor::load(f);
    EXPECT_EQ(back.target, c.target);
    EXPECT_EQ(back.offsets, c.offsets);
    dir.write("records.cursor", "target x\n12x records-20261217.jsonl\n");
    EXPECT_TRUE(Cursor::load(f).offsets.empty());
}

TEST(DatabaseSetting, APasswordIsRefusedAndNeverRepeated) {
    const char* refused[] = {"host=db1 dbname=line password=s3cret-pw", "postgresql://mes:s3cret-pw@db1/line",
                             "postgresql://db1/line?password=s3cret-pw"};
    for (const char* c : refused) {
        const auto p = connection_string_problem(c);
        ASSERT_TRUE(p.has_value()) << c;
        EXPECT_NE(p->find("~/.pgpass"), std::string::npos);
        EXPECT_EQ(p->find("s3cret"), std::string::npos);
    }
    for (const char* c : {"", "host=db1 dbname=line user=mes", "postgresql://mes@db1:5433/line"})
        EXPECT_FALSE(connection_string_problem(c).has_value()) << c;
    // An unreadable string is refused without quoting it.
    const auto bad = connection_string_problem("host=db1 s3cret-pw");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->find("s3cret"), std::string::npos);
}

TEST(DatabaseSetting, RestoredSavedAndKeptByASaveWithoutOne) {
    TempDir dir;
    const std::string file = dir.file("config.toml");
    station::Settings s;
    s.database = "host=db1 dbname=line";
    station::save_settings(s, file);
    auto r = station::restore_settings(file);
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_EQ(r.settings.database, "host=db1 dbname=line");
    // The window's settings carry no database: saving them keeps the file's.
    station::save_settings(station::Settings{}, file);
    EXPECT_EQ(station::restore_settings(file).settings.database, "host=db1 dbname=line");
    // No key: the database stays off, nothing else changes.
    station::Settings off;
    off.database = "";
    station::save_settings(off, file);
    r = station::restore_settings(file);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_FALSE(r.settings.database.has_value());
    EXPECT_EQ(dir.read("config.toml").find("mfg_database"), std::string::npos);
}

TEST(DatabaseSetting, APasswordInTheFileIsARestoreError) {
    TempDir dir;
    const std::string file = dir.file("config.toml");
    station::save_settings(station::Settings{}, file);
    std::ofstream(file, std::ios::app) << "mfg_database = \"host=db1 password=s3cret-pw\"\n";
    const auto r = station::restore_settings(file);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->find("~/.pgpass"), std::string::npos) << *r.error;
    EXPECT_EQ(r.error->find("s3cret"), std::string::npos) << *r.error;
    EXPECT_FALSE(r.settings.database.has_value());
}

}  // namespace
}  // namespace zvrk::records
