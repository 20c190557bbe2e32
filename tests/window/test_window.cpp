// The station window driven through its real widgets: settings restore and
// save, link and mode enablement, start all / stop all, slot displays,
// progress and the coloured log pane.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLCDNumber>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QSignalSpy>
#include <fstream>
#include <thread>

#include "utils/child_process.hpp"
#include "window_fixture.hpp"

namespace zvrk::window::testing {
namespace {

// ---------------------------------------------------------------- pure helpers

TEST(WindowHelpers, PortsSortNaturallyByNameAndNumber) {
    // Numbers inside names compare by value, so pts/3 comes before pts/12 and ttyUSB2 before
    // ttyUSB10; the /dev names come before the COM names in this order.
    const std::vector<std::string> in{"COM10",        "/dev/ttyUSB10", "COM2",        "/dev/ttyUSB2",
                                      "/dev/ttyACM0", "COM1",          "/dev/pts/12", "/dev/pts/3"};
    const std::vector<std::string> want{"/dev/pts/3",    "/dev/pts/12", "/dev/ttyACM0", "/dev/ttyUSB2",
                                        "/dev/ttyUSB10", "COM1",        "COM2",         "COM10"};
    EXPECT_EQ(sort_serial_ports(in), want);
    // Numbers longer than any integer still compare by value.
    EXPECT_TRUE(natural_less("tty99999999999999999999", "tty100000000000000000000"));
    // Equal names are not less than each other.
    EXPECT_FALSE(natural_less("COM2", "COM2"));
}

TEST(WindowHelpers, ProgressAndElapsedTime) {
    struct Case {
        long long cur, tot;
        std::optional<int> want;
    };
    // The percentage is cur*100/tot: 50/200 gives 25, 1/3 gives 33, and 3e9/4e9 gives 75, whose
    // product needs 64 bits; a total of 0 gives no value.
    for (const Case& c : {Case{50, 200, 25}, Case{1, 3, 33}, Case{0, 100, 0}, Case{100, 100, 100},
                          Case{3'000'000'000LL, 4'000'000'000LL, 75}, Case{0, 0, std::nullopt}}) {
        EXPECT_EQ(progress_percent(c.cur, c.tot), c.want) << c.cur << "/" << c.tot;
    }
    // Seconds shown as hours:minutes:seconds; 3661 is 1 h 1 min 1 s.
    EXPECT_EQ(elapsed_text(0), "00:00:00");
    EXPECT_EQ(elapsed_text(3661), "01:01:01");
    EXPECT_EQ(elapsed_text(100 * 3600 + 59), "100:00:59");  // hours are not wrapped
}

// Running is blue and stopped is grey, never the green of a pass or the red of a failure.
TEST(WindowHelpers, BarStyleOfEachColour) {
    // Only red, orange, blue and grey have styles of their own; green and an unknown name such as
    // purple both give the default.
    EXPECT_EQ(style_for("red"), ERROR_STYLE);
    EXPECT_EQ(style_for("orange"), WARN_STYLE);
    EXPECT_EQ(style_for("green"), DEFAULT_STYLE);
    EXPECT_EQ(style_for("blue"), RUN_STYLE);
    EXPECT_EQ(style_for("grey"), STOP_STYLE);
    EXPECT_EQ(style_for("purple"), DEFAULT_STYLE);
    EXPECT_TRUE(ERROR_STYLE.contains(QString("background-color: ") + palette::kFail));
    // All five styles differ pairwise, so no two states look the same.
    const std::vector<QString> all{DEFAULT_STYLE, ERROR_STYLE, WARN_STYLE, RUN_STYLE, STOP_STYLE};
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
}

// Without a display the program says how to run instead of aborting inside Qt;
// its own modes still work there.
TEST(WindowProgram, NoDisplayNamesTheModesThatNeedNone) {
    TempDir dir;
    // Cleared in this process so the child started below inherits an environment with no display.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(v);
    test::ChildProcess p(bin_dir() / "zelvor_mass_production_tool", {}, dir.path(), dir.path() / "out.txt");
    // Without a display the program exits with status 2 and names the modes that need none.
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.output().find("use --headless or --build"), std::string::npos) << p.output();
    // Even this start leaves its (empty) log file.
    std::vector<fs::path> logs;
    if (fs::is_directory(dir.path() / "log"))
        for (const auto& e : fs::directory_iterator(dir.path() / "log")) logs.push_back(e.path());
    // Exactly one log file, with the .log extension and empty.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].extension(), ".log");
    EXPECT_EQ(fs::file_size(logs[0]), 0u);
    // --help still exits with 0 in the same environment.
    test::ChildProcess help(bin_dir() / "zelvor_mass_production_tool", {"--help"}, dir.path(), dir.path() / "h.txt");
    EXPECT_EQ(help.wait(), 0);
}

// ---------------------------------------------------------------- construction and settings

TEST_F(WindowTest, DefaultsWithoutSettingsFile) {
    // With no settings file every control shows its default and all eight slots start unticked
    // with their start buttons disabled.
    MainWindow& w = open_window();
    EXPECT_EQ(w.windowTitle(), q("批量烧写工具 v1.2.1"));
    EXPECT_EQ(w.modeComboBox->currentIndex(), 0);
    EXPECT_EQ(w.chipComboBox->currentText(), "ZV211/213");
    EXPECT_EQ(w.interfaceComboBox->currentText(), "Uart");
    EXPECT_EQ(w.rateComboBox1->currentText(), "115200");
    EXPECT_EQ(w.rateComboBox2->currentText(), "10000");
    EXPECT_FALSE(w.rateComboBox2->isEnabled());
    EXPECT_EQ(w.address->text(), "0x0000");
    EXPECT_TRUE(w.b1->isChecked());
    EXPECT_EQ(w.status_encrypt, 0);
    EXPECT_TRUE(w.flashGroupBox->isEnabled());
    EXPECT_FALSE(w.encryptGroupBox->isEnabled());
    EXPECT_EQ(w.key->echoMode(), QLineEdit::Password);
    ASSERT_EQ(w.list_task.size(), 8u);
    for (Task* t : w.list_task) {
        EXPECT_FALSE(t->enableCheckBox->isChecked());
        EXPECT_FALSE(t->startButton->isEnabled());
        EXPECT_FALSE(t->jlinkComboBox->isEnabled());
        EXPECT_EQ(t->label3->text(), q("等待"));
        // Ports in natural order; no probe: one empty entry.
        EXPECT_EQ(t->interfaceComboBox->itemText(0), "COM1");
        EXPECT_EQ(t->interfaceComboBox->itemText(1), "COM3");
        EXPECT_EQ(t->jlinkComboBox->count(), 1);
        EXPECT_EQ(t->jlinkComboBox->itemText(0), "");
    }
    EXPECT_EQ(w.list_task[4]->groupBox->title(), q("任务 5"));
    // Opening the window does not create a settings file.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(WindowTest, SettingsSurviveSaveAndRestoreWithoutKeyAndIv) {
    // The paths contain spaces and non-ASCII characters, which must survive the round trip.
    const std::string flash_path = (dir_.path() / "固件 目录" / "应用.bin").string();
    const std::string efuse_path = "/tmp/ÄÖÜ/efuse 数据.bin";
    {
        // Two ports and two probes are offered, so the saved slot choices can be found again on
        // reopening.
        MainWindow& w = open_window(devices({"COM1", "COM3"}, {true, "", {"600111", "600222"}}));
        w.chipComboBox->setCurrentText("ZV320/322");
        w.modeComboBox->setCurrentIndex(1);
        w.interfaceComboBox->setCurrentText("JLink");
        // Saved by index: index 5 of the first rate list reopens as 5000000, and index 0 of the
        // second as 1000.
        w.rateComboBox1->setCurrentIndex(5);
        w.rateComboBox2->setCurrentIndex(0);
        w.list_task[1]->enableCheckBox->setChecked(true);
        w.list_task[1]->interfaceComboBox->setCurrentText("COM3");
        w.list_task[1]->jlinkComboBox->setCurrentText("600222");
        w.list_task[7]->enableCheckBox->setChecked(true);
        w.autoCheckBox->setChecked(true);
        w.flashCheckBox->setChecked(true);
        w.efuseCheckBox->setChecked(true);
        w.address->setText("0x2000");
        w.imgPath_flash->setText(QString::fromStdString(flash_path));
        w.imgPath_efuse->setText(QString::fromStdString(efuse_path));
        w.b3->setChecked(true);
        w.key->setText("00112233445566778899aabbccddeeff");
        w.iv->setText("ffeeddccbbaa99887766554433221100");
        // The map from getValue holds the key, the IV and encryption choice 1 from b3.
        const StationSettings map = w.getValue();
        EXPECT_EQ(station::param_text(map, "mfg_key"), "00112233445566778899aabbccddeeff");
        EXPECT_EQ(station::param_text(map, "mfg_iv"), "ffeeddccbbaa99887766554433221100");
        EXPECT_EQ(station::param_int(map, "mfg_encrypt"), 1);
    }
    // The file read here must hold neither the key and IV names nor any part of their values.
    const std::string saved = dir_.read("config.toml");
    EXPECT_EQ(saved.find("mfg_key"), std::string::npos);
    EXPECT_EQ(saved.find("mfg_iv"), std::string::npos);
    EXPECT_EQ(saved.find("00112233"), std::string::npos);
    EXPECT_EQ(saved.find("ffeeddcc"), std::string::npos);

    // Reopened with the same ports and probes, every saved choice comes back.
    MainWindow& w = open_window(devices({"COM1", "COM3"}, {true, "", {"600111", "600222"}}));
    EXPECT_EQ(w.chipComboBox->currentText(), "ZV320/322");
    EXPECT_EQ(w.modeComboBox->currentIndex(), 1);
    EXPECT_EQ(w.interfaceComboBox->currentText(), "JLink");
    EXPECT_EQ(w.rateComboBox1->currentText(), "5000000");
    EXPECT_EQ(w.rateComboBox2->currentText(), "1000");
    EXPECT_TRUE(w.list_task[1]->enableCheckBox->isChecked());
    EXPECT_TRUE(w.list_task[1]->startButton->isEnabled());
    EXPECT_EQ(w.list_task[1]->interfaceComboBox->currentText(), "COM3");
    EXPECT_EQ(w.list_task[1]->jlinkComboBox->currentText(), "600222");
    EXPECT_TRUE(w.list_task[7]->enableCheckBox->isChecked());
    EXPECT_FALSE(w.list_task[0]->enableCheckBox->isChecked());
    EXPECT_TRUE(w.autoCheckBox->isChecked());
    EXPECT_TRUE(w.flashCheckBox->isChecked());
    EXPECT_TRUE(w.efuseCheckBox->isChecked());
    EXPECT_EQ(w.address->text(), "0x2000");
    EXPECT_EQ(w.imgPath_flash->text().toStdString(), flash_path);
    EXPECT_EQ(w.imgPath_efuse->text().toStdString(), efuse_path);
    EXPECT_TRUE(w.b3->isChecked());
    EXPECT_EQ(w.status_encrypt, 1);
    // Key and IV are blank after a restore since they were never saved.
    EXPECT_EQ(w.key->text(), "");
    EXPECT_EQ(w.iv->text(), "");
    // Restored handlers ran: development group shown, J-Link controls enabled.
    EXPECT_TRUE(w.encryptGroupBox->isEnabled());
    EXPECT_FALSE(w.flashGroupBox->isEnabled());
    EXPECT_TRUE(w.rateComboBox2->isEnabled());
    EXPECT_FALSE(w.list_task[1]->interfaceComboBox->isEnabled());
}

// Saved encryption values map to buttons: 0 to b1, 1 to b3, 2 to b2; the out-of-range 7 falls back
// to b1 with status 0.
TEST_F(WindowTest, EncryptChoiceRestoresItsButton) {
    struct Case {
        long long value;
        QRadioButton* MainWindow::*button;
        int status;
    };
    for (const Case& c : {Case{0, &MainWindow::b1, 0}, Case{1, &MainWindow::b3, 1}, Case{2, &MainWindow::b2, 2},
                          Case{7, &MainWindow::b1, 0}}) {
        station::Settings s;
        s.encrypt = c.value;
        station::save_settings(s, settings_file());
        MainWindow& w = open_window();
        EXPECT_TRUE((w.*c.button)->isChecked()) << c.value;
        EXPECT_EQ(w.status_encrypt, c.status) << c.value;
    }
}

// A file missing a key restores what comes before it in restore order; the
// rest keeps its defaults and the reason shows in red.
TEST_F(WindowTest, PartialRestoreStopsAtTheMissingKey) {
    station::Settings s;
    s.chip = "ZV320/322";
    s.mode = 1;
    s.interface = "JLink";
    s.uartspeed = 3;
    s.jlinkspeed = 0;
    for (auto& slot : s.slots) slot = {true, "COM3", ""};
    s.autoburn = true;
    s.address = "0x8000";
    // The line holding mfg_task5enable is cut out, its newline included.
    std::string text = station::settings_toml(s);
    const auto at = text.find("mfg_task5enable");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, text.find('\n', at) - at + 1);
    dir_.write("config.toml", text);

