// The records sink and the line report on a real PostgreSQL server (fsync on):
//   1. delivery: records per second from a backlog of N records (default
//      1,000,000) in the station's files, batched as the sender sends them
//      (target at least 20,000/s);
//   2. report: the page's queries over those records, for the page's default
//      period (the last 24 hours of the backlog) and for the whole backlog
//      (target at most 200 ms per query);
//   3. a slot's board time with the sink on (server up and catching up on a
//      backlog, server down, server frozen) over the board time with the sink
//      off, measured side by side (target at most 1.02).
//
//   bench_records [records] [rounds]   (rounds 0: no board times)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "common/bench_util.hpp"
#include "records/pg_server.hpp"
#include "report/zvrk_line_report.hpp"
#include "sim_board.hpp"
#include "sim_image.hpp"
#include "station/records/zvrk_record_sender.hpp"
#include "station/records/zvrk_records_db.hpp"
#include "station/zvrk_task_worker.hpp"
#include "util/zvrk_utils.hpp"

namespace {

using namespace zvrk;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;
using zvrk::bench::median_by;

constexpr long long kStart = 1797494400000;  // 2026-12-17T08:00:00Z

std::string iso(long long ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lldZ", ms % 1000);
    return std::string(buf) + frac;
}

// `n` records of 12 stations over 30 days, one file per day, as stations write them.
void write_backlog(const fs::path& dir, long long n, long long span_ms) {
    fs::create_directories(dir);
    std::mt19937 gen(1);
    std::ofstream out;
    long long day = -1;
    for (long long i = 0; i < n; ++i) {
        const long long t = kStart + span_ms * i / n;
        if (t / 86400000 != day) {
            day = t / 86400000;
            out.close();
            std::string name = iso(t).substr(0, 10);
            name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
            out.open(dir / ("records-" + name + ".jsonl"), std::ios::app);
        }
        const int station = static_cast<int>(gen() % 12);
        const bool ok = gen() % 50 != 0;
        char line[1024];
        std::snprintf(line, sizeof line,
                      "{\"time\":\"%s\",\"station\":\"line1-pc%d\",\"id\":\"line1-pc%d/run/%lld\",\"slot\":%d,"
                      "\"interface\":\"uart\",\"device\":\"/dev/ttyUSB%d\",\"chip\":\"zv320\",\"family\":\"zv320\","
                      "\"mac\":\"a1b2c3%06x\",\"jedec_id\":\"ef4016\",\"files\":[{\"file\":\"/srv/img/app.bin\","
                      "\"address\":\"0x00002000\",\"size\":1048576,\"sha256\":\"%064x\",\"digest_matched\":%s}],"
                      "\"efuse\":null,\"attempts\":1,\"duration_ms\":%d,\"result\":\"%s\",\"status\":\"%s\","
                      "\"error_code\":\"%s\",\"error_message\":\"%s\"}\n",
                      iso(t).c_str(), station, station, i, 1 + static_cast<int>(gen() % 8), static_cast<int>(gen() % 8),
                      static_cast<unsigned>(i & 0xFFFFFF), static_cast<unsigned>(i % 7), ok ? "true" : "false",
                      4000 + static_cast<int>(gen() % 2000), ok ? "success" : "failure", ok ? "成功" : "失败",
                      ok ? "" : "0036", ok ? "" : "ZVRK FLASH WRITE FAIL");
        out << line;
    }
}

struct Slot {
    fs::path image;
    fs::path loader;
    fs::path log;
};

// Seconds one slot takes for one board (records written to slot.log).
double board_seconds(const Slot& slot, int round, bool& ok) {
    sim::BoardConfig c;
    c.family = "zv320";
    c.line_timing = true;
    auto board = std::make_shared<sim::Board>(c);
    const std::string name = "bench-records-" + std::to_string(round);
    sim::register_inproc_device(name, board);
    station::Settings s;
    s.chip = "ZV320/322";
    s.flash = true;
    s.imgpath_flash = slot.image.string();
    s.uartspeed = 4;
    s.slots[0] = {true, name, ""};
    auto cfg = station::prepare_slot_config(s, 1);
    if (!cfg) std::exit(1);
    cfg->set("LOAD_CFG", "eflash_loader_file", slot.loader.string());
    cfg->set("LOAD_CFG", "do_reset", "true");
    station::RecordWriter records(slot.log);
    station::TaskWorker::Job job;
    job.num = 1;
    job.chip = {"zv320", "zv320"};
    job.config = s.to_map();
    job.cfg = std::move(*cfg);
    job.records = &records;
    station::TaskWorker w(std::move(job));
    const auto t0 = Clk::now();
    w.start();
    w.join();
    const double secs = std::chrono::duration<double>(Clk::now() - t0).count();
    ok = ok && w.result().success;
    unregister_serial_device(name);
    return secs;
}

double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    const long long n = argc > 1 ? std::max(1000LL, std::atoll(argv[1])) : 1'000'000;
    const int rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;
    set_app_path(bench::program_dir());
    set_console_sink([](std::string_view) {});
    const bench::ScratchDir scratch("records");
    test::PgServer server(true);

