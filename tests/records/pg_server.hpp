#pragma once
// A real PostgreSQL server for a test program: its own data directory and
// socket directory in a temporary folder, no TCP listener, started once and
// stopped at the end. As root it runs as the postgres user (initdb refuses
// root). Tests may stop and start it, or freeze it with SIGSTOP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::test {

class PgServer {
public:
    // `durable`: fsync and synchronous commits as a real server has them (benchmarks).
    explicit PgServer(bool durable = false) : durable_(durable) {
        bin_ = find_bin();
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(run_dir());
        give_to_server(run_dir());
        std::vector<std::string> init{(bin_ / "initdb").string(),
                                      "-D",
                                      data_dir().string(),
                                      "-A",
                                      "trust",
                                      "-U",
                                      "postgres",
                                      "-E",
                                      "UTF8",
                                      "--no-locale",
                                      "--no-sync"};
        const auto r = as_server(init);
        if (r.status != 0) throw std::runtime_error("initdb failed: " + r.output);
        start();
    }
    ~PgServer() {
        try {
            resume();
            stop();
        } catch (...) {
        }
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    void start() {
        std::string opts = "-p " + std::to_string(port_) + " -k " + run_dir().string() + " -c listen_addresses=''";
        if (!durable_) opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
        const auto r = as_server({(bin_ / "pg_ctl").string(), "-D", data_dir().string(), "-o", opts, "-l",
                                  (run_dir() / "server.log").string(), "-w", "-t", "60", "start"});
        if (r.status != 0) throw std::runtime_error("pg_ctl start failed: " + r.output + log());
        running_ = true;
    }
    void stop() {
        if (!running_) return;
        const auto r = as_server({(bin_ / "pg_ctl").string(), "-D", data_dir().string(), "-m", "fast", "-w", "stop"});
        if (r.status != 0) throw std::runtime_error("pg_ctl stop failed: " + r.output);
        running_ = false;
    }
    // Every process of the server frozen: connections are accepted by the
    // kernel and then nothing answers.
    void pause() {
        for (const pid_t p : server_pids()) ::kill(p, SIGSTOP);
        paused_ = true;
    }
    void resume() {
        if (!paused_) return;
        auto pids = server_pids();
        std::reverse(pids.begin(), pids.end());
        for (const pid_t p : pids) ::kill(p, SIGCONT);
        paused_ = false;
    }

    // CPU time the server's processes have used so far: the live ones and
    // those that ended (the postmaster's children it has reaped).
    double cpu_seconds() const {
        const auto pids = server_pids();
        double ticks = 0;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const auto f = proc_stat_fields(pids[i]);
            if (f.size() < 17) continue;
            ticks += std::stod(f[13]) + std::stod(f[14]);              // utime, stime
            if (i == 0) ticks += std::stod(f[15]) + std::stod(f[16]);  // cutime, cstime
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    std::string conninfo() const {
        return "host=" + run_dir().string() + " port=" + std::to_string(port_) + " user=postgres dbname=postgres";
    }
    std::string log() const {
        std::ifstream in(run_dir() / "server.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path data_dir() const { return run_dir() / "data"; }
    std::filesystem::path run_dir() const { return dir_.path() / "pg"; }

    static std::filesystem::path find_bin() {
        if (const char* b = std::getenv("ZVRK_PG_BIN")) return b;
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            if (std::filesystem::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
        }
        if (found.empty()) throw std::runtime_error("no PostgreSQL server found (Debian package postgresql)");
        std::sort(found.begin(), found.end());
        return found.back();
    }
    static bool root() { return ::geteuid() == 0; }
    static void give_to_server(const std::filesystem::path& p) {
        if (!root()) return;
        const auto r = run_tool({"chown", "postgres:postgres", p.string()});
        if (r.status != 0) throw std::runtime_error("chown failed: " + r.output);
    }
    static ToolRun as_server(std::vector<std::string> argv) {
        if (root()) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return run_tool(argv);
    }
    // The fields of /proc/PID/stat, counted from 1 as in proc(5) less one;
    // the command name (which may hold spaces) is one field.
    static std::vector<std::string> proc_stat_fields(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return {};
        std::vector<std::string> f{line.substr(0, open - 1), line.substr(open + 1, close - open - 1)};
        std::istringstream rest(line.substr(close + 1));
        for (std::string w; rest >> w;) f.push_back(w);
        return f;
    }
    // The postmaster (first line of postmaster.pid) and its children.
    std::vector<pid_t> server_pids() const {
        std::vector<pid_t> pids;
        std::ifstream in(data_dir() / "postmaster.pid");
        pid_t master = 0;
        if (!(in >> master) || master <= 0) return pids;
        pids.push_back(master);
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            pid_t ppid = 0;
            std::istringstream rest(line.substr(close + 1));
            rest >> state >> ppid;
            if (ppid == master) pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return pids;
    }

    bool durable_;
    TempDir dir_;
    std::filesystem::path bin_;
    int port_ = 5433;
    bool running_ = false;
    bool paused_ = false;
};

}  // namespace zvrk::test
