#pragma once
// What the tests against a real server share: one server per test program,
// record lines to write, and a wait for a condition the sender brings about.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "records/pg_server.hpp"
#include "station/records/zvrk_pg.hpp"

namespace zvrk::test {

// The program's server, started by the first test that needs it and stopped
// after the last test.
class PgEnvironment : public ::testing::Environment {
public:
    void TearDown() override { server_.reset(); }
    static PgServer& server() {
        if (!server_) server_ = std::make_unique<PgServer>();
        return *server_;
    }

private:
    static inline std::unique_ptr<PgServer> server_;
};

inline records::PgConnection connect_test_db() {
    return records::PgConnection(PgEnvironment::server().conninfo(), std::chrono::seconds(10));
}

// An empty database: each test starts without the records schema (tables,
// functions, triggers).
inline void drop_records_tables() {
    auto db = connect_test_db();
    db.exec("DROP SCHEMA public CASCADE");
    db.exec("CREATE SCHEMA public");
}

// The rows; -1 before the table is made.
inline long long count_rows() {
    auto db = connect_test_db();
    try {
        return db.exec("SELECT count(*) FROM board_records").whole(0, 0);
    } catch (const records::PgError&) {
        return -1;
    }
}
inline long long count_station(const std::string& station) {
    auto db = connect_test_db();
    return db.exec("SELECT count(*) FROM board_records WHERE station = $1", {station}).whole(0, 0);
}

// A record line as a station writes it. `with_identity`: with station and id
// (today's records); without, as records were written before.
inline std::string record_line(int n, const std::string& station = "", const std::string& result = "success",
                               const std::string& file = "/img/app.bin") {
    char time[64];
    std::snprintf(time, sizeof time, "2026-12-17T%02d:%02d:%02d.%03d+01:00", 8 + n / 3600 % 10, n / 60 % 60, n % 60,
                  n % 1000);
    std::string l = "{\"time\":\"" + std::string(time) + "\"";
    if (!station.empty())
        l += ",\"station\":\"" + station + "\",\"id\":\"" + station + "/run1/" + std::to_string(n) + "\"";
    l += ",\"slot\":" + std::to_string(1 + n % 8) + ",\"interface\":\"uart\",\"device\":\"/dev/ttyUSB" +
         std::to_string(n % 8) + "\",\"chip\":\"zv320\",\"family\":\"zv320\",\"mac\":\"a1b2c3" +
         std::to_string(100000 + n % 900000) + "\",\"jedec_id\":\"ef4016\",\"files\":[{\"file\":\"" + file +
         "\",\"address\":\"0x00002000\",\"size\":4096,\"sha256\":\"" + std::string(64, 'a') +
         "\",\"digest_matched\":true}],\"efuse\":null,\"attempts\":1,\"duration_ms\":5000,\"result\":\"" + result +
         "\",\"status\":\"" + (result == "success" ? "成功" : "失败") + "\",\"error_code\":\"" +
         (result == "success" ? "" : "0036") + "\"}";
    return l;
}

inline void append_lines(const std::filesystem::path& file, int from, int count, const std::string& station = "") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::app | std::ios::binary);
    for (int i = from; i < from + count; ++i) out << record_line(i, station) << "\n";
}

// Until `done` holds (true) or `limit` of real time passed (false).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace zvrk::test