    MainWindow& w = open_window();
    EXPECT_EQ(w.chipComboBox->currentText(), "ZV320/322");
    EXPECT_EQ(w.modeComboBox->currentIndex(), 1);
    EXPECT_EQ(w.interfaceComboBox->currentText(), "JLink");
    EXPECT_EQ(w.rateComboBox1->currentIndex(), 3);
    EXPECT_EQ(w.rateComboBox2->currentIndex(), 0);
    // Slot 5 has index 4, so slots 0 to 3 get their saved tick and port, and slots 4 to 7 keep the
    // unticked default on COM1.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(w.list_task[static_cast<std::size_t>(i)]->enableCheckBox->isChecked(), i < 4) << i;
        EXPECT_EQ(w.list_task[static_cast<std::size_t>(i)]->interfaceComboBox->currentText(), i < 4 ? "COM3" : "COM1");
    }
    // The keys after the missing one in restore order keep their defaults too.
    EXPECT_FALSE(w.autoCheckBox->isChecked());
    EXPECT_EQ(w.address->text(), "0x0000");
    // One red pane line names the missing key.
    EXPECT_EQ(pane_count("mfg_task5enable", Qt::red), 1);
}

TEST_F(WindowTest, UnreadableSettingsKeepDefaultsAndSayWhy) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // A truncated file names config.toml, a chip given as a number names mfg_chip, and a file
    // without a param table names param.
    for (const Case& c : {Case{"[param\nmfg_chip = ", "config.toml"}, Case{"[param]\nmfg_chip = 5\n", "mfg_chip"},
                          Case{"[other]\nx = 1\n", "param"}}) {
        dir_.write("config.toml", c.text);
        MainWindow& w = open_window();
        EXPECT_EQ(w.chipComboBox->currentText(), "ZV211/213") << c.text;
        EXPECT_EQ(pane_count(c.reason, Qt::red), 1) << c.text;
    }
    // A port that is gone leaves the slot without a port and says so (the
    // first entry would be another slot's board); an unknown chip text the default.
    station::Settings s;
    s.chip = "ZV999";
    s.slots[0] = {true, "/dev/ttyUSB9", ""};
    s.slots[1] = {true, "COM3", ""};
    station::save_settings(s, settings_file());
    MainWindow& w = open_window();
    EXPECT_EQ(w.chipComboBox->currentText(), "ZV211/213");
    // The gone port leaves index -1, no port, while the slot stays ticked.
    EXPECT_EQ(w.list_task[0]->interfaceComboBox->currentIndex(), -1);
    EXPECT_EQ(w.list_task[1]->interfaceComboBox->currentText(), "COM3");
    EXPECT_TRUE(w.list_task[0]->enableCheckBox->isChecked());
    EXPECT_EQ(pane_count(q("[Task1] 串口 /dev/ttyUSB9 已不在"), Qt::red), 1);
    // Saved again, the slot holds no port rather than a wrong one.
    w.getValue();
    // getValue also saves, so the file now holds an empty port for slot 1.
    EXPECT_NE(dir_.read("config.toml").find("mfg_task1uart = \"\""), std::string::npos);
}

