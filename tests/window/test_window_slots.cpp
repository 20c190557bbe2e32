// Task slots running the production flow on simulated boards: success,
// failure and stop as the operator sees them, start all while a slot runs, and
// the end-to-end run of eight boards on pseudo-terminals started by a click on
// "全部开始".
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <memory>

#include "sim_board.hpp"
#include "sim_pty.hpp"
#include "window_fixture.hpp"

namespace zvrk::window::testing {
namespace {

// A simulated board reachable by name as an in-process serial device.
struct InprocBoard {
    InprocBoard(const std::string& family, std::string port) : name(std::move(port)) {
        sim::BoardConfig c;
        c.family = family;
        board = std::make_shared<sim::Board>(c);
        sim::register_inproc_device(name, board);
    }
    ~InprocBoard() { unregister_serial_device(name); }
    std::string name;
    std::shared_ptr<sim::Board> board;
};

class SlotTest : public WindowTest {
protected:
    // Single-file mode on the zv320 chip: one image at 0x4000.
    MainWindow& open_on(const std::vector<std::string>& ports, Clock* clock) {
        MainWindow& w = open_window(devices(ports), clock);
        w.chipComboBox->setCurrentText("ZV320/322");
        w.flashCheckBox->setChecked(true);
        w.address->setText("0x4000");
        image_ = pattern_bytes(12000, 5);
        write_file_bytes(dir_.file("image.bin"), image_);
        w.imgPath_flash->setText(QString::fromStdString(dir_.file("image.bin")));
        return w;
    }
    static void use(Task* t, const std::string& port) {
        t->enableCheckBox->setChecked(true);
        t->interfaceComboBox->setCurrentText(QString::fromStdString(port));
    }
    static bool idle_with(Task* t, const char* status) { return !t->running() && t->label3->text() == q(status); }

    Bytes image_;
};

TEST_F(SlotTest, SuccessAndFailureAsTheOperatorSeesThem) {
    VirtualClock clock;
    InprocBoard good("zv320", "win-good");
    InprocBoard bad("zv320", "win-bad");
    sim::Fault f;
    f.command = 0x31;  // every flash write
    f.times = sim::Fault::kAlways;
    bad.board->faults().add(f);
    MainWindow& w = open_on({good.name, bad.name}, &clock);
    Task* t1 = w.list_task[0];
    Task* t2 = w.list_task[1];
    use(t1, good.name);
    use(t2, bad.name);

    QTest::mouseClick(t1->startButton, Qt::LeftButton);
    EXPECT_TRUE(t1->running());
    EXPECT_EQ(t1->startButton->text(), q("停止"));
    EXPECT_EQ(t1->startButton->styleSheet(), "color:blue");
    EXPECT_EQ(w.list_thrx.size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle_with(t1, "成功"); }, 30000)) << t1->label3->text().toStdString();
    EXPECT_EQ(t1->label3->styleSheet(), "color:green");
    EXPECT_EQ(t1->pbar->styleSheet(), DEFAULT_STYLE);
    EXPECT_EQ(t1->startButton->text(), q("开始"));
    EXPECT_EQ(t1->startButton->styleSheet(), "color:black");
    EXPECT_FALSE(t1->timer->isActive());
    EXPECT_TRUE(good.board->flash_read(0x4000, image_.size()) == image_);
    EXPECT_GE(pane_count("[Task1] [all success]", Qt::darkGreen), 1);
    // Readable without colour: number, mark and word; counted.
    EXPECT_EQ(t1->shown(), Task::Shown::Pass);
    EXPECT_EQ(t1->resultLabel->text(), q("1 ✓ 通过"));
    EXPECT_EQ(w.counters().slot(1), (Count{1, 0}));

