// Task slots and their workers.
#include "station/window/zvrk_task.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLCDNumber>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "station/window/zvrk_main_window.hpp"
#include "station/window/zvrk_palette.hpp"
#include "util/globalvar.hpp"

namespace zvrk::window {

namespace {

// Converts with the explicit length, so the whole std::string is taken even if it holds a zero
// byte.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// 200 ms between plain percentage updates: at most five per second per slot.
constexpr std::chrono::milliseconds kProgressPeriod{200};

// Setting a style sheet re-polishes the widget even when nothing changed;
// progress calls come hundreds of times a second across the slots.
void restyle(QWidget* w, const QString& sheet) {
    if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

// The statuses that mark a finished board; progress_callback treats them as an outcome only
// together with a colour and 100 of 100.
bool is_outcome(const std::string& status) {
    return status == "成功" || status == "失败" || status == "已烧" || status == "等待";
}

}  // namespace

// %1 becomes the chunk colour, given in the palette as "#rrggbb".
QString bar_style_sheet(const char* chunk_colour) {
    return QString(
               "QProgressBar { border: 1px solid grey; border-radius: 5px; text-align: center; }"
               "QProgressBar::chunk { background-color: %1; width: 1px; margin: 0.1px; }")
        .arg(QString::fromLatin1(chunk_colour));
}

// Built once from the slot palette; style_for hands out references to these.
const QString DEFAULT_STYLE = bar_style_sheet(palette::kPass);
const QString ERROR_STYLE = bar_style_sheet(palette::kFail);
const QString WARN_STYLE = bar_style_sheet(palette::kWait);
const QString RUN_STYLE = bar_style_sheet(palette::kRun);
const QString STOP_STYLE = bar_style_sheet(palette::kStop);

// Maps the colour names used by the worker and the slot to a bar style; any other name, "green"
// included, gets the pass style.
const QString& style_for(const QString& colour) {
    if (colour == QLatin1String("red")) return ERROR_STYLE;
    if (colour == QLatin1String("orange")) return WARN_STYLE;
    if (colour == QLatin1String("blue")) return RUN_STYLE;
    if (colour == QLatin1String("grey")) return STOP_STYLE;
    return DEFAULT_STYLE;
}

// Integer division truncates, so 199 of 200 gives 99 and 100 comes only at the end; a total of
// zero or less gives no percentage, and the bar keeps its value.
std::optional<int> progress_percent(long long current, long long total) {
    if (total <= 0) return std::nullopt;
    return static_cast<int>(current * 100 / total);
}

// 3725 seconds gives "01:02:05"; hours do not wrap, so 100 hours or more shows three digits.
QString elapsed_text(long long seconds) {
    return QString::asprintf("%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// ---------------------------------------------------------------- large label

FitLabel::FitLabel(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding); }

void FitLabel::setFitText(const QString& text) {
    // Repaints only when the text changes, since the slot sets it on every phase update.
    if (text == text_) return;
    text_ = text;
    update();
}

void FitLabel::setColours(const QColor& background, const QColor& foreground) {
    // Same rule for colours: unchanged colours cause no repaint.
    if (background == background_ && foreground == foreground_) return;
    background_ = background;
    foreground_ = foreground;
    update();
}

int FitLabel::textPixelSize() const {
    // The text's width at 100 px scales linearly with the pixel size.
    QFont f = font();
    f.setPixelSize(100);
    // At least 1, so an empty text does not divide by zero.
    const double w100 = std::max(1.0, QFontMetricsF(f).horizontalAdvance(text_));
    const int room_w = std::max(10, width() - 12);
    const int room_h = std::max(10, height() - 6);
    // Fits both ways: in a 212 x 60 label the room is 200 x 54; a text 400 px wide at 100 px gives
    // 50 by width and 54 * 0.62 = 33 by height, so 33 px is used, and any result is kept within
    // 12..160.
    return std::clamp(static_cast<int>(std::min(room_h * 0.62, 100.0 * room_w / w100)), 12, 160);
}

void FitLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A background with alpha 0, such as the idle look's "transparent", draws no rounded box.
    if (background_.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(background_);
        p.drawRoundedRect(rect(), 6, 6);
    }
    QFont f = font();
    f.setPixelSize(textPixelSize());
    p.setFont(f);
    p.setPen(foreground_);
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---------------------------------------------------------------- device selector

namespace {

// A port or probe selector that, when narrow, drops the start of the name
// rather than its end: "…/ttyUSB13" tells slots apart, "/dev/ttyUSB1" cut
// short would show eight slots on one port.
class DeviceComboBox final : public QComboBox {
public:
    explicit DeviceComboBox(QWidget* parent) : QComboBox(parent) {
        // The tooltip follows the current text, so the full name stays readable when the field
        // cuts it.
        connect(this, &QComboBox::currentTextChanged, this, [this](const QString& t) { setToolTip(t); });
    }

protected:
    // Draws the frame and arrow first, then the label, with its text cut from the left to the edit
    // field's width.
    void paintEvent(QPaintEvent*) override {
        QStylePainter p(this);
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        p.drawComplexControl(QStyle::CC_ComboBox, opt);
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
        opt.currentText = fontMetrics().elidedText(opt.currentText, Qt::ElideLeft, field.width());
        p.drawControl(QStyle::CE_ComboBoxLabel, opt);
    }
};

}  // namespace

// ---------------------------------------------------------------- worker

ThreadDownload::ThreadDownload(station::TaskWorker::Job job, SlotTraces* traces) : num_(job.num), traces_(traces) {
    setObjectName(QString::number(num_));
    // The job's callbacks are replaced with ones bound to this object, so every report goes
    // through progress_callback and run_finished before it reaches the GUI.
    job.progress = [this](long long cur, long long tot, const std::string& status, const std::string& colour) {
        progress_callback(cur, tot, status, colour);
    };
    job.finished = [this](const station::FlowResult& r) { run_finished(r); };
    // The worker is built only after both callbacks are set, from the moved job.
    worker_ = std::make_unique<station::TaskWorker>(std::move(job));
}

ThreadDownload::~ThreadDownload() {
    // Joined before the queue goes: the thread may be posting.
    worker_.reset();
}

void ThreadDownload::start() { worker_->start(); }

void ThreadDownload::stop() {
    // stopped_ lets isFinished report true without a final report; discarding the queue drops the
    // reports that were not yet delivered, so a stopped run shows nothing more.
    stopped_ = true;
    worker_->stop();
    queue_.discard();
}

// Finished means the thread has ended and either its final report ran in the GUI thread or the run
// was stopped.
bool ThreadDownload::isFinished() const { return worker_->done() && (reported_ || stopped_); }

bool ThreadDownload::deliver_if_ended() {
    // Returns false while the thread runs; otherwise it joins the thread and drains the queue, so
    // the run's last posted report is handled now.
    if (!worker_->done()) return false;
    // The run has set its result; its last report follows at once.
    worker_->join();
    queue_.drain();
    return true;
}

bool ThreadDownload::wait_for(std::chrono::milliseconds timeout) { return worker_->wait_for(timeout); }

void ThreadDownload::progress_callback(long long current, long long total, const std::string& status,
                                       const std::string& colour) {
    // Computed once and used by both paths below.
    const auto percent = progress_percent(current, total);
    // Only a call with a colour, 100 of 100 and an outcome status is a board's outcome; every
    // other call is progress.
    if (!colour.empty() && current == 100 && total == 100 && is_outcome(status)) {
        // A board's outcome: its reason comes from this thread's own lines,
        // which were all read before this call.
        outcome_seen_ = true;
        std::string reason;
        // Without traces the reason comes from an empty trace: 失败 then gives plain "失败", and 等待
        // gives "等待放板".
        if (status == "失败") reason = failure_reason(traces_ ? traces_->get(num_) : SlotTrace{}, "");
        if (status == "等待") reason = waiting_reason(traces_ ? traces_->get(num_) : SlotTrace{});
        // status, colour and reason are captured by value, because the parameters are references
        // that need not outlive this call.
        queue_.post([this, percent, status, colour, reason] {
            if (percent) Q_EMIT update_pbar_signal(*percent);
            Q_EMIT update_status_signal(qs(status), qs(colour));
            Q_EMIT update_outcome_signal(qs(status), qs(reason));
        });
        return;
    }
    // Only the write and verify statuses name a phase for the large result.
    const char* phase = status == "APP_WR" ? "写入" : status == "APP_VR" ? "校验" : nullptr;
    // A transfer reports every frame. Handed over are a new step, a colour,
    // the end of a transfer, and otherwise a changed percentage at most five
    // times a second: eight slots must not keep the window busy repainting (a screen
    // refresh rate, not a wait, so it runs on the real clock).
    if (colour.empty()) {
        // -1 stands for no percentage. Within one step a repeated percentage is always dropped,
        // and a new one is dropped if less than 200 ms have passed, unless it is 100: after 40% at
        // t, 41% at t + 50 ms is dropped and 42% at t + 210 ms is posted.
        const int shown = percent.value_or(-1);
        const auto t = std::chrono::steady_clock::now();
        if (status == last_step_ && (shown == last_percent_ || (shown != 100 && t - last_post_ < kProgressPeriod)))
            return;
        last_percent_ = shown;
        last_step_ = status;
        last_post_ = t;
    } else {
        // A coloured call always goes through and forgets the last step, so the next plain
        // progress call is posted too.
        last_percent_ = -1;
        last_step_.clear();
    }
    // Plain progress turns the bar blue, while a coloured call sets status and colour; the phase
    // goes out only together with a percentage.
    queue_.post([this, percent, status, colour, phase] {
        if (percent) Q_EMIT update_pbar_signal(*percent);
        if (!colour.empty()) {
            Q_EMIT update_status_signal(qs(status), qs(colour));
        } else {
            Q_EMIT update_pbar_color_signal(QStringLiteral("blue"));
        }
        if (phase != nullptr && percent) Q_EMIT update_phase_signal(QString::fromUtf8(phase), *percent);
    });
}

void ThreadDownload::run_finished(const station::FlowResult& result) {
    // A run that reported its boards (the auto loop) has counted them already.
    const bool report_outcome = !outcome_seen_;
    // The reason is read from the slot's trace in the thread that calls this; a success needs no
    // reason.
    const std::string reason =
        result.success ? std::string() : failure_reason(traces_ ? traces_->get(num_) : SlotTrace{}, result.error);
    queue_.post([this, success = result.success, report_outcome, reason] {
        // reported_ is set in the GUI thread when this post runs, and isFinished waits for it
        // after a normal end.
        reported_ = true;
        Q_EMIT update_timer_signal();
        Q_EMIT update_thread_signal();
        if (!success) {
            Q_EMIT update_status_signal(QStringLiteral("失败"), QStringLiteral("red"));
            // A failure fills the bar in the fail colour, whatever percentage it had reached.
            Q_EMIT update_pbar_signal(100);
        } else {
            Q_EMIT update_status_signal(QStringLiteral("成功"), QStringLiteral("green"));
        }
        // The outcome signal counts the board in board_outcome, so it is sent only when no
        // per-board outcome came before.
        if (report_outcome)
            Q_EMIT update_outcome_signal(success ? QStringLiteral("成功") : QStringLiteral("失败"), qs(reason));
    });
}

// ---------------------------------------------------------------- slot

Task::Task(MainWindow* frame_, int num_) : QWidget(frame_), frame(frame_), num(num_) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 1, 1, 1);
    groupBox = new QGroupBox(QStringLiteral("任务 ") + QString::number(num), this);
    groupBox->setFont(font1());
    outer->addWidget(groupBox);

