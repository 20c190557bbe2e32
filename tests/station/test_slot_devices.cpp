// Two slots never drive one board: the check compares what each slot's device
// reaches, not how its text is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "station/zvrk_slot_devices.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::string interface;
    std::vector<std::pair<int, std::string>> slots;  // enabled slot -> device text
    std::string expected;                            // empty: every slot has its own
};

Settings settings_of(const Case& c) {
    Settings s;
    s.interface = c.interface;
    for (const auto& [num, device] : c.slots) {
        auto& slot = s.slots[static_cast<std::size_t>(num - 1)];
        slot.enable = true;
        (c.interface == "Uart" ? slot.uart : slot.serialno) = device;
    }
    return s;
}

TEST(SlotDevices, SlotsThatReachOneDeviceAreFound) {
    TempDir dir;
    // Ports of the test's own: a regular file stands for a port, a link and a
    // spelling with "//" and "." lead to it; a second name of one character
    // device (made where the test may: as root) is the same port.
    const fs::path port = dir.path() / "dev" / "ttyS7";
    dir.write("dev/ttyS7", "");
    dir.write("dev/ttyS8", "");
    fs::create_symlink(port, dir.path() / "by-id-link");
    const std::string base = dir.path().string();
    const std::string real = fs::canonical(port).string();
    const bool devices = ::mknod((base + "/char_a").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 &&
                         ::mknod((base + "/char_b").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 &&
                         ::mknod((base + "/char_c").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;

    std::vector<Case> cases{
        {"own ports", "Uart", {{1, base + "/dev/ttyS7"}, {2, base + "/dev/ttyS8"}}, ""},
        {"same text", "Uart", {{1, base + "/dev/ttyS7"}, {3, base + "/dev/ttyS7"}}, "slots 1 and 3 reach one device, "},
        {"double slash", "Uart", {{2, base + "/dev//ttyS7"}, {5, base + "/dev/ttyS7"}}, "slots 2 and 5 "},
        {"dot", "Uart", {{1, base + "/dev/./ttyS7"}, {2, base + "/dev/ttyS7"}}, "slots 1 and 2 "},
        {"symbolic link", "Uart", {{4, base + "/by-id-link"}, {8, base + "/dev/ttyS7"}}, "slots 4 and 8 "},
        {"missing port spelled twice", "Uart", {{1, base + "/none//tty0"}, {2, base + "/none/tty0"}}, "slots 1 and 2 "},
        {"own probes", "JLink", {{1, "1000"}, {2, "1001"}}, ""},
        {"leading zero", "JLink", {{1, "1000"}, {2, "01000"}}, "slots 1 and 2 reach one device, J-Link probe 1000"},
        {"lower-case link", "jlink", {{1, "59000001"}, {6, "059000001"}}, "slots 1 and 6 "},
        {"upper-case link", "JLINK", {{1, "7"}, {2, "007"}}, "slots 1 and 2 "},
        {"two port names: the default probe", "JLink", {{1, "COM3"}, {2, "/dev/ttyUSB0"}}, "slots 1 and 2 "},
        // The other field (here the same text in every slot) is not what a slot reaches.
        {"uart ignores serials", "uart", {{1, base + "/dev/ttyS7"}, {2, base + "/dev/ttyS8"}}, ""},
        {"lower-case uart", "UART", {{1, base + "/by-id-link"}, {2, base + "/dev//ttyS7"}}, "slots 1 and 2 "},
    };
    if (devices) {
        cases.push_back(
            {"one device under two names", "Uart", {{1, base + "/char_a"}, {2, base + "/char_b"}}, "slots 1 and 2 "});
        cases.push_back({"two devices", "Uart", {{1, base + "/char_a"}, {2, base + "/char_c"}}, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings_of(c);
        if (c.interface != "Uart" && c.interface != "JLink") {
            // Texts in both fields: only the link's own field counts.
            for (const auto& [num, device] : c.slots) {
                auto& slot = s.slots[static_cast<std::size_t>(num - 1)];
                const bool jlink = is_jlink_interface(c.interface);
                (jlink ? slot.serialno : slot.uart) = device;
                (jlink ? slot.uart : slot.serialno) = "shared-other-field";
            }
        }
        const auto shared = find_shared_device(s);
        if (c.expected.empty()) {
            EXPECT_FALSE(shared) << *shared;
        } else {
            ASSERT_TRUE(shared);
            EXPECT_EQ(shared->rfind(c.expected, 0), 0u) << *shared;
        }
    }
    // The message names the device by its real path and the texts as written.
    Settings s = settings_of({"", "Uart", {{1, base + "/by-id-link"}, {2, base + "/dev//ttyS7"}}, ""});
    const auto shared = find_shared_device(s);
    ASSERT_TRUE(shared);
    EXPECT_NE(shared->find(real + " (\"" + base + "/by-id-link\" and \"" + base + "/dev//ttyS7\")"), std::string::npos)
        << *shared;
}

// A disabled slot and an empty device text reach nothing; a single slot's
// start counts only what that slot shares.
TEST(SlotDevices, DisabledEmptyAndOneSlot) {
    Settings s;
    s.interface = "JLink";
    s.slots[0] = {true, "", "1000"};
    s.slots[1] = {false, "", "01000"};
    s.slots[2] = {true, "", ""};
    s.slots[3] = {true, "", ""};
    EXPECT_FALSE(find_shared_device(s));
    s.slots[4] = {true, "", "2000"};
    s.slots[5] = {true, "", "02000"};
    ASSERT_TRUE(find_shared_device(s));
    EXPECT_FALSE(find_shared_device(s, 1));
    ASSERT_TRUE(find_shared_device(s, 6));
    EXPECT_EQ(find_shared_device(s, 6)->rfind("slots 5 and 6 ", 0), 0u);
}

}  // namespace
}  // namespace zvrk::station