    QTest::mouseClick(t2->startButton, Qt::LeftButton);
    // Starting a slot clears nothing of another slot's lines.
    EXPECT_GE(pane_count("[Task1] [all success]", Qt::darkGreen), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle_with(t2, "失败"); }, 30000)) << t2->label3->text().toStdString();
    EXPECT_EQ(t2->label3->styleSheet(), "color:red");
    EXPECT_EQ(t2->pbar->value(), 100);
    EXPECT_EQ(t2->pbar->styleSheet(), ERROR_STYLE);
    EXPECT_GE(pane_count("[Task2]", Qt::red), 1);
    EXPECT_EQ(t2->resultLabel->text(), q("2 ✗ 失败"));
    EXPECT_EQ(t2->reasonLabel->text(), q("写入失败 0036"));
    EXPECT_EQ(w.counters().slot(2), (Count{0, 1}));
    EXPECT_EQ(w.counters().total(), (Count{1, 1}));
    EXPECT_TRUE(w.stationCountLabel->text().contains(q("良率 50.0%"))) << w.stationCountLabel->text().toStdString();
    // Slot 1 kept its outcome.
    EXPECT_EQ(t1->label3->text(), q("成功"));

    // The status timer sees both workers finished and resets the start-all button.
    w.show_all_running();
    w.updtStatus();
    EXPECT_EQ(w.startButton->text(), q("全部开始"));
    EXPECT_TRUE(w.list_thrx.empty());
}

// A pseudo-terminal with nobody behind it: the worker blocks in its reads.
class SilentPort {
public:
    SilentPort() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
        name_ = ::ptsname(master_);
    }
    ~SilentPort() { ::close(master_); }
    const std::string& name() const { return name_; }

private:
    int master_ = -1;
    std::string name_;
};

// Stop ends the run at once: the slot shows 中止 in red at once, keeps its
// time and bar, the worker thread ends, and nothing it did later reaches the slot.
TEST_F(SlotTest, StopAndStartAllWhileASlotRuns) {
    SilentPort silent1;
    SilentPort silent2;
    MainWindow& w = open_on({silent1.name(), silent2.name()}, nullptr);
    w.autoCheckBox->setChecked(true);  // would try board after board until stopped
    Task* t1 = w.list_task[0];
    Task* t2 = w.list_task[1];
    use(t1, silent1.name());
    use(t2, silent2.name());

    QTest::mouseClick(t1->startButton, Qt::LeftButton);
    ASSERT_TRUE(t1->running());
    auto first = t1->fl_thrx;
    t1->updtTime();
    EXPECT_TRUE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部停止"));
    w.thrx = false;  // as if the window had not counted it yet
    w.show_all_idle();

    // Start all: slot 1 keeps its worker, slot 2 starts.
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    EXPECT_EQ(t1->fl_thrx, first);
    EXPECT_TRUE(t2->running());
    EXPECT_EQ(w.list_thrx.size(), 1u);  // emptied at start all, then slot 2's worker

    t1->update_pbar(40);
    QTest::mouseClick(t1->startButton, Qt::LeftButton);  // 停止
    EXPECT_FALSE(t1->running());
    EXPECT_EQ(t1->label3->text(), q("中止"));
    // A neutral grey: stopping is no failure.
    EXPECT_EQ(t1->label3->styleSheet(), "color:grey");
    EXPECT_EQ(t1->pbar->styleSheet(), STOP_STYLE);
    EXPECT_EQ(t1->shown(), Task::Shown::Stop);
    EXPECT_EQ(t1->pbar->value(), 40);
    EXPECT_EQ(t1->startButton->text(), q("开始"));
    EXPECT_EQ(t1->shown_time, "00:00:01");
    EXPECT_TRUE(first->wait_for(std::chrono::seconds(10)));
    // Whatever the worker queued before it ended is delivered now, and ignored.
    QCoreApplication::processEvents();
    EXPECT_EQ(t1->label3->text(), q("中止"));

    // Unticked while running: only stop-all can stop it.
    t2->enableCheckBox->setChecked(false);
    EXPECT_FALSE(t2->startButton->isEnabled());
    auto second = t2->fl_thrx;
    QTest::mouseClick(w.startButton, Qt::LeftButton);  // 全部停止
    EXPECT_FALSE(w.thrx);
    EXPECT_EQ(w.startButton->text(), q("全部开始"));
    EXPECT_EQ(t2->label3->text(), q("中止"));
    EXPECT_TRUE(second->wait_for(std::chrono::seconds(10)));
    w.updtStatus();
    EXPECT_TRUE(w.list_thrx.empty());

    // The next start counts from 0.
    t1->enableCheckBox->setChecked(true);
    QTest::mouseClick(t1->startButton, Qt::LeftButton);
    EXPECT_EQ(t1->seconds, 0);
    t1->updtTime();
    EXPECT_EQ(t1->shown_time, "00:00:01");
    // Closing the window stops the running slot and waits for its thread.
    auto third = t1->fl_thrx;
    w.close();
    EXPECT_TRUE(third->isFinished());
    EXPECT_TRUE(fs::exists(settings_file()));
}

