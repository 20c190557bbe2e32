// zvrk_line_report: the line report of board records, as a read-only web page
// on 127.0.0.1 or as text (--print).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "report/zvrk_report_server.hpp"
#include "station/records/zvrk_pg.hpp"

namespace {

// Printed to standard output for --help and to standard error after a usage error.
const char* kUsage =
    "usage: zvrk_line_report [--database CONN | --records DIR...] [--listen HOST:PORT] [--print]\n"
    "                        [--hours N | --from TIME [--to TIME]] [--refresh SECONDS]\n"
    "\n"
    "  --database CONN   the line's records database (libpq connection string or URI; the\n"
    "                    password in ~/.pgpass or the file PGPASSFILE names)\n"
    "  --records DIR     a station's record files instead (default: log in the working directory)\n"
    "  --station NAME    station of records that name none (default: the host name)\n"
    "  --listen H:P      where the page is served (default 127.0.0.1:8080; port 0: any free one)\n"
    "  --print           prints the numbers as text and ends\n"
    "  --hours N         the last N hours (default 24); --from/--to take local times as\n"
    "                    2026-12-17T08:00\n"
    "  --refresh S       the page reloads itself every S seconds (default 30)\n"
    "  --help            this text\n";

// Every usage error ends with status 2.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "zvrk_line_report: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Wall-clock milliseconds since the epoch, passed as "now" to both ways of building the period.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zvrk::report;
    ReportSource source;
    // Records from directories get this station unless --station replaces it.
    source.station = zvrk::records::host_station_name();
    std::string listen = "127.0.0.1:8080";
    bool print = false;
    double hours = 24;
    std::string from, to;
    int refresh = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given as the last word without its value fails has_value and falls to the
        // final branch, so "--hours" alone is reported as an unknown argument.
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (a == "--print") {
            print = true;
        } else if (a == "--database" && has_value) {
            source.database = true;
            // A later --database replaces the earlier connection string.
            source.conninfo = argv[++i];
        } else if (a == "--records" && has_value) {
            // --records may repeat; each one adds a directory.
            source.dirs.emplace_back(argv[++i]);
        } else if (a == "--station" && has_value) {
            source.station = argv[++i];
        } else if (a == "--listen" && has_value) {
            listen = argv[++i];
        } else if (a == "--hours" && has_value) {
            char* end = nullptr;
            // Text after the number, as in "24h", is refused; a value like "1.5" is taken as a
            // fraction of hours.
            hours = std::strtod(argv[++i], &end);
            if (*end != '\0') return usage_error("--hours wants a number");
        } else if (a == "--from" && has_value) {
            from = argv[++i];
        } else if (a == "--to" && has_value) {
            to = argv[++i];
        } else if (a == "--refresh" && has_value) {
            refresh = std::atoi(argv[++i]);
        } else {
            return usage_error("unknown argument \"" + a + "\"");
        }
    }
    // Both sources at once are refused; with neither, the working directory's "log" is read.
    if (source.database && !source.dirs.empty()) return usage_error("choose --database or --records");
    if (!source.database && source.dirs.empty()) source.dirs.emplace_back("log");
    // --to alone is refused; --from alone passes an empty --to along with the current time to
    // period_between.
    if (!to.empty() && from.empty()) return usage_error("--to needs --from");
    if (source.database) {
        // The connection string is checked before any connection is tried, and a problem ends with
        // status 2.
        if (const auto problem = zvrk::records::connection_string_problem(source.conninfo)) {
            std::fprintf(stderr, "zvrk_line_report: %s\n", problem->c_str());
            return 2;
        }
    }
    try {
        if (print) {
            // With --from given, --hours is not used.
            const Period p = from.empty() ? period_last_hours(now_ms(), hours) : period_between(from, to, now_ms());
            std::printf("%s", report_text(source.load(p), source.describe()).c_str());
            return 0;
        }
        // The host and port come apart here; with port 0 the callback below receives the port that
        // was actually bound.
        const auto [host, port] = parse_listen(listen);
        // Ctrl-C and SIGTERM end the server cleanly; one thread takes them.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // Blocked in this thread before any thread is started below, so every thread started
        // afterwards inherits the mask, and the waiter's sigwait receives SIGINT and SIGTERM.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        std::thread waiter;
        // The callback gets the bound port and a stop function; it prints the address, then starts
        // the waiter, which calls stop on the first SIGINT or SIGTERM.
        serve_report(source, host, port, refresh, [&](int bound, std::function<void()> stop) {
            const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
            std::printf("line report on http://%s:%d/ (%s); Ctrl-C ends it\n", shown.c_str(), bound,
                        source.describe().c_str());
            std::fflush(stdout);
            waiter = std::thread([stop_signals, stop] {
                int sig = 0;
                sigwait(&stop_signals, &sig);
                stop();
            });
        });
        // Once serve_report returns, the waiter is joined before exit status 0.
        waiter.join();
        return 0;
    } catch (const std::exception& e) {
        // Any exception, from loading records, parsing --listen or serving, ends with status 1.
        std::fprintf(stderr, "zvrk_line_report: %s\n", e.what());
        return 1;
    }
}
