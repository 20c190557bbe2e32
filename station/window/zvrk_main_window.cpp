// The station window.
#include "station/window/zvrk_main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStyle>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "station/window/zvrk_window_checks.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "util/globalvar.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::window {

namespace {

namespace fs = std::filesystem;

// Converts the UTF-8 bytes using the string's own length; ss converts back.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

// The Windows fonts the station was laid out with, then a CJK font that this
// machine has, so the Chinese texts never come out as boxes.
QFont station_font(const char* family, int points, bool bold) {
    // Qt tries the families in the listed order, so the CJK fonts serve only when the first one is
    // not installed.
    QFont f;
    f.setFamilies({QString::fromLatin1(family), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK")});
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

// Selects `text` when the selector holds it; otherwise the selection stays.
void select_text(QComboBox* box, const std::string& text) {
    const int i = box->findText(qs(text));
    if (i >= 0) box->setCurrentIndex(i);
}

// A position outside the box's entries leaves the selection as it is; for example, position 5 in a
// two-entry box changes nothing.
void select_position(QComboBox* box, long long pos) {
    if (pos >= 0 && pos < box->count()) box->setCurrentIndex(static_cast<int>(pos));
}

// Replaces every entry and selects the first; callers that must keep a slot's own device set the
// index again afterwards.
void fill(QComboBox* box, const std::vector<std::string>& items) {
    box->clear();
    for (const auto& i : items) box->addItem(qs(i));
    box->setCurrentIndex(0);
}

// Pane lines stay bounded in a run of many days; the log file keeps everything.
constexpr int kPaneMaxLines = 20000;

}  // namespace

QFont font1() { return station_font("Microsoft YaHei", 8, false); }
QFont font2() { return station_font("Microsoft YaHei", 9, true); }
QFont font3() { return station_font("youyuan", 12, true); }
QFont font4() { return station_font("youyuan", 14, true); }

// The label sits beside its field in a form, and the pair is capped at 150 by 40 pixels.
QWidget* labelled(const QString& text, QWidget* field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* form = new QFormLayout(box);
    form->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(text, box);
    label->setFont(font2());
    form->addRow(label, field);
    box->setMaximumSize(150, 40);
    return box;
}

// Devices are enumerated before the controls are built, and settings are restored only after the
// slots and the log redirect exist.
MainWindow::MainWindow(Options options) : options_(std::move(options)) {
    enumerate_devices();
    setWindowIcon(QIcon(qs((app_path() / "icon.ico").string())));
    setWindowTitle(QStringLiteral("批量烧写工具 ") + QString::fromLatin1(station::kVersion));
    // Without a records directory there is no writer, and so no sender either.
    if (!options_.records_dir.empty()) records_ = std::make_unique<station::RecordWriter>(options_.records_dir);
    // The line's records database, when the settings name one: a sender thread
    // copies the record files; slots never wait for it.
    if (records_) {
        // Reads the settings file on its own, apart from the window's restore further down; an
        // absent database gives an empty string, and so no sender.
        const auto restored = station::restore_settings(options_.settings_file).settings;
        sender_ = records::start_station_sender(restored.database.value_or(""), options_.records_dir,
                                                station::station_name(restored.to_map()));
    }
    if (options_.counters_file.empty())
        options_.counters_file = (fs::path(options_.settings_file).parent_path() / kCountersFile).string();
    counters_ = std::make_unique<Counters>(options_.counters_file, std::chrono::system_clock::now());

    // Message boxes, the file picker and the sound go through these function members rather than
    // being called directly.
    message = [this](const QString& title, const QString& text, bool error) {
        if (error) {
            QMessageBox::critical(this, title, text);
        } else {
            QMessageBox::information(this, title, text);
        }
    };
    pick_file = [this](const QString& start) {
        return QFileDialog::getOpenFileName(this, QStringLiteral("QFileDialog.getOpenFileName()"), start,
                                            QStringLiteral("Image Files (*.bin)"));
    };
    sound = [](bool passed) {
        // One beep for a pass, two for a failure: told apart without looking.
        QApplication::beep();
        // The second beep comes 250 ms after the first.
        if (!passed) QTimer::singleShot(250, [] { QApplication::beep(); });
    };

    build_menus();
    build_controls();
    // Probe selectors start disabled; apply_enablement, reached through modeSelectionChange below,
    // sets them by the chosen interface.
    for (auto* t : list_task) t->jlinkComboBox->setEnabled(false);

    // Without a log, nothing is redirected and the pane receives only the window's own lines.
    if (options_.log != nullptr) {
        redirect_ = std::make_unique<RedirectText>(*options_.log, &traces_);
        connect(redirect_.get(), &RedirectText::update_text_signal, this, &MainWindow::callbacklog);
        connect(redirect_.get(), &RedirectText::update_text_signal_error, this, &MainWindow::callbacklog_error);
        connect(redirect_.get(), &RedirectText::update_text_signal_success, this, &MainWindow::callbacklog_success);
        // Phase signals for slot numbers outside 1..list_task.size() are dropped.
        connect(redirect_.get(), &RedirectText::slot_phase_signal, this, [this](int slot, int phase) {
            if (slot >= 1 && slot <= static_cast<int>(list_task.size()))
                list_task[static_cast<std::size_t>(slot - 1)]->show_phase(static_cast<Phase>(phase), -1);
        });
        // Installed after every signal is connected, so the lines it emits already reach the pane.
        redirect_->install();
    }
    report_jlink_status();
    restore_settings();
    // After restore_settings, so the visible group and the enabled controls follow the restored
    // mode.
    modeSelectionChange();
    if (const auto& e = counters_->load_error())
        console_line("Error: counters not restored, they start from zero: " + *e);
    show_station_counts();

    // Once a second, updtStatus reaps finished workers and keeps the start button in step.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::updtStatus);
    timer->start(1000);
}

// Workers are stopped and waited for before the redirect is removed.
MainWindow::~MainWindow() {
    stop_all_and_wait();
    if (redirect_) redirect_->uninstall();
}

void MainWindow::enumerate_devices() {
    // A device lister that was not supplied counts as an empty list.
    jlink_status = options_.devices.jlink ? options_.devices.jlink() : JLinkList{};
    list_jlink = or_one_empty(jlink_status.serials);
    list_serial = or_one_empty(
        sort_serial_ports(options_.devices.serial ? options_.devices.serial() : std::vector<std::string>{}));
}

void MainWindow::report_jlink_status() {
    // The J-Link choice stays selectable: a refresh after installing the
    // library makes it work; meanwhile it says why it cannot.
    const int i = interfaceComboBox->findText(QStringLiteral("JLink"));
    // With the library loaded, the tooltip and the status bar message are cleared.
    if (jlink_status.library_loaded) {
        interfaceComboBox->setItemData(i, QString(), Qt::ToolTipRole);
        statusBar()->clearMessage();
        return;
    }
    const QString why = QStringLiteral("J-Link unavailable: ") + qs(jlink_status.reason);
    interfaceComboBox->setItemData(i, why, Qt::ToolTipRole);
    statusBar()->showMessage(why);
    console_line("========= J-Link unavailable: " + jlink_status.reason + " =========");
}

void MainWindow::build_menus() {
    auto* openAct = new QAction(QIcon(QStringLiteral(":/images/open.png")), QStringLiteral("&打开工具文件夹"), this);
    // Falls back to the style's folder icon when the resource image is absent.
    if (openAct->icon().isNull()) openAct->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    openAct->setShortcuts(QKeySequence::Open);
    openAct->setStatusTip(QStringLiteral("Open the folder"));
    connect(openAct, &QAction::triggered, this, &MainWindow::open);
    auto* exitAct = new QAction(QStringLiteral("&退出工具"), this);
    exitAct->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    exitAct->setStatusTip(QStringLiteral("Exit the application"));
    // Exit closes the window, so closeEvent saves the settings and stops the slots.
    connect(exitAct, &QAction::triggered, this, &QWidget::close);
    auto* aboutAct = new QAction(QStringLiteral("&关于工具"), this);
    aboutAct->setStatusTip(QStringLiteral("Show the application's About box"));
    connect(aboutAct, &QAction::triggered, this, &MainWindow::about);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&文件"));
    file->addAction(openAct);
    file->addSeparator();
    file->addAction(exitAct);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&帮助"));
    help->addAction(aboutAct);
}

void MainWindow::build_controls() {
    auto* central = new QWidget(this);

    // Parameter row.
    auto* paramGroup = new QGroupBox(QStringLiteral("参数"), central);
    paramGroup->setFont(font1());
    paramGroup->setFixedHeight(80);
    modeComboBox = new QComboBox(paramGroup);
    modeComboBox->addItems({QStringLiteral("单文件模式"), QStringLiteral("开发模式")});
    chipComboBox = new QComboBox(paramGroup);
    for (const auto& c : station::chip_table()) chipComboBox->addItem(QString::fromUtf8(c.display));
    interfaceComboBox = new QComboBox(paramGroup);
    interfaceComboBox->addItems({QStringLiteral("Uart"), QStringLiteral("JLink")});
    rateComboBox1 = new QComboBox(paramGroup);
    for (const char* r : station::uart_rates()) rateComboBox1->addItem(QString::fromLatin1(r));
    rateComboBox1->setCurrentIndex(1);
    rateComboBox2 = new QComboBox(paramGroup);
    for (const char* r : station::jlink_rates()) rateComboBox2->addItem(QString::fromLatin1(r));
    rateComboBox2->setCurrentIndex(1);
    // Uart is the first interface, so only the Uart rate starts enabled.
    rateComboBox2->setEnabled(false);
    for (auto* box : {modeComboBox, chipComboBox, interfaceComboBox, rateComboBox1, rateComboBox2})
        box->setFont(font1());
    const auto big_button = [](const QString& text, QWidget* parent) {
        auto* b = new QPushButton(text, parent);
        b->setFont(font3());
        b->setMinimumHeight(40);
        return b;
    };
    refreshButton1 = big_button(QStringLiteral("刷新设备"), paramGroup);
    refreshButton2 = big_button(QStringLiteral("刷新界面"), paramGroup);
    startButton = big_button(QStringLiteral("全部开始"), paramGroup);
    startButton->setStyleSheet(QStringLiteral("color:black"));
    autoCheckBox = new QCheckBox(QStringLiteral("自动烧写"), paramGroup);
    autoCheckBox->setFont(font2());
    startButton->setToolTip(QStringLiteral("全部开始 (F5) / 全部停止 (F8)"));
    auto* paramRow = new QHBoxLayout(paramGroup);
    paramRow->addWidget(labelled(QStringLiteral("烧写"), modeComboBox, paramGroup));
    paramRow->addWidget(labelled(QStringLiteral("芯片"), chipComboBox, paramGroup));
    paramRow->addWidget(labelled(QStringLiteral("通讯方式"), interfaceComboBox, paramGroup));
    paramRow->addWidget(labelled(QStringLiteral("Uart速率"), rateComboBox1, paramGroup));
    paramRow->addWidget(labelled(QStringLiteral("JLink速率"), rateComboBox2, paramGroup));
    paramRow->addWidget(refreshButton1);
    paramRow->addWidget(refreshButton2);
    paramRow->addWidget(startButton);
    paramRow->addWidget(autoCheckBox);

    // Single-file group.
    flashGroupBox = new QGroupBox(QStringLiteral("单文件模式烧写"), central);
    flashGroupBox->setFont(font1());
    flashGroupBox->setFixedHeight(100);
    flashCheckBox = new QCheckBox(QStringLiteral("Flash生效"), flashGroupBox);
    flashCheckBox->setFont(font2());
    address = new QLineEdit(QStringLiteral("0x0000"), flashGroupBox);
    address->setMaximumWidth(80);
    imgPath_flash = new QLineEdit(flashGroupBox);
    openFlashButton = new QPushButton(QStringLiteral("选择烧写文件"), flashGroupBox);
    openFlashButton->setMinimumSize(120, 35);
    efuseCheckBox = new QCheckBox(QStringLiteral("Efuse生效"), flashGroupBox);
    efuseCheckBox->setFont(font2());
    imgPath_efuse = new QLineEdit(flashGroupBox);
    openEfuseButton = new QPushButton(QStringLiteral("选择烧写文件"), flashGroupBox);
    openEfuseButton->setMinimumSize(120, 35);
    for (auto* e : {address, imgPath_flash, imgPath_efuse}) e->setFont(font1());
    for (auto* b : {openFlashButton, openEfuseButton}) b->setFont(font3());
    auto* addressLabel = new QLabel(QStringLiteral("起始地址"), flashGroupBox);
    addressLabel->setFont(font2());
    auto* flashRows = new QGridLayout(flashGroupBox);
    flashRows->addWidget(flashCheckBox, 0, 0);
    flashRows->addWidget(addressLabel, 0, 1);
    flashRows->addWidget(address, 0, 2);
    flashRows->addWidget(imgPath_flash, 0, 3);
    flashRows->addWidget(openFlashButton, 0, 4);
    flashRows->addWidget(efuseCheckBox, 1, 0);
    flashRows->addWidget(imgPath_efuse, 1, 1, 1, 3);
    flashRows->addWidget(openEfuseButton, 1, 4);

    // Development group.
    encryptGroupBox = new QGroupBox(QStringLiteral("开发模式烧写"), central);
    encryptGroupBox->setFont(font1());
    encryptGroupBox->setFixedHeight(100);
    // Enabled only in development mode, through apply_enablement.
    encryptGroupBox->setEnabled(false);
    b1 = new QRadioButton(QStringLiteral("不加密"), encryptGroupBox);
    b2 = new QRadioButton(QStringLiteral("自动加密"), encryptGroupBox);
    b3 = new QRadioButton(QStringLiteral("自定义加密"), encryptGroupBox);
    b1->setChecked(true);
    auto* keyLabel = new QLabel(QStringLiteral("Key"), encryptGroupBox);
    auto* ivLabel = new QLabel(QStringLiteral("IV"), encryptGroupBox);
    key = new QLineEdit(encryptGroupBox);
    key->setEchoMode(QLineEdit::Password);
    iv = new QLineEdit(encryptGroupBox);
    generateButton = new QPushButton(QStringLiteral("生成镜像"), encryptGroupBox);
    generateButton->setMinimumSize(100, 35);
    generateButton->setFont(font3());
    for (QWidget* w : std::initializer_list<QWidget*>{b1, b2, b3, keyLabel, ivLabel}) w->setFont(font2());
    for (auto* e : {key, iv}) e->setFont(font1());
    auto* encryptRow = new QHBoxLayout(encryptGroupBox);
    for (QWidget* w : std::initializer_list<QWidget*>{b1, b2, b3, keyLabel, key, ivLabel, iv, generateButton})
        encryptRow->addWidget(w);

    // Slots: 1 to 4 on the left, 5 to 8 on the right.
    auto* slotArea = new QHBoxLayout;
    slotArea->setSpacing(5);
    auto* leftGrid = new QGridLayout;
    auto* rightGrid = new QGridLayout;
    // Slots 1 to 4 fill the left grid and the rest the right one, at row (i - 1) % 4: slot 6 goes
    // to the right grid, row 1.
    for (int i = 1; i <= station::kSlotCount; ++i) {
        auto* t = new Task(this, i);
        list_task.push_back(t);
        (i <= 4 ? leftGrid : rightGrid)->addWidget(t, (i - 1) % 4, 0);
    }
    slotArea->addLayout(leftGrid);
    slotArea->addLayout(rightGrid);

    log = new QTextEdit(central);
    log->setReadOnly(true);
    // Long lines wrap: a cause at the end of a long line must not be cut off.
    log->setLineWrapMode(QTextEdit::WidgetWidth);
    log->setMaximumWidth(500);
    // Past this many lines the document drops its oldest blocks.
    log->document()->setMaximumBlockCount(kPaneMaxLines);
    // Lines reach the pane in batches, four times a second: a full pane
    // lays itself out again on every edit.
    pane_timer_ = new QTimer(this);
    // Single-shot: append_line starts the timer for the first line of a batch, and later lines
    // wait for the same flush.
    pane_timer_->setSingleShot(true);
    pane_timer_->setInterval(250);
    connect(pane_timer_, &QTimer::timeout, this, &MainWindow::flush_pane);

    // The settings groups fold away (narrow windows, or by hand) to give the slots room.
    settingsPanel = new QWidget(central);
    auto* settingsColumn = new QVBoxLayout(settingsPanel);
    settingsColumn->setContentsMargins(0, 0, 0, 0);
    settingsColumn->addWidget(paramGroup);
    settingsColumn->addWidget(flashGroupBox);
    settingsColumn->addWidget(encryptGroupBox);

    auto* left = new QVBoxLayout;
    left->addWidget(settingsPanel);
    left->addLayout(slotArea, 1);
    // apply_layout switches this between side by side and stacked.
    body_ = new QBoxLayout(QBoxLayout::LeftToRight, central);
    body_->setContentsMargins(4, 4, 4, 4);
    body_->addLayout(left, 3);
    body_->addWidget(log, 1);

    // A window smaller than its contents scrolls instead of spilling off screen.
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidget(central);
    setCentralWidget(scroll_);

    // Station counters, the sound choice and the fold, in the status bar.
    stationCountLabel = new QLabel(this);
    stationCountLabel->setFont(font2());
    resetCountButton = new QPushButton(QStringLiteral("计数清零"), this);
    soundCheckBox = new QCheckBox(QStringLiteral("提示音"), this);
    soundCheckBox->setFont(font2());
    foldButton = new QToolButton(this);
    foldButton->setCheckable(true);
    foldButton->setText(QStringLiteral("折叠设置"));
    foldButton->setToolTip(QStringLiteral("折叠或展开参数与文件设置"));
    statusBar()->addPermanentWidget(stationCountLabel);
    statusBar()->addPermanentWidget(resetCountButton);
    statusBar()->addPermanentWidget(soundCheckBox);
    statusBar()->addPermanentWidget(foldButton);
    connect(resetCountButton, &QPushButton::clicked, this, &MainWindow::reset_counters);
    connect(foldButton, &QToolButton::toggled, this, [this](bool on) { fold_settings(on); });

    // The keys work wherever the focus is, also with a box of this program open.
    auto* startKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
    startKey->setContext(Qt::ApplicationShortcut);
    connect(startKey, &QShortcut::activated, this, &MainWindow::start_all);
    auto* stopKey = new QShortcut(QKeySequence(Qt::Key_F8), this);
    stopKey->setContext(Qt::ApplicationShortcut);
    connect(stopKey, &QShortcut::activated, this, &MainWindow::stop_all);

    connect(modeComboBox, &QComboBox::currentIndexChanged, this, [this] { modeSelectionChange(); });
    connect(interfaceComboBox, &QComboBox::currentIndexChanged, this, [this] { interfaceSelectionChange(); });
    connect(refreshButton1, &QPushButton::clicked, this, &MainWindow::refreshDevice);
    connect(refreshButton2, &QPushButton::clicked, this, &MainWindow::refreshGui);
    connect(startButton, &QPushButton::clicked, this, &MainWindow::downloadAll);
    connect(openFlashButton, &QPushButton::clicked, this, &MainWindow::setOpenFile_flash);
    connect(openEfuseButton, &QPushButton::clicked, this, &MainWindow::setOpenFile_efuse);
    connect(generateButton, &QPushButton::clicked, this, &MainWindow::generateImg);
    // Each toggle recomputes status_encrypt from whichever button is checked.
    for (auto* b : {b1, b2, b3}) connect(b, &QRadioButton::toggled, this, [this] { btnstate(); });
}

// Reads every control; slot entries are limited to the smaller of list_task and the settings'
// slots.
station::Settings MainWindow::collect_settings() const {
    station::Settings s;
    s.chip = ss(chipComboBox->currentText());
    s.interface = ss(interfaceComboBox->currentText());
    s.uartspeed = rateComboBox1->currentIndex();
    s.jlinkspeed = rateComboBox2->currentIndex();
    s.mode = modeComboBox->currentIndex();
    for (std::size_t i = 0; i < list_task.size() && i < s.slots.size(); ++i) {
        const Task* t = list_task[i];
        s.slots[i] = {t->enableCheckBox->isChecked(), ss(t->interfaceComboBox->currentText()),
                      ss(t->jlinkComboBox->currentText())};
    }
    // status_encrypt is kept by btnstate: 0 for no encryption, 1 for custom, 2 for automatic.
    s.encrypt = status_encrypt;
    s.key = ss(key->text());
    s.iv = ss(iv->text());
    s.autoburn = autoCheckBox->isChecked();
    s.flash = flashCheckBox->isChecked();
    s.efuse = efuseCheckBox->isChecked();
    s.address = ss(address->text());
    s.imgpath_flash = ss(imgPath_flash->text());
    s.imgpath_efuse = ss(imgPath_efuse->text());
    // Settings without a control keep what the file held.
    s.station = station_name_;
    s.database = database_;
    return s;
}

// Saves what is on screen and returns it as the map the flasher takes; a successful save clears
// save_error_.
StationSettings MainWindow::getValue() {
    const station::Settings s = collect_settings();
    try {
        station::save_settings(s, options_.settings_file);
        save_error_.reset();
    } catch (const std::exception& e) {
        // The job still runs with the settings on screen; only the file is stale.
        save_error_ = std::string("Error: settings not saved: ") + e.what();
        console_line(*save_error_);
    }
    return s.to_map();
}

void MainWindow::restore_settings() {
    std::error_code ec;
    if (!fs::exists(options_.settings_file, ec)) return;
    // The controls' current values serve as defaults, so fields the file lacks keep what the
    // screen shows.
    const auto r = station::restore_settings(options_.settings_file, collect_settings());
    apply_settings(r.settings);
    // A saved port or probe that is not present leaves its slot without one:
    // falling back to the first entry would point it at another slot's board.
    for (std::size_t i = 0; i < list_task.size() && i < r.settings.slots.size(); ++i) {
        Task* t = list_task[i];
        const auto& saved = r.settings.slots[i];
        // select_text in apply_settings leaves the old selection when a name is absent, so the
        // index is cleared here explicitly.
        if (!saved.uart.empty() && !kept_position(list_serial, saved.uart)) {
            t->interfaceComboBox->setCurrentIndex(-1);
            say_device_gone(t->num, saved.uart, false);
        }
        if (!saved.serialno.empty() && !kept_position(list_jlink, saved.serialno)) {
            t->jlinkComboBox->setCurrentIndex(-1);
            say_device_gone(t->num, saved.serialno, true);
        }
    }
    if (r.error) console_line("Error: settings not fully restored, the rest keeps its defaults: " + *r.error);
}

// Names that a selector lacks and out-of-range positions leave those controls unchanged.
void MainWindow::apply_settings(const station::Settings& s) {
    station_name_ = s.station;
    database_ = s.database;
    select_text(chipComboBox, s.chip);
    select_position(modeComboBox, s.mode);
    select_text(interfaceComboBox, s.interface);
    select_position(rateComboBox1, s.uartspeed);
    select_position(rateComboBox2, s.jlinkspeed);
    for (std::size_t i = 0; i < list_task.size() && i < s.slots.size(); ++i) {
        Task* t = list_task[i];
        t->enableCheckBox->setChecked(s.slots[i].enable);
        select_text(t->interfaceComboBox, s.slots[i].uart);
        select_text(t->jlinkComboBox, s.slots[i].serialno);
    }
    autoCheckBox->setChecked(s.autoburn);
    flashCheckBox->setChecked(s.flash);
    efuseCheckBox->setChecked(s.efuse);
    address->setText(qs(s.address));
    imgPath_flash->setText(qs(s.imgpath_flash));
    imgPath_efuse->setText(qs(s.imgpath_efuse));
    // An encrypt value other than 0, 1 or 2 leaves the radio buttons as they were.
    if (s.encrypt == 0) b1->setChecked(true);
    if (s.encrypt == 1) b3->setChecked(true);
    if (s.encrypt == 2) b2->setChecked(true);
}

void MainWindow::generateImg() {
    // Both reads happen before the running check, so the settings file is saved even when no build
    // follows.
    const station::Settings s = collect_settings();
    const StationSettings config = getValue();
    if (any_running()) return;  // the button is locked meanwhile; a build would rewrite files in use
    // Before anything is built: a bad key would fail the build half-way,
    // after some files were already rewritten.
    if (const auto why = check_key_iv(s.key, s.iv)) {
        message(QStringLiteral("错误"), qs(*why), true);
        return;
    }
    // An unknown chip or a failing flasher init throws and ends up in the error box.
    try {
        const ChipPair pair = station::chip_pair(s.chip);
        global_var().set_type_chip(pair);
        station::SimpleFlasher flasher = station::flasher_init(pair.first, pair.second);
        QZConfigParser cfg((app_path() / pair.first / "eflash_loader" / "eflash_loader_cfg.conf").string());
        QApplication::setOverrideCursor(Qt::WaitCursor);
        station::FlowResult r{false, ""};
        try {
            r = flasher.flasher_download_thread(pair.first, pair.second, "build", config, cfg, nullptr, {});
        } catch (...) {
            QApplication::restoreOverrideCursor();
            throw;
        }
        QApplication::restoreOverrideCursor();
        if (r.success) {
            message(QStringLiteral("提示"), QStringLiteral("生成镜像成功"), false);
        } else {
            message(QStringLiteral("错误"), qs(r.error), true);
        }
    } catch (const std::exception& e) {
        message(QStringLiteral("错误"), qs(e.what()), true);
    }
}

void MainWindow::show_all_running() {
    startButton->setText(QStringLiteral("全部停止"));
    startButton->setStyleSheet(QStringLiteral("color:blue"));
}

void MainWindow::show_all_idle() {
    startButton->setText(QStringLiteral("全部开始"));
    startButton->setStyleSheet(QStringLiteral("color:black"));
}

// The button toggles: while thrx is set it stops every slot; otherwise it starts every slot it
// can.
void MainWindow::downloadAll() {
    getValue();
    if (thrx) {
        thrx = false;
        for (auto* t : list_task) t->stop();
        show_all_idle();
        return;
    }
    std::vector<Task*> starting;
    for (auto* t : list_task) {
        if (t->startable()) starting.push_back(t);
    }
    // A device clash starts nothing at all, not even the slots without one.
    if (!may_start(starting)) return;
    thrx = true;
    list_thrx.clear();
    show_all_running();
    bool started = false;
    // The call comes before `||`, so every slot's download runs even after one has already
    // started.
    for (auto* t : list_task) started = t->download(1) != nullptr || started;
    if (started) {
        try {
            // An unknown chip name throws, and then only the warning is skipped.
            warn_if_repeating(station::chip_pair(chipComboBox->currentText().toStdString()).first,
                              autoCheckBox->isChecked() ? "auto" : "download");
        } catch (const std::exception&) {
        }
    }
}

void MainWindow::start_all() {
    // F5 only starts and never toggles into a stop, unlike the button.
    if (!thrx) downloadAll();
}

// F8 stops every slot whether or not any is running.
void MainWindow::stop_all() {
    getValue();
    thrx = false;
    for (auto* t : list_task) t->stop();
    show_all_idle();
}

bool MainWindow::any_running() const {
    return std::any_of(list_task.begin(), list_task.end(), [](const Task* t) { return t->running(); });
}

// Compares the devices of the running slots and the starting slots together; `probe` says whether
// probes or ports are compared.
bool MainWindow::may_start(const std::vector<Task*>& starting) {
    const bool probe = interfaceComboBox->currentText() == QLatin1String("JLink");
    std::vector<std::pair<int, std::string>> devices;
    for (const Task* t : list_task) {
        if (t->running()) devices.emplace_back(t->num, t->device());
    }
    for (const Task* t : starting) devices.emplace_back(t->num, t->device());
    const auto shared = find_shared_device(devices, probe);
    if (!shared) return true;
    // A shared device is reported in the console, in the pane and in a box, and the start is
    // refused.
    const QString why = QStringLiteral("任务%1 与 任务%2 使用同一设备 %3，未开始：请为每个任务选择各自的设备")
                            .arg(shared->first)
                            .arg(shared->second)
                            .arg(qs(shared->device));
    console_line("slots " + std::to_string(shared->first) + " and " + std::to_string(shared->second) +
                 " share the device " + shared->device + "; nothing started");
    callbacklog_error(why);
    message(QStringLiteral("错误"), why, true);
    return false;
}

void MainWindow::warn_if_repeating(const std::string& chip_name, const std::string& action) {
    // Once per start: efuse programmed without read-back is said where the operator looks.
    station::announce_efuse_without_read_back(collect_settings());
    // The repeat warning applies only to auto mode when the chip's loader does not check the MAC.
    if (action != "auto" || loader_checks_mac(chip_name)) return;
    console_line(std::string("auto mode without check_mac: a board is programmed again and again until removed"));
    callbacklog_warning(QString::fromUtf8(kRepeatWarning));
}

void MainWindow::running_changed() {
    const bool lock = any_running();
    // Controls are re-enabled only when the locked state actually flips.
    if (lock == locked_) return;
    locked_ = lock;
    apply_enablement();
}

// While any slot runs, every setting is disabled. When idle, Uart enables the Uart rate and port
// selectors, and JLink enables the probe rate and probe selectors.
void MainWindow::apply_enablement() {
    const bool uart = interfaceComboBox->currentText() == QLatin1String("Uart");
    const bool single = modeComboBox->currentIndex() == 0;
    const bool free = !locked_;
    for (QWidget* w :
         std::initializer_list<QWidget*>{modeComboBox, chipComboBox, interfaceComboBox, autoCheckBox, refreshButton1})
        w->setEnabled(free);
    rateComboBox1->setEnabled(free && uart);
    rateComboBox2->setEnabled(free && !uart);
    for (auto* t : list_task) {
        t->interfaceComboBox->setEnabled(free && uart);
        t->jlinkComboBox->setEnabled(free && !uart);
    }
    flashGroupBox->setEnabled(free && single);
    encryptGroupBox->setEnabled(free && !single);
}

void MainWindow::count_board(int slot, bool passed) {
    // add() writes the file itself; a failed write is shown in red, but the counts in memory still
    // go up.
    counters_->add(slot, passed);
    if (const auto& e = counters_->save_error()) callbacklog_error(qs("Error: counters not saved: " + *e));
    if (slot >= 1 && slot <= static_cast<int>(list_task.size()))
        list_task[static_cast<std::size_t>(slot - 1)]->show_counts();
    show_station_counts();
    // Sounds only when the box is ticked and a sound function is set.
    if (soundCheckBox->isChecked() && sound) sound(passed);
}

void MainWindow::reset_counters() {
    counters_->reset(std::chrono::system_clock::now());
    for (auto* t : list_task) t->show_counts();
    show_station_counts();
}

void MainWindow::show_station_counts() {
    const Count c = counters_->total();
    // The reset time is shown in local time as month-day hour:minute.
    const QDateTime since = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(counters_->since().time_since_epoch()).count());
    stationCountLabel->setText(QStringLiteral("合计 通过 %1  失败 %2  良率 %3  (自 %4 起)")
                                   .arg(c.passed)
                                   .arg(c.failed)
                                   .arg(qs(yield_text(c)))
                                   .arg(since.toString(QStringLiteral("MM-dd HH:mm"))));
}

void MainWindow::fold_settings(bool folded) {
    settingsPanel->setVisible(!folded);
    if (foldButton->isChecked() != folded) {
        // The blocker keeps setChecked from emitting toggled and calling back into this method.
        const QSignalBlocker block(foldButton);
        foldButton->setChecked(folded);
    }
    foldButton->setText(folded ? QStringLiteral("展开设置") : QStringLiteral("折叠设置"));
}

void MainWindow::apply_layout(bool narrow) {
    narrow_ = narrow;
    // Narrow: the log goes below the slots, 60 to 110 pixels high. Wide: it sits beside them, 260
    // to 500 pixels wide.
    if (narrow) {
        body_->setDirection(QBoxLayout::TopToBottom);
        log->setMaximumWidth(QWIDGETSIZE_MAX);
        log->setMinimumWidth(0);
        log->setMinimumHeight(60);
        log->setMaximumHeight(110);
    } else {
        body_->setDirection(QBoxLayout::LeftToRight);
        log->setMaximumWidth(500);
        log->setMinimumWidth(260);
        log->setMinimumHeight(0);
        log->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    // A narrow layout folds the settings, and a wide one unfolds them.
    fold_settings(narrow);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    const bool narrow = event->size().width() < kNarrowWidth;
    // Also reapplies when the direction disagrees with the width, even though narrow_ already
    // matches.
    if (narrow != narrow_ || body_->direction() != (narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight))
        apply_layout(narrow);
}

// When every worker in list_thrx has finished, the button returns to idle and thrx is cleared; an
// empty list changes nothing.
void MainWindow::updtStatus() {
    reap_retired();
    if (list_thrx.empty()) return;
    const bool all_done =
        std::all_of(list_thrx.begin(), list_thrx.end(), [](const auto& w) { return w->isFinished(); });
    if (all_done) {
        show_all_idle();
        list_thrx.clear();
        thrx = false;
    } else {
        show_all_running();
    }
}

// A retired worker is held until it finishes, then reap_retired drops it.
void MainWindow::retire(std::shared_ptr<ThreadDownload> worker) {
    if (worker) retired_.push_back(std::move(worker));
}

void MainWindow::reap_retired() {
    std::erase_if(retired_, [](const auto& w) { return w->isFinished(); });
}

void MainWindow::stop_all_and_wait() {
    for (auto* t : list_task) t->stop();
    for (auto* list : {&retired_, &list_thrx}) {
        for (auto& w : *list) {
            w->stop();
            // Each worker is given up to 30 seconds, one after another.
            w->wait_for(std::chrono::seconds(30));
        }
    }
    retired_.clear();
    list_thrx.clear();
    thrx = false;
}

void MainWindow::setOpenFile_flash() {
    const QString f = pick_file(imgPath_flash->text());
    if (!f.isEmpty()) imgPath_flash->setText(f);
}

void MainWindow::setOpenFile_efuse() {
    const QString f = pick_file(imgPath_efuse->text());
    if (!f.isEmpty()) imgPath_efuse->setText(f);
}

void MainWindow::refreshDevice() {
    // Refused while a slot runs, so a running slot keeps its port.
    if (any_running()) return;  // locked meanwhile: a running slot keeps its port
    enumerate_devices();
    for (auto* t : list_task) {
        // Each slot keeps its own port and probe by name; one that is gone
        // leaves the slot without any, never on another board.
        const std::string port = ss(t->interfaceComboBox->currentText());
        const std::string probe = ss(t->jlinkComboBox->currentText());
        fill(t->interfaceComboBox, list_serial);
        fill(t->jlinkComboBox, list_jlink);
        // A slot whose device is gone gets index -1, which means no selection, rather than the
        // first entry.
        t->interfaceComboBox->setCurrentIndex(kept_position(list_serial, port).value_or(-1));
        t->jlinkComboBox->setCurrentIndex(kept_position(list_jlink, probe).value_or(-1));
        if (!port.empty() && !kept_position(list_serial, port)) say_device_gone(t->num, port, false);
        if (!probe.empty() && !kept_position(list_jlink, probe)) say_device_gone(t->num, probe, true);
    }
    report_jlink_status();
}

// Reports the loss in the console, in the pane in red and on the slot itself.
void MainWindow::say_device_gone(int slot, const std::string& device, bool probe) {
    const QString what = probe ? QStringLiteral("探针") : QStringLiteral("串口");
    const QString line = QStringLiteral("[Task%1] %2 %3 已不在，请重新选择").arg(slot).arg(what, qs(device));
    console_line("[Task" + std::to_string(slot) + "] " + (probe ? "probe " : "port ") + device + " is gone");
    callbacklog_error(line);
    if (slot >= 1 && slot <= static_cast<int>(list_task.size()))
        list_task[static_cast<std::size_t>(slot - 1)]->show_reason(what + QStringLiteral(" %1 已不在").arg(qs(device)),
                                                                   true);
}

void MainWindow::refreshGui() {
    for (auto* t : list_task) {
        t->label3->setText(QStringLiteral("等待"));
        t->label3->setStyleSheet(QStringLiteral("color:grey"));
        t->pbar->setValue(0);
        t->show_time(0);
    }
    // Lines still waiting are dropped too, so a pending flush cannot refill the cleared pane.
    pane_pending_.clear();
    log->clear();
}

void MainWindow::btnstate() {
    // b3 (custom) maps to 1 and b2 (automatic) to 2, the same mapping apply_settings reads back.
    if (b1->isChecked()) status_encrypt = 0;
    if (b3->isChecked()) status_encrypt = 1;
    if (b2->isChecked()) status_encrypt = 2;
}

void MainWindow::interfaceSelectionChange() { apply_enablement(); }

void MainWindow::modeSelectionChange() {
    const bool single = modeComboBox->currentIndex() == 0;
    flashGroupBox->setVisible(single);
    encryptGroupBox->setVisible(!single);
    apply_enablement();
}

void MainWindow::open() {
    // Through the desktop's own handler, never a shell.
    QDesktopServices::openUrl(QUrl::fromLocalFile(qs(fs::absolute(app_path()).string())));
}

void MainWindow::about() {
    QMessageBox::about(this, QStringLiteral("关于工具"),
                       QStringLiteral("<b>名称：批量烧写工具</b><br>版本：") + QString::fromLatin1(station::kVersion));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Settings are saved first, then the slots are stopped, then the sender gets 3 seconds for the
    // last records.
    getValue();
    // Running slots are stopped (their links woken and closed) before the window goes.
    stop_all_and_wait();
    if (sender_) sender_->stop(std::chrono::seconds(3));  // the last records, when the database answers
    event->accept();
}

void MainWindow::flush_pane() {
    // The early return also protects pane_pending_.back() further down.
    if (pane_pending_.empty()) return;
    // One edit for the whole batch, as plain text: a board's reply or a file
    // name must never be read as markup. A full pane drops its oldest lines
    // once per batch instead of once per line.
    QTextCursor c(log->document());
    c.beginEditBlock();
    c.movePosition(QTextCursor::End);
    for (const auto& [msg, colour] : pane_pending_) {
        // A new block only after existing text, so an empty pane gets no leading blank line.
        if (!log->document()->isEmpty()) c.insertBlock();
        QTextCharFormat f;
        f.setForeground(colour);
        c.insertText(msg, f);
    }
    c.endEditBlock();
    // The edit colour follows the batch's last line.
    log->setTextColor(pane_pending_.back().second);
    pane_pending_.clear();
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
}

void MainWindow::append_line(const QString& msg, const QColor& colour) {
    // Lines posted within 250 ms of the first one all go out in a single flush.
    pane_pending_.emplace_back(msg, colour);
    if (!pane_timer_->isActive()) pane_timer_->start();
}

void MainWindow::callbacklog_error(const QString& msg) { append_line(msg, Qt::red); }
void MainWindow::callbacklog_success(const QString& msg) { append_line(msg, Qt::darkGreen); }
void MainWindow::callbacklog(const QString& msg) { append_line(msg, Qt::black); }
// Warnings use dark orange, set apart from errors in red and successes in green.
void MainWindow::callbacklog_warning(const QString& msg) { append_line(msg, QColor(0xA0, 0x50, 0x00)); }

}  // namespace zvrk::window
