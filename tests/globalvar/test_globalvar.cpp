// The shared values holder, the name-to-value store and the family option lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <thread>

#include "util/globalvar.hpp"

namespace zvrk {
namespace {

using ::testing::ElementsAre;

// Runs first in this program: nothing has stored a pair yet.
TEST(GlobalVar, StartsWithZv320AndNoConfiguration) {
    // The default is a pair of two equal zv320 codes, no parser and an empty settings map; running
    // after the tests below would show their leftovers instead.
    EXPECT_EQ(global_var().type_chip(), ChipPair("zv320", "zv320"));
    EXPECT_EQ(global_var().cfg(), nullptr);
    EXPECT_TRUE(global_var().values().empty());
}

TEST(GlobalVar, WritesReplaceWholeValues) {
    auto& g = global_var();
    // The two codes of a pair may differ, and the setter replaces both together.
    g.set_type_chip({"zv21x", "zv31x"});
    EXPECT_EQ(g.type_chip(), ChipPair("zv21x", "zv31x"));

    StationSettings settings;
    settings["param"]["mfg_chip_type"] = std::string("zv320");
    settings["param"]["mfg_efuse_enable"] = true;
    settings["param"]["mfg_baudrate"] = 2000000LL;
    // The reads below go through std::get, so a value stored under another alternative would throw
    // instead of merely comparing unequal.
    g.set_values(settings);
    const auto back = g.values();
    EXPECT_EQ(std::get<std::string>(back.at("param").at("mfg_chip_type")), "zv320");
    EXPECT_TRUE(std::get<bool>(back.at("param").at("mfg_efuse_enable")));
    EXPECT_EQ(std::get<long long>(back.at("param").at("mfg_baudrate")), 2000000);

    auto cfg = std::make_shared<QZConfigParser>();
    cfg->read_string("[LOAD_CFG]\ninterface = uart\n");
    g.set_cfg(cfg);
    // The change made through the caller's pointer after set_cfg shows through g.cfg().
    cfg->set("LOAD_CFG", "interface", "jlink");  // the holder shares the caller's object
    EXPECT_EQ(g.cfg()->get("LOAD_CFG", "interface"), "jlink");
    // A null parser clears it; the next line restores the default pair so later tests start from
    // it.
    g.set_cfg(nullptr);
    EXPECT_EQ(g.cfg(), nullptr);
    g.set_type_chip({"zv320", "zv320"});
}

TEST(GlobalVar, SettingValueFromATextLiteralIsText) {
    const SettingValue v = "COM3";  // not the boolean a pointer would convert to
    EXPECT_TRUE(std::holds_alternative<std::string>(v));
}

TEST(GlobalVar, ConcurrentReadersSeeWholeValues) {
    auto& g = global_var();
    const ChipPair a{"zv21x", "zv31x"};
    const ChipPair b{"zv320", "zv320"};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    // Three readers spin on type_chip and cfg while this thread alternates the pair 2000 times; a
    // read equal to neither a nor b means a reader saw half of one write.
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto p = g.type_chip();
                if (p != a && p != b) ++torn;
                (void)g.cfg();
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        g.set_type_chip(i % 2 == 0 ? a : b);
        // Replacing the parser every 100 writes, 20 times in all, races cfg() reads against the
        // swap of the shared pointer.
        if (i % 100 == 0) g.set_cfg(std::make_shared<QZConfigParser>());
    }
    // Readers run through all 2000 writes and are joined before torn is read, so every count they
    // made is included.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    // Restores the default pair and the empty parser for later tests.
    g.set_type_chip(b);
    g.set_cfg(nullptr);
}

TEST(ValueStore, UnknownNamesGiveTheDefaultOrNothing) {
    // _init empties the name-to-value store, so this test does not depend on names set elsewhere.
    _init();
    EXPECT_FALSE(get_value("never").has_value());
    // With a default, get_value returns a std::any rather than an optional; an empty default comes
    // back empty.
    EXPECT_EQ(std::any_cast<int>(get_value("never", 42)), 42);
    EXPECT_FALSE(get_value("never", std::any()).has_value());
    set_value("speed", 115200);
    set_value("port", std::string("/dev/ttyUSB0"));
    EXPECT_EQ(std::any_cast<int>(*get_value("speed")), 115200);
    // A stored value wins over the default: 115200 comes back although 9600 was given.
    EXPECT_EQ(std::any_cast<int>(get_value("speed", 9600)), 115200);
    EXPECT_EQ(std::any_cast<std::string>(*get_value("port")), "/dev/ttyUSB0");
    set_value("speed", 2000000);
    EXPECT_EQ(std::any_cast<int>(*get_value("speed")), 2000000);
    // A second _init drops every stored name, including ones set after the first.
    _init();
    EXPECT_FALSE(get_value("speed").has_value());
}

// One expected option: list and family pick the list, size is its expected length and name the
// text expected at position index.
struct Entry {
    const char* list;
    const char* family;
    std::size_t size;
    std::size_t index;
    const char* name;
};

TEST(OptionLists, KnownEntries) {
    // For example xtal_type for zv320 has 7 entries with RC32M at index 6, and xtal_type_ for
    // zv320 has XTAL_RC32M at the same index.
    const Entry entries[] = {
        {"xtal_type", "zv31x", 6, 5, "52M"},
        {"xtal_type", "zv320", 7, 6, "RC32M"},
        {"xtal_type", "zv330", 3, 1, "32M"},
        {"pll_clk", "zv31x", 4, 0, "50M"},
        {"pll_clk", "zv320", 6, 2, "48M"},
        {"pll_clk", "zv330", 5, 2, "57P6M"},
        {"encrypt_type", "zv31x", 4, 2, "AES256"},
        {"encrypt_type", "zv330", 4, 3, "AES192"},
        {"key_sel", "zv320", 4, 3, "3"},
        {"sign_type", "zv330", 2, 1, "ECC"},
        {"cache_way_disable", "zv320", 5, 4, "FourWay"},
        {"flash_clk_type", "zv31x", 6, 2, "FDIV2"},
        {"flash_clk_type", "zv320", 6, 4, "BCLK"},
        {"flash_clk_type", "zv330", 6, 1, "XCLK"},
        {"crc_ignore", "zv31x", 2, 1, "True"},
        {"hash_ignore", "zv330", 2, 0, "False"},
        {"img_type", "zv31x", 5, 3, "ZVSP_Boot2"},
        {"img_type", "zv320", 3, 0, "SingleCPU"},
        {"boot_src", "zv320", 2, 1, "UART/SDIO"},
        {"boot_src", "zv330", 2, 1, "UART/USB"},
        {"cpu_type", "zv31x", 2, 0, "CPU0"},
        {"xtal_type_", "zv320", 7, 6, "XTAL_RC32M"},
    };
    for (const auto& e : entries) {
        const auto* list = find_option_list(e.list, e.family);
        ASSERT_NE(list, nullptr) << e.list << " " << e.family;
        EXPECT_EQ(list->size(), e.size) << e.list << " " << e.family;
        // Stops at a bad index, so the subscript below never reads past the list.
        ASSERT_LT(e.index, list->size());
        EXPECT_EQ((*list)[e.index], e.name) << e.list << " " << e.family;
    }
}

TEST(OptionLists, CpuTypeOnlyForZv31x) {
    EXPECT_THAT(*find_option_list("cpu_type", "zv31x"), ElementsAre("CPU0", "CPU1"));
    for (const char* name : {"zv320", "zv330", "zv21x", "zv220", ""})
        EXPECT_EQ(find_option_list("cpu_type", name), nullptr) << name;
    // Looks at the map behind cpu_type directly: zv21x has no key there at all, not just an empty
    // list.
    EXPECT_EQ(family_options::cpu_type().count("zv21x"), 0U);
}

TEST(OptionLists, UnknownListOrFamilyFindsNothing) {
    EXPECT_EQ(find_option_list("no_such_list", "zv320"), nullptr);
    EXPECT_EQ(find_option_list("xtal_type", "zv999"), nullptr);
    EXPECT_EQ(find_option_list("xtal_type", "ZV320"), nullptr);  // family codes are compared exactly
}

TEST(OptionLists, EveryListCoversTheThreeFamiliesAndXtalPrefixedFollowsXtal) {
    for (const auto& [name, lists] : family_options::all()) {
        // cpu_type is skipped because only zv31x has it.
        if (name == "cpu_type") continue;
        for (const char* family : {"zv31x", "zv320", "zv330"}) {
            const auto* l = find_option_list(name, family);
            ASSERT_NE(l, nullptr) << name << " " << family;
            EXPECT_FALSE(l->empty()) << name << " " << family;
        }
        // Exactly three families per list name, so no fourth family hides beside the three
        // checked.
        EXPECT_EQ(lists->size(), 3U) << name;
    }
    for (const auto& [family, names] : family_options::xtal_type()) {
        // at() throws if xtal_type_ lacks a family that xtal_type has.
        const auto& prefixed = family_options::xtal_type_().at(family);
        ASSERT_EQ(prefixed.size(), names.size()) << family;
        // The prefixed name is XTAL_ plus the plain name at the same position, e.g. RC32M and
        // XTAL_RC32M.
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(prefixed[i], "XTAL_" + names[i]);
    }
}

}  // namespace
}  // namespace zvrk