// Each failed slot says why under its bar, with the tool error code; the
// port causes the link reports at INFO reach the pane in red. The sound, when
// ticked, tells pass and fail apart.
TEST_F(SlotTest, WhyEachSlotFailedShowsAtTheSlot) {
    SilentPort busy;
    const int held = ::open(busy.name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // another program holds it
    SilentPort silent;
    InprocBoard write_fault("zv320", "why-write");
    InprocBoard digest_fault("zv320", "why-digest");
    InprocBoard good("zv320", "why-good");
    sim::Fault f;
    f.command = 0x31;
    f.times = sim::Fault::kAlways;
    write_fault.board->faults().add(f);
    sim::Fault d;
    d.kind = sim::FaultKind::WrongDigest;
    d.times = sim::Fault::kAlways;
    digest_fault.board->faults().add(d);
    const std::string missing = dir_.file("ttyUSB-unplugged");
    const std::vector<std::string> ports{missing,          busy.name(),       silent.name(),
                                         write_fault.name, digest_fault.name, good.name};
    MainWindow& w = open_on(ports, nullptr);
    std::vector<bool> sounds;
    w.sound = [&sounds](bool passed) { sounds.push_back(passed); };
    w.soundCheckBox->setChecked(true);
    for (std::size_t i = 0; i < ports.size(); ++i) use(w.list_task[i], ports[i]);

    QTest::mouseClick(w.startButton, Qt::LeftButton);
    const auto all_idle = [&w] {
        for (Task* t : w.list_task)
            if (t->running()) return false;
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(all_idle, 60000));
    struct Want {
        const char* reason;
        Task::Shown shown;
    };
    const std::vector<Want> want{{"串口不存在 0003", Task::Shown::Fail}, {"串口被占用 0003", Task::Shown::Fail},
                                 {"无响应 0003", Task::Shown::Fail},     {"写入失败 0036", Task::Shown::Fail},
                                 {"校验失败 003E", Task::Shown::Fail},   {"", Task::Shown::Pass}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        Task* t = w.list_task[i];
        EXPECT_EQ(t->reasonLabel->text(), q(want[i].reason)) << t->num;
        EXPECT_EQ(t->shown(), want[i].shown) << t->num;
    }
    // The link's own words, not only the same 0003 for all three.
    // (The print routine folds lines to lower case.)
    const QString missing_line =
        q("[Task1] error: cannot open serial port %1: no such file").arg(QString::fromStdString(missing).toLower());
    EXPECT_EQ(pane_count(missing_line, Qt::red), 1);
    EXPECT_EQ(pane_count(q("[Task2] error: serial port %1 is busy").arg(QString::fromStdString(busy.name())), Qt::red),
              1);
    EXPECT_EQ(w.counters().total(), (Count{1, 5}));
    std::sort(sounds.begin(), sounds.end());
    EXPECT_EQ(sounds, (std::vector<bool>{false, false, false, false, false, true}));
    ::close(held);
}

// A stop that comes right after a run ended (its last report not yet shown)
// keeps the result: a pass must not turn into 中止.
TEST_F(SlotTest, StopRightAfterTheEndKeepsTheResult) {
    VirtualClock clock;
    InprocBoard good("zv320", "end-good");
    MainWindow& w = open_on({good.name}, &clock);
    Task* t = w.list_task[0];
    use(t, good.name);
    QTest::mouseClick(t->startButton, Qt::LeftButton);
    ASSERT_TRUE(t->fl_thrx->wait_for(std::chrono::seconds(30)));  // ended; nothing shown yet
    EXPECT_TRUE(t->running());
    w.stop_all();
    EXPECT_FALSE(t->running());
    EXPECT_EQ(t->label3->text(), q("成功"));
    EXPECT_EQ(t->shown(), Task::Shown::Pass);
    EXPECT_EQ(w.counters().slot(1), (Count{1, 0}));
}

// Auto mode: a stop keeps the last board's result in sight; the status and
// the line under the bar say the slot stopped.
TEST_F(SlotTest, AutoStopKeepsTheLastBoardsResult) {
    VirtualClock clock;
    InprocBoard good("zv320", "auto-good");
    MainWindow& w = open_on({good.name}, &clock);
    w.autoCheckBox->setChecked(true);
    Task* t = w.list_task[0];
    use(t, good.name);
    QTest::mouseClick(t->startButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.counters().slot(1).passed >= 1; }, 30000));
    auto worker = t->fl_thrx;
    QTest::mouseClick(t->startButton, Qt::LeftButton);  // 停止
    // Its thread ends before the test's clock goes.
    EXPECT_TRUE(worker->wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(t->running());
    EXPECT_EQ(t->label3->text(), q("中止"));
    EXPECT_EQ(t->label3->styleSheet(), "color:grey");
    EXPECT_EQ(t->shown(), Task::Shown::Pass);
    EXPECT_TRUE(t->reasonLabel->text().startsWith(q("已中止"))) << t->reasonLabel->text().toStdString();
}