    // 1. Delivery from a backlog.
    const fs::path backlog = scratch.path() / "backlog";
    const long long span = 30LL * 86400000;
    write_backlog(backlog, n, span);
    records::SenderOptions o;
    o.conninfo = server.conninfo();
    o.dir = backlog;
    o.station = "bench";
    o.query_timeout = std::chrono::minutes(5);
    records::RecordSender sender(o);
    const double load = load_average();
    const double client0 = own_cpu_seconds();
    const double server0 = server.cpu_seconds();
    const auto t0 = Clk::now();
    const bool delivered = sender.pass();
    const double secs = std::chrono::duration<double>(Clk::now() - t0).count();
    const double client = own_cpu_seconds() - client0;
    const double server_cpu = server.cpu_seconds() - server0;
    const auto st = sender.status();
    const auto inserted = static_cast<double>(st.delivered.inserted);
    std::printf("delivery: %lld records in %.1f s: %.0f records/s (target at least 20,000/s)%s\n",
                static_cast<long long>(st.delivered.inserted), secs, inserted / secs,
                delivered && st.delivered.inserted == static_cast<std::uint64_t>(n) ? "" : "  NOT ALL DELIVERED");
    // Wall time on a shared machine is mostly other people's work: the CPU
    // time says what the delivery itself costs.
    std::printf("  load average %.1f at the start; CPU: sender %.1f s, server %.1f s: %.0f records per CPU second\n",
                load, client, server_cpu, inserted / (client + server_cpu));

    // 2. The report's queries (one call runs the page's four).
    {
        records::PgConnection db(server.conninfo(), std::chrono::seconds(10));
        db.set_timeout(std::chrono::minutes(10));
        db.exec("VACUUM ANALYZE board_records");  // what autovacuum does on a live server
    }
    const report::Period day{kStart + span - 86400000, kStart + span};
    const report::Period all{kStart, kStart + span};
    for (const auto& [what, period] : {std::pair{"last 24 hours", day}, std::pair{"whole backlog", all}}) {
        std::map<std::string, std::vector<double>> ms;
        std::vector<std::string> order;
        long long boards = 0;
        for (int i = 0; i < 5; ++i) {
            std::vector<report::QueryTime> times;
            const auto r = report::report_from_database(server.conninfo(), period, std::chrono::minutes(1), &times);
            for (const auto& t : times) {
                if (ms[t.query].empty()) order.push_back(t.query);
                ms[t.query].push_back(t.ms);
            }
            boards = r.total.boards;
        }
        std::printf("report over %lld records, %s (%lld boards), median of 5 (target at most 200 ms each):\n", n, what,
                    boards);
        for (const auto& q : order) {
            const double m = median_by(ms[q], [](double v) { return v; });
            std::printf("  %-28s %6.1f ms%s\n", q.c_str(), m, m > 200 ? "  OVER THE TARGET" : "");
        }
    }

    // 3. A slot's board time with the sink on against off.
    bool ok = true;
    if (rounds > 0) {
        Slot slot;
        slot.image = scratch.path() / "image.bin";
        slot.loader = scratch.path() / "eflash_loader_zv320.bin";
        slot.log = scratch.path() / "station" / "log";
        Bytes image(256 * 1024);
        std::mt19937 gen(3);
        for (auto& b : image) b = static_cast<std::uint8_t>(gen());
        write_file_bytes(slot.image.string(), image);
        write_file_bytes(slot.loader.string(), sim::build_eflash_loader_image("zv320"));
        // The station's own backlog, so the sender is at work while the slot runs.
        write_backlog(slot.log, std::min(n, 200'000LL), 86400000);
        int round = 0;
        const auto compare = [&](const char* mode) {
            std::vector<double> off, on;
            for (int r = 0; r < rounds; ++r) {
                off.push_back(board_seconds(slot, round++, ok));
                records::SenderOptions so;
                so.conninfo = server.conninfo();
                so.dir = slot.log;
                so.station = "bench-station";
                so.poll = std::chrono::milliseconds(50);
                so.retry_first = std::chrono::milliseconds(50);
                so.retry_max = std::chrono::milliseconds(200);
                so.connect_timeout = std::chrono::milliseconds(500);
                so.query_timeout = std::chrono::milliseconds(500);
                records::RecordSender s(so);
                s.start();
                on.push_back(board_seconds(slot, round++, ok));
                s.stop();
            }
            const double a = median_by(off, [](double v) { return v; });
            const double b = median_by(on, [](double v) { return v; });
            std::printf("board time, database %-8s sink off %.3f s, sink on %.3f s: ratio %.3f (target at most 1.02)\n",
                        mode, a, b, b / a);
        };
        compare("up:");
        server.pause();
        compare("frozen:");
        server.resume();
        server.stop();
        compare("down:");
        server.start();
    }
    set_console_sink({});
    if (!ok) std::printf("SOME BOARD WAS NOT PROGRAMMED\n");
    return ok && delivered ? 0 : 1;
}
