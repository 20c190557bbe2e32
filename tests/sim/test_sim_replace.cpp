// Boards in turn on one pseudo-terminal, as on a line fixture: once the host's
// run on a board ended, the next board takes its place; random faults per board.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pty_host_port.hpp"
#include "sim_options.hpp"
#include "sim_pty.hpp"
#include "sim_replace.hpp"
#include "sim_test_util.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim::testing {
namespace {

using namespace std::chrono_literals;

class Host : public FrameHost {
public:
    Host(PtyTransport& t, std::uint32_t baud) : transport_(t) { open(baud); }
    SerialPort& port() override { return *port_; }
    std::string family() override { return "zv320"; }
    void open(std::uint32_t baud) { port_ = std::make_unique<PtyHostPort>(transport_.path(), baud); }
    void close() { port_.reset(); }

private:
    PtyTransport& transport_;
    std::unique_ptr<PtyHostPort> port_;
};

// The status of the board's answer; empty when none came (or the device hung up).
std::string answer(Host& host, const Bytes& frame, bool loader) {
    try {
        return host.ask(frame, loader).status;
    } catch (const Error&) {
        return "";
    }
}

// Until `done` holds, at most 5 s of real time (the transport has its own thread).
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Fixture {
    Fixture() : first(std::make_shared<Board>(BoardConfig{})), transport(first) {
        transport.on_board_finished([this](std::shared_ptr<Board> done) {
            std::lock_guard lock(mutex);
            finished.push_back(done);
            if (finished.size() >= boards_in_all) return NextBoard{};
            BoardConfig c;
            c.mac[5] = static_cast<std::uint8_t>(0x66 + finished.size());
            return NextBoard{std::make_shared<Board>(c), std::nullopt};
        });
    }
    std::size_t finished_count() {
        std::lock_guard lock(mutex);
        return finished.size();
    }

    std::shared_ptr<Board> first;
    PtyTransport transport;
    std::mutex mutex;
    std::vector<std::shared_ptr<Board>> finished;
    std::size_t boards_in_all = 2;
};

TEST(BoardsInTurn, TheNextBoardComesOnlyAfterARunOnTheBoardEnded) {
    Fixture f;
    Host host(f.transport, 115200);
    // A session that never got the eflash loader going leaves the board in place.
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    host.close();
    host.open(115200);
    // A close to follow a rate change the chip acknowledged is no end either.
    host.boot_loader();
    Bytes frame = loader_frame(0x20, words({115200, 2000000}));
    frame[1] = 0;
    host.port().write(frame);
    host.close();
    host.open(2000000);
    EXPECT_EQ(host.port().read(2), (Bytes{'O', 'K'}));
    EXPECT_EQ(f.finished_count(), 0u);
    EXPECT_EQ(f.transport.current_board(), f.first);
    // The host lets go after its run: the next board, fresh, is on the same device.
    const std::string path = f.transport.path();
    host.close();
    ASSERT_TRUE(eventually([&] { return f.finished_count() == 1; }));
    EXPECT_EQ(f.finished[0], f.first);
    EXPECT_EQ(f.first->mode(), Mode::EflashLoader);  // the finished board is left as it was
    const auto second = f.transport.current_board();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, f.first);
    EXPECT_EQ(f.transport.path(), path);
    host.open(115200);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(second->mac()[5], 0x67);
    EXPECT_EQ(second->command_log().size(), 1u);  // this session's sync burst only
    // After the last board the port stays empty: nobody answers.
    host.boot_loader();
    host.close();
    ASSERT_TRUE(eventually([&] { return f.finished_count() == 2; }));
    EXPECT_EQ(f.transport.current_board(), nullptr);
    host.open(115200);
    EXPECT_TRUE(host.sync().empty());
}

TEST(BoardsInTurn, ABoardGoneAfterItsCommandsIsReplacedOnANewDevice) {
    Fixture f;
    f.boards_in_all = 3;
    Host host(f.transport, 115200);
    const std::string old_path = f.transport.path();
    host.boot_loader();
    const std::size_t commands = f.first->command_log().size();
    // Gone with the second command from now: the first is still answered.
    f.transport.set_gone_after(commands + 2);
    EXPECT_TRUE(host.ask(loader_frame(0x36), true).ok());
    host.port().set_read_timeout(300ms);
    EXPECT_EQ(answer(host, loader_frame(0x36), true), "");
    ASSERT_TRUE(eventually([&] { return f.finished_count() == 1; }));
    EXPECT_NE(f.transport.path(), old_path);
    struct stat st {};
    EXPECT_NE(::stat(old_path.c_str(), &st), 0);  // the old device went with it
    EXPECT_EQ(f.first->command_log().size(), commands + 2);
    host.close();
    // The next board is there on the new device.
    host.open(115200);
    EXPECT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(f.transport.current_board()->mac()[5], 0x67);
}

