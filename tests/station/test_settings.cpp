// Station settings: config.toml in its fixed key order, without the key and
// the IV, and the restore that stops at the first bad key.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "station/zvrk_station_settings.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

Settings sample() {
    Settings s;
    s.chip = "ZV320/322";
    s.interface = "JLink";
    s.uartspeed = 4;
    s.jlinkspeed = 0;
    s.mode = 1;
    s.slots[0] = {true, "/dev/ttyUSB0", "59000001"};
    s.slots[4] = {true, "/dev/ttyUSB4", ""};
    s.slots[7] = {false, "", "59000008"};
    s.encrypt = 2;
    s.key = "00112233445566778899aabbccddeeff";
    s.iv = "0102030405060708090a0b0c00000000";
    s.autoburn = true;
    s.flash = true;
    s.efuse = false;
    s.address = "0x2000";
    s.imgpath_flash = "/data/固件 \"v2\"\\img.bin";
    s.imgpath_efuse = "C:/data/efusedata.bin";
    s.station = "line3-pc2";
    return s;
}

std::vector<std::string> keys_in_file_order(const std::string& text) {
    std::vector<std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq != std::string::npos) keys.push_back(line.substr(0, eq));
    }
    return keys;
}

TEST(StationSettings, FileHoldsThe37KeysInOrderWithoutKeyAndIv) {
    TempDir dir;
    const Settings s = sample();
    save_settings(s, dir.file("config.toml"));
    const std::string text = dir.read("config.toml");
    EXPECT_EQ(text.find(s.key), std::string::npos);
    EXPECT_EQ(text.find(s.iv), std::string::npos);
    EXPECT_EQ(text.find("mfg_key"), std::string::npos);
    EXPECT_EQ(text.find("mfg_iv"), std::string::npos);
    EXPECT_EQ(text.rfind("[param]\n", 0), 0u);

    std::vector<std::string> expected{"mfg_chip", "mfg_interface", "mfg_uartspeed", "mfg_jlinkspeed", "mfg_mode"};
    for (int i = 1; i <= 8; ++i) {
        for (const char* k : {"enable", "uart", "serialno"}) expected.push_back("mfg_task" + std::to_string(i) + k);
    }
    for (const char* k : {"mfg_encrypt", "mfg_auto", "mfg_flash", "mfg_efuse", "mfg_address", "mfg_imgpath_flash",
                          "mfg_imgpath_efuse", "mfg_station"}) {
        expected.emplace_back(k);
    }
    EXPECT_EQ(keys_in_file_order(text), expected);
    EXPECT_EQ(expected.size(), 37u);

    // Types as a TOML reader sees them.
    const auto doc = toml::parse(text);
    EXPECT_TRUE(doc["param"]["mfg_uartspeed"].is_integer());
    EXPECT_TRUE(doc["param"]["mfg_task1enable"].is_boolean());
    EXPECT_EQ(doc["param"]["mfg_imgpath_flash"].value<std::string>(), s.imgpath_flash);
}

TEST(StationSettings, SaveAndRestoreRoundTripExceptKeyAndIv) {
    TempDir dir;
    const Settings s = sample();
    save_settings(s, dir.file("config.toml"));
    const auto r = restore_settings(dir.file("config.toml"));
    ASSERT_FALSE(r.error) << *r.error;
    Settings expected = s;
    expected.key.clear();
    expected.iv.clear();
    EXPECT_EQ(r.settings, expected);
}

TEST(StationSettings, MapCarriesKeyAndIvForTheFlow) {
    const Settings s = sample();
    const auto map = s.to_map();
    EXPECT_EQ(param_text(map, "mfg_key"), s.key);
    EXPECT_EQ(param_text(map, "mfg_iv"), s.iv);
    EXPECT_EQ(param_int(map, "mfg_encrypt"), 2);
    EXPECT_TRUE(param_flag(map, "mfg_task5enable"));
    EXPECT_EQ(map.at("param").size(), 39u);
    EXPECT_THROW(param_flag(map, "mfg_address"), Error);
    EXPECT_THROW(param_text(map, "mfg_nothing"), Error);
}

