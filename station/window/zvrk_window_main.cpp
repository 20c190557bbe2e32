// Start of the station window.
#include "station/window/zvrk_window_main.hpp"

#include <QApplication>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "station/window/zvrk_main_window.hpp"
#include "station/zvrk_log_file.hpp"

namespace zvrk::window {

const QSize kMinimumWindow(800, 560);

int window_main(int argc, char** argv) {
    // The log file comes first: every start leaves one, also a start that ends at once.
    std::unique_ptr<station::LogFile> log;
    try {
        log = std::make_unique<station::LogFile>("log");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "no display to open the window on; use --headless or --build (see --help)\n");
        return 2;
    }
    QApplication app(argc, argv);
    MainWindow::Options options;
    options.log = log.get();
    MainWindow w(std::move(options));
    // 1280 x 720 where the screen has room; a smaller screen (1024 x 768)
    // gets the window at its size, and the layout folds to fit it.
    QSize size(1280, 720);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size());
    w.setMinimumSize(kMinimumWindow);
    w.resize(size.expandedTo(kMinimumWindow));
    w.show();
    return app.exec();
}

}  // namespace zvrk::window
