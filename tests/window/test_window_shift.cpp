// What an operator needs for a whole shift, without boards: the reason a slot
// failed read from its console lines, ports kept by name on a refresh, two
// slots on one device refused, the Key/IV check before a build, the counters,
// the palette for red-green colour blindness, the fit on small and large
// screens, the lock while slots run and the keys.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolButton>
#include <map>

#include "station/window/zvrk_window_checks.hpp"
#include "window_fixture.hpp"

namespace zvrk::window::testing {
namespace {

// ---------------------------------------------------------------- reasons

// The lines as the loader prints them (lower case, after the task prefix).
TEST(SlotReason, FromTheSlotsLinesAndItsResult) {
    struct Case {
        std::vector<const char*> lines;
        const char* result;
        const char* want;
    };
    const char* code3 = R"({"errorcode": "0003","errormsg":"zvrk load help bin fail"})";
    for (const Case& c : {
             Case{
                 {"cannot open serial port /dev/ttyUSB7: no such file or directory", code3}, "0003", "串口不存在 0003"},
             Case{{"serial port /dev/pts/0 is busy: another program holds it", code3}, "0003", "串口被占用 0003"},
             Case{{"cannot open serial port /dev/ttyUSB0: permission denied", code3},
                  "0003",
                  "串口无权限，请加入 dialout 组 0003"},
             Case{{"send sync", "shake hand fail", "shake hand fail", code3}, "0003", "无响应 0003"},
             Case{{R"({"errorcode": "0036","errormsg":"zvrk flash write fail"})", "flash load fail",
                   R"({"errorcode": "0005","errormsg":"zvrk burn retry fail"})"},
                  "",
                  "写入失败 0036"},
             Case{{"verify fail", R"({"errorcode": "003e","errormsg":"zvrk flash load verify fail"})"},
                  "003E",
                  "校验失败 003E"},
             Case{{}, "0034", "擦除失败 0034"},  // only the result carries the code
             Case{{}, "00C1", "失败 00C1"},      // a code without a text of its own
             Case{{}, "cannot read /x/loader.bin", "运行出错"},
             // A new board starts a new trace: the first board's cause is gone.
             Case{{"serial port /dev/pts/0 is busy: another program holds it", "version: zvrk_eflash_loader_v1.6.0",
                   R"({"errorcode": "0036","errormsg":"x"})"},
                  "",
                  "写入失败 0036"},
         }) {
        SlotTrace t;
        for (const char* l : c.lines) t.line(l);
        EXPECT_EQ(failure_reason(t, c.result), c.want) << c.want;
    }
    SlotTrace busy;
    busy.line("serial port /dev/pts/0 is busy: another program holds it");
    EXPECT_EQ(waiting_reason(busy), "串口被占用");
    EXPECT_EQ(waiting_reason(SlotTrace{}), "等待放板");
    // A board answered the handshake but took no eflash loader (the last board,
    // still running it): no empty fixture.
    SlotTrace left_on;
    for (const char* l : {"send sync", "ack is 4f4b", "shake hand success", "fl0101(zvrk_cmd_id_error)", code3})
        left_on.line(l);
    EXPECT_EQ(waiting_reason(left_on), "有板应答但无法加载 0003，请取下");
}

TEST(SlotReason, LinesOfEachSlotFeedOnlyThatSlot) {
    EXPECT_EQ(split_task_line("[Task3] write check")->first, 3);
    EXPECT_EQ(split_task_line("[Task3] write check")->second, "write check");
    for (const char* no : {"[Task] x", "[Taskx] y", "Task3 z", "[Task3 z", "plain"})
        EXPECT_FALSE(split_task_line(no)) << no;
    SlotTraces traces;
    traces.line("[Task2] ========= flash erase =========");
    traces.line("[Task5] cannot open serial port /dev/x: no such file or directory");
    traces.line("[Task9] shake hand fail");  // no such slot: ignored
    EXPECT_EQ(traces.get(2).phase(), Phase::Erase);
    EXPECT_EQ(traces.get(5).cause(), LinkCause::PortMissing);
    EXPECT_EQ(traces.get(2).cause(), LinkCause::None);
    traces.reset(5);
    EXPECT_EQ(traces.get(5).cause(), LinkCause::None);
}

// ---------------------------------------------------------------- devices

TEST(WindowDevices, KeptByNameAndSharedOnesFound) {
    const std::vector<std::string> list{"/dev/ttyUSB1", "/dev/ttyUSB2"};
    EXPECT_EQ(kept_position(list, "/dev/ttyUSB2"), 1);
    EXPECT_EQ(kept_position(list, "/dev/ttyUSB0"), std::nullopt);
    EXPECT_EQ(kept_position(list, ""), std::nullopt);

    TempDir dir;
    dir.write("ttyA", "");
    std::filesystem::create_symlink(dir.path() / "ttyA", dir.path() / "by-id-a");
    const std::string a = dir.file("ttyA");
    const std::string link = dir.file("by-id-a");
    struct Case {
        std::vector<std::pair<int, std::string>> slots;
        bool probe;
        std::optional<std::pair<int, int>> want;
    };
    for (const Case& c : {
             Case{{{1, "COM1"}, {2, "COM2"}, {3, ""}, {4, ""}}, false, std::nullopt},
             Case{{{1, "COM1"}, {2, "COM2"}, {5, "COM1"}}, false, std::pair{1, 5}},
             Case{{{2, a}, {6, link}}, false, std::pair{2, 6}},  // one port by two names
             Case{{{1, "600"}, {3, "0600"}}, true, std::pair{1, 3}},
             Case{{{1, "600"}, {3, "6000"}}, true, std::nullopt},
         }) {
        const auto got = find_shared_device(c.slots, c.probe);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.slots.size();
        if (got) {
            EXPECT_EQ(got->first, c.want->first);
            EXPECT_EQ(got->second, c.want->second);
        }
    }
}

// ---------------------------------------------------------------- key and IV

TEST(WindowChecks, KeyAndIvLengthAndDigits) {
    const std::string k16(32, 'a');
    const std::string iv(32, '0');
    struct Case {
        std::string key, iv;
        const char* field;  // named in the reason; nullptr: accepted
    };
    for (const Case& c : {Case{"", "", nullptr}, Case{k16, iv, nullptr}, Case{std::string(48, 'F'), "", "密钥 Key"},
                          Case{std::string(64, '9'), iv, "密钥 Key"}, Case{std::string(30, 'a'), iv, "密钥 Key"},
                          Case{std::string(40, 'a'), iv, "密钥 Key"}, Case{k16 + "zz", iv, "密钥 Key"},
                          Case{"00112233445566778899aabbccddeefg", iv, "密钥 Key"}, Case{k16, "00", "初始向量 IV"},
                          Case{k16, std::string(31, '0') + "x", "初始向量 IV"}}) {
        const auto why = check_key_iv(c.key, c.iv);
        if (c.field == nullptr) {
            EXPECT_FALSE(why) << *why;
            continue;
        }
        ASSERT_TRUE(why) << c.field << " accepted";
        EXPECT_NE(why->find(c.field), std::string::npos) << *why;
        // The value itself never shows.
        if (c.key.size() > 8) {
            EXPECT_EQ(why->find(c.key.substr(0, 8)), std::string::npos) << *why;
        }
    }
}

// ---------------------------------------------------------------- palette

// Pass, fail, stop, running and no-board stay apart with deuteranopia and
// protanopia, measured as CIELAB differences of the simulated colours.
TEST(WindowPalette, StaysApartForRedGreenColourBlindness) {
    const std::map<std::string, Rgb> colours{{"pass", rgb_of(palette::kPass)},
                                             {"fail", rgb_of(palette::kFail)},
                                             {"stop", rgb_of(palette::kStop)},
                                             {"run", rgb_of(palette::kRun)},
                                             {"wait", rgb_of(palette::kWait)}};
    for (Vision v : {Vision::Normal, Vision::Deuteranopia, Vision::Protanopia}) {
        for (auto a = colours.begin(); a != colours.end(); ++a) {
            for (auto b = std::next(a); b != colours.end(); ++b) {
                const double d = delta_e(simulate(a->second, v), simulate(b->second, v));
                EXPECT_GE(d, 20.0) << a->first << "/" << b->first << " vision " << static_cast<int>(v);
            }
        }
    }
    // The check can fail: Qt's plain red and green are close for a protanope.
    EXPECT_LT(delta_e(simulate(rgb_of("#ff0000"), Vision::Protanopia), simulate(rgb_of("#008000"), Vision::Protanopia)),
              20.0);
}

// ---------------------------------------------------------------- counters

TEST(WindowCounters, KeptInTheirFileAcrossARestart) {
    TempDir dir;
    const auto file = dir.path() / "counters.toml";
    const auto t0 = std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)};
    {
        Counters c(file, t0);
        EXPECT_EQ(c.total(), (Count{0, 0}));
        c.add(1, true);
        c.add(1, true);
        c.add(1, false);
        c.add(8, true);
        c.add(9, true);  // no such slot
    }
    Counters again(file, t0 + std::chrono::hours(30));
    EXPECT_FALSE(again.load_error());
    EXPECT_EQ(again.slot(1), (Count{2, 1}));
    EXPECT_EQ(again.slot(8), (Count{1, 0}));
    EXPECT_EQ(again.total(), (Count{3, 1}));
    EXPECT_EQ(again.since(), t0);
    EXPECT_EQ(yield_text(again.slot(1)), "66.7%");
    EXPECT_EQ(yield_text(again.slot(2)), "-");
    again.reset(t0 + std::chrono::hours(31));
    Counters after_reset(file, t0);
    EXPECT_EQ(after_reset.total(), (Count{0, 0}));
    EXPECT_EQ(after_reset.since(), t0 + std::chrono::hours(31));
    // A damaged file starts from zero and says why.
    dir.write("counters.toml", "[counters]\nslot1_passed = \"many\"\n");
    Counters damaged(file, t0);
    EXPECT_TRUE(damaged.load_error());
    EXPECT_EQ(damaged.total(), (Count{0, 0}));
}