    enableCheckBox = new QCheckBox(QStringLiteral("生效"), groupBox);
    enableCheckBox->setFont(font2());
    interfaceComboBox = new DeviceComboBox(groupBox);
    interfaceComboBox->setFont(font1());
    jlinkComboBox = new DeviceComboBox(groupBox);
    jlinkComboBox->setFont(font1());
    // The selectors are filled once, from the window's device lists at construction.
    for (const auto& p : frame->list_serial) interfaceComboBox->addItem(qs(p));
    for (const auto& s : frame->list_jlink) jlinkComboBox->addItem(qs(s));
    for (auto* box : {interfaceComboBox, jlinkComboBox}) {
        // Long device names must not widen the slot beyond the screen.
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(5);
    }
    startButton = new QPushButton(QStringLiteral("开始"), groupBox);
    startButton->setFont(font4());
    startButton->setMinimumSize(120, 35);
    // Disabled until 生效 is checked; stateChange keeps the two in step.
    startButton->setEnabled(false);

    // Eight digits fit the hh:mm:ss text of show_time.
    myTimeDisplay = new QLCDNumber(8, groupBox);
    myTimeDisplay->setSegmentStyle(QLCDNumber::Flat);
    myTimeDisplay->setFixedSize(80, 33);
    myTimeDisplay->setStyleSheet(QStringLiteral("border: 1px solid grey; color: black; background: white;"));
    // Shows 00:00:00 before any run.
    show_time(0);
    pbar = new QProgressBar(groupBox);
    pbar->setRange(0, 100);
    pbar->setValue(0);
    pbar->setTextVisible(false);
    // Narrower than the 300 the station had, so eight slots and their large
    // results fit a 1024 x 768 screen.
    pbar->setMinimumSize(160, 35);
    pbar->setFont(font3());
    pbar->setStyleSheet(DEFAULT_STYLE);
    label3 = new QLabel(QStringLiteral("等待"), groupBox);
    label3->setFont(font4());
    label3->setStyleSheet(QStringLiteral("color:grey"));

