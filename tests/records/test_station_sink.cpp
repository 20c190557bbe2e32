// The headless station with mfg_database, on boards of zvrk_board_sim and a
// real PostgreSQL server: its boards reach the database with no key in any
// row; a frozen server neither fails a slot nor holds the station past its
// bounded last delivery; a password in the settings is refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>

#include "records/records_fixture.hpp"
#include "station/records/zvrk_record_sender.hpp"
#include "station/records/zvrk_records_db.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::records {
namespace {

namespace fs = std::filesystem;
using test::PgEnvironment;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

// Set for the station only; the test never prints it.
const char* const kKey = "8a1f3c5e7d9b2a4c6e8f0a1b3c5d7e9f";

class StationRecords : public ::testing::Test {
protected:
    void SetUp() override {
        test::drop_records_tables();
        ::setenv("ZVRK_MFG_KEY", kKey, 1);
    }
    void TearDown() override {
        ::unsetenv("ZVRK_MFG_KEY");
        if (sim_) {
            sim_->signal(SIGTERM);
            sim_->wait();
        }
    }
    void start_boards(int n) {
        sim_.emplace(test::bin_dir() / "zvrk_board_sim",
                     std::vector<std::string>{"--family", "zv320", "--boards", std::to_string(n), "--ports-file",
                                              dir_.file("ports.txt")},
                     dir_.path(), dir_.path() / "sim.out");
        ports_ = test::read_ports_file(dir_.file("ports.txt"));
        ASSERT_EQ(ports_.size(), static_cast<std::size_t>(n)) << sim_->output();
        Bytes image(20000);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        write_file_bytes(dir_.file("image.bin"), image);
    }
    void write_settings(const std::string& database) {
        station::Settings s;
        s.chip = "ZV320/322";
        s.flash = true;
        s.address = "0x0000";
        s.imgpath_flash = dir_.file("image.bin");
        for (std::size_t i = 0; i < ports_.size(); ++i) s.slots[i] = {true, ports_[i], ""};
        s.database = database;
        fs::create_directories(work());
        station::save_settings(s, (work() / "config.toml").string());
    }
    fs::path work() const { return dir_.path() / "work"; }
    // Runs the station to its end; its exit status and how long it took.
    std::pair<int, std::chrono::milliseconds> run_station(std::string& output) {
        const auto t0 = std::chrono::steady_clock::now();
        test::ChildProcess p(test::bin_dir() / "zelvor_mass_production_tool", {"--headless"}, work(),
                             work() / "out.txt");
        const int rc = p.wait(std::chrono::seconds(120));
        output = p.output();
        return {rc, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
    }
    std::size_t record_lines() const {
        std::size_t n = 0;
        for (const auto& f : record_files(work() / "log")) {
            std::ifstream in(f);
            for (std::string l; std::getline(in, l);) ++n;
        }
        return n;
    }

    TempDir dir_;
    std::optional<test::ChildProcess> sim_;
    std::vector<std::string> ports_;
};

std::string all_rows_text() {
    auto db = test::connect_test_db();
    const auto r = db.exec("SELECT coalesce(string_agg(row_to_json(b)::text, ''), '') FROM board_records b");
    return std::string(r.text(0, 0));
}

TEST_F(StationRecords, BoardsReachTheDatabaseWithoutKeys) {
    start_boards(3);
    write_settings(PgEnvironment::server().conninfo());
    std::string out;
    const auto [rc, took] = run_station(out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(test::count_rows(), 3) << out;
    EXPECT_EQ(test::count_station(host_station_name()), 3);
    const std::string rows = all_rows_text();
    EXPECT_NE(rows.find("\"result\":\"success\""), std::string::npos);
    EXPECT_EQ(rows.find(kKey), std::string::npos) << "a key reached the database";
    std::string upper = kKey;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(rows.find(upper), std::string::npos) << "a key reached the database";
    EXPECT_EQ(out.find(kKey), std::string::npos);
}

// The server accepts connections and never answers: every slot programs its
// board, the station ends within its bounded last delivery (3 s), and the
// records arrive once the server answers again.
TEST_F(StationRecords, AFrozenServerHoldsUpNoSlot) {
    start_boards(3);
    write_settings(PgEnvironment::server().conninfo());
    auto& server = PgEnvironment::server();
    {
        auto db = test::connect_test_db();
        migrate(db);
    }
    server.pause();
    std::string out;
    const auto [rc, took] = run_station(out);
    server.resume();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("summary: [Task1] 成功 [Task2] 成功 [Task3] 成功"), std::string::npos) << out;
    EXPECT_LT(took, std::chrono::seconds(30)) << out;
    EXPECT_EQ(record_lines(), 3u);
    EXPECT_EQ(test::count_rows(), 0);
    // The next start (here: one pass of a sender) delivers what waited.
    SenderOptions o;
    o.conninfo = server.conninfo();
    o.dir = work() / "log";
    o.station = host_station_name();
    RecordSender later(o);
    ASSERT_TRUE(later.pass());
    EXPECT_EQ(test::count_rows(), 3);
}

TEST_F(StationRecords, APasswordInTheSettingsIsRefused) {
    start_boards(1);
    write_settings("");
    {
        std::ofstream(work() / "config.toml", std::ios::app)
            << "mfg_database = \"" << PgEnvironment::server().conninfo() << " password=s3cret-pw\"\n";
    }
    std::string out;
    const auto [rc, took] = run_station(out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("~/.pgpass"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(record_lines(), 0u);
}

}  // namespace
}  // namespace zvrk::records