TEST_F(WindowTest, SettingsFileThatCannotBeWrittenIsReportedAndTheJobGoesOn) {
    // A directory at the settings path makes every save fail.
    fs::create_directories(settings_file());  // a directory where the file should go
    MainWindow& w = open_window();
    w.address->setText("0x1000");
    const StationSettings map = w.getValue();
    EXPECT_EQ(station::param_text(map, "mfg_address"), "0x1000");
    // The map is still built from the controls even though the save failed.
    EXPECT_GE(pane_count("settings not saved", Qt::red), 1);
    // A slot start clears nothing: the earlier warning stays and the start's own save adds one.
    Task* t = w.list_task[0];
    t->enableCheckBox->setChecked(true);
    QTest::mouseClick(t->startButton, Qt::LeftButton);
    EXPECT_TRUE(t->running());
    // The start saves again and adds a second warning beside the first, and the slot runs anyway.
    EXPECT_EQ(pane_count("settings not saved", Qt::red), 2);
}

TEST_F(WindowTest, MenusAndTheirActions) {
    MainWindow& w = open_window();
    const auto menus = w.menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), q("&文件"));
    EXPECT_EQ(menus[1]->text(), q("&帮助"));
    const auto file = menus[0]->menu()->actions();
    ASSERT_EQ(file.size(), 3);
    EXPECT_EQ(file[0]->text(), q("&打开工具文件夹"));
    EXPECT_EQ(file[0]->statusTip(), "Open the folder");
    EXPECT_EQ(file[0]->shortcut(), QKeySequence(QKeySequence::Open));
    EXPECT_FALSE(file[0]->icon().isNull());
    EXPECT_TRUE(file[1]->isSeparator());
    EXPECT_EQ(file[2]->text(), q("&退出工具"));
    EXPECT_EQ(file[2]->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(file[2]->statusTip(), "Exit the application");
    const auto help = menus[1]->menu()->actions();
    ASSERT_EQ(help.size(), 1);
    EXPECT_EQ(help[0]->text(), q("&关于工具"));
    EXPECT_EQ(help[0]->statusTip(), "Show the application's About box");
    // 退出工具 closes the window and saves the settings.
    w.show();
    w.address->setText("0x3000");
    // The exit action hides the window and saves, so the address typed just before is in the file.
    file[2]->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_NE(dir_.read("config.toml").find("mfg_address = \"0x3000\""), std::string::npos);
}