    resultLabel = new FitLabel(groupBox);
    QFont big = font4();
    big.setBold(true);
    resultLabel->setFont(big);
    reasonLabel = new QLabel(groupBox);
    reasonLabel->setFont(font2());
    reasonLabel->setMinimumWidth(10);
    // An ignored width lets a long reason be cut instead of widening the slot; show_reason puts
    // the full text in the tooltip.
    reasonLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    countLabel = new QLabel(groupBox);
    countLabel->setFont(font1());
    countLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* rows = new QGridLayout(groupBox);
    rows->setContentsMargins(4, 2, 4, 2);
    rows->setHorizontalSpacing(4);
    rows->setVerticalSpacing(2);
    auto* row1 = new QHBoxLayout;
    row1->addWidget(enableCheckBox);
    row1->addWidget(labelled(QStringLiteral("串口号"), interfaceComboBox, groupBox));
    row1->addWidget(labelled(QStringLiteral("序列号"), jlinkComboBox, groupBox));
    row1->addWidget(startButton);
    auto* row2 = new QHBoxLayout;
    row2->addWidget(myTimeDisplay);
    row2->addWidget(pbar, 1);
    row2->addWidget(label3);
    auto* row3 = new QHBoxLayout;
    row3->addWidget(reasonLabel, 1);
    row3->addWidget(countLabel);
    rows->addLayout(row1, 0, 0);
    rows->addLayout(row2, 1, 0);
    rows->addLayout(row3, 2, 0);
    // The large result spans all three rows of the second column, which gets 2 of 5 parts of the
    // width against 3 for the controls.
    rows->addWidget(resultLabel, 0, 1, 3, 1);
    rows->setColumnStretch(0, 3);
    rows->setColumnStretch(1, 2);
    // The reason row takes any extra height.
    rows->setRowStretch(2, 1);