// ---------------------------------------------------------------- the window

class ShiftTest : public WindowTest {
protected:
    // Hashes of every file under the program directory.
    std::map<std::string, std::string> data_tree() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(app_dir_)) {
            if (e.is_regular_file()) out[e.path().string()] = station::sha256_hex(read_file_bytes(e.path().string()));
        }
        return out;
    }
};

TEST_F(ShiftTest, RefreshKeepsEachSlotOnItsOwnPort) {
    std::vector<std::string> ports{"/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"};
    DeviceSources d = devices({});
    d.serial = [&ports] { return ports; };
    MainWindow& w = open_window(d);
    for (int i = 0; i < 3; ++i) {
        Task* t = w.list_task[static_cast<std::size_t>(i)];
        t->enableCheckBox->setChecked(true);
        t->interfaceComboBox->setCurrentText(QString::fromStdString(ports[static_cast<std::size_t>(i)]));
    }
    ports = {"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB3"};  // USB1 unplugged, USB0 new
    QTest::mouseClick(w.refreshButton1, Qt::LeftButton);
    EXPECT_EQ(w.list_task[0]->interfaceComboBox->currentIndex(), -1);
    EXPECT_EQ(w.list_task[0]->reasonLabel->text(), q("串口 /dev/ttyUSB1 已不在"));
    EXPECT_EQ(pane_count(q("[Task1] 串口 /dev/ttyUSB1 已不在"), Qt::red), 1);
    EXPECT_EQ(w.list_task[1]->interfaceComboBox->currentText(), "/dev/ttyUSB2");
    EXPECT_EQ(w.list_task[2]->interfaceComboBox->currentText(), "/dev/ttyUSB3");
    EXPECT_EQ(w.list_task[0]->interfaceComboBox->count(), 3);  // the new port is offered
    // The saved settings hold no wrong port.
    w.getValue();
    const std::string saved = dir_.read("config.toml");
    EXPECT_NE(saved.find("mfg_task1uart = \"\""), std::string::npos);
    EXPECT_NE(saved.find("mfg_task2uart = \"/dev/ttyUSB2\""), std::string::npos);
    // The slot without a port does not start, and says why.
    QTest::mouseClick(w.list_task[0]->startButton, Qt::LeftButton);
    EXPECT_FALSE(w.list_task[0]->running());
    EXPECT_EQ(w.list_task[0]->reasonLabel->text(), q("未选择串口"));
}