// ---------------------------------------------------------------- enablement

TEST_F(WindowTest, LinkAndModeSelectionEnableTheirControls) {
    MainWindow& w = open_window();
    // JLink enables the second rate list and every slot's probe list, and disables the first rate
    // list and the slot ports; Uart reverses all of this.
    w.interfaceComboBox->setCurrentText("JLink");
    EXPECT_FALSE(w.rateComboBox1->isEnabled());
    EXPECT_TRUE(w.rateComboBox2->isEnabled());
    for (Task* t : w.list_task) {
        EXPECT_FALSE(t->interfaceComboBox->isEnabled());
        EXPECT_TRUE(t->jlinkComboBox->isEnabled());
    }
    w.interfaceComboBox->setCurrentText("Uart");
    EXPECT_TRUE(w.rateComboBox1->isEnabled());
    EXPECT_FALSE(w.rateComboBox2->isEnabled());
    for (Task* t : w.list_task) {
        EXPECT_TRUE(t->interfaceComboBox->isEnabled());
        EXPECT_FALSE(t->jlinkComboBox->isEnabled());
    }
    // Mode 1 shows and enables the encryption group and hides the flash group; mode 0 brings the
    // flash group back and hides encryption.
    w.modeComboBox->setCurrentIndex(1);
    EXPECT_TRUE(w.encryptGroupBox->isEnabled());
    EXPECT_FALSE(w.encryptGroupBox->isHidden());
    EXPECT_FALSE(w.flashGroupBox->isEnabled());
    EXPECT_TRUE(w.flashGroupBox->isHidden());
    w.modeComboBox->setCurrentIndex(0);
    EXPECT_TRUE(w.flashGroupBox->isEnabled());
    EXPECT_TRUE(w.encryptGroupBox->isHidden());
    // The encryption choice follows the checked button.
    w.b2->setChecked(true);
    EXPECT_EQ(w.status_encrypt, 2);
    w.b3->setChecked(true);
    EXPECT_EQ(w.status_encrypt, 1);
    w.b1->setChecked(true);
    EXPECT_EQ(w.status_encrypt, 0);
}