// Auto mode without MAC checking (this chip's shipped setting): a board that
// answers and then fails is 失败, counted and recorded, never 等待 like an
// empty fixture. Left on the fixture (no reset), it stays in the eflash loader
// and later passes cannot load it: the same board is not counted again. A port
// where no board answers stays 等待 and records nothing.
TEST_F(SlotTest, AutoWithoutMacCheckTellsAFailedBoardFromAnEmptyFixture) {
    VirtualClock clock;
    InprocBoard failing("zv320", "auto-failing");
    sim::Fault f;
    f.command = 0x31;  // every flash write
    f.times = sim::Fault::kAlways;
    failing.board->faults().add(f);
    SilentPort empty;
    MainWindow& w = open_on({failing.name, empty.name()}, &clock);
    // The slots' threads end before the clock, boards and ports above go, also
    // when an assertion ends the test.
    const std::unique_ptr<MainWindow, void (*)(MainWindow*)> stop_at_end(&w,
                                                                         [](MainWindow* x) { x->stop_all_and_wait(); });
    ASSERT_NE(dir_.read("app/zv320/eflash_loader/eflash_loader_cfg.conf").find("check_mac = false"),
              std::string::npos);
    w.autoCheckBox->setChecked(true);
    Task* t1 = w.list_task[0];
    Task* t2 = w.list_task[1];
    use(t1, failing.name);
    use(t2, empty.name());
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    const auto task1_passes = [this] {
        int n = 0;
        for (const auto& l : pane()) n += l.text.startsWith("[Task1]") && l.text.contains("\"0005\"") ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return task1_passes() >= 3; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return t2->label3->text() == q("等待"); }, 60000));
    // Between its runs the slot says a board is there, not that it waits for one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return t1->reasonLabel->text() == q("有板应答但无法加载 0003，请取下"); }, 60000))
        << t1->reasonLabel->text().toStdString();
    EXPECT_EQ(t2->reasonLabel->text(), q("等待放板"));
    w.stop_all_and_wait();
    EXPECT_EQ(t1->shown(), Task::Shown::Fail);  // the board's result, kept through the stop
    EXPECT_EQ(w.counters().slot(1), (Count{0, 1}));
    EXPECT_EQ(w.counters().slot(2), (Count{0, 0}));
    // One failure record, with the write's code; none for the empty fixture.
    std::vector<std::string> records;
    for (const auto& e : fs::directory_iterator(dir_.path() / "log")) {
        if (e.path().extension() != ".jsonl") continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) records.push_back(line);
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("\"slot\":1"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"result\":\"failure\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"error_code\":\"0036\""), std::string::npos) << records[0];
}