// A restore stops at the first failing key: what came before it is applied,
// the rest keeps the defaults, and the error names the key.
TEST(StationSettings, RestoreStopsAtTheFirstBadKey) {
    struct Case {
        const char* name;
        std::string edit_from;  // text replaced in a saved file
        std::string edit_to;
        const char* error_part;
    };
    const std::vector<Case> cases{
        {"missing slot 5", "mfg_task5enable = true\n", "", "mfg_task5enable"},
        {"wrong type", "mfg_task5uart = \"/dev/ttyUSB4\"", "mfg_task5uart = 4", "mfg_task5uart"},
        {"integer as text", "mfg_mode = 1", "mfg_mode = \"1\"", "mfg_mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string text = settings_toml(sample());
        const auto p = text.find(c.edit_from);
        ASSERT_NE(p, std::string::npos);
        text.replace(p, c.edit_from.size(), c.edit_to);
        dir.write("config.toml", text);
        const auto r = restore_settings(dir.file("config.toml"));
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->find(c.error_part), std::string::npos) << *r.error;
        const Settings defaults;
        const bool stops_at_slot5 = std::string(c.error_part).find("task5") != std::string::npos;
        if (stops_at_slot5) {
            EXPECT_EQ(r.settings.chip, "ZV320/322");
            EXPECT_EQ(r.settings.jlinkspeed, 0);
            EXPECT_EQ(r.settings.slots[0], sample().slots[0]);
            EXPECT_EQ(r.settings.slots[7], defaults.slots[7]);
            EXPECT_EQ(r.settings.address, defaults.address);
            EXPECT_EQ(r.settings.encrypt, 0);
        } else {
            EXPECT_EQ(r.settings.chip, "ZV320/322");  // applied before mfg_mode
            EXPECT_EQ(r.settings.interface, defaults.interface);
        }
    }
}

// The station name is optional: a file saved before it existed restores
// whole, and an empty name stands for the host name.
TEST(StationSettings, StationNameIsOptionalAndDefaultsToTheHostName) {
    TempDir dir;
    std::string text = settings_toml(sample());
    const auto at = text.find("mfg_station = \"line3-pc2\"\n");
    ASSERT_NE(at, std::string::npos) << text;
    dir.write("named.toml", text);
    const auto named = restore_settings(dir.file("named.toml"));
    ASSERT_FALSE(named.error) << *named.error;
    EXPECT_EQ(station_name(named.settings.to_map()), "line3-pc2");

    text.erase(at);
    dir.write("old.toml", text);
    const auto old = restore_settings(dir.file("old.toml"));
    ASSERT_FALSE(old.error) << *old.error;
    EXPECT_EQ(old.settings.station, "");
    EXPECT_EQ(old.settings.imgpath_efuse, sample().imgpath_efuse);
    EXPECT_EQ(station_name(old.settings.to_map()), host_name());
    EXPECT_FALSE(host_name().empty());

    dir.write("bad.toml", text + "mfg_station = 3\n");
    const auto bad = restore_settings(dir.file("bad.toml"));
    ASSERT_TRUE(bad.error);
    EXPECT_NE(bad.error->find("mfg_station"), std::string::npos) << *bad.error;
}

TEST(StationSettings, RestoreOfAMissingOrBrokenFileKeepsDefaults) {
    TempDir dir;
    auto r = restore_settings(dir.file("none.toml"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.settings, Settings{});
    dir.write("bad.toml", "[param\nmfg_chip = ");
    r = restore_settings(dir.file("bad.toml"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.settings, Settings{});
}

TEST(StationSettings, EncryptOutsideTheThreeChoicesChangesNothing) {
    TempDir dir;
    Settings s = sample();
    s.encrypt = 7;
    save_settings(s, dir.file("config.toml"));
    Settings start;
    start.encrypt = 1;
    const auto r = restore_settings(dir.file("config.toml"), start);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.settings.encrypt, 1);
}

TEST(StationSettings, ChipTableAndRates) {
    EXPECT_EQ(chip_pair("ZV211/213"), (ChipPair{"zv21x", "zv31x"}));
    EXPECT_EQ(chip_pair("ZV316/318"), (ChipPair{"zv31x", "zv31x"}));
    EXPECT_EQ(chip_pair("ZV220/222"), (ChipPair{"zv220", "zv320"}));
    EXPECT_EQ(chip_pair("ZV320/322"), (ChipPair{"zv320", "zv320"}));
    EXPECT_THROW(chip_pair("ZV999"), Error);
    Settings s;
    EXPECT_EQ(s.uart_rate_text(), "115200");
    EXPECT_EQ(s.jlink_rate_text(), "10000");
    s.uartspeed = 6;
    EXPECT_THROW(s.uart_rate_text(), Error);
}

TEST(StationSettings, ControlCharactersAreEscapedAndReadBack) {
    TempDir dir;
    Settings s;
    s.imgpath_efuse = std::string(
        "a\tb\x01"
        "c\x7f");
    save_settings(s, dir.file("config.toml"));
    const auto r = restore_settings(dir.file("config.toml"));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.settings.imgpath_efuse, s.imgpath_efuse);
    s.imgpath_efuse = "\xff";
    EXPECT_THROW(save_settings(s, dir.file("config.toml")), Error);
}

}  // namespace
}  // namespace zvrk::station