TEST_F(ShiftTest, TwoSlotsOnOneDeviceAreRefusedBeforeAnythingStarts) {
    MainWindow& w = open_window(devices({"COM1", "COM2", "COM3"}));
    const std::vector<std::pair<int, const char*>> use{{1, "COM1"}, {2, "COM2"}, {4, "COM3"}, {6, "COM2"}};
    for (const auto& [slot, port] : use) {
        Task* t = w.list_task[static_cast<std::size_t>(slot - 1)];
        t->enableCheckBox->setChecked(true);
        t->interfaceComboBox->setCurrentText(port);
    }
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    for (Task* t : w.list_task) EXPECT_FALSE(t->running()) << t->num;
    EXPECT_FALSE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部开始"));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].text.contains(q("任务2 与 任务6"))) << messages_[0].text.toStdString();
    EXPECT_TRUE(messages_[0].text.contains("COM2"));
    EXPECT_EQ(pane_count(q("任务2 与 任务6"), Qt::red), 1);
}

// The auto loop without MAC checking programs the board on the fixture again
// and again; one line says so at the start.
TEST_F(ShiftTest, AutoWithoutMacCheckSaysBoardsAreProgrammedAgain) {
    struct Case {
        bool check_mac;
        bool start_all;
        int want;
    };
    for (const Case& c : {Case{false, true, 1}, Case{false, false, 1}, Case{true, true, 0}}) {
        const std::string conf = "app/zv21x/eflash_loader/eflash_loader_cfg.conf";
        std::string text = dir_.read(conf);
        const auto at = text.find("check_mac");
        if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
        text.insert(text.find("[LOAD_CFG]") + 11, c.check_mac ? "check_mac = true\n" : "check_mac = false\n");
        dir_.write(conf, text);
        MainWindow& w = open_window(devices({dir_.file("no-such-port-1"), dir_.file("no-such-port-2")}));
        w.autoCheckBox->setChecked(true);
        for (int i = 0; i < 2; ++i) w.list_task[static_cast<std::size_t>(i)]->enableCheckBox->setChecked(true);
        w.list_task[1]->interfaceComboBox->setCurrentIndex(1);
        if (c.start_all) {
            QTest::mouseClick(w.startButton, Qt::LeftButton);
        } else {
            QTest::mouseClick(w.list_task[0]->startButton, Qt::LeftButton);
        }
        EXPECT_EQ(pane_count(q("同一块板会被反复烧写"), QColor(0xA0, 0x50, 0x00)), c.want)
            << c.check_mac << c.start_all;
        w.stop_all();
    }
}