// While any slot runs the shared settings and the slots' ports cannot change;
// the ticks and start buttons still work.
TEST_F(SlotTest, SettingsAreLockedWhileASlotRuns) {
    SilentPort silent;
    MainWindow& w = open_on({silent.name(), "COM9"}, nullptr);
    use(w.list_task[0], silent.name());
    w.list_task[1]->enableCheckBox->setChecked(true);
    w.list_task[1]->interfaceComboBox->setCurrentText("COM9");
    QTest::mouseClick(w.list_task[0]->startButton, Qt::LeftButton);
    ASSERT_TRUE(w.list_task[0]->running());
    EXPECT_TRUE(w.settings_locked());
    for (QWidget* x : std::initializer_list<QWidget*>{
             w.chipComboBox, w.modeComboBox, w.interfaceComboBox, w.rateComboBox1, w.rateComboBox2, w.autoCheckBox,
             w.refreshButton1, w.flashGroupBox, w.encryptGroupBox, w.generateButton, w.list_task[0]->interfaceComboBox,
             w.list_task[1]->interfaceComboBox})
        EXPECT_FALSE(x->isEnabled()) << x->metaObject()->className();
    EXPECT_TRUE(w.list_task[1]->startButton->isEnabled());
    EXPECT_TRUE(w.list_task[0]->startButton->isEnabled());
    EXPECT_TRUE(w.startButton->isEnabled());
    // A second slot on the running slot's port is refused, naming both.
    w.list_task[1]->interfaceComboBox->setEnabled(true);
    w.list_task[1]->interfaceComboBox->setCurrentText(QString::fromStdString(silent.name()));
    QTest::mouseClick(w.list_task[1]->startButton, Qt::LeftButton);
    EXPECT_FALSE(w.list_task[1]->running());
    ASSERT_FALSE(messages_.empty());
    EXPECT_TRUE(messages_.back().text.contains(q("任务1 与 任务2")));

    QTest::mouseClick(w.list_task[0]->startButton, Qt::LeftButton);  // 停止
    EXPECT_FALSE(w.settings_locked());
    EXPECT_TRUE(w.chipComboBox->isEnabled());
    EXPECT_TRUE(w.flashGroupBox->isEnabled());
    EXPECT_FALSE(w.encryptGroupBox->isEnabled());  // single-file mode, as before
    EXPECT_TRUE(w.rateComboBox1->isEnabled());
    EXPECT_FALSE(w.rateComboBox2->isEnabled());  // UART link, as before
    EXPECT_TRUE(w.list_task[0]->interfaceComboBox->isEnabled());
}