    // Ticks once a second during a run; updtTime counts the seconds.
    timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &Task::updtTime);
    connect(enableCheckBox, &QCheckBox::stateChanged, this, [this] { stateChange(); });
    // The button passes flag 0: it starts a run, or stops the running one.
    connect(startButton, &QPushButton::clicked, this, [this] { download(0); });
    show_result(Shown::Idle);
    show_counts();
}

Task::~Task() {
    // A slot that goes away stops its running worker.
    if (fl_thrx) fl_thrx->stop();
}

bool Task::startable() const { return enableCheckBox->isChecked() && !fl_thrx; }

std::string Task::device() const {
    // The window-wide interface decides which selector names the device: the probe serial number
    // for JLink, the port otherwise.
    const bool jlink = frame->interfaceComboBox->currentText() == QLatin1String("JLink");
    return (jlink ? jlinkComboBox : interfaceComboBox)->currentText().toStdString();
}

std::shared_ptr<ThreadDownload> Task::download(int flag) {
    // Starts a run for this slot, or with flag 0 stops a running one; the settings are collected
    // fresh on each call, and the result is the new worker, or null whenever nothing was started.
    // A flag other than 0 skips may_start and the repeat warning, and never stops a worker.
    const station::Settings settings = frame->collect_settings();
    ChipPair pair;
    try {
        pair = station::chip_pair(settings.chip);
    } catch (const std::exception& e) {
        // An unknown chip logs a slot line and leaves the slot as it was.
        console_line("[Task" + std::to_string(num) + "] Error: " + e.what());
        return nullptr;
    }
    // The chip type is set globally before the slot's configuration is prepared.
    global_var().set_type_chip(pair);
    const StationSettings config = frame->getValue();
    std::optional<QZConfigParser> cfg;
    try {
        cfg = station::prepare_slot_config(settings, num);
    } catch (const std::exception& e) {
        // A failed preparation is logged and leaves cfg empty, which is handled below.
        console_line("[Task" + std::to_string(num) + "] Error: " + e.what());
    }
    if (!cfg) {
        // A missing probe serial number leaves the slot as it was; a loader
        // configuration that cannot be prepared fails the start visibly.
        const bool no_serial =
            settings.interface == "JLink" && settings.slots[static_cast<std::size_t>(num - 1)].serialno.empty();
        // Only an enabled, idle slot shows the failure; a running slot keeps its display.
        if (!no_serial && enableCheckBox->isChecked() && !fl_thrx) {
            setStatus(QStringLiteral("失败"), QStringLiteral("red"));
            update_pbar(100);
            show_result(Shown::Fail);
            show_reason(QStringLiteral("烧写配置无法读取"), true);
        }
        return nullptr;
    }
    const std::string action = frame->autoCheckBox->isChecked() ? "auto" : "download";
    if (enableCheckBox->isChecked() && !fl_thrx) {
        // With a serial interface, an empty port selection ends here: logged to the pane and shown
        // as the slot's reason.
        if (settings.interface != "JLink" && device().empty()) {
            // A slot whose port is gone must not guess another.
            const QString why = QStringLiteral("[Task%1] 未选择串口，未开始").arg(num);
            console_line(why.toStdString());
            frame->callbacklog_error(why);
            show_reason(QStringLiteral("未选择串口"), true);
            return nullptr;
        }
        // A button start asks the window first; a refusal leaves the slot as it was.
        if (flag == 0 && !frame->may_start({this})) return nullptr;
        startButton->setText(QStringLiteral("停止"));
        startButton->setStyleSheet(QStringLiteral("color:blue"));
        pbar->setValue(0);
        label3->setText(QStringLiteral("进行"));
        label3->setStyleSheet(QStringLiteral("color:blue"));
        // The pane keeps every slot's lines: another slot's failure stays readable.
        if (flag == 0) frame->warn_if_repeating(pair.first, action);
        // The trace is cleared before the worker starts, so this run's reasons never come from an
        // earlier run's lines; the last board is forgotten too, so a stop before any board shows
        // 中止.
        frame->traces().reset(num);
        last_board_ = Shown::Idle;
        last_reason_.clear();
        show_result(Shown::Running);
        show_reason({}, false);

        station::TaskWorker::Job job;
        job.num = num;
        job.chip = pair;
        job.action = action;
        job.config = config;
        job.cfg = std::move(*cfg);
        job.records = frame->records();
        job.clock = frame->worker_clock();
        // The worker reads the slot's reasons from the window's traces.
        auto worker = std::make_shared<ThreadDownload>(std::move(job), &frame->traces());
        pbar->setStyleSheet(RUN_STYLE);
        // Signals are connected before the thread starts, so even the first report reaches the
        // slot.
        connect_worker(worker.get());
        fl_thrx = worker;
        worker->start();
        // The window also keeps the worker in list_thrx.
        frame->list_thrx.push_back(worker);
        // seconds restarts from 0, and the display counts up on each tick.
        seconds = 0;
        timer->start(1000);
        frame->running_changed();
        return worker;
    }
    // Reached when the slot is enabled but already running: a button press stops it.
    if (enableCheckBox->isChecked() && flag == 0) stop();
    return nullptr;
}