// A key or IV of the wrong length or with other characters stops the build
// before it starts: the box names the field and the data tree is untouched.
TEST_F(ShiftTest, BadKeyOrIvStopsTheBuildAndLeavesTheDataTree) {
    MainWindow& w = open_window();
    w.chipComboBox->setCurrentText("ZV320/322");
    w.modeComboBox->setCurrentIndex(1);
    w.b3->setChecked(true);
    const auto before = data_tree();
    struct Case {
        const char* key;
        const char* iv;
        const char* field;
    };
    for (const Case& c : {Case{"0011223344556677", "a0a1a2a3a4a5a6a7a8a9aaab00000000", "密钥 Key"},
                          Case{"000102030405060708090a0b0c0d0e0g", "a0a1a2a3a4a5a6a7a8a9aaab00000000", "密钥 Key"},
                          Case{"000102030405060708090a0b0c0d0e0f", "a0a1a2a3", "初始向量 IV"}}) {
        messages_.clear();
        w.key->setText(c.key);
        w.iv->setText(c.iv);
        QTest::mouseClick(w.generateButton, Qt::LeftButton);
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].title, q("错误"));
        EXPECT_TRUE(messages_[0].text.contains(QString::fromUtf8(c.field))) << messages_[0].text.toStdString();
        EXPECT_FALSE(messages_[0].text.contains(c.key));  // the key never shows
        EXPECT_TRUE(data_tree() == before) << c.field;
    }
}