// Screenshots go to ZVRK_WINDOW_SCREENSHOT_DIR when it is set (the Xvfb run).
void screenshot(QWidget& w, const char* name) {
    const char* dir = std::getenv("ZVRK_WINDOW_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    fs::create_directories(dir);
    QCoreApplication::processEvents();
    const QString file = QString::fromUtf8(dir) + "/" + name;
    ASSERT_TRUE(w.grab().save(file));
    std::printf("screenshot: %s\n", file.toStdString().c_str());
}

// The image as seen with deuteranopia or protanopia, beside the screenshot.
void simulated_screenshot(QWidget& w, const char* name, Vision v) {
    const char* dir = std::getenv("ZVRK_WINDOW_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    QImage img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const Rgb c = simulate({qRed(line[x]), qGreen(line[x]), qBlue(line[x])}, v);
            line[x] = qRgb(c.r, c.g, c.b);
        }
    }
    ASSERT_TRUE(img.save(QString::fromUtf8(dir) + "/" + name));
}

// The colour behind a slot's large result, as drawn.
Rgb result_colour(Task* t) {
    const QImage img = t->resultLabel->grab().toImage();
    const QColor c = img.pixelColor(3, img.height() / 2);
    return {c.red(), c.green(), c.blue()};
}

// Eight boards on pseudo-terminals, found through ZVRK_EXTRA_SERIAL_PORTS by
// the window's own enumeration; one click on 全部开始 programs them all. A
// second round has one board failing every write and one slot on a board that
// stops answering, stopped by hand: pass, fail, running and stop side by side, and
// their colours apart also for red-green colour blindness.
TEST_F(SlotTest, EightBoardsOnPseudoTerminals) {
    std::vector<std::unique_ptr<sim::PtyTransport>> boards;
    std::string extra;
    for (int i = 0; i < 8; ++i) {
        sim::BoardConfig c;
        c.family = "zv320";
        c.mac = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(i + 1)};
        boards.push_back(std::make_unique<sim::PtyTransport>(std::make_shared<sim::Board>(c)));
        extra += (i == 0 ? "" : ":") + boards.back()->path();
    }
    ::setenv("ZVRK_EXTRA_SERIAL_PORTS", extra.c_str(), 1);
    MainWindow& w = open_window(system_device_sources());
    ::unsetenv("ZVRK_EXTRA_SERIAL_PORTS");
    w.chipComboBox->setCurrentText("ZV320/322");
    w.flashCheckBox->setChecked(true);
    w.address->setText("0x2000");
    const Bytes image = pattern_bytes(16384, 9);
    write_file_bytes(dir_.file("固件_app.bin"), image);
    w.imgPath_flash->setText(QString::fromStdString(dir_.file("固件_app.bin")));
    w.rateComboBox1->setCurrentText("2000000");
    for (int i = 0; i < 8; ++i) {
        Task* t = w.list_task[static_cast<std::size_t>(i)];
        ASSERT_GE(t->interfaceComboBox->findText(QString::fromStdString(boards[static_cast<std::size_t>(i)]->path())),
                  0);
        use(t, boards[static_cast<std::size_t>(i)]->path());
    }
    w.resize(1280, 720);
    w.show();

    QTest::mouseClick(w.startButton, Qt::LeftButton);
    EXPECT_EQ(w.startButton->text(), q("全部停止"));
    EXPECT_EQ(w.list_thrx.size(), 8u);
    const auto all = [&w](const char* status) {
        for (Task* t : w.list_task) {
            if (!idle_with(t, status)) return false;
        }
        return true;
    };
    const bool all_done = QTest::qWaitFor([&] { return all("成功"); }, 60000);
    EXPECT_TRUE(all_done);
    if (!all("成功")) {
        for (Task* t : w.list_task) ADD_FAILURE() << t->num << " " << t->label3->text().toStdString();
        std::ifstream in(log_->path());
        for (std::string l; std::getline(in, l);) {
            if (l.find(" - ERROR - ") != std::string::npos) std::printf("%s\n", l.c_str());
        }
    }
    w.updtStatus();
    EXPECT_EQ(w.startButton->text(), q("全部开始"));
    EXPECT_FALSE(w.thrx);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(boards[static_cast<std::size_t>(i)]->board().flash_read(0x2000, image.size()) == image);
        EXPECT_GE(pane_count(q("[Task%1] [all success]").arg(i + 1), Qt::darkGreen), 1);
        EXPECT_EQ(w.list_task[static_cast<std::size_t>(i)]->shown(), Task::Shown::Pass);
    }
    screenshot(w, "window_all_passed.png");

    // Second round: slot 7's board fails every write, slot 8's board stops
    // answering writes (it is stopped by hand while it waits).
    sim::Fault f;
    f.command = 0x31;
    f.times = sim::Fault::kAlways;
    boards[6]->board().faults().add(f);
    sim::Fault mute = f;
    mute.kind = sim::FaultKind::Silence;
    boards[7]->board().faults().add(mute);
    QTest::mouseClick(w.startButton, Qt::LeftButton);
    const auto first_seven_done = [&w] {
        for (int i = 0; i < 7; ++i) {
            if (w.list_task[static_cast<std::size_t>(i)]->running()) return false;
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(first_seven_done, 60000));
    Task* failing = w.list_task[6];
    Task* waiting = w.list_task[7];
    ASSERT_TRUE(waiting->running());
    EXPECT_EQ(waiting->shown(), Task::Shown::Running);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w.list_task[static_cast<std::size_t>(i)]->shown(), Task::Shown::Pass) << i;
    EXPECT_EQ(failing->shown(), Task::Shown::Fail);
    EXPECT_EQ(failing->resultLabel->text(), q("7 ✗ 失败"));
    EXPECT_EQ(failing->reasonLabel->text(), q("写入失败 0036"));
    const Rgb running = result_colour(waiting);
    screenshot(w, "window_mixed_running.png");

    QTest::mouseClick(waiting->startButton, Qt::LeftButton);  // 停止
    EXPECT_FALSE(waiting->running());
    EXPECT_EQ(waiting->shown(), Task::Shown::Stop);
    EXPECT_EQ(waiting->resultLabel->text(), q("8 ■ 中止"));
    EXPECT_EQ(waiting->label3->styleSheet(), "color:grey");
    EXPECT_EQ(w.list_task[0]->shown(), Task::Shown::Pass);  // the others keep their results
    EXPECT_EQ(w.counters().total(), (Count{14, 1}));
    EXPECT_EQ(w.counters().slot(7), (Count{1, 1}));
    screenshot(w, "window_mixed.png");
    simulated_screenshot(w, "window_mixed_deuteranopia.png", Vision::Deuteranopia);
    simulated_screenshot(w, "window_mixed_protanopia.png", Vision::Protanopia);

    // The colours as drawn stay apart under simulated red-green blindness.
    const std::vector<std::pair<const char*, Rgb>> drawn{{"pass", result_colour(w.list_task[0])},
                                                         {"fail", result_colour(failing)},
                                                         {"stop", result_colour(waiting)},
                                                         {"run", running}};
    for (Vision v : {Vision::Normal, Vision::Deuteranopia, Vision::Protanopia}) {
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            for (std::size_t j = i + 1; j < drawn.size(); ++j) {
                const double d = delta_e(simulate(drawn[i].second, v), simulate(drawn[j].second, v));
                std::printf("colour distance %s/%s vision %d: %.0f\n", drawn[i].first, drawn[j].first,
                            static_cast<int>(v), d);
                EXPECT_GE(d, 20.0) << drawn[i].first << "/" << drawn[j].first << " vision " << static_cast<int>(v);
            }
        }
    }

    w.resize(1024, 768);
    screenshot(w, "window_1024x768.png");
    w.showMaximized();
    QTest::qWait(200);
    if (const QScreen* screen = w.screen(); screen != nullptr && w.size() != screen->availableGeometry().size())
        w.setGeometry(screen->availableGeometry());  // no window manager to maximise it
    QTest::qWait(100);
    screenshot(w, "window_maximised.png");
    w.close();
}

}  // namespace
}  // namespace zvrk::window::testing
