// Station settings: config.toml in its fixed key order, without the key and
// the IV, and the restore that stops at the first bad key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <future>

#include "station/zvrk_station_settings.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station {
namespace {

// Every field is set, most to values unlike the defaults, so a round trip shows each one; the
// flash path holds non-ASCII text, a quote and a backslash that the save must escape.
Settings sample() {
    Settings s;
    s.chip = "ZV320/322";
    s.interface = "JLink";
    s.uartspeed = 4;
    s.jlinkspeed = 0;
    s.mode = 1;
    // The slots array is zero-based: entries 0, 4 and 7 become the keys mfg_task1, mfg_task5 and
    // mfg_task8.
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

// What a restore of sample() gives: the key and the IV are never in the file.
Settings sample_without_secrets() {
    Settings s = sample();
    s.key.clear();
    s.iv.clear();
    return s;
}

// Takes the text before " = " on each line, so the section header and lines without that separator
// add no key; a key written without single spaces around "=" would be missed.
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
    // Passing 0 to rfind matches only at position 0, so this checks that the text begins with the
    // [param] header.
    EXPECT_EQ(text.rfind("[param]\n", 0), 0u);

    // Five general keys, three for each of eight slots and eight more make 5 + 24 + 8 = 37.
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
    // A standard TOML parser must see these values as an integer and a boolean, not as quoted
    // text.
    EXPECT_TRUE(doc["param"]["mfg_uartspeed"].is_integer());
    EXPECT_TRUE(doc["param"]["mfg_task1enable"].is_boolean());
    // Reading the path back through the parser shows that the quote, the backslash and the
    // non-ASCII text were escaped correctly.
    EXPECT_EQ(doc["param"]["mfg_imgpath_flash"].value<std::string>(), s.imgpath_flash);
}

TEST(StationSettings, SaveAndRestoreRoundTripExceptKeyAndIv) {
    TempDir dir;
    const Settings s = sample();
    save_settings(s, dir.file("config.toml"));
    const auto r = restore_settings(dir.file("config.toml"));
    // r.error is set only when the restore failed, and its message is printed.
    ASSERT_FALSE(r.error) << *r.error;
    Settings expected = s;
    expected.key.clear();
    expected.iv.clear();
    EXPECT_EQ(r.settings, expected);
}

TEST(StationSettings, MapCarriesKeyAndIvForTheFlow) {
    const Settings s = sample();
    // The map holds the 37 file keys plus mfg_key and mfg_iv, which makes 39.
    const auto map = s.to_map();
    EXPECT_EQ(param_text(map, "mfg_key"), s.key);
    EXPECT_EQ(param_text(map, "mfg_iv"), s.iv);
    EXPECT_EQ(param_int(map, "mfg_encrypt"), 2);
    EXPECT_TRUE(param_flag(map, "mfg_task5enable"));
    EXPECT_EQ(map.at("param").size(), 39u);
    // The typed getters throw Error both for a key of another type and for a key that is absent.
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
    // The first two edits break a slot 5 key: one removes its enable line, the other gives the
    // port as an integer. The third turns the integer mode into text.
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
        // Only the first match is replaced, so the edit touches a single key.
        text.replace(p, c.edit_from.size(), c.edit_to);
        dir.write("config.toml", text);
        const auto r = restore_settings(dir.file("config.toml"));
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->find(c.error_part), std::string::npos) << *r.error;
        const Settings defaults;
        // The slot 5 cases fail later in the key order than mfg_mode does, so more keys are
        // applied before the stop.
        const bool stops_at_slot5 = std::string(c.error_part).find("task5") != std::string::npos;
        if (stops_at_slot5) {
            // Keys before slot 5 (chip, J-Link rate, slot 1) are applied, while slot 8, the
            // address and the encryption that come after it are not; encryption is 0 here, not
            // sample's 2.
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
    // The match includes the newline, so it finds the whole station line.
    const auto at = text.find("mfg_station = \"line3-pc2\"\n");
    ASSERT_NE(at, std::string::npos) << text;
    dir.write("named.toml", text);
    const auto named = restore_settings(dir.file("named.toml"));
    ASSERT_FALSE(named.error) << *named.error;
    EXPECT_EQ(station_name(named.settings.to_map()), "line3-pc2");

    // erase(at) cuts from the station line to the end; since mfg_station is the last key, only
    // that line is removed, as in a file saved before the key existed.
    text.erase(at);
    dir.write("old.toml", text);
    const auto old = restore_settings(dir.file("old.toml"));
    ASSERT_FALSE(old.error) << *old.error;
    EXPECT_EQ(old.settings.station, "");
    EXPECT_EQ(old.settings.imgpath_efuse, sample().imgpath_efuse);
    EXPECT_EQ(station_name(old.settings.to_map()), host_name());
    EXPECT_FALSE(host_name().empty());

    // An integer station name is a type error that names the key, unlike a missing one.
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
    // An unclosed table header makes the text fail to parse, and the restore still returns
    // defaults.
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
    // The second argument is the starting Settings; a value that is ignored keeps what the start
    // held, here 1.
    const auto r = restore_settings(dir.file("config.toml"), start);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.settings.encrypt, 1);
    // ... and says so, for a station that must not run on it.
    EXPECT_EQ(r.ignored, (std::vector<std::string>{"mfg_encrypt = 7"}));
    save_settings(sample(), dir.file("config.toml"));
    EXPECT_TRUE(restore_settings(dir.file("config.toml")).ignored.empty());
}

