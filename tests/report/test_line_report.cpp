// The line report: its numbers from records, the same numbers from the
// records database, the page's escaping, and the page in a real headless
// chromium, read back and compared with the records.
#include <gtest/gtest.h>

#include <regex>

#include "records/records_fixture.hpp"
#include "report/zvrk_line_report.hpp"
#include "station/records/zvrk_record_sender.hpp"
#include "station/records/zvrk_records_db.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::report {
namespace {

namespace fs = std::filesystem;
using test::PgEnvironment;

// Registering with gtest hands ownership of the PgEnvironment to the framework, which sets it up
// before any test runs; the pointer is kept only so the registration happens during static
// initialisation.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

// One hour in milliseconds, 3,600,000; all times in these tests are epoch milliseconds.
constexpr long long kHour = 3600 * 1000;
// 2026-12-17T08:00:00Z
constexpr long long kT0 = 1797494400000;

// Formats epoch milliseconds as UTC ISO-8601 with three fraction digits and a Z. For example, kT0
// + 5 gives "2026-12-17T08:00:00.005Z". The same text goes into the records and into the page's
// query string.
std::string iso(long long ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[8];
    // ".005Z" is five characters plus the terminator, so eight bytes leave room.
    std::snprintf(frac, sizeof frac, ".%03lldZ", ms % 1000);
    return std::string(buf) + frac;
}

// The fields that differ between the records of this test; `file` keeps its default unless a case
// gives a hostile path.
struct Board {
    long long time_ms;
    std::string station;
    int slot;
    std::string result;
    std::string code;
    std::string file = "/img/app.bin";
};

// Builds one JSONL record by hand. `n` makes the run id unique and varies the mac suffix (10..99)
// and the sha256 fill letter ('a'..'f'). `digest_matched` follows `result`. Station, id and file
// go through json_quote, so the hostile names still make valid JSON.
std::string line(const Board& b, int n) {
    const std::string ok = b.result == "success" ? "true" : "false";
    return "{\"time\":\"" + iso(b.time_ms) + "\",\"station\":" + records::json_quote(b.station) +
           ",\"id\":" + records::json_quote(b.station + "/run/" + std::to_string(n)) +
           ",\"slot\":" + std::to_string(b.slot) +
           ",\"interface\":\"uart\",\"device\":\"/dev/"
           "ttyUSB0\",\"chip\":\"zv320\",\"family\":\"zv320\",\"mac\":\"a1b2c3d4e5" +
           std::to_string(10 + n % 90) +
           "\",\"jedec_id\":\"ef4016\",\"files\":[{\"file\":" + records::json_quote(b.file) +
           ",\"address\":\"0x00000000\",\"size\":10,\"sha256\":\"" + std::string(64, static_cast<char>('a' + n % 6)) +
           "\",\"digest_matched\":" + ok + "}],\"efuse\":null,\"attempts\":1,\"duration_ms\":100,\"result\":\"" +
           b.result + "\",\"status\":\"x\",\"error_code\":\"" + b.code + "\"}";
}

// Two stations over three hours: 9 boards in the period, one before and one at its end.
std::vector<Board> boards() {
    // With the period [kT0, kT0 + 3h), the first and last boards fall outside it, which leaves the
    // 9 that the tests count.
    return {
        {kT0 - 1, "line3-pc1", 1, "success", ""},  // before the period
        {kT0, "line3-pc1", 1, "success", ""},
        {kT0 + 10 * 60000, "line3-pc1", 2, "failure", "0036"},
        {kT0 + 20 * 60000, "line3-pc2", 1, "success", ""},
        {kT0 + kHour, "line3-pc1", 1, "success", ""},
        {kT0 + kHour + 1, "line3-pc2", 1, "failure", "0036"},
        {kT0 + kHour + 2, "line3-pc2", 2, "failure", "0030"},
        {kT0 + 2 * kHour, "line3-pc2", 2, "success", "", "/数据/<img src=x onerror=alert(1)>.bin"},
        {kT0 + 2 * kHour + 5, "<b>pc3</b>", 8, "success", ""},
        {kT0 + 3 * kHour - 1, "line3-pc1", 1, "success", ""},
        {kT0 + 3 * kHour, "line3-pc1", 1, "failure", "0036"},  // the end is not in the period
    };
}

// Half-open: from_ms is included and to_ms is not, as the expected counts show (kT0 counted, kT0 +
// 3h not).
const Period kPeriod{kT0, kT0 + 3 * kHour};

// Writes all 11 boards, in order, into one daily file and returns the log folder, which
// report_from_files reads as a source.
fs::path write_records(const TempDir& dir) {
    const fs::path log = dir.path() / "log";
    fs::create_directories(log);
    std::ofstream out(log / "records-20261217.jsonl");
    int n = 0;
    for (const auto& b : boards()) out << line(b, n++) << "\n";
    return log;
}

TEST(LineReport, NumbersOfThePeriod) {
    TempDir dir;
    const Report r = report_from_files({write_records(dir)}, kPeriod, "here");
    // Count is {boards, passed}. Six of the nine succeed: pc1 at kT0, pc2 at +20 min, pc1 at +1h,
    // pc2 at +2h, pc3, and pc1 at +3h-1.
    EXPECT_EQ(r.total, (Count{9, 6}));
    // Hour 0 holds success, failure, success, giving {3,2}. Hour 1 holds success and two failures,
    // giving {3,1}. Hour 2 holds three successes, giving {3,3}.
    EXPECT_EQ(r.hours, (std::vector<HourRow>{{kT0, {3, 2}}, {kT0 + kHour, {3, 1}}, {kT0 + 2 * kHour, {3, 3}}}));
    // Stations are ordered by name as bytes, and '<' sorts before 'l', so the hostile station
    // comes first.
    EXPECT_EQ(r.stations,
              (std::vector<StationRow>{{"<b>pc3</b>", {1, 1}}, {"line3-pc1", {4, 3}}, {"line3-pc2", {4, 2}}}));
    // Rows are ordered by station, then slot. line3-pc1 slot 1 covers kT0, +1h and +3h-1, all
    // passed.
    EXPECT_EQ(r.slots, (std::vector<SlotRow>{{"<b>pc3</b>", 8, {1, 1}},
                                             {"line3-pc1", 1, {3, 3}},
                                             {"line3-pc1", 2, {1, 0}},
                                             {"line3-pc2", 1, {2, 1}},
                                             {"line3-pc2", 2, {2, 1}}}));
    // Rows go by count, highest first, each with the name looked up for its code.
    EXPECT_EQ(r.errors, (std::vector<ErrorRow>{{"0036", "ZVRK FLASH WRITE FAIL", 2},
                                               {"0030", "ZVRK READ FLASH JEDEC ID FAIL", 1}}));
    // The recent boards list runs newest first.
    ASSERT_EQ(r.last.size(), 9u);
    EXPECT_EQ(r.last.front().time_ms, kT0 + 3 * kHour - 1);
    EXPECT_EQ(r.last.back().time_ms, kT0);
    const std::string text = report_text(r, "test");
    // The yield is 6 / 9, shown with one decimal as 66.7.
    EXPECT_NE(text.find("boards 9  passed 6  failed 3  yield 66.7 %"), std::string::npos) << text;
    EXPECT_NE(text.find("0036         2  ZVRK FLASH WRITE FAIL"), std::string::npos) << text;
}

TEST(LineReport, DatabaseGivesTheSameNumbersAsTheFiles) {
    TempDir dir;
    const fs::path log = write_records(dir);
    // Tables from earlier tests are dropped, so only this file's rows are counted.
    test::drop_records_tables();
    auto db = test::connect_test_db();
    records::migrate(db);
    records::push_file(db, log / "records-20261217.jsonl", "here");
    const Report from_db = report_from_database(PgEnvironment::server().conninfo(), kPeriod, std::chrono::seconds(10));
    // Report equality covers every row and list, so the database path must reproduce the file path
    // exactly.
    EXPECT_EQ(from_db, report_from_files({log}, kPeriod, "here"));
    EXPECT_EQ(from_db.total.boards, 9);
    // The database counts whole hours from its hour counts and the rest from
    // the rows: periods that start and end anywhere give the records' numbers.
    const Period periods[] = {
        {kT0 - kHour, kT0 + 4 * kHour},           // whole hours only
        {kT0 + 15 * 60000, kT0 + 2 * kHour + 3},  // unfinished hours at both ends
        {kT0 + 1, kT0 + kHour + 2},               // two unfinished hours, none whole
        {kT0 + kHour + 1, kT0 + kHour + 2},       // within one hour
        {kT0 - 1, kT0 + 1},                       // across the start of an hour
        {kT0 + 2 * kHour, kT0 + 3 * kHour - 1},   // a whole hour but its last millisecond
    };
    for (const auto& p : periods) {
        const Report want = report_from_files({log}, p, "here");
        // The check for a non-empty result guards against a period that matches nothing, where two
        // empty reports would agree trivially. The streamed offsets from kT0 name the failing
        // period.
        EXPECT_GT(want.total.boards, 0) << p.from_ms - kT0 << ".." << p.to_ms - kT0;
        EXPECT_EQ(report_from_database(PgEnvironment::server().conninfo(), p, std::chrono::seconds(10)), want)
            << p.from_ms - kT0 << ".." << p.to_ms - kT0;
    }
}

// A database an older station made (no hour counts yet): the report says how
// to bring it up to date.
TEST(LineReport, DatabaseWithoutHourCountsSaysHowToMigrate) {
    test::drop_records_tables();
    auto db = test::connect_test_db();
    // Only the first migration is applied, which leaves tables without the hour counts.
    db.exec_script(records::migrations().at(0).sql);
    try {
        report_from_database(PgEnvironment::server().conninfo(), kPeriod, std::chrono::seconds(10));
        // Reached only if the report did not throw.
        ADD_FAILURE() << "no error";
    } catch (const records::PgError& e) {
        EXPECT_NE(std::string(e.what()).find("zvrk_records --migrate"), std::string::npos) << e.what();
        // The error is not flagged as a connection error; it is a schema error whose message names
        // the migrate command.
        EXPECT_FALSE(e.connection());
    }
}

TEST(LineReport, EveryRecordTextIsEscapedInThePage) {
    TempDir dir;
    const std::string page =
        report_page(report_from_files({write_records(dir)}, kPeriod, "here"), {"<i>src</i>", 30, ""});
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>pc3"), std::string::npos);
    EXPECT_EQ(page.find("<i>src"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;.bin"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;pc3&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // All five characters are escaped, with the apostrophe as a numeric reference.
    EXPECT_EQ(html_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
}

TEST(LineReport, PeriodsFromTheCommandLineAndThePage) {
    // The period runs from now minus n hours up to now + 1, so the current millisecond is inside
    // the half-open period. For example, now = 10h and n = 2 give [8h, 10h + 1).
    EXPECT_EQ(period_last_hours(10 * kHour, 2), (Period{8 * kHour, 10 * kHour + 1}));
    EXPECT_EQ(period_between("2026-12-17T08:00:00Z", "2026-12-17T11:00:00Z", 0), kPeriod);
    // Refused inputs: a word instead of a time, an end before the start, and month 13.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"yesterday", ""}, {"2026-12-17T08:00", "2026-12-17T07:00"}, {"2026-13-01T00:00", ""}})
        EXPECT_THROW(period_between(from, to, kT0), Error) << from << " " << to;
    // A count of zero hours is refused.
    EXPECT_THROW(period_last_hours(0, 0), Error);
}

// Text of the cell with class `cls` in each `<tr class="row">` of the page.
std::vector<std::string> cells(const std::string& dom, const std::string& row, const std::string& cls) {
    std::vector<std::string> out;
    // The row pattern is non-greedy, so each match stops at the first `</tr>` and every row is
    // matched separately.
    const std::regex tr("<tr class=\"" + row + "\">([\\s\\S]*?)</tr>");
    // The class must appear as a whole word among the cell's classes; only the first such cell in
    // a row is taken, and a row without one adds nothing.
    const std::regex td("<td class=\"[^\"]*\\b" + cls + "\\b[^\"]*\">([\\s\\S]*?)</td>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), tr), end; it != end; ++it) {
        const std::string r = (*it)[1];
        std::smatch m;
        if (std::regex_search(r, m, td)) out.push_back(m[1]);
    }
    return out;
}

std::vector<std::string> chromium(const TempDir& dir, std::vector<std::string> args) {
    // A user-data folder inside the temporary tree, plus the background-network flags, keeps the
    // browser from using a shared profile or reaching out during the run. The function only builds
    // argv; run_tool starts it.
    std::vector<std::string> argv{"chromium",
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + dir.file("chromium")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The page over the database in a real browser: the numbers it shows are the
// records' numbers, and a hostile file name and station name stay text.
TEST(LineReportPage, ChromiumShowsTheRecordsNumbers) {
    TempDir dir;
    const fs::path log = write_records(dir);
    test::drop_records_tables();
    auto db = test::connect_test_db();
    records::migrate(db);
    records::push_file(db, log / "records-20261217.jsonl", "here");

    test::ChildProcess server(test::command_line(
        test::bin_dir() / "zvrk_line_report",
        {"--database", PgEnvironment::server().conninfo(), "--listen", "127.0.0.1:0", "--refresh", "0"}));
    const std::string started = server.read_line(std::chrono::seconds(20));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(started, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) << started;
    const std::string url =
        "http://127.0.0.1:" + std::string(m[1]) + "/?from=" + iso(kPeriod.from_ms) + "&to=" + iso(kPeriod.to_ms);

    // --dump-dom prints the document as the browser holds it after loading, which is what the cell
    // checks read.
    const auto dump = test::run_tool(chromium(dir, {"--dump-dom", url}));
    ASSERT_EQ(dump.status, 0) << dump.output;
    const std::string& dom = dump.output;
    const Report expected = report_from_files({log}, kPeriod, "here");
    EXPECT_EQ(cells(dom, "total", "boards"), std::vector<std::string>{std::to_string(expected.total.boards)});
    EXPECT_EQ(cells(dom, "total", "yield"), std::vector<std::string>{"66.7 %"});
    std::vector<std::string> names, station_boards, station_passed;
    for (const auto& s : expected.stations) {
        names.push_back(html_escape(s.station));
        station_boards.push_back(std::to_string(s.count.boards));
        station_passed.push_back(std::to_string(s.count.passed));
    }
    // The browser writes text back with only & < > escaped.
    names[0] = "&lt;b&gt;pc3&lt;/b&gt;";
    EXPECT_EQ(cells(dom, "station", "name"), names);
    EXPECT_EQ(cells(dom, "station", "boards"), station_boards);
    EXPECT_EQ(cells(dom, "station", "passed"), station_passed);
    // Only the number of slot rows is compared.
    EXPECT_EQ(cells(dom, "slot", "boards").size(), expected.slots.size());
    // The code cell holds a `<code>` element around the code text.
    EXPECT_EQ(cells(dom, "error", "code"), (std::vector<std::string>{"<code>0036</code>", "<code>0030</code>"}));
    EXPECT_EQ(cells(dom, "error", "boards"), (std::vector<std::string>{"2", "1"}));
    // One board row for each of the 9 entries in the recent boards list.
    EXPECT_EQ(cells(dom, "board", "slot").size(), 9u);
    int hours = 0;
    // The counter steps one character past each hit, so every occurrence is counted once.
    for (std::string::size_type at = 0; (at = dom.find("class=\"hour\"", at)) != std::string::npos; ++at) ++hours;
    EXPECT_EQ(hours, 3);
    // Hostile texts are text: no element came of them.
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;.bin"), std::string::npos);
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_EQ(dom.find("<b>pc3"), std::string::npos);

    const fs::path shots = test::bin_dir() / ".." / "artifacts" / "report";
    fs::create_directories(shots);
    const fs::path png = shots / "line_report.png";
    // The old screenshot is removed first, so the existence check proves this run wrote it.
    fs::remove(png);
    const auto shot = test::run_tool(chromium(dir, {"--screenshot=" + png.string(), "--window-size=1400,1000", url}));
    ASSERT_EQ(shot.status, 0) << shot.output;
    ASSERT_TRUE(fs::exists(png));
    // More than 10000 bytes is a rough sign that a page was rendered, not an empty image.
    EXPECT_GT(fs::file_size(png), 10000u);
    server.signal(SIGTERM);
    // Exit status 0 after SIGTERM means the server shut down in an orderly way on the signal.
    EXPECT_EQ(server.wait(), 0) << server.output();
}

}  // namespace
}  // namespace zvrk::report