TEST_F(WindowTest, TickEnablesTheSlotButton) {
    MainWindow& w = open_window();
    Task* t = w.list_task[2];
    // A real mouse click near the left edge at mid height ticks the box, and through its handler
    // enables the slot's start button.
    QTest::mouseClick(t->enableCheckBox, Qt::LeftButton, {}, QPoint(5, t->enableCheckBox->height() / 2));
    EXPECT_TRUE(t->enableCheckBox->isChecked());
    EXPECT_TRUE(t->startButton->isEnabled());
    t->enableCheckBox->setChecked(false);
    EXPECT_FALSE(t->startButton->isEnabled());
}

TEST_F(WindowTest, JLinkLibraryMissingIsExplainedAndRefreshPicksItUp) {
    JLinkList missing{false, "no J-Link library found", {}};
    int calls = 0;
    DeviceSources d = devices({"COM1"});
    // The first probe query reports the library missing; every later one returns two probes.
    d.jlink = [&calls, missing] {
        ++calls;
        return calls == 1 ? missing : JLinkList{true, "", {"51234", "600"}};
    };
    MainWindow& w = open_window(d);
    const int jl = w.interfaceComboBox->findText("JLink");
    // JLink stays in the list, its tooltip gives the reason, and the pane shows a black line with
    // it.
    EXPECT_GE(jl, 0);  // still selectable
    EXPECT_TRUE(w.interfaceComboBox->itemData(jl, Qt::ToolTipRole).toString().contains("no J-Link library found"));
    EXPECT_EQ(pane_count("J-Link unavailable: no J-Link library found", Qt::black), 1);
    // Refreshing queries the probes again; the second answer has them, so the tooltip clears.
    w.refreshDevice();
    EXPECT_TRUE(w.interfaceComboBox->itemData(jl, Qt::ToolTipRole).toString().isEmpty());
    // The probes are listed; no slot is put on one it did not have (all on
    // the first probe would be the same board eight times).
    for (Task* t : w.list_task) {
        ASSERT_EQ(t->jlinkComboBox->count(), 2);
        // No probe is chosen for a slot, while the port is kept by its name.
        EXPECT_EQ(t->jlinkComboBox->currentIndex(), -1);
        EXPECT_EQ(t->interfaceComboBox->currentText(), "COM1");  // kept by name
    }
}