void Task::connect_worker(ThreadDownload* w) {
    // Each connection captures this run's id; stop and every later connect_worker increment
    // run_id_, so signals still queued from an older worker fail mine() and are ignored.
    const unsigned id = ++run_id_;
    const auto mine = [this, id] { return id == run_id_; };
    connect(w, &ThreadDownload::update_pbar_signal, this, [this, mine](int v) {
        if (mine()) update_pbar(v);
    });
    connect(w, &ThreadDownload::update_pbar_color_signal, this, [this, mine](const QString& c) {
        if (mine()) setStyle(c);
    });
    connect(w, &ThreadDownload::update_status_signal, this, [this, mine](const QString& s, const QString& c) {
        if (mine()) setStatus(s, c);
    });
    connect(w, &ThreadDownload::update_timer_signal, this, [this, mine] {
        if (mine()) stopTimer();
    });
    connect(w, &ThreadDownload::update_thread_signal, this, [this, mine] {
        if (mine()) clearThread();
    });
    connect(w, &ThreadDownload::update_outcome_signal, this, [this, mine](const QString& s, const QString& r) {
        if (mine()) board_outcome(s, r);
    });
    connect(w, &ThreadDownload::update_phase_signal, this, [this, mine](const QString& phase, int percent) {
        if (!mine()) return;
        // Any phase text other than 校验 shows as writing.
        show_phase(phase == QStringLiteral("校验") ? Phase::Verify : Phase::Write, percent);
    });
}

