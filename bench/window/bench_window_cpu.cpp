// The window's share of one core while eight slots program a 1 MiB image
// each, the log pane already full: the CPU time of the window's own thread (widgets, pane, slot
// signals) over the wall time of the run, next to the whole process's CPU
// over the same time (workers and the simulated boards included). Boards are
// in-process simulated chips with line timing at 2,000,000 baud; the window
// runs on the offscreen platform and paints as it would on a screen.
// Target: the window's thread under 10 % of one core.
//
//   bench_window_cpu [image KiB]

#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "common/bench_util.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "station/window/zvrk_main_window.hpp"
#include "station/zvrk_log_file.hpp"

namespace {

using namespace zvrk;
namespace fs = std::filesystem;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t kib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 1024;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    char name[] = "bench_window_cpu";
    char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);

    // A program directory of our own: the zv320 chip with the simulator's eflash loader.
    const bench::ScratchDir scratch("window");
    const fs::path appdir = scratch.path() / "app";
    fs::create_directories(appdir);
    fs::copy(bench::program_dir() / "zv320", appdir / "zv320", fs::copy_options::recursive);
    fs::copy(bench::program_dir() / "common", appdir / "common", fs::copy_options::recursive);
    {
        QZConfigParser cfg((appdir / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
        const fs::path loader = appdir / cfg.get("LOAD_CFG", "eflash_loader_file");
        fs::create_directories(loader.parent_path());
        write_file_bytes(loader.string(), sim::build_eflash_loader_image("zv320"));
    }
    set_app_path(appdir);
    std::mt19937 gen(11);
    Bytes image(kib * 1024);
    for (auto& b : image) b = static_cast<std::uint8_t>(gen());
    const std::string image_file = (scratch.path() / "image.bin").string();
    write_file_bytes(image_file, image);

    std::vector<std::shared_ptr<sim::Board>> boards;
    std::vector<std::string> ports;
    for (int i = 0; i < 8; ++i) {
        sim::BoardConfig c;
        c.family = "zv320";
        c.line_timing = true;
        c.mac[5] = static_cast<std::uint8_t>(i);
        boards.push_back(std::make_shared<sim::Board>(c));
        ports.push_back("bench-window-" + std::to_string(i + 1));
        sim::register_inproc_device(ports.back(), boards.back());
    }

    station::LogFile log(scratch.path() / "log");
    window::MainWindow::Options o;
    o.devices.serial = [ports] { return ports; };
    o.devices.jlink = [] { return window::JLinkList{}; };
    o.log = &log;
    o.settings_file = (scratch.path() / "config.toml").string();
    o.records_dir = (scratch.path() / "log").string();
    auto w = std::make_unique<window::MainWindow>(std::move(o));
    w->message = [](const QString&, const QString& text, bool) {
        std::printf("box: %s\n", text.toStdString().c_str());
    };
    w->chipComboBox->setCurrentText("ZV320/322");
    w->flashCheckBox->setChecked(true);
    w->address->setText("0x0000");
    w->imgPath_flash->setText(QString::fromStdString(image_file));
    w->rateComboBox1->setCurrentText("2000000");
    for (int i = 0; i < 8; ++i) {
        window::Task* t = w->list_task[static_cast<std::size_t>(i)];
        t->enableCheckBox->setChecked(true);
        t->interfaceComboBox->setCurrentText(QString::fromStdString(ports[static_cast<std::size_t>(i)]));
    }
    w->resize(1280, 720);
    w->show();
    QCoreApplication::processEvents();

    // A pane as full as a long shift leaves it: appends then also drop the oldest lines.
    for (int i = 0; i < 20000; ++i)
        w->callbacklog(QStringLiteral("[Task%1] flash load shake hand, an earlier board %2").arg(i % 8 + 1).arg(i));
    w->flush_pane();
    QCoreApplication::processEvents();
    const int lines_before = w->log->document()->blockCount();
    const auto t0 = std::chrono::steady_clock::now();
    const double gui0 = thread_cpu_s();
    const double proc0 = process_cpu_s();
    w->startButton->click();
    const auto any_running = [&w] {
        for (const window::Task* t : w->list_task) {
            if (t->running()) return true;
        }
        return false;
    };
    // The event loop as the program runs it, woken by the workers' reports;
    // a 100 ms timer looks for the end.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!any_running() || std::chrono::steady_clock::now() - t0 > std::chrono::minutes(10)) loop.quit();
    });
    check.start(100);
    loop.exec();
    const bool done = !any_running();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gui = thread_cpu_s() - gui0;
    const double proc = process_cpu_s() - proc0;
    bool ok = done;
    for (int i = 0; i < 8; ++i) ok = ok && boards[static_cast<std::size_t>(i)]->flash_read(0, image.size()) == image;

    std::printf("%zu KiB image on each of 8 slots, 2,000,000 baud, line timing on\n", kib);
    std::printf("wall %.2f s, pane full (%d lines) before the run\n", wall, lines_before);
    std::printf("window thread CPU %.3f s = %.1f %% of one core (target under 10 %%)\n", gui, 100.0 * gui / wall);
    std::printf("whole process CPU %.3f s = %.1f %% of one core (workers and simulated boards included)\n", proc,
                100.0 * proc / wall);
    if (!ok) std::printf("SOME BOARD WAS NOT PROGRAMMED\n");
    w.reset();
    for (const auto& p : ports) unregister_serial_device(p);
    return ok ? 0 : 1;
}
