// The POSIX serial layer on a real pseudo-terminal pair.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/serial_port.hpp"
#include "link/serial_port_posix_latency.hpp"
#include "pty_pair.hpp"
#include "tty_rate.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk {
namespace {

using namespace std::chrono_literals;
using test::PtyPair;
using test::tty_output_rate;

// Collects every console line while it lives by installing a sink, and puts back an empty sink
// when destroyed. count_containing counts lines that hold the text, not how often the text occurs.
struct ConsoleCapture {
    ConsoleCapture() {
        set_console_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~ConsoleCapture() { set_console_sink({}); }
    std::size_t count_containing(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> lines;
};

// For each rate, the pty's slave descriptor shows the output speed the layer set, both at open and
// after a change while open. 5 000 000 switches to 2 000 000 and every other rate to 5 000 000, so
// each change goes to a rate other than the current one. Values such as 1 234 567 are not standard
// rates.
TEST(SerialPosix, AnyBaudRateAtOpenAndWhileOpen) {
    PtyPair pty;
    for (std::uint32_t rate : {2'000'000u, 5'000'000u, 115'200u, 1'234'567u}) {
        auto port = open_serial_port(pty.name(), SerialSettings{rate, 100ms});
        EXPECT_EQ(port->baud_rate(), rate);
        EXPECT_EQ(tty_output_rate(pty.slave()), rate) << "open at " << rate;
        port->set_baud_rate(rate == 5'000'000u ? 2'000'000u : 5'000'000u);
        EXPECT_EQ(tty_output_rate(pty.slave()), port->baud_rate());
        // Closing before the next round lets the next open succeed, since a second open of a held
        // port is refused.
        port->close();
    }
}

TEST(SerialPosix, RawEightNoneOneWithoutFlowControl) {
    PtyPair pty;
    auto port = open_serial_port(pty.name(), SerialSettings{});
    termios tio{};
    // The settings are read back through the test's own slave descriptor, which shows what the
    // layer set on the tty.
    ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // PARENB and CSTOPB clear mean no parity and one stop bit, CRTSCTS clear means no hardware
    // flow control, and HUPCL clear means the modem lines are not dropped on the last close.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    // No software flow control, and on input no CR/LF translation and no stripping of the eighth
    // bit.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    // Non-canonical, no echo and no signal characters, so a 0x03 byte is data rather than an
    // interrupt.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    // Bytes a cooked terminal would eat or change travel unchanged both ways.
    const Bytes awkward{0x00, 0x0d, 0x0a, 0x11, 0x13, 0x03, 0x04, 0x7f, 0xff, 0x55};
    // Host to board first, then board to host, each direction checked on its own.
    port->write(awkward);
    EXPECT_EQ(pty.board_reads(awkward.size()), awkward);
    pty.board_writes(awkward);
    // A long read time-out lets the read wait for all ten bytes rather than return early.
    port->set_read_timeout(5000ms);
    EXPECT_EQ(port->read(awkward.size()), awkward);
}

// A read returns when the count is met or the time-out passes, whichever comes first. On a
// time-out it returns whatever arrived, even if that is nothing.
TEST(SerialPosix, ReadWaitsForTheCountOrTheTimeOut) {
    PtyPair pty;
    auto port = open_serial_port(pty.name(), SerialSettings{115200, 40ms});
    EXPECT_EQ(port->read_timeout(), 40ms);

    auto t0 = std::chrono::steady_clock::now();
    // Nothing has been written, so the read is empty, and only after at least 40 ms.
    EXPECT_TRUE(port->read(8).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);

    pty.board_writes(as_bytes("abc"));
    // Waiting until the slave is readable puts the bytes in the tty before timing starts, so the
    // 40 ms measured is the read's own wait for the missing two bytes.
    ASSERT_TRUE(pty.slave_readable());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read(5), Bytes({'a', 'b', 'c'}));  // fewer than asked once the time-out passed
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);

    // With a zero time-out a read takes what is there and does not wait.
    port->set_read_timeout(0ms);
    pty.board_writes(as_bytes("xy"));
    ASSERT_TRUE(pty.slave_readable());
    EXPECT_EQ(port->read(1), Bytes({'x'}));  // a full count returns at once
    // Only 'y' is left, so asking for four returns just that one byte, at once.
    EXPECT_EQ(port->read(4), Bytes({'y'}));
}

TEST(SerialPosix, CountsBytesWaiting) {
    PtyPair pty;
    auto port = open_serial_port(pty.name(), SerialSettings{115200, 100ms});
    EXPECT_EQ(port->bytes_waiting(), 0u);
    pty.board_writes(as_bytes("0123456"));
    ASSERT_TRUE(pty.slave_readable());
    // Counts the bytes queued in the tty. After 3 of the 7 are read, 4 remain.
    EXPECT_EQ(port->bytes_waiting(), 7u);
    EXPECT_EQ(port->read(3).size(), 3u);
    EXPECT_EQ(port->bytes_waiting(), 4u);
}

// A pty has no modem lines, so none of the six DTR and RTS changes may throw, and exactly one
// console line names the port.
TEST(SerialPosix, MissingModemLinesAreLoggedOnceAndSkipped) {
    PtyPair pty;
    ConsoleCapture console;
    auto port = open_serial_port(pty.name(), SerialSettings{});
    for (bool on : {true, false, true}) {
        EXPECT_NO_THROW(port->set_dtr(on));
        EXPECT_NO_THROW(port->set_rts(on));
    }
    EXPECT_EQ(console.count_containing("no modem lines on " + pty.name()), 1u);
    // The port still works after the refused line changes.
    port->write(as_bytes("U"));
    EXPECT_EQ(pty.board_reads(1), Bytes({'U'}));
}

// The first open holds the port. A second open must fail with a message that names the port and
// says busy, and once the first is closed a new open works.
TEST(SerialPosix, ExclusiveOpenRefusesASecondOpen) {
    PtyPair pty;
    auto first = open_serial_port(pty.name(), SerialSettings{});
    try {
        auto second = open_serial_port(pty.name(), SerialSettings{});
        FAIL() << "a second open of a held port succeeded";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(pty.name()), std::string::npos) << what;
        EXPECT_NE(what.find("busy"), std::string::npos) << what;
    }
    first->close();
    EXPECT_FALSE(first->is_open());
    EXPECT_NO_THROW(open_serial_port(pty.name(), SerialSettings{})->close());
}

// Each failure text is lowercased, then must hold both the cause and the port name. For the empty
// name, find("") always succeeds, so in that case only the cause is really checked.
TEST(SerialPosix, OpenFailuresNameThePort) {
    struct Case {
        std::string name;
        std::string says;
    };
    const std::vector<Case> cases{
        {"/dev/zvrk-no-such-port", "no such file"},
        {"/dev/null", "not a serial device"},
        {"", "no serial port"},
    };
    for (const auto& c : cases) {
        try {
            open_serial_port(c.name, SerialSettings{});
            ADD_FAILURE() << c.name << " opened";
        } catch (const Error& e) {
            std::string what = e.what();
            for (auto& ch : what) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find(c.name), std::string::npos) << what;
        }
    }
}

