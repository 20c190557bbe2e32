#pragma once
// The station window: the settings every board of a batch shares, eight task
// slots, the buttons that start or stop them all and build images, and the
// log pane fed by the console redirection.
#include <QColor>
#include <QFont>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/records/zvrk_record_sender.hpp"
#include "station/window/zvrk_counters.hpp"
#include "station/window/zvrk_redirect_text.hpp"
#include "station/window/zvrk_slot_trace.hpp"
#include "station/window/zvrk_task.hpp"
#include "station/window/zvrk_window_devices.hpp"
#include "station/zvrk_board_record.hpp"
#include "station/zvrk_log_file.hpp"
#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_clock.hpp"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;
class QToolButton;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTextEdit;
class QTimer;
class QWidget;
class QCloseEvent;
class QResizeEvent;

namespace zvrk::window {

QFont font1();  // entries, selectors, group titles
QFont font2();  // labels, check boxes, radio buttons
QFont font3();  // buttons
QFont font4();  // slot start button and status

// A label and its field in a small form, as the parameter row and the slots have them.
QWidget* labelled(const QString& text, QWidget* field, QWidget* parent);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        DeviceSources devices = system_device_sources();
        // The log file the console redirection writes; none: the console is not redirected.
        station::LogFile* log = nullptr;
        std::string settings_file = station::kSettingsFile;
        // Board records go to this directory; empty: none written.
        std::string records_dir = "log";
        // The workers' clock (tests: a virtual clock); none: the process clock.
        Clock* worker_clock = nullptr;
        // The counters' file; empty: counters.toml beside the settings file.
        std::string counters_file;
    };

    // Below this width the log pane goes under the slots and the settings fold.
    static constexpr int kNarrowWidth = 1400;

    explicit MainWindow(Options options);
    ~MainWindow() override;

    // The settings of the controls, without saving them.
    station::Settings collect_settings() const;
    // The settings map for the flow; saves the settings file first (a file that
    // cannot be written is reported in the pane and the job goes on).
    StationSettings getValue();
    // Why the last save failed (none when it succeeded): a slot start clears
    // the pane and shows it again, so the warning stays in sight.
    const std::optional<std::string>& save_error() const { return save_error_; }

    void generateImg();
    void downloadAll();
    void updtStatus();
    void setOpenFile_flash();
    void setOpenFile_efuse();
    void refreshDevice();
    void refreshGui();
    void btnstate();
    void interfaceSelectionChange();
    void modeSelectionChange();
    void open();
    void about();
    void callbacklog_error(const QString& msg);
    void callbacklog_success(const QString& msg);
    void callbacklog(const QString& msg);

    // Start all (when not all running) and stop all, also from their keys.
    void start_all();
    void stop_all();
    // Settings are locked while any slot runs.
    bool any_running() const;
    bool settings_locked() const { return locked_; }
    void reset_counters();
    // Folds or unfolds the settings groups.
    void fold_settings(bool folded);
    bool narrow_layout() const { return narrow_; }
    void callbacklog_warning(const QString& msg);
    // Puts the lines waiting for the pane's next batch into it now.
    void flush_pane();

    // Used by the slots.
    station::RecordWriter* records() { return records_.get(); }
    SlotTraces& traces() { return traces_; }
    const Counters& counters() const { return *counters_; }
    // A slot finished a board that counts (passed or failed).
    void count_board(int slot, bool passed);
    // A slot started or ended: the lock follows.
    void running_changed();
    // Whether these slots may start beside the running ones: no two on one
    // port or probe. A refusal names both slots in the pane and a box.
    bool may_start(const std::vector<Task*>& starting);
    // The auto loop without MAC checking programs one board again and again:
    // one line says so when such a start begins.
    void warn_if_repeating(const std::string& chip_name, const std::string& action);
    Clock* worker_clock() const { return options_.worker_clock; }
    // Keeps a worker the slot let go of until its thread has ended.
    void retire(std::shared_ptr<ThreadDownload> worker);
    void show_all_running();
    void show_all_idle();
    // Stops every slot and waits for their threads (closing the window).
    void stop_all_and_wait();

    // Message boxes and file dialogs go through these, so tests can answer them.
    std::function<void(const QString& title, const QString& text, bool error)> message;
    std::function<QString(const QString& start_dir)> pick_file;
    // The end-of-board sound when 提示音 is ticked; pass and fail sound apart.
    std::function<void(bool passed)> sound;

    // Device lists and window state.
    std::vector<std::string> list_serial;
    std::vector<std::string> list_jlink;
    JLinkList jlink_status;
    std::vector<Task*> list_task;
    int status_encrypt = 0;
    bool thrx = false;
    QTimer* timer = nullptr;
    QTextEdit* log = nullptr;
    std::vector<std::shared_ptr<ThreadDownload>> list_thrx;

    // Controls.
    QComboBox* modeComboBox = nullptr;
    QComboBox* chipComboBox = nullptr;
    QComboBox* interfaceComboBox = nullptr;
    QComboBox* rateComboBox1 = nullptr;
    QComboBox* rateComboBox2 = nullptr;
    QPushButton* refreshButton1 = nullptr;
    QPushButton* refreshButton2 = nullptr;
    QPushButton* startButton = nullptr;
    QCheckBox* autoCheckBox = nullptr;
    QGroupBox* flashGroupBox = nullptr;
    QCheckBox* flashCheckBox = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* imgPath_flash = nullptr;
    QPushButton* openFlashButton = nullptr;
    QCheckBox* efuseCheckBox = nullptr;
    QLineEdit* imgPath_efuse = nullptr;
    QPushButton* openEfuseButton = nullptr;
    QGroupBox* encryptGroupBox = nullptr;
    QRadioButton* b1 = nullptr;
    QRadioButton* b2 = nullptr;
    QRadioButton* b3 = nullptr;
    QLineEdit* key = nullptr;
    QLineEdit* iv = nullptr;
    QPushButton* generateButton = nullptr;
    // Additions: counters, sound, the settings fold.
    QLabel* stationCountLabel = nullptr;
    QPushButton* resetCountButton = nullptr;
    QCheckBox* soundCheckBox = nullptr;
    QToolButton* foldButton = nullptr;
    QWidget* settingsPanel = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void enumerate_devices();
    void build_menus();
    void build_controls();
    void restore_settings();
    void apply_settings(const station::Settings& s);
    void report_jlink_status();
    void reap_retired();
    void apply_enablement();
    void apply_layout(bool narrow);
    void show_station_counts();
    // A slot whose remembered port or probe is not listed any more.
    void say_device_gone(int slot, const std::string& device, bool probe);
    void append_line(const QString& msg, const QColor& colour);

    Options options_;
    std::unique_ptr<RedirectText> redirect_;
    std::unique_ptr<station::RecordWriter> records_;
    std::unique_ptr<records::RecordSender> sender_;  // the records database sink, when configured
    std::vector<std::shared_ptr<ThreadDownload>> retired_;
    std::optional<std::string> save_error_;
    // Settings of the file that have no control in the window, kept for the next save.
    std::string station_name_;
    std::optional<std::string> database_;
    SlotTraces traces_;
    std::unique_ptr<Counters> counters_;
    bool locked_ = false;
    bool narrow_ = false;
    QBoxLayout* body_ = nullptr;
    QTimer* pane_timer_ = nullptr;
    std::vector<std::pair<QString, QColor>> pane_pending_;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace zvrk::window