// Positions outside their lists, and a chip outside the table, are named with
// their key and value; the window passes them over, a station must not run on them.
TEST(StationSettings, InvalidSettingNamesTheKeyAndTheValue) {
    // Captureless lambdas convert to this plain function pointer.
    struct Case {
        const char* name;
        void (*change)(Settings&);
        const char* expected;  // empty: valid
    };
    const std::vector<Case> cases{
        {"valid", [](Settings&) {}, ""},
        {"development mode", [](Settings& s) { s.mode = 1; }, ""},
        {"unknown mode", [](Settings& s) { s.mode = 7; }, "mfg_mode 7 "},
        {"negative mode", [](Settings& s) { s.mode = -1; }, "mfg_mode -1 "},
        {"uart rate", [](Settings& s) { s.uartspeed = 6; }, "mfg_uartspeed 6 "},
        {"jlink rate", [](Settings& s) { s.jlinkspeed = 2; }, "mfg_jlinkspeed 2 "},
        {"encryption", [](Settings& s) { s.encrypt = 3; }, "mfg_encrypt 3 "},
        {"chip", [](Settings& s) { s.chip = "ZV999"; }, "mfg_chip \"ZV999\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = sample();
        c.change(s);
        const auto problem = invalid_setting(s);
        if (*c.expected == '\0') {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            // The message must begin with the key and value: rfind at 0 checks for a prefix.
            EXPECT_EQ(problem->rfind(c.expected, 0), 0u) << *problem;
        }
    }
}

// Only a regular file of at most 1 MiB is read: a pipe would block the reader
// (a station that hangs before it can hear a stop), a device may never end.
TEST(StationSettings, OnlyARegularFileOfSettingsSizeIsRead) {
    TempDir dir;
    const auto fifo = dir.file("fifo.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto device = dir.file("null.toml");
    // When the node cannot be made, the device case is left out of the list below.
    const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;  // needs root
    save_settings(sample(), dir.file("config.toml"));
    std::string big = dir.read("config.toml");
    // The added comment line alone is longer than kMaxSettingsFileSize, so the file goes over the
    // bound.
    big += "# " + std::string(kMaxSettingsFileSize, 'x') + "\n";
    dir.write("big.toml", big);
    std::filesystem::create_directories(dir.path() / "dir.toml");
    struct Case {
        std::string file;
        const char* expected;
    };
    std::vector<Case> cases{{fifo, "is not a regular file"},
                            {dir.file("dir.toml"), "is not a regular file"},
                            {dir.file("big.toml"), "is larger than 1048576 bytes"}};
    if (have_device) cases.push_back({device, "is not a regular file"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The restore runs on its own thread, so a read that blocks on the FIFO cannot stop the
        // test; the test waits at most 10 seconds.
        auto pending = std::async(std::launch::async, [&c] { return restore_settings(c.file); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // The reader hangs on the pipe: a writer that comes and goes lets it end.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            ADD_FAILURE() << "the read blocked";
        }
        // get waits for the restore, which the unblocked FIFO read now lets finish.
        const auto r = pending.get();
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->find(c.expected), std::string::npos) << *r.error;
        EXPECT_EQ(r.settings, Settings{});
    }
    // A file of exactly the bound is read.
    std::string full = dir.read("config.toml");
    // The "#", the padding and the newline add padding + 2 bytes; for a 900-byte saved text the
    // padding is 1048576 − 900 − 2 = 1047674, giving exactly 1048576.
    full += "#" + std::string(kMaxSettingsFileSize - full.size() - 2, 'x') + "\n";
    ASSERT_EQ(full.size(), kMaxSettingsFileSize);
    dir.write("full.toml", full);
    const auto r = restore_settings(dir.file("full.toml"));
    EXPECT_FALSE(r.error) << *r.error;
    // A file of exactly the bound restores like a normal one, without the key and IV.
    EXPECT_EQ(r.settings, sample_without_secrets());
}

TEST(StationSettings, ChipTableAndRates) {
    // Each chip text in the window maps to a pair of family names; the two names can differ.
    EXPECT_EQ(chip_pair("ZV211/213"), (ChipPair{"zv21x", "zv31x"}));
    EXPECT_EQ(chip_pair("ZV316/318"), (ChipPair{"zv31x", "zv31x"}));
    EXPECT_EQ(chip_pair("ZV220/222"), (ChipPair{"zv220", "zv320"}));
    EXPECT_EQ(chip_pair("ZV320/322"), (ChipPair{"zv320", "zv320"}));
    EXPECT_THROW(chip_pair("ZV999"), Error);
    Settings s;
    // A default Settings gives the rate texts 115200 and 10000.
    EXPECT_EQ(s.uart_rate_text(), "115200");
    EXPECT_EQ(s.jlink_rate_text(), "10000");
    s.uartspeed = 6;
    // A rate position outside its list throws Error instead of giving a text.
    EXPECT_THROW(s.uart_rate_text(), Error);
}

TEST(StationSettings, ControlCharactersAreEscapedAndReadBack) {
    TempDir dir;
    Settings s;
    // The literal is split so that "\x01" is not read together with the following "c" as one
    // longer hex escape.
    s.imgpath_efuse = std::string(
        "a\tb\x01"
        "c\x7f");
    save_settings(s, dir.file("config.toml"));
    const auto r = restore_settings(dir.file("config.toml"));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.settings.imgpath_efuse, s.imgpath_efuse);
    // A lone 0xFF byte is not valid UTF-8, and the save throws Error on it.
    s.imgpath_efuse = "\xff";
    EXPECT_THROW(save_settings(s, dir.file("config.toml")), Error);
}

}  // namespace
}  // namespace zvrk::station