// After cancel, a read returns empty well before its 10 s time-out even though bytes are waiting.
// Close may be called twice. After it, a read returns empty while write, set_dtr and set_baud_rate
// throw.
TEST(SerialPosix, ClosedOrCancelledPortFailsAtOnce) {
    PtyPair pty;
    auto port = open_serial_port(pty.name(), SerialSettings{115200, 10000ms});
    port->cancel();
    pty.board_writes(as_bytes("late"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(port->read(4).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
    port->close();
    port->close();  // twice is fine
    EXPECT_FALSE(port->is_open());
    EXPECT_TRUE(port->read(1).empty());
    EXPECT_THROW(port->write(as_bytes("x")), Error);
    EXPECT_THROW(port->set_dtr(true), Error);
    EXPECT_THROW(port->set_baud_rate(9600), Error);
}

// A name given to register_serial_device is opened through its factory, which here receives the
// settings and opens the real pty. Unregistering right after the open leaves the port already
// opened working.
TEST(SerialPosix, OpenPrefersARegisteredDevice) {
    PtyPair pty;
    std::vector<std::uint32_t> seen;
    register_serial_device("zvrk-test-device", [&](const SerialSettings& s) {
        seen.push_back(s.baud);
        return open_posix_serial_port(pty.name(), s);
    });
    auto port = open_serial_port("zvrk-test-device", SerialSettings{230400, 100ms});
    unregister_serial_device("zvrk-test-device");
    // The factory ran exactly once, with the requested baud.
    EXPECT_EQ(seen, std::vector<std::uint32_t>{230400});
    port->write(as_bytes("hi"));
    EXPECT_EQ(pty.board_reads(2), Bytes({'h', 'i'}));
}

// Builds a directory tree in a temp folder named with the process id, holding a latency_timer file
// per device: ttyUSB0 starts at 16, ttyUSB1 is already at 1, ttyS0 has none.
TEST(SerialPosix, LatencyTimerIsLoweredWhenTheAdapterHasOne) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("zvrk-latency-" + std::to_string(::getpid()));
    fs::create_directories(root / "ttyUSB0");
    fs::create_directories(root / "ttyUSB1");
    { std::ofstream(root / "ttyUSB0" / "latency_timer") << "16\n"; }
    { std::ofstream(root / "ttyUSB1" / "latency_timer") << "1\n"; }

    // Lowering 16 to 1 returns a note naming the device. When the value is already 1, or the
    // device has no timer file, nothing is returned.
    const auto note = posix_serial::set_low_latency_timer(root, "ttyUSB0");
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find("ttyUSB0"), std::string::npos);
    std::string now;
    std::ifstream(root / "ttyUSB0" / "latency_timer") >> now;
    EXPECT_EQ(now, "1");
    EXPECT_FALSE(posix_serial::set_low_latency_timer(root, "ttyUSB0").has_value()) << "logged only when changed";
    EXPECT_FALSE(posix_serial::set_low_latency_timer(root, "ttyUSB1").has_value());
    EXPECT_FALSE(posix_serial::set_low_latency_timer(root, "ttyS0").has_value()) << "no timer, nothing to do";
    fs::remove_all(root);
}

// A plain user outside the adapter's group gets EACCES or EPERM: the message
// says which group to join; root's group or no group at all means dialout,
// the group the udev rule gives the adapters.
TEST(SerialPosix, OpenWithoutRightsNamesTheGroupToJoin) {
    const group* tty = ::getgrnam("tty");
    ASSERT_NE(tty, nullptr);
    const unsigned tty_gid = tty->gr_gid;
    // gid 0 and a gid with no group entry both map to dialout, and a known gid maps to its own
    // name.
    EXPECT_EQ(posix_serial::access_group_name(0), "dialout");
    EXPECT_EQ(posix_serial::access_group_name(tty_gid), "tty");
    EXPECT_EQ(posix_serial::access_group_name(3'999'999'999u), "dialout");

    TempDir dir;
    dir.write("ttyUSB0", "");
    const std::string dev = dir.file("ttyUSB0");
    // As root the stand-in device can carry the tty group; otherwise it has the user's own.
    std::string dev_group = "tty";
    // chown to the tty group works only with enough rights. Otherwise the expected group is the
    // file's own group, or dialout if that group is root's or has no name.
    if (::chown(dev.c_str(), static_cast<uid_t>(-1), tty_gid) != 0) {
        struct stat st {};
        ASSERT_EQ(::stat(dev.c_str(), &st), 0);
        const group* own = ::getgrgid(st.st_gid);
        dev_group = st.st_gid == 0 || own == nullptr ? "dialout" : own->gr_name;
    }
    struct Case {
        int err;
        std::string device;
        std::string group;  // empty: no advice
    };
    // EACCES and EPERM on an existing device advise that device's group, and EACCES on a missing
    // path falls back to dialout. ENOENT and EIO give no advice.
    const std::vector<Case> cases{
        {EACCES, dev, dev_group},       {EPERM, dev, dev_group}, {EACCES, dir.file("gone"), "dialout"},
        {ENOENT, dir.file("gone"), ""}, {EIO, dev, ""},
    };
    for (const auto& c : cases) {
        const std::string text = posix_serial::open_failure_text(c.device, c.err);
        EXPECT_NE(text.find(c.device), std::string::npos) << text;
        EXPECT_NE(text.find(std::strerror(c.err)), std::string::npos) << text;
        if (c.group.empty()) {
            EXPECT_EQ(text.find("join"), std::string::npos) << text;
        } else {
            // The trailing space in both checks makes sure the group name appears as a whole word,
            // not as the start of a longer one.
            EXPECT_NE(text.find("join the group " + c.group + " "), std::string::npos) << text;
            EXPECT_NE(text.find("usermod -aG " + c.group + " "), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace zvrk
