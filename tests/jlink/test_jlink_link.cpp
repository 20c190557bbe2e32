// The J-Link link over simulated probes: probe choice, the unit layout of
// memory accesses, the mailbox and its decoding, starting the eflash loader.
#include <fmt/format.h>

#include <thread>

#include "jlink_fixture.hpp"

namespace zvrk::jtest {
namespace {

using sim::ProbeAccess;

constexpr std::uint32_t kSn = 601012345;

std::string hex8(std::uint32_t v) { return fmt::format("{:08x}", v); }

class Link : public JLinkTest {
protected:
    // A zv31x board whose eflash loader runs, and a link opened on it.
    std::shared_ptr<sim::Board> open_running(const std::string& family = "zv31x") {
        auto board = probes_.add(kSn, family);
        start_loader(*board);
        link_.if_init(std::to_string(kSn), 4000, family);
        probes_.server.clear_accesses(kSn);
        return board;
    }
    std::vector<ProbeAccess> accesses() const { return probes_.server.accesses(kSn); }

    ZVRK_JLink_Port link_;
};

// A 6-byte frame is one 32-bit word, its last 2 bytes as 8-bit units after
// it, then the host-ready marker; the board answers through the mailbox.
TEST_F(Link, FrameIsWordsThenBytesThenMarker) {
    auto board = open_running();
    const std::uint32_t data = board->mailbox_data_address();
    const std::uint32_t flag = board->mailbox_flag_address();
    link_.if_write(Bytes{0x32, 0x00, 0x08, 0x00, 0x00, 0x00});  // a flash read frame cut short
    EXPECT_EQ(accesses(), (std::vector<ProbeAccess>{{true, data, 32, 1}, {true, data + 4, 8, 2}, {true, flag, 32, 1}}));
    EXPECT_EQ(board->command_log().back().mode, "mailbox");
    EXPECT_EQ(read_u32_le(board->ram_read(flag, 4), 0), kJLinkTargetAck);
}

// Raw accesses: aligned reads take whole words and the rest as bytes,
// unaligned ones go byte by byte; the fixed-width forms drop what does not
// fill a unit.
TEST_F(Link, RawAccessUnits) {
    auto board = open_running();
    const std::uint32_t base = 0x00401000;
    const Bytes pattern{1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        std::function<Bytes()> run;
        std::vector<ProbeAccess> expect;
        Bytes result;
    };
    const std::vector<Case> cases = {
        {"raw_write 9",
         [&] {
             link_.if_raw_write(hex8(base), pattern);
             return Bytes{};
         },
         {{true, base, 32, 2}, {true, base + 8, 8, 1}},
         {}},
        {"raw_read 7 aligned",
         [&] { return link_.if_raw_read(hex8(base), 7); },
         {{false, base, 32, 1}, {false, base + 4, 8, 3}},
         {1, 2, 3, 4, 5, 6, 7}},
        {"raw_read 3 aligned", [&] { return link_.if_raw_read(hex8(base), 3); }, {{false, base, 8, 3}}, {1, 2, 3}},
        {"raw_read 6 unaligned",
         [&] { return link_.if_raw_read(hex8(base + 1), 6); },
         {{false, base + 1, 8, 6}},
         {2, 3, 4, 5, 6, 7}},
        {"raw_write16 odd",
         [&] {
             link_.if_raw_write16(hex8(base + 16), pattern);
             return Bytes{};
         },
         {{true, base + 16, 16, 4}},
         {}},
        {"raw_write32 tail",
         [&] {
             link_.if_raw_write32(hex8(base + 32), pattern);
             return Bytes{};
         },
         {{true, base + 32, 32, 2}},
         {}},
        {"raw_read16 odd",
         [&] { return link_.if_raw_read16(hex8(base + 16), 9); },
         {{false, base + 16, 16, 4}},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"raw_read32",
         [&] { return link_.if_raw_read32(hex8(base + 32), 9); },
         {{false, base + 32, 32, 2}},
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"raw_read8", [&] { return link_.if_raw_read8(hex8(base), 2); }, {{false, base, 8, 2}}, {1, 2}},
    };
    for (const auto& c : cases) {
        probes_.server.clear_accesses(kSn);
        EXPECT_EQ(c.run(), c.result) << c.name;
        EXPECT_EQ(accesses(), c.expect) << c.name;
    }
    // What the fixed-width writes left: byte 9 was not written by either.
    EXPECT_EQ(board->ram_read(base + 16, 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_EQ(board->ram_read(base + 32, 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

// No target-ack within the receive time-out: the ack is the time-out text,
// after polling the flag word for the whole time-out on the clock.
TEST_F(Link, MailboxTimeOut) {
    auto board = probes_.add(kSn, "zv31x");  // boot ROM: nobody serves the mailbox
    link_.if_init(std::to_string(kSn), 4000, "zv31x");
    EXPECT_DOUBLE_EQ(link_.rx_timeout_ms(), 10000.0);
    link_.if_set_rx_timeout(2);
    link_.if_write(Bytes{0x36, 0x00, 0x00, 0x00});
    const auto start = clock_.now();
    EXPECT_EQ(link_.if_deal_ack(), "waiting response time out");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
    EXPECT_GE(waited, 2000);
    EXPECT_LT(waited, 2010);
    EXPECT_EQ(link_.if_shakehand(), "FL");
    EXPECT_EQ(console_.count("ack:"), 1);
}

// Status codes name through the debug links' table: 0218 is the hash error
// here, 0217 is unknown.
TEST_F(Link, StatusCodesUseTheDebugTable) {
    auto board = open_running();
    struct Case {
        std::uint16_t status;
        const char* text;
    };
    for (const Case c : {Case{0x0218, "FL0218(ZVRK_IMG_HASH_ERROR)"}, Case{0x0217, "FL0217 unknown"},
                         Case{0x0103, "FL0103(ZVRK_CMD_CRC_ERROR)"}, Case{0x021b, "FL021b unknown"}}) {
        sim::Fault f;
        f.kind = sim::FaultKind::FailStatus;
        f.status = c.status;
        board->faults().clear();
        board->faults().add(f);
        link_.if_write(Bytes{0x36, 0x00, 0x00, 0x00});
        EXPECT_EQ(link_.if_deal_ack(), c.text);
    }
}

// Replies with payload: a JEDEC id, and an empty payload, which reads the
// length word and then 4 bytes again from the start of the data area.
TEST_F(Link, ResponsesWithPayload) {
    auto board = open_running();
    const std::uint32_t data = board->mailbox_data_address();
    EXPECT_EQ(link_.if_shakehand(), "OK");
    link_.if_write(Bytes{0x36, 0x00, 0x00, 0x00});
    EXPECT_EQ(link_.if_deal_response(),
              (std::pair<std::string, std::optional<Bytes>>{"OK", Bytes{0xEF, 0x40, 0x15, 0}}));

    link_.if_write(Bytes{0x32, 0x08, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});  // read 0 bytes of flash
    probes_.server.clear_accesses(kSn);
    EXPECT_EQ(link_.if_deal_response(), (std::pair<std::string, std::optional<Bytes>>{"OK", Bytes{}}));
    std::vector<ProbeAccess> data_reads;
    for (const auto& a : accesses())
        if (a.address == data) data_reads.push_back(a);
    EXPECT_EQ(data_reads, (std::vector<ProbeAccess>{{false, data, 8, 2}, {false, data, 32, 1}, {false, data, 32, 1}}));

    board->faults().add({.kind = sim::FaultKind::FailStatus, .command = 0x36, .status = 0x0001});
    link_.if_write(Bytes{0x36, 0x00, 0x00, 0x00});
    EXPECT_EQ(link_.if_deal_response(),
              (std::pair<std::string, std::optional<Bytes>>{"FL0001(ZVRK_FLASH_INIT_ERROR)", std::nullopt}));
}

// Probe choice: a serial port name in any case means the default probe (the
// first attached), a number the probe with that serial number; anything else
// fails before a probe is touched.
TEST_F(Link, ProbeChoice) {
    probes_.add(11, "zv31x");
    probes_.add(22, "zv31x");
    struct Case {
        std::string device;
        std::uint32_t probe;  // 0: the open fails
    };
    const std::vector<Case> cases = {
        {"COM3", 11}, {"/dev/ttyUSB0", 11}, {"cOm12", 11}, {"22", 22},       {"0000000022", 22}, {"33", 0},
        {"", 0},      {"abc", 0},           {"-22", 0},    {"4294967296", 0}};
    for (const auto& c : cases) {
        ZVRK_JLink_Port link;
        const auto before = probes_.server.connects().size();
        if (c.probe == 0) {
            EXPECT_THROW(link.if_init(c.device, 1000, "zv31x"), Error) << c.device;
            EXPECT_FALSE(link.is_open());
            EXPECT_EQ(probes_.server.connects().size(), before) << c.device;
        } else {
            link.if_init(c.device, 1000, "zv31x");
            ASSERT_EQ(probes_.server.connects().size(), before + 1) << c.device;
            EXPECT_EQ(probes_.server.connects().back(), (sim::ProbeConnect{c.probe, "Cortex-M4", 1, 1000}));
        }
    }
}

// A second if_init changes nothing: same speed, no second connection.
TEST_F(Link, SecondInitChangesNothing) {
    probes_.add(kSn, "zv320");
    link_.if_init(std::to_string(kSn), 1000, "zv320");
    link_.if_init(std::to_string(kSn), 10000, "zv31x");
    EXPECT_EQ(link_.if_get_rate(), 1000);
    EXPECT_EQ(probes_.server.connects(), (std::vector<sim::ProbeConnect>{{kSn, "RISC-V", 0, 1000}}));
    link_.if_close();
    EXPECT_FALSE(link_.is_open());
    EXPECT_THROW(link_.if_raw_read("00400000", 4), Error);
    link_.if_close();  // closing twice is safe
}

// The family's core type and interface are what the probe connects with; a
// board of the other family refuses, and the probe is released.
TEST_F(Link, WrongFamilyDoesNotConnect) {
    probes_.add(kSn, "zv31x");
    try {
        link_.if_init(std::to_string(kSn), 4000, "zv320");
        FAIL() << "connected a RISC-V device to a Cortex-M4 board";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("RISC-V"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(link_.is_open());
    EXPECT_EQ(probes_.server.open_probes(), 0);
}

// zv31x (Cortex-M4): the registers are written and the core restarted.
TEST_F(Link, CortexStartsThroughRegisters) {
    auto board = probes_.add(kSn, "zv31x");
    link_.if_init(std::to_string(kSn), 4000, "zv31x");
    link_.reset_cpu();
    EXPECT_TRUE(board->debug_halted());
    link_.set_pc_msp("0040c101", "0041f000");
    EXPECT_EQ(board->debug_read_register(15), 0x0040c101u);
    EXPECT_EQ(board->debug_read_register(13), 0x0041f000u);
    EXPECT_FALSE(board->debug_halted());
    EXPECT_EQ(link_.if_shakehand(), "OK");
    EXPECT_EQ(board->mode(), sim::Mode::EflashLoader);
}

// zv320 (RISC-V): J-Link Commander sets the program counter to the run
// address from a private script, which is gone afterwards; its output is logged.
TEST_F(Link, RiscvStartsThroughCommander) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto board = probes_.add(kSn, "zv320");
    link_.if_init(std::to_string(kSn), 4000, "zv320");
    link_.reset_cpu();
    link_.set_pc_msp("deadbeef", "00000000");  // not used on this core
    ::unsetenv("TMPDIR");
    EXPECT_EQ(board->debug_read_register(15), 0x22010000u);
    EXPECT_FALSE(board->debug_halted());
    EXPECT_EQ(link_.if_shakehand(), "OK");
    EXPECT_TRUE(tmp.entries().empty()) << "the script and its directory are removed";
    EXPECT_EQ(console_.count("setpc 22010000"), 2) << console_.text();  // the script, then Commander's echo
    EXPECT_EQ(console_.count("j-link commander exit status 0"), 1) << console_.text();
    const auto c = probes_.server.connects();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], (sim::ProbeConnect{kSn, "RISC-V", 0, 4000})) << "Commander reaches this link's probe";
}

// halt_cpu halts a running core and reports a halted one as halted.
TEST_F(Link, HaltCpu) {
    auto board = open_running("zv31x");
    EXPECT_TRUE(link_.halt_cpu());
    EXPECT_TRUE(board->debug_halted());
    EXPECT_TRUE(link_.halt_cpu());  // already halted
}

// A core the probe cannot stop: "couldn't halt cpu", and set_pc_msp goes no
// further on either family (no registers written, no Commander run).
TEST_F(Link, CoreThatDoesNotHaltIsNotStarted) {
    struct Case {
        std::string family;
        std::uint32_t serial;
    };
    for (const Case& c : {Case{"zv31x", 71}, Case{"zv320", 72}}) {
        auto board = probes_.add(c.serial, c.family);
        start_loader(*board);
        probes_.server.set_halt_refused(c.serial, true);
        ZVRK_JLink_Port link;
        link.if_init(std::to_string(c.serial), 4000, c.family);
        const auto connects = probes_.server.connects().size();
        const std::uint32_t pc = board->debug_read_register(15);
        const std::uint32_t sp = board->debug_read_register(13);
        console_.clear();

        EXPECT_FALSE(link.halt_cpu()) << c.family;
        link.set_pc_msp("0040c101", "0041f000");
        EXPECT_EQ(console_.count("couldn't halt cpu"), 2) << console_.text();
        EXPECT_EQ(console_.count("j-link commander"), 0) << console_.text();
        EXPECT_EQ(probes_.server.connects().size(), connects) << c.family;
        EXPECT_EQ(board->debug_read_register(15), pc) << c.family;
        EXPECT_EQ(board->debug_read_register(13), sp) << c.family;
        EXPECT_FALSE(board->debug_halted()) << c.family;
    }
}

// The station stops a slot by closing its link from the window thread while
// the worker waits for a reply: the wait ends at once, not at the time-out.
TEST_F(Link, CloseFromAnotherThreadEndsTheWait) {
    probes_.add(kSn, "zv31x");  // boot ROM: no reply ever comes
    link_.if_init(std::to_string(kSn), 4000, "zv31x");
    link_.if_set_rx_timeout(1e9);
    link_.if_write(Bytes{0x36, 0x00, 0x00, 0x00});
    std::string ack = "not returned";
    std::thread worker([&] {
        VirtualClock worker_clock;
        ScopedClock scoped(worker_clock);
        ack = link_.if_deal_ack();
    });
    while (probes_.server.accesses(kSn).size() < 20) std::this_thread::yield();  // the worker polls
    link_.if_close();
    worker.join();
    EXPECT_EQ(ack, "");
    EXPECT_EQ(probes_.server.open_probes(), 0);
}

}  // namespace
}  // namespace zvrk::jtest
