#pragma once
// A task slot: one board on one serial port or probe. The slot owns its worker
// while it runs and hears from it only through the worker's queued signals.
#include <QColor>
#include <QGroupBox>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "station/window/zvrk_gui_queue.hpp"
#include "station/window/zvrk_slot_trace.hpp"
#include "station/zvrk_task_worker.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLCDNumber;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zvrk::window {

class MainWindow;

// Progress-bar style sheets; they differ only in the chunk colour. The
// colours are the slot palette's (zvrk_palette.hpp), told apart also with
// red-green colour blindness.
QString bar_style_sheet(const char* chunk_colour);
extern const QString DEFAULT_STYLE;  // green: a pass
extern const QString ERROR_STYLE;    // red: a failure
extern const QString WARN_STYLE;     // orange: no board
extern const QString RUN_STYLE;      // blue: at work
extern const QString STOP_STYLE;     // grey: stopped
// "red" -> ERROR_STYLE, "orange" -> WARN_STYLE, "blue" -> RUN_STYLE, "grey"
// -> STOP_STYLE, any other name -> DEFAULT_STYLE.
const QString& style_for(const QString& colour);

// A slot's large result: its text painted as large as the room allows on a
// coloured field, so it grows with the window. It paints itself: a new text
// or colour never disturbs the window's layout (progress changes it often).
class FitLabel : public QWidget {
    Q_OBJECT
public:
    explicit FitLabel(QWidget* parent = nullptr);
    void setFitText(const QString& text);
    void setColours(const QColor& background, const QColor& foreground);
    const QString& text() const { return text_; }
    const QColor& background() const { return background_; }
    // The pixel size the text is painted at.
    int textPixelSize() const;
    QSize sizeHint() const override { return {90, 36}; }
    QSize minimumSizeHint() const override { return {70, 30}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor background_ = Qt::transparent;
    QColor foreground_ = Qt::black;
};

// Bar value of a progress call: the integer part of current * 100 / total;
// none for a total of 0 (the digest read of an empty file), which leaves the bar.
std::optional<int> progress_percent(long long current, long long total);
// "%02d:%02d:%02d", hours not wrapped.
QString elapsed_text(long long seconds);

// A slot's worker: the station's task worker on its own thread, reporting
// through these signals. What the worker reports is handed to the GUI thread
// and the signals are emitted there, in the order the worker reported.
class ThreadDownload : public QObject {
    Q_OBJECT
public:
    // `job.progress` and `job.finished` are set here. `traces` (optional) holds
    // what the slot's console lines said, read for a failure's reason.
    explicit ThreadDownload(station::TaskWorker::Job job, SlotTraces* traces = nullptr);
    ~ThreadDownload() override;  // stops and joins the thread

    void start();
    // From the GUI thread: ends the run at once; nothing more is emitted.
    void stop();
    // The thread has ended and the slot has seen its end.
    bool isFinished() const;
    // GUI thread: when the run has already ended by itself, delivers its last
    // reports now (a stop right after the end must not hide the result);
    // true when it had ended.
    bool deliver_if_ended();
    int num() const { return num_; }
    // Real time; true when the run ended within it.
    bool wait_for(std::chrono::milliseconds timeout);

    // The progress callback handed to the core (called in the worker thread).
    void progress_callback(long long current, long long total, const std::string& status, const std::string& colour);

Q_SIGNALS:
    void update_pbar_signal(int value);
    void update_pbar_color_signal(const QString& colour);
    void update_status_signal(const QString& status, const QString& colour);
    void update_timer_signal();
    void update_thread_signal();
    // A board's outcome ("成功", "失败", "已烧", "等待") and, for a failure or
    // no board, the one-line reason; once per board, after update_status_signal.
    void update_outcome_signal(const QString& status, const QString& reason);
    // The step at work ("写入", "校验") and its percentage.
    void update_phase_signal(const QString& phase, int percent);

private:
    void run_finished(const station::FlowResult& result);

    int num_;
    SlotTraces* traces_ = nullptr;
    // Worker thread: a board outcome was reported during this run.
    bool outcome_seen_ = false;
    // Worker thread: the last transfer report handed over.
    int last_percent_ = -1;
    std::string last_step_;
    std::chrono::steady_clock::time_point last_post_{};
    // GUI thread: the run's last report was applied, or the run was stopped.
    // Until then the slot may still count it as running.
    bool reported_ = false;
    bool stopped_ = false;
    GuiQueue queue_;
    std::unique_ptr<station::TaskWorker> worker_;
};

class Task : public QWidget {
    Q_OBJECT
public:
    Task(MainWindow* frame, int num);
    ~Task() override;

    // A click (flag 0) or the window's start-all request (flag 1); the new
    // worker when one was started.
    std::shared_ptr<ThreadDownload> download(int flag);
    void stop();
    bool running() const { return fl_thrx != nullptr; }
    // Whether the slot would start on a start-all or click: ticked and idle.
    bool startable() const;
    // The port or probe this slot uses with the window's link.
    std::string device() const;

    // The large result and the reason line.
    enum class Shown { Idle, Running, Pass, Fail, Stop, Wait, Repeat };
    Shown shown() const { return shown_; }
    void show_result(Shown state, const QString& detail = {});
    void show_reason(const QString& text, bool alarm);
    void show_phase(Phase phase, int percent);
    void show_counts();

    // Receivers of the worker's signals.
    void update_pbar(int value);
    void setStatus(const QString& status, const QString& colour);
    void setStyle(const QString& colour);
    void stopTimer();
    void clearThread();
    // The timer's tick and the "生效" tick's handler.
    void updtTime();
    void stateChange();

    // Shows the elapsed time (and remembers the text, which the LCD cannot give back).
    void show_time(long long secs);

    MainWindow* frame;
    int num;
    QString shown_time;
    long long seconds = 0;
    std::shared_ptr<ThreadDownload> fl_thrx;
    QTimer* timer = nullptr;

    QGroupBox* groupBox = nullptr;
    QCheckBox* enableCheckBox = nullptr;
    QComboBox* interfaceComboBox = nullptr;
    QComboBox* jlinkComboBox = nullptr;
    QPushButton* startButton = nullptr;
    QLCDNumber* myTimeDisplay = nullptr;
    QProgressBar* pbar = nullptr;
    QLabel* label3 = nullptr;
    FitLabel* resultLabel = nullptr;  // slot number, mark and result, large
    QLabel* reasonLabel = nullptr;    // why it failed, one line under the bar
    QLabel* countLabel = nullptr;     // passed, failed and yield since the reset

private:
    void connect_worker(ThreadDownload* worker);
    void board_outcome(const QString& status, const QString& reason);
    QString label_for_last() const;

    Shown shown_ = Shown::Idle;
    // The last board outcome of the current run (auto mode keeps it on a stop).
    Shown last_board_ = Shown::Idle;
    QString last_reason_;
    // Signals of a worker the slot let go of are ignored: every connection
    // checks the run it belongs to.
    unsigned run_id_ = 0;
};

}  // namespace zvrk::window
