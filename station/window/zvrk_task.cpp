// Task slots and their workers.
#include "station/window/zvrk_task.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLCDNumber>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "station/window/zvrk_main_window.hpp"
#include "util/globalvar.hpp"

namespace zvrk::window {

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

QString bar_style_sheet(const char* chunk_colour) {
    return QString(
               "QProgressBar { border: 1px solid grey; border-radius: 5px; text-align: center; }"
               "QProgressBar::chunk { background-color: %1; width: 1px; margin: 0.1px; }")
        .arg(QString::fromLatin1(chunk_colour));
}

const QString DEFAULT_STYLE = bar_style_sheet("green");
const QString ERROR_STYLE = bar_style_sheet("red");
const QString WARN_STYLE = bar_style_sheet("orange");

const QString& style_for(const QString& colour) {
    if (colour == QLatin1String("red")) return ERROR_STYLE;
    if (colour == QLatin1String("orange")) return WARN_STYLE;
    return DEFAULT_STYLE;
}

std::optional<int> progress_percent(long long current, long long total) {
    if (total <= 0) return std::nullopt;
    return static_cast<int>(current * 100 / total);
}

QString elapsed_text(long long seconds) {
    return QString::asprintf("%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// ---------------------------------------------------------------- worker

ThreadDownload::ThreadDownload(station::TaskWorker::Job job) : num_(job.num) {
    setObjectName(QString::number(num_));
    job.progress = [this](long long cur, long long tot, const std::string& status, const std::string& colour) {
        progress_callback(cur, tot, status, colour);
    };
    job.finished = [this](const station::FlowResult& r) { run_finished(r); };
    worker_ = std::make_unique<station::TaskWorker>(std::move(job));
}

ThreadDownload::~ThreadDownload() {
    // Joined before the queue goes: the thread may be posting.
    worker_.reset();
}

void ThreadDownload::start() { worker_->start(); }

void ThreadDownload::stop() {
    stopped_ = true;
    worker_->stop();
    queue_.discard();
}

bool ThreadDownload::isFinished() const { return worker_->done() && (reported_ || stopped_); }

bool ThreadDownload::wait_for(std::chrono::milliseconds timeout) { return worker_->wait_for(timeout); }

void ThreadDownload::progress_callback(long long current, long long total, const std::string& status,
                                       const std::string& colour) {
    queue_.post([this, percent = progress_percent(current, total), status, colour] {
        if (percent) Q_EMIT update_pbar_signal(*percent);
        if (!colour.empty()) {
            Q_EMIT update_status_signal(qs(status), qs(colour));
        } else {
            Q_EMIT update_pbar_color_signal(QStringLiteral("green"));
        }
    });
}

void ThreadDownload::run_finished(const station::FlowResult& result) {
    queue_.post([this, success = result.success] {
        reported_ = true;
        Q_EMIT update_timer_signal();
        Q_EMIT update_thread_signal();
        if (!success) {
            Q_EMIT update_status_signal(QStringLiteral("失败"), QStringLiteral("red"));
            Q_EMIT update_pbar_signal(100);
        } else {
            Q_EMIT update_status_signal(QStringLiteral("成功"), QStringLiteral("green"));
        }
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
    interfaceComboBox = new QComboBox(groupBox);
    interfaceComboBox->setFont(font1());
    jlinkComboBox = new QComboBox(groupBox);
    jlinkComboBox->setFont(font1());
    for (const auto& p : frame->list_serial) interfaceComboBox->addItem(qs(p));
    for (const auto& s : frame->list_jlink) jlinkComboBox->addItem(qs(s));
    startButton = new QPushButton(QStringLiteral("开始"), groupBox);
    startButton->setFont(font4());
    startButton->setMinimumSize(120, 35);
    startButton->setEnabled(false);

    myTimeDisplay = new QLCDNumber(8, groupBox);
    myTimeDisplay->setSegmentStyle(QLCDNumber::Flat);
    myTimeDisplay->setFixedSize(80, 33);
    myTimeDisplay->setStyleSheet(QStringLiteral("border: 1px solid grey; color: black; background: white;"));
    show_time(0);
    pbar = new QProgressBar(groupBox);
    pbar->setRange(0, 100);
    pbar->setValue(0);
    pbar->setTextVisible(false);
    pbar->setMinimumSize(300, 35);
    pbar->setFont(font3());
    pbar->setStyleSheet(DEFAULT_STYLE);
    label3 = new QLabel(QStringLiteral("等待"), groupBox);
    label3->setFont(font4());
    label3->setStyleSheet(QStringLiteral("color:grey"));

    auto* rows = new QVBoxLayout(groupBox);
    auto* row1 = new QHBoxLayout;
    row1->addWidget(enableCheckBox);
    row1->addWidget(labelled(QStringLiteral("串口号"), interfaceComboBox, groupBox));
    row1->addWidget(labelled(QStringLiteral("序列号"), jlinkComboBox, groupBox));
    row1->addWidget(startButton);
    auto* row2 = new QHBoxLayout;
    row2->addWidget(myTimeDisplay);
    row2->addWidget(pbar);
    row2->addWidget(label3);
    rows->addLayout(row1);
    rows->addLayout(row2);

    timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &Task::updtTime);
    connect(enableCheckBox, &QCheckBox::stateChanged, this, [this] { stateChange(); });
    connect(startButton, &QPushButton::clicked, this, [this] { download(0); });
}

Task::~Task() {
    if (fl_thrx) fl_thrx->stop();
}

std::shared_ptr<ThreadDownload> Task::download(int flag) {
    const station::Settings settings = frame->collect_settings();
    ChipPair pair;
    try {
        pair = station::chip_pair(settings.chip);
    } catch (const std::exception& e) {
        console_line("[Task" + std::to_string(num) + "] Error: " + e.what());
        return nullptr;
    }
    global_var().set_type_chip(pair);
    const StationSettings config = frame->getValue();
    std::optional<QZConfigParser> cfg;
    try {
        cfg = station::prepare_slot_config(settings, num);
    } catch (const std::exception& e) {
        console_line("[Task" + std::to_string(num) + "] Error: " + e.what());
    }
    if (!cfg) {
        // A missing probe serial number leaves the slot as it was; a loader
        // configuration that cannot be prepared fails the start visibly.
        const bool no_serial =
            settings.interface == "JLink" && settings.slots[static_cast<std::size_t>(num - 1)].serialno.empty();
        if (!no_serial && enableCheckBox->isChecked() && !fl_thrx) {
            setStatus(QStringLiteral("失败"), QStringLiteral("red"));
            update_pbar(100);
        }
        return nullptr;
    }
    const std::string action = frame->autoCheckBox->isChecked() ? "auto" : "download";
    if (enableCheckBox->isChecked() && !fl_thrx) {
        startButton->setText(QStringLiteral("停止"));
        startButton->setStyleSheet(QStringLiteral("color:blue"));
        pbar->setValue(0);
        label3->setText(QStringLiteral("进行"));
        label3->setStyleSheet(QStringLiteral("color:blue"));
        frame->log->clear();
        if (const auto& e = frame->save_error()) frame->callbacklog_error(qs(*e));

        station::TaskWorker::Job job;
        job.num = num;
        job.chip = pair;
        job.action = action;
        job.config = config;
        job.cfg = std::move(*cfg);
        job.records = frame->records();
        job.clock = frame->worker_clock();
        auto worker = std::make_shared<ThreadDownload>(std::move(job));
        pbar->setStyleSheet(DEFAULT_STYLE);
        connect_worker(worker.get());
        fl_thrx = worker;
        worker->start();
        frame->list_thrx.push_back(worker);
        seconds = 0;
        timer->start(1000);
        return worker;
    }
    if (enableCheckBox->isChecked() && flag == 0) stop();
    return nullptr;
}

void Task::connect_worker(ThreadDownload* w) {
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
}

void Task::stop() {
    if (!fl_thrx) return;
    ++run_id_;  // from now on every signal of that worker is ignored
    auto worker = fl_thrx;
    clearThread();
    worker->stop();
    setStatus(QStringLiteral("中止"), QStringLiteral("red"));
    stopTimer();
}

void Task::update_pbar(int value) { pbar->setValue(value); }

void Task::setStatus(const QString& status, const QString& colour) {
    label3->setText(status);
    label3->setStyleSheet(QStringLiteral("color:") + colour);
    pbar->setStyleSheet(style_for(colour));
}

void Task::setStyle(const QString& colour) { pbar->setStyleSheet(style_for(colour)); }

void Task::stopTimer() {
    timer->stop();
    startButton->setText(QStringLiteral("开始"));
    startButton->setStyleSheet(QStringLiteral("color:black"));
}

void Task::clearThread() {
    if (!fl_thrx) return;
    // The window keeps it until its thread has ended, so the GUI never waits on a join.
    frame->retire(std::move(fl_thrx));
    fl_thrx.reset();
}

void Task::updtTime() {
    ++seconds;
    show_time(seconds);
    if (fl_thrx) {
        frame->thrx = true;
        frame->show_all_running();
    }
}

void Task::show_time(long long secs) {
    shown_time = elapsed_text(secs);
    myTimeDisplay->display(shown_time);
}

void Task::stateChange() { startButton->setEnabled(enableCheckBox->isChecked()); }

}  // namespace zvrk::window