void Task::board_outcome(const QString& status, const QString& reason) {
    // A status text that matches none of these shows as idle.
    Shown s = Shown::Idle;
    if (status == QStringLiteral("成功")) s = Shown::Pass;
    if (status == QStringLiteral("失败")) s = Shown::Fail;
    if (status == QStringLiteral("等待")) s = Shown::Wait;
    if (status == QStringLiteral("已烧")) s = Shown::Repeat;
    // Only passes and failures are counted; 已烧 and 等待 leave the counters unchanged.
    if (s == Shown::Pass || s == Shown::Fail) frame->count_board(num, s == Shown::Pass);
    // 等待 (no board answered) keeps the last board's result for a stop to show.
    if (s != Shown::Wait) {
        last_board_ = s;
        last_reason_ = reason;
    }
    show_result(s);
    show_reason(reason, s == Shown::Fail);
}

void Task::stop() {
    // Stopping an idle slot does nothing.
    if (!fl_thrx) return;
    // A run that has just ended keeps its result: a stop-all right after a
    // pass must not turn it into 中止.
    if (fl_thrx->deliver_if_ended() && !fl_thrx) return;
    ++run_id_;  // from now on every signal of that worker is ignored
    // A local copy keeps the worker reachable, since clearThread hands fl_thrx to the window and
    // empties it.
    auto worker = fl_thrx;
    clearThread();
    worker->stop();
    setStatus(QStringLiteral("中止"), QStringLiteral("grey"));
    stopTimer();
    // After a board with a final result the large label keeps that result; with no such board, or
    // after 等待 only, it shows 中止.
    if (last_board_ == Shown::Pass || last_board_ == Shown::Fail || last_board_ == Shown::Repeat) {
        // Auto mode: the last board's result stays in sight; the line says the slot stopped.
        show_result(last_board_);
        // An empty remembered reason, as for a pass, falls back to a label, giving for example
        // "已中止 · 上一块通过".
        show_reason(QStringLiteral("已中止 · ") + (last_reason_.isEmpty() ? label_for_last() : last_reason_), false);
    } else {
        show_result(Shown::Stop);
        show_reason(QStringLiteral("已中止"), false);
    }
}

void Task::update_pbar(int value) {
    // Sets the bar only when the value changes.
    if (pbar->value() != value) pbar->setValue(value);
}

void Task::setStatus(const QString& status, const QString& colour) {
    // Work on a (next) board begins: the large result shows the work again.
    if (status == QStringLiteral("进行") && fl_thrx) show_result(Shown::Running);
    label3->setText(status);
    // The colour name goes into the label style as it is, and style_for picks the bar style from
    // it; restyle skips sheets that are unchanged.
    restyle(label3, QStringLiteral("color:") + colour);
    restyle(pbar, style_for(colour));
}

void Task::setStyle(const QString& colour) { restyle(pbar, style_for(colour)); }

void Task::stopTimer() {
    timer->stop();
    // The button turns back to 开始 once the run is over.
    startButton->setText(QStringLiteral("开始"));
    startButton->setStyleSheet(QStringLiteral("color:black"));
}