// ---------------------------------------------------------------- start all / stop all

TEST_F(WindowTest, StartAllWithNoSlotEnabledTogglesTheButton) {
    MainWindow& w = open_window();
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    // With no slot ticked the button still flips to its stop text and no worker is started.
    EXPECT_TRUE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部停止"));
    EXPECT_TRUE(w.list_thrx.empty());
    // updtStatus on an empty worker list leaves the button as it is.
    w.updtStatus();  // an empty list changes nothing
    EXPECT_EQ(w.startButton->text(), q("全部停止"));
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    EXPECT_FALSE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部开始"));
    // Each start or stop request saves the settings.
    EXPECT_TRUE(fs::exists(settings_file()));  // every request saves
}

TEST_F(WindowTest, StartAllOnJLinkWithoutProbeStartsNothing) {
    MainWindow& w = open_window();
    w.interfaceComboBox->setCurrentText("JLink");
    w.list_task[0]->enableCheckBox->setChecked(true);
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    // With no probe each of the eight slots reports its own red error, the unticked ones too; none
    // runs and no status text changes.
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(pane_count(q("[Task%1] Error: 未找到设备序列号").arg(i), Qt::red), 1) << i;
        EXPECT_FALSE(w.list_task[static_cast<std::size_t>(i - 1)]->running());
        EXPECT_EQ(w.list_task[static_cast<std::size_t>(i - 1)]->label3->text(), q("等待"));
    }
    EXPECT_TRUE(w.list_thrx.empty());
}

TEST_F(WindowTest, BrokenLoaderConfigurationFailsTheStart) {
    // The default chip loads its configuration from this directory; without the file a start must
    // fail.
    fs::remove(app_dir_ / "zv21x" / "eflash_loader" / "eflash_loader_cfg.conf");
    MainWindow& w = open_window();
    Task* t = w.list_task[0];
    t->enableCheckBox->setChecked(true);
    QTest::mouseClick(t->startButton, Qt::LeftButton);
    // The failed start leaves the slot stopped, sets a failure status and the error bar style, and
    // writes one red line naming LOAD_CFG.
    EXPECT_FALSE(t->running());
    EXPECT_EQ(t->label3->text(), q("失败"));
    EXPECT_EQ(t->pbar->styleSheet(), ERROR_STYLE);
    EXPECT_EQ(pane_count("LOAD_CFG", Qt::red), 1);
}

// ---------------------------------------------------------------- progress through a worker's signals

