// zvrk_console PORT [--listen] [--baud N]: shows a board's serial console line
// by line as the board wrote it (or, with --listen, copies its raw bytes) and
// sends typed lines to it. Ends on Ctrl-C (status 0) or when the adapter goes
// away (status 1).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/cli_inf_uart.hpp"
#include "util/zvrk_app_dir.hpp"
#include "util/zvrk_utils.hpp"
#include "util/zvrk_files.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void print_usage() {
    zvrk::console_line("usage: zvrk_console PORT [--listen] [--baud N]");
    zvrk::console_line("  shows the console of the board on serial port PORT line by line at 115200 baud,");
    zvrk::console_line("  as the board wrote it (bytes that are not UTF-8 text as U+FFFD);");
    zvrk::console_line("  each line typed on standard input is sent to the board, ended by CR LF");
    zvrk::console_line("  --listen   only copy the console's raw bytes, at --baud N (default 115200)");
    zvrk::console_line(zvrk::kAppDirHelp);
    zvrk::console_line("  exit status: 0 after Ctrl-C, 1 when the port cannot be opened or goes away,");
    zvrk::console_line("  2 on a usage error");
}

int usage_error(const std::string& message) {
    zvrk::console_line("zvrk_console: " + message);
    print_usage();
    return kExitUsage;
}

struct Options {
    std::string port;
    bool listen = false;
    std::optional<std::uint32_t> baud;
};

// The board's output goes to the standard output as it came: the print
// routine would fold its case and put the task prefix before it.
void show(std::string_view output) {
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
}

// Prints when the board has come up.
class BootNotice final : public zvrk::CliObserver {
public:
    void on_boot(const std::string& uart) override { zvrk::printf("Board on ", uart, " is up"); }
    void obs_handle(const std::string&) override {}
};

// Typed input, cut into lines; a last line without its newline goes at end of input.
class TypedLines {
public:
    explicit TypedLines(zvrk::CliInfUart& console) : console_(console) {}
    // False at end of input.
    bool read_from(int fd) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            if (!partial_.empty()) send(std::exchange(partial_, {}));
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                send(std::exchange(partial_, {}));
            } else {
                partial_.push_back(buf[i]);
            }
        }
        return true;
    }

private:
    void send(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line += "\r\n";
        if (console_.write(zvrk::as_bytes(line)) == 0) zvrk::printf("Console closed, line not sent");
    }
    zvrk::CliInfUart& console_;
    std::string partial_;
};

int run(const Options& o) {
    // Ctrl-C and SIGTERM arrive on a descriptor; the listener's threads inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const zvrk::UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
    const zvrk::UniqueFd lost(::eventfd(0, EFD_CLOEXEC));
    if (signals.get() < 0 || lost.get() < 0) {
        zvrk::console_line("zvrk_console: cannot set up signal handling");
        return kExitFailed;
    }

    zvrk::CliInfUart console({std::make_shared<BootNotice>()});
    console.set_uart(o.port);
    const int lost_fd = lost.get();
    console.on_lost([lost_fd](const std::string&) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(lost_fd, &one, sizeof one);
    });
    console.set_output_sink(show);
    const bool opened =
        o.listen ? console.open_listen(o.port, o.baud.value_or(zvrk::CliInfUart::kBaudRate)) : console.open(o.port);
    if (!opened) return kExitFailed;

    TypedLines typed(console);
    bool input_open = !o.listen;
    for (;;) {
        pollfd fds[3] = {{signals.get(), POLLIN, 0}, {lost.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int r = ::poll(fds, input_open ? 3 : 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            zvrk::console_line("zvrk_console: waiting for input failed");
            console.close();
            return kExitFailed;
        }
        if (fds[0].revents != 0) {
            console.close();
            return kExitOk;
        }
        if (fds[1].revents != 0) {
            // The listener has said which port went away and why.
            console.close();
            return kExitFailed;
        }
        // At end of input the console stays up until Ctrl-C or an unplug.
        if (input_open && fds[2].revents != 0) input_open = typed.read_from(STDIN_FILENO);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = zvrk::setup_app_dir(argc, argv)) return rc;
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            print_usage();
            return kExitOk;
        }
        if (a == "--listen") {
            o.listen = true;
        } else if (a == "--baud") {
            if (i + 1 >= args.size()) return usage_error("--baud needs a rate");
            const std::string& v = args[++i];
            std::uint32_t baud = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), baud);
            if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || baud == 0)
                return usage_error("--baud: \"" + v + "\" is not a baud rate");
            o.baud = baud;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (o.port.empty()) {
            o.port = a;
        } else {
            return usage_error("one port only, got " + o.port + " and " + a);
        }
    }
    if (o.port.empty()) return usage_error("no serial port given");
    // The line console runs at its fixed rate; only the raw copy follows --baud.
    if (o.baud && !o.listen) return usage_error("--baud applies to --listen only");
    try {
        return run(o);
    } catch (const std::exception& e) {
        zvrk::console_line(std::string("zvrk_console: ") + e.what());
        return kExitFailed;
    }
}
