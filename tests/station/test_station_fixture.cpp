// The headless station in auto mode on a line fixture: zvrk_board_sim puts a
// fresh board on each port once the station's run on the board before ended
// (--replace), through stable device names (--links). Every board gets exactly
// one record, in the order the boards came, naming the board's own MAC, and a
// record says success exactly for the boards that hold the image and efuse.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "station_program_fixture.hpp"

namespace zvrk::station::testing {
namespace {

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

std::string dump_mac(const fs::path& dump) {
    for (const auto& l : text_lines(dump / "board.txt"))
        if (l.rfind("mac ", 0) == 0) return l.substr(4);
    return "";
}

TEST(StationFixture, EveryBoardOfTheFixtureHasOneRecordThatAgreesWithIt) {
    StationProgram program;
    // A board counts once: the station refuses the board it has just programmed.
    program.set_loader_key("check_mac", "true");
    program.build();
    const fs::path dir = program.dir().path() / "sim";
    constexpr int kBoards = 3;  // per port
    // Port 0 programs its boards; every board of port 1 refuses its flash
    // writes; every board of port 2 is pulled out while its image is written.
    SimProgram sim(dir, 3,
                   {"--replace", std::to_string(kBoards), "--links", (dir / "ports").string(), "--fault",
                    "1/fail:0x31*always", "--fault", "2/disconnect=4260"});
    ASSERT_EQ(sim.ports.size(), 3u) << sim.process->output();
    std::vector<std::string> ports;
    for (int i = 0; i < 3; ++i) ports.push_back((dir / "ports" / ("board" + std::to_string(i))).string());
    auto station = program.station(ports, true, "station.out");
    // The simulator says when a board is finished; the station works on until stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (count_of(sim.process->output(), "\nfinished ") < 3 * kBoards && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(count_of(sim.process->output(), "\nfinished "), 3 * kBoards) << sim.process->output();
    station.signal(SIGTERM);
    // 0 or 1 by the slots' last outcomes; a crash or a sanitizer's report ends otherwise.
    const int rc = station.wait(std::chrono::seconds(30));
    EXPECT_TRUE(rc == 0 || rc == 1) << rc << "\n" << station.output();
    EXPECT_EQ(sim.stop(), 0) << sim.process->output();

    const auto records = station_records(program.work());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(3 * kBoards)) << station.output();
    std::set<std::string> macs;
    for (int port = 0; port < 3; ++port) {
        std::vector<std::string> slot_records;
        for (const auto& r : records)
            if (record_slot(r) == port + 1) slot_records.push_back(r);
        ASSERT_EQ(slot_records.size(), static_cast<std::size_t>(kBoards)) << port;
        for (int n = 0; n < kBoards; ++n) {
            SCOPED_TRACE("board " + std::to_string(port) + "-" + std::to_string(n));
            const fs::path dump = dir / "dump" / ("board" + std::to_string(port) + "-" + std::to_string(n));
            const std::string& r = slot_records[static_cast<std::size_t>(n)];
            const std::string mac = dump_mac(dump);
            EXPECT_EQ(record_field(r, "mac"), mac);
            EXPECT_TRUE(macs.insert(mac).second) << "a board seen twice: " << mac;
            const bool holds = program.holds_image(dump);
            EXPECT_EQ(record_field(r, "result") == "success", holds) << r;
            EXPECT_EQ(holds, port == 0) << r;
            if (port == 1) {
                EXPECT_EQ(record_field(r, "error_code"), "0036") << r;
            }
        }
    }
    // Fresh boards take the MACs after the three boards the simulator started with.
    EXPECT_EQ(macs.size(), 9u);
    EXPECT_EQ(*macs.begin(), "112233445566");
    EXPECT_EQ(*macs.rbegin(), "11223344556e");
}

}  // namespace
}  // namespace zvrk::station::testing