TEST_F(WindowTest, ProgressCallsReachTheSlotInOrder) {
    MainWindow& w = open_window();
    Task* t = w.list_task[0];
    station::TaskWorker::Job job;
    job.num = 1;
    // The worker is never started; only its progress callback and its signals are used.
    ThreadDownload worker(std::move(job));  // not started: only its callback and signals
    QSignalSpy pbar(&worker, &ThreadDownload::update_pbar_signal);
    QSignalSpy status(&worker, &ThreadDownload::update_status_signal);
    QSignalSpy colour(&worker, &ThreadDownload::update_pbar_color_signal);
    QObject::connect(&worker, &ThreadDownload::update_pbar_signal, t, &Task::update_pbar);
    QObject::connect(&worker, &ThreadDownload::update_status_signal, t, &Task::setStatus);
    QObject::connect(&worker, &ThreadDownload::update_pbar_color_signal, t, &Task::setStyle);

    // From another thread, as the loader run calls it.
    std::thread([&] {
        worker.progress_callback(0, 100, "进行", "blue");
        worker.progress_callback(50, 200, "APP_WR", "");
        // A total of 0 gives no percentage, so no bar signal is sent for this call.
        worker.progress_callback(7, 0, "APP_VR", "");  // total 0: the bar stays
        worker.progress_callback(100, 100, "已烧", "orange");
    }).join();
    // The signals are queued to the slot; the last one applied means all were, in order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->label3->text() == q("已烧"); }, 10000));
    // Only the two calls with a colour send a status; three calls send a bar value, and the second
    // of them, 50 of 200, is 25.
    ASSERT_EQ(status.size(), 2);
    ASSERT_EQ(pbar.size(), 3);
    EXPECT_EQ(pbar[1][0].toInt(), 25);
    EXPECT_EQ(colour.size(), 2);
    EXPECT_EQ(t->pbar->value(), 100);
    EXPECT_EQ(t->label3->styleSheet(), "color:orange");
    EXPECT_EQ(t->pbar->styleSheet(), WARN_STYLE);

    // A status without a colour leaves the text and turns the bar to the
    // blue of work (never the green of a pass).
    std::thread([&] { worker.progress_callback(1, 3, "program", ""); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->pbar->value() == 33; }, 10000));
    EXPECT_EQ(pbar.size(), 4);
    EXPECT_EQ(t->label3->text(), q("已烧"));
    EXPECT_EQ(t->pbar->styleSheet(), RUN_STYLE);
}

TEST_F(WindowTest, ElapsedTimeAndDisplayReset) {
    MainWindow& w = open_window();
    Task* t = w.list_task[3];
    t->seconds = 3660;
    // updtTime counts one second and then shows it: 3660 becomes 3661, shown as 01:01:01, eight
    // characters on the display.
    t->updtTime();
    EXPECT_EQ(t->shown_time, "01:01:01");
    EXPECT_EQ(t->seconds, 3661);
    EXPECT_EQ(t->myTimeDisplay->digitCount(), 8);
    t->setStatus(q("失败"), "red");
    t->update_pbar(100);
    w.log->append("old line");
    // refreshGui resets each slot's text, colour, bar value and time, and clears the log, but
    // leaves the bar's style.
    w.refreshGui();
    EXPECT_EQ(t->label3->text(), q("等待"));
    EXPECT_EQ(t->label3->styleSheet(), "color:grey");
    EXPECT_EQ(t->pbar->value(), 0);
    EXPECT_EQ(t->shown_time, "00:00:00");
    EXPECT_EQ(t->pbar->styleSheet(), ERROR_STYLE);  // the bar's colour is not touched
    EXPECT_TRUE(w.log->document()->isEmpty());
}

// ---------------------------------------------------------------- the log pane

TEST_F(WindowTest, PaneShowsErrorsRedSuccessesGreenMilestonesBlack) {
    MainWindow& w = open_window();
    // Flushed and cleared first so the pane holds only the lines printed below.
    w.flush_pane();
    w.log->clear();
    // Printed in a worker thread, through the print routine (lower-cased, prefixed).
    std::thread([] {
        set_thread_name("3");
        printf("Program Finished");
        printf("Flash write check fail");
        printf("========= chip flash id: ef4015 =========");
        printf("reading flash_errors.bin");
        printf("[Errno 2] No such file");
        printf("========= step failed =========");
        printf("Erase flash");
        printf("error and success");
        console_line("  \r\n ");
    }).join();
    // Nine prints give seven pane lines: "erase flash" and the whitespace-only line are not shown,
    // and the flash id marker is shown without its leading and trailing bars.
    const std::vector<std::pair<QString, QColor>> want{
        {"[Task3] program finished", Qt::darkGreen},   {"[Task3] flash write check fail", Qt::red},
        {"[Task3] chip flash id: ef4015 ", Qt::black}, {"[Task3] reading flash_errors.bin", Qt::red},
        {"[Task3] [errno 2] no such file", Qt::red},   {"[Task3] ========= step failed =========", Qt::red},
        {"[Task3] error and success", Qt::red},
    };
    // Lines printed on another thread reach the pane asynchronously, so the test waits until all
    // seven are there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane().size() == want.size(); }, 10000)) << pane().size();
    const auto got = pane();
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].first) << i;
        EXPECT_EQ(got[i].colour, want[i].second) << i;
    }
    // Text that looks like markup is shown as it is.
    console_line("Error: <b>bold</b> &amp;");
    EXPECT_EQ(pane().back().text, "Error: <b>bold</b> &amp;");
    // Everything reached the log file, milestone markers included.
    std::ifstream in(log_->path());
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Lines the pane leaves out still reach the log file, each with an INFO or ERROR level.
    EXPECT_NE(logged.find(" - INFO - [Task3] erase flash\n"), std::string::npos);
    EXPECT_NE(logged.find(" - INFO - [Task3] ========= chip flash id: ef4015 =========\n"), std::string::npos);
    EXPECT_NE(logged.find(" - ERROR - [Task3] flash write check fail\n"), std::string::npos);
}