// 1024 x 768: every slot and the log pane in sight, nothing scrolls; 1920 x
// 1080: the results grow.
TEST_F(ShiftTest, FitsA1024x768ScreenAndGrowsOnALargeOne) {
    MainWindow& w = open_window();
    w.show();
    w.resize(1024, 768);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.narrow_layout());
    EXPECT_TRUE(w.settingsPanel->isHidden());
    EXPECT_EQ(w.findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(w.findChild<QScrollArea*>()->horizontalScrollBar()->maximum(), 0);
    const auto on_screen = [&w](QWidget* x) {
        const QRect r(x->mapTo(&w, QPoint(0, 0)), x->size());
        return w.rect().contains(r) && x->isVisible();
    };
    EXPECT_TRUE(on_screen(w.log));
    for (Task* t : w.list_task) EXPECT_TRUE(on_screen(t)) << t->num;
    // The log goes below the slots.
    EXPECT_GT(w.log->mapTo(&w, QPoint(0, 0)).y(), w.list_task[3]->mapTo(&w, QPoint(0, 0)).y());
    const int small = w.list_task[0]->resultLabel->textPixelSize();
    // Unfolding by hand shows the settings again (the window may then scroll).
    QTest::mouseClick(w.foldButton, Qt::LeftButton);
    EXPECT_FALSE(w.settingsPanel->isHidden());

    w.resize(1920, 1080);
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.narrow_layout());
    EXPECT_FALSE(w.settingsPanel->isHidden());
    EXPECT_TRUE(on_screen(w.log));
    EXPECT_GE(w.log->width(), 400);
    EXPECT_LT(w.log->mapTo(&w, QPoint(0, 0)).y(), w.list_task[0]->mapTo(&w, QPoint(0, 0)).y() + 5);
    EXPECT_GT(w.list_task[0]->resultLabel->textPixelSize(), small * 3 / 2);
    EXPECT_GT(w.list_task[0]->height(), 180);  // the slots use the height
}

TEST_F(ShiftTest, CountersShowResetAndSurviveARestart) {
    {
        MainWindow& w = open_window();
        w.count_board(3, true);
        w.count_board(3, false);
        w.count_board(5, true);
        EXPECT_EQ(w.list_task[2]->countLabel->text(), q("通过 1  失败 1  良率 50.0%"));
        EXPECT_TRUE(w.stationCountLabel->text().contains(q("合计 通过 2  失败 1  良率 66.7%")))
            << w.stationCountLabel->text().toStdString();
    }
    EXPECT_TRUE(fs::exists(dir_.path() / "counters.toml"));  // beside config.toml
    MainWindow& w = open_window();
    EXPECT_EQ(w.counters().slot(3), (Count{1, 1}));
    EXPECT_EQ(w.list_task[4]->countLabel->text(), q("通过 1  失败 0  良率 100.0%"));
    QTest::mouseClick(w.resetCountButton, Qt::LeftButton);
    EXPECT_EQ(w.counters().total(), (Count{0, 0}));
    EXPECT_EQ(w.list_task[2]->countLabel->text(), q("通过 0  失败 0  良率 -"));
}

// F5 starts all, F8 stops all; the start button's tip names both.
TEST_F(ShiftTest, KeysStartAndStopAll) {
    MainWindow& w = open_window();
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_TRUE(w.startButton->toolTip().contains("F5"));
    EXPECT_TRUE(w.startButton->toolTip().contains("F8"));
    QTest::keyClick(&w, Qt::Key_F5);
    EXPECT_TRUE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部停止"));
    QTest::keyClick(&w, Qt::Key_F5);  // a second press does not stop
    EXPECT_TRUE(w.thrx);
    QTest::keyClick(&w, Qt::Key_F8);
    EXPECT_FALSE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部开始"));
}

}  // namespace
}  // namespace zvrk::window::testing
