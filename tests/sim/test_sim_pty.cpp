// A board behind a pseudo-terminal, reached with plain POSIX calls: fresh
// opens reset it, a rate change's reopen does not, a disconnect replaces the
// device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pty_host_port.hpp"
#include "sim_pty.hpp"
#include "sim_test_util.hpp"

namespace zvrk::sim::testing {
namespace {

class PtyHost : public FrameHost {
public:
    PtyHost(PtyTransport& t, std::uint32_t baud) : transport_(t) { open(baud); }
    SerialPort& port() override { return *port_; }
    Board& board() { return transport_.board(); }
    std::string family() override { return transport_.board().family(); }
    void open(std::uint32_t baud) { port_ = std::make_unique<PtyHostPort>(transport_.path(), baud); }
    void close() { port_.reset(); }

private:
    PtyTransport& transport_;
    std::unique_ptr<PtyHostPort> port_;
};

TEST(PtyTransport, OpenCloseAndReopenResetsTheBoardToItsBootRom) {
    PtyTransport t(std::make_shared<Board>(BoardConfig{}));
    PtyHost host(t, 115200);
    host.boot_loader();
    EXPECT_EQ(host.board().mode(), Mode::EflashLoader);
    host.close();
    struct stat st {};
    EXPECT_EQ(::stat(t.path().c_str(), &st), 0);  // the device stays for the next host
    host.open(115200);
    EXPECT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_TRUE(host.ask(rom_frame(0x10), true).ok());  // the boot ROM answers, not the eflash loader
    EXPECT_EQ(host.board().mode(), Mode::BootRom);
    EXPECT_EQ(t.sessions(), 2);
    // And once more: a third host finds it as well.
    host.close();
    host.open(115200);
    EXPECT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_EQ(t.sessions(), 3);
}

TEST(PtyTransport, ReopeningToFollowARateChangeKeepsTheState) {
    PtyTransport t(std::make_shared<Board>(BoardConfig{}));
    PtyHost host(t, 115200);
    host.boot_loader();
    Bytes frame = loader_frame(0x20, words({115200, 2000000}));
    frame[1] = 0;
    host.port().write(frame);
    host.close();
    host.open(2000000);
    EXPECT_EQ(host.port().read(2), (Bytes{'O', 'K'})) << host.board().log_text();
    EXPECT_EQ(host.board().mode(), Mode::EflashLoader);
    EXPECT_EQ(host.board().uart_rate(), 2000000U);
    const Answer id = host.ask(loader_frame(0x36), true);
    EXPECT_TRUE(id.ok());
    EXPECT_EQ(t.sessions(), 2);
    // The host's rate decides whether the chip hears it.
    host.port().set_baud_rate(115200);
    host.port().set_read_timeout(std::chrono::milliseconds(200));
    EXPECT_TRUE(host.ask(loader_frame(0x36), true).status.empty());
}

TEST(PtyTransport, LineTimingFollowsTheRateTheHostSet) {
    BoardConfig cfg;
    cfg.line_timing = true;
    PtyTransport t(std::make_shared<Board>(cfg));
    PtyHost host(t, 115200);
    host.boot_loader();
    Bytes payload = words({0x1000});
    payload.resize(4 + 1024, 0x3C);
    const Bytes frame = loader_frame(0x31, payload);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.ask(frame, false).ok());
    const auto took = std::chrono::steady_clock::now() - t0;
    // Frame and reply cannot travel faster than 10 bits per byte at 115200 baud.
    EXPECT_GE(took, std::chrono::microseconds((frame.size() + 2) * 10 * 1'000'000 / 115200));
    EXPECT_EQ(t.board().flash_read(0x1000, 1024), Bytes(1024, 0x3C));
}

TEST(PtyTransport, DisconnectHangsUpTheHostAndANewDeviceAppears) {
    PtyTransport t(std::make_shared<Board>(BoardConfig{}));
    std::mutex m;
    std::condition_variable cv;
    std::string fresh;
    t.on_new_path([&](const std::string& p) {
        std::lock_guard lock(m);
        fresh = p;
        cv.notify_all();
    });
    const std::string first = t.path();
    PtyHost host(t, 115200);
    ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
    Fault f;
    f.kind = FaultKind::Disconnect;
    f.after_bytes = 2;
    t.board().faults().add(f);
    host.port().write(rom_frame(0x10));
    EXPECT_THROW(host.port().read(2), Error);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !fresh.empty(); }));
    }
    EXPECT_EQ(t.path(), fresh);
    EXPECT_NE(fresh, first);  // the old device is still held by the hung-up host
    host.close();
    host.open(115200);
    EXPECT_EQ(host.sync(), (Bytes{'O', 'K'}));
    EXPECT_TRUE(host.ask(rom_frame(0x10), true).ok());
}

}  // namespace
}  // namespace zvrk::sim::testing
