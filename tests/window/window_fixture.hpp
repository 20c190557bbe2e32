#pragma once
// The station window on the offscreen platform (or the display the test is
// run on), with its settings file, log file and records in a private folder,
// and a copy of the data tree as the program directory.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim_image.hpp"
#include "station/window/zvrk_main_window.hpp"
#include "station/window/zvrk_palette.hpp"
#include "station/zvrk_log_file.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/bin_dir.hpp"
#include "utils/temp_dir.hpp"

// Qt's own libraries are not built with ThreadSanitizer: it cannot see the
// locks inside Qt's event queue, and reports the queue's memory moves as
// races. Only reports from inside Qt's libraries are dropped; every access of
// our code is still checked. (One test source per test program.)
extern "C" __attribute__((used)) inline const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}

// fontconfig's font cache and the D-Bus connection Qt opens on a real display
// live to the end of the process on purpose.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:libdbus-1.so.3\n";
}

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace zvrk::window::testing {

namespace fs = std::filesystem;

// One application for the whole test program.
inline QApplication& qt_app() {
    static QApplication* app = [] {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_window";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

using test::bin_dir;

inline Bytes pattern_bytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

inline QString q(const char* utf8) { return QString::fromUtf8(utf8); }

struct PaneLine {
    QString text;
    QColor colour;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        app_dir_ = dir_.path() / "app";
        fs::create_directories(app_dir_);
        // The chip directories the tests use, with the simulator's eflash
        // loaders where their loader configurations look for them.
        for (const char* chip : {"zv21x", "zv320"}) {
            fs::copy(bin_dir() / chip, app_dir_ / chip, fs::copy_options::recursive);
            const std::string family = std::string(chip) == "zv320" ? "zv320" : "zv31x";
            QZConfigParser cfg((app_dir_ / chip / "eflash_loader" / "eflash_loader_cfg.conf").string());
            const fs::path loader = app_dir_ / cfg.get("LOAD_CFG", "eflash_loader_file");
            fs::create_directories(loader.parent_path());
            write_file_bytes(loader.string(), sim::build_eflash_loader_image(family));
        }
        fs::copy(bin_dir() / "common", app_dir_ / "common", fs::copy_options::recursive);
        set_app_path(app_dir_);
        log_ = std::make_unique<station::LogFile>(dir_.path() / "log");
    }
    void TearDown() override { window_.reset(); }

    static DeviceSources devices(std::vector<std::string> ports, JLinkList jlink = {}) {
        DeviceSources d;
        d.serial = [ports] { return ports; };
        d.jlink = [jlink] { return jlink; };
        return d;
    }
    MainWindow& open_window(DeviceSources d = devices({"COM3", "COM1"}), Clock* worker_clock = nullptr) {
        window_.reset();
        MainWindow::Options o;
        o.devices = std::move(d);
        o.log = log_.get();
        o.settings_file = settings_file();
        o.records_dir = (dir_.path() / "log").string();
        o.worker_clock = worker_clock;
        window_ = std::make_unique<MainWindow>(std::move(o));
        window_->message = [this](const QString& title, const QString& text, bool error) {
            messages_.push_back({title, text, error});
        };
        return *window_;
    }
    std::string settings_file() const { return (dir_.path() / "config.toml").string(); }

    std::vector<PaneLine> pane() const {
        QCoreApplication::processEvents();
        window_->flush_pane();
        std::vector<PaneLine> out;
        const QTextDocument* doc = window_->log->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            if (b.text().isEmpty()) continue;
            QColor c;
            const auto it = b.begin();
            if (!it.atEnd()) c = it.fragment().charFormat().foreground().color();
            out.push_back({b.text(), c});
        }
        return out;
    }
    int pane_count(const QString& part, const QColor& colour) const {
        int n = 0;
        for (const auto& l : pane()) n += l.text.contains(part) && l.colour == colour ? 1 : 0;
        return n;
    }

    struct Message {
        QString title;
        QString text;
        bool error;
    };

    TempDir dir_;
    fs::path app_dir_;
    std::unique_ptr<station::LogFile> log_;
    std::unique_ptr<MainWindow> window_;
    std::vector<Message> messages_;
};

}  // namespace zvrk::window::testing