// The board went while its answer to run_image was still on its way: the host
// never learnt that the eflash loader runs, so no run on the board ended.
TEST(BoardsInTurn, ABoardGoneBeforeItsLoaderAnsweredStaysForTheNextRun) {
    Fixture f;
    Host host(f.transport, 115200);
    const std::string old_path = f.transport.path();
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    ASSERT_EQ(host.feed_image(build_eflash_loader_image("zv320")), "OK");
    f.transport.set_gone_after(f.first->command_log().size() + 1);
    host.port().set_read_timeout(300ms);
    EXPECT_EQ(answer(host, rom_frame(0x1a), false), "");
    ASSERT_TRUE(eventually([&] { return f.transport.path() != old_path; }));
    EXPECT_EQ(f.first->mode(), Mode::EflashLoader);
    host.close();
    EXPECT_EQ(f.finished_count(), 0u);
    EXPECT_EQ(f.transport.current_board(), f.first);
    // The next run finds the same board, back in its boot ROM.
    host.open(115200);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(f.first->mode(), Mode::BootRom);
    EXPECT_EQ(f.finished_count(), 0u);
}

TEST(BoardsInTurn, Options) {
    const SimOptions o =
        parse_sim_options({"--boards", "8", "--replace", "500", "--links", "ports", "--random-faults", "50:1234"});
    EXPECT_EQ(o.replace, 500);
    EXPECT_EQ(o.links_dir, "ports");
    EXPECT_EQ(o.random_fault_rate, 50u);
    EXPECT_EQ(o.random_fault_seed, 1234u);
    EXPECT_EQ(parse_sim_options({"--random-faults", "7"}).random_fault_seed, 1u);
    EXPECT_EQ(parse_sim_options({}).replace, 0);
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--replace", "0"},
                                               {"--replace", "x"},
                                               {"--random-faults", "0"},
                                               {"--random-faults", "5:1:2"},
                                               {"--links", ""},
                                               {"--replace", "2", "--console"},
                                               {"--replace", "2", "--jlink-probes", "100"}})
        EXPECT_THROW(parse_sim_options(bad), Error) << ::testing::PrintToString(bad);
}

TEST(BoardsInTurn, MacsCountOnAcrossBytes) {
    const std::array<std::uint8_t, 6> base{0x11, 0x22, 0x33, 0x44, 0x55, 0xFE};
    EXPECT_EQ(mac_after(base, 0), base);
    EXPECT_EQ(mac_after(base, 3), (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x56, 0x01}));
    EXPECT_EQ(mac_after({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1), (std::array<std::uint8_t, 6>{}));
}

TEST(RandomFaults, OneCommandInRateIsHitAndEachBoardHasItsOwn) {
    EXPECT_TRUE(random_fault_plan(0, 1, 0, 0).faults.empty());
    EXPECT_EQ(random_fault_plan(0, 1, 0, 0).text, "none");
    // The same board of the same seed always gets the same faults; others differ.
    EXPECT_EQ(random_fault_plan(50, 7, 3, 12).text, random_fault_plan(50, 7, 3, 12).text);
    EXPECT_NE(random_fault_plan(50, 7, 3, 12).text, random_fault_plan(50, 7, 3, 13).text);
    EXPECT_NE(random_fault_plan(50, 7, 3, 12).text, random_fault_plan(50, 7, 4, 12).text);
    EXPECT_NE(random_fault_plan(50, 7, 3, 12).text, random_fault_plan(50, 8, 3, 12).text);
    // Over 200 boards, the first 100 commands of each: about 400 hit, each kind about a third.
    std::map<FaultKind, int> hits;
    int gone = 0;
    for (int n = 0; n < 200; ++n) {
        const auto plan = random_fault_plan(50, 99, 0, n);
        for (const Fault& f : plan.faults) {
            EXPECT_FALSE(f.command);
            EXPECT_EQ(f.times, 1);
            if (f.kind != FaultKind::WrongDigest && f.nth <= 100) ++hits[f.kind];
        }
        gone += plan.gone_after && *plan.gone_after <= 100 ? 1 : 0;
    }
    const int all = hits[FaultKind::FailStatus] + hits[FaultKind::Silence] + gone;
    EXPECT_GT(all, 300);
    EXPECT_LT(all, 500);
    EXPECT_GT(hits[FaultKind::FailStatus], 80);
    EXPECT_GT(hits[FaultKind::Silence], 80);
    EXPECT_GT(gone, 60);  // only a board's first going counts
}

}  // namespace
}  // namespace zvrk::sim::testing