void Task::clearThread() {
    if (!fl_thrx) return;
    // The window keeps it until its thread has ended, so the GUI never waits on a join.
    frame->retire(std::move(fl_thrx));
    // Makes sure fl_thrx is empty, whatever retire did with its argument.
    fl_thrx.reset();
    frame->running_changed();
}

void Task::updtTime() {
    // Counts every tick; while a worker exists, the window is also told that work is going on.
    ++seconds;
    show_time(seconds);
    if (fl_thrx) {
        frame->thrx = true;
        frame->show_all_running();
    }
}

void Task::show_time(long long secs) {
    // The displayed text is kept in shown_time as well.
    shown_time = elapsed_text(secs);
    myTimeDisplay->display(shown_time);
}

void Task::stateChange() { startButton->setEnabled(enableCheckBox->isChecked()); }

QString Task::label_for_last() const {
    // Gives the fallback stop reason for a remembered board; every other state gives an empty
    // text.
    switch (last_board_) {
        case Shown::Pass: return QStringLiteral("上一块通过");
        case Shown::Fail: return QStringLiteral("上一块失败");
        case Shown::Repeat: return QStringLiteral("上一块已烧");
        default: return {};
    }
}

void Task::show_result(Shown state, const QString& detail) {
    // shown_ remembers the state for show_phase. The text is the slot number, the mark when the
    // state has one, then the detail or the state's word: "3 ✓ 通过", or "3 ▶ 写入 42%" from
    // show_phase.
    shown_ = state;
    struct Look {
        const char* mark;
        const char* text;
        const char* background;
        const char* foreground;
    };
    // The look used if state matches no case below.
    Look look{"", "", "transparent", "#606060"};
    switch (state) {
        case Shown::Idle: look = {"", "空闲", "transparent", "#808080"}; break;
        case Shown::Running: look = {"▶", "进行", palette::kRun, "white"}; break;
        case Shown::Pass: look = {"✓", "通过", palette::kPass, "white"}; break;
        case Shown::Fail: look = {"✗", "失败", palette::kFail, "black"}; break;
        case Shown::Stop: look = {"■", "中止", palette::kStop, "black"}; break;
        case Shown::Wait: look = {"…", "等待", palette::kWait, "black"}; break;
        case Shown::Repeat: look = {"✓", "已烧", palette::kPass, "white"}; break;
    }
    QString text = QString::number(num) + QLatin1Char(' ');
    if (*look.mark != '\0') text += QString::fromUtf8(look.mark) + QLatin1Char(' ');
    text += detail.isEmpty() ? QString::fromUtf8(look.text) : detail;
    resultLabel->setFitText(text);
    // Colours are names or "#rrggbb"; "transparent" has alpha 0, so the label draws no box.
    resultLabel->setColours(QColor(QString::fromLatin1(look.background)), QColor(QString::fromLatin1(look.foreground)));
}

void Task::show_reason(const QString& text, bool alarm) {
    // The tooltip carries the full text, which the label may cut; alarm shows it in red-brown,
    // otherwise in dark grey.
    reasonLabel->setText(text);
    reasonLabel->setToolTip(text);
    restyle(reasonLabel, alarm ? QStringLiteral("color:#c03000") : QStringLiteral("color:#404040"));
}

void Task::show_phase(Phase phase, int percent) {
    // Phase updates only refine a running display: after an outcome they are ignored until
    // setStatus shows 进行 again.
    if (!fl_thrx || shown_ != Shown::Running) return;
    QString detail = QString::fromUtf8(phase_text(phase));
    if (detail.isEmpty()) detail = QStringLiteral("进行");
    // A negative percentage shows the word alone.
    if (percent >= 0) detail += QStringLiteral(" %1%").arg(percent);
    show_result(Shown::Running, detail);
}

void Task::show_counts() {
    // Rebuilds the count line from the window's counters for this slot.
    const Count c = frame->counters().slot(num);
    countLabel->setText(QStringLiteral("通过 %1  失败 %2  良率 %3")
                            .arg(c.passed)
                            .arg(c.failed)
                            .arg(QString::fromStdString(yield_text(c))));
}

}  // namespace zvrk::window