// ---------------------------------------------------------------- build

// The build runs in the window's thread and reports in a box; here a loader
// configuration without flash_id.
TEST_F(WindowTest, BuildErrorShowsInABox) {
    MainWindow& w = open_window();
    w.chipComboBox->setCurrentText("ZV320/322");
    // The flash_id line is removed from the zv320 loader configuration, so the build must fail.
    std::string text = dir_.read("app/zv320/eflash_loader/eflash_loader_cfg.conf");
    const auto at = text.find("flash_id");
    ASSERT_NE(at, std::string::npos);
    text.erase(at, text.find('\n', at) - at + 1);
    dir_.write("app/zv320/eflash_loader/eflash_loader_cfg.conf", text);
    // In mode 0 the build button is disabled, so the click shows no box.
    QTest::mouseClick(w.generateButton, Qt::LeftButton);  // disabled in single-file mode: nothing happens
    EXPECT_TRUE(messages_.empty());
    w.modeComboBox->setCurrentIndex(1);
    QTest::mouseClick(w.generateButton, Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].title, q("错误"));
    // The error box names eflash_loader_cfg.ini although the edited file is the .conf.
    EXPECT_EQ(messages_[0].text, "Do not find flash_id in eflash_loader_cfg.ini");
    EXPECT_TRUE(messages_[0].error);
    // The settings are saved before the build and the chosen chip is recorded.
    EXPECT_TRUE(fs::exists(settings_file()));  // saved before the build
    EXPECT_EQ(global_var().type_chip(), ChipPair("zv320", "zv320"));
}

// A build that succeeds says so in a box and leaves the chip's images; the
// encryption key typed into the window reaches no file of the chip directory.
TEST_F(WindowTest, BuildSuccessShowsInABoxAndLeavesTheImages) {
    MainWindow& w = open_window();
    w.chipComboBox->setCurrentText("ZV320/322");
    w.modeComboBox->setCurrentIndex(1);
    w.b3->setChecked(true);
    // The key is typed as hex text; the check below searches the chip's files for exactly that
    // text.
    const QString key = q("000102030405060708090a0b0c0d0e0f");
    w.key->setText(key);
    w.iv->setText(q("a0a1a2a3a4a5a6a7a8a9aaab00000000"));
    QTest::mouseClick(w.generateButton, Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].title, q("提示"));
    EXPECT_EQ(messages_[0].text, q("生成镜像成功"));
    EXPECT_FALSE(messages_[0].error);
    // The build leaves three images in the chip's img_create directory.
    for (const char* out : {"bootinfo.bin", "img.bin", "bootinfo_boot2.bin"})
        EXPECT_TRUE(fs::exists(app_dir_ / "zv320" / "img_create" / out)) << out;
    for (const auto& e : fs::recursive_directory_iterator(app_dir_ / "zv320")) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(dir_.read(fs::relative(e.path(), dir_.path()).string()).find(key.toStdString()), std::string::npos)
            << e.path();
    }
}

TEST_F(WindowTest, FilePickerReplacesThePathUnlessCancelled) {
    MainWindow& w = open_window();
    QString asked;
    // A hook replaces the file dialog: it gets the current path and returns the new one.
    w.pick_file = [&asked](const QString& start) {
        asked = start;
        return q("/固件/新.bin");
    };
    w.imgPath_flash->setText("/old/a.bin");
    QTest::mouseClick(w.openFlashButton, Qt::LeftButton);
    EXPECT_EQ(asked, "/old/a.bin");
    EXPECT_EQ(w.imgPath_flash->text(), q("/固件/新.bin"));
    // An empty answer stands for a cancelled dialog and leaves the path as it was.
    w.pick_file = [](const QString&) { return QString(); };
    QTest::mouseClick(w.openEfuseButton, Qt::LeftButton);
    w.imgPath_efuse->setText("/keep.bin");
    QTest::mouseClick(w.openEfuseButton, Qt::LeftButton);
    EXPECT_EQ(w.imgPath_efuse->text(), "/keep.bin");
}

}  // namespace
}  // namespace zvrk::window::testing
