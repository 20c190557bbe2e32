// zvrk_board_sim: N simulated boards, each behind its own pseudo-terminal,
// until SIGINT or SIGTERM; then their flash, efuse and command logs go to the
// dump directory. Also writes the eflash loader file the simulated boot ROM takes.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_board.hpp"
#include "sim_console.hpp"
#include "sim_crypto.hpp"
#include "sim_dump.hpp"
#include "sim_image.hpp"
#include "sim_options.hpp"
#include "sim_partition.hpp"
#include "sim_probe_server.hpp"
#include "sim_pty.hpp"
#include "util/zvrk_app_dir.hpp"
#include "util/zvrk_error.hpp"
#include "util/zvrk_utils.hpp"

namespace {

using namespace zvrk;
using namespace zvrk::sim;

// The "board <index> <path>" lines, on stdout and in the ports file.
class PortList {
public:
    PortList(std::string file, int boards) : file_(std::move(file)), paths_(static_cast<std::size_t>(boards)) {}

    void set(int index, const std::string& path, bool publish) {
        std::lock_guard lock(mutex_);
        paths_[static_cast<std::size_t>(index)] = path;
        std::cout << "board " << index << ' ' << path << std::endl;
        if (publish) write_file_locked();
    }
    void publish() {
        std::lock_guard lock(mutex_);
        write_file_locked();
    }

private:
    void write_file_locked() {
        if (file_.empty()) return;
        // Written whole under another name and renamed: a script waiting for
        // the file never reads half of it.
        const std::string tmp = file_ + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (std::size_t i = 0; i < paths_.size(); ++i) out << "board " << i << ' ' << paths_[i] << '\n';
            if (!out) throw Error("cannot write " + tmp);
        }
        std::filesystem::rename(tmp, file_);
    }

    std::mutex mutex_;
    std::string file_;
    std::vector<std::string> paths_;
};

// Console boards until SIGINT or SIGTERM; SIGUSR1 pulls every adapter out.
int run_consoles(const SimOptions& o, PortList& ports, sigset_t stop_signals) {
    // Blocked before the console threads start, so they inherit the mask.
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::vector<std::unique_ptr<ConsolePty>> consoles;
    for (int i = 0; i < o.boards; ++i) consoles.push_back(std::make_unique<ConsolePty>(o.console_script));
    for (int i = 0; i < o.boards; ++i) ports.set(i, consoles[static_cast<std::size_t>(i)]->path(), false);
    ports.publish();
    for (;;) {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (sig != SIGUSR1) break;
        for (auto& c : consoles) c->unplug();
    }
    return 0;
}

int run(const SimOptions& o) {
    if (!o.write_loader_image.empty()) {
        const std::filesystem::path out(o.write_loader_image);
        if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
        write_file_bytes(std::filesystem::absolute(out).string(), build_eflash_loader_image(o.board.family));
        return 0;
    }

    Bytes efuse_init;
    if (!o.efuse_init_file.empty()) {
        efuse_init = read_file_bytes(std::filesystem::absolute(o.efuse_init_file).string());
        if (efuse_init.size() > family_facts(o.board.family).efuse_size)
            throw Error("--efuse-init: the file is longer than the efuse of " + o.board.family);
    }

    std::string ecdh_key_pem;
    if (!o.ecdh_key_file.empty()) {
        const Bytes pem = read_file_bytes(std::filesystem::absolute(o.ecdh_key_file).string());
        ecdh_key_pem.assign(pem.begin(), pem.end());
        // Refused now (not a P-256 private key) rather than at the first agreement.
        (void)EcKey::from_pem_private(ecdh_key_pem).raw_public();
    }

    // Signals are taken by sigwait below; threads started from here on inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    PortList ports(o.ports_file, o.boards);
    if (o.console) return run_consoles(o, ports, stop_signals);
    std::vector<std::shared_ptr<Board>> boards;
    std::vector<std::unique_ptr<PtyTransport>> transports;
    for (int i = 0; i < o.boards; ++i) {
        BoardConfig cfg = board_config_for(o, i);
        cfg.efuse_initial = efuse_init;
        cfg.ecdh_key_pem = ecdh_key_pem;
        auto board = std::make_shared<Board>(cfg);
        for (const EfuseBits& b : o.efuse_bits) board->faults().set_efuse_bits(b.offset, b.bits);
        board->faults().set_bad_mac_crc(o.bad_mac_crc);
        for (const ScriptedFault& f : o.faults)
            if (!f.board || *f.board == i) board->faults().add(f.fault);
        if (!o.partitions.empty())
            install_partition_table(*board, o.partitions, o.partition_age[0], o.partition_age[1]);
        auto transport = std::make_unique<PtyTransport>(board);
        transport->on_new_path([&ports, i](const std::string& path) { ports.set(i, path, true); });
        boards.push_back(board);
        transports.push_back(std::move(transport));
    }
    for (int i = 0; i < o.boards; ++i) ports.set(i, transports[static_cast<std::size_t>(i)]->path(), false);
    std::unique_ptr<ProbeServer> probes;
    if (o.jlink_probes != 0) {
        probes =
            o.jlink_socket.empty() ? std::make_unique<ProbeServer>() : std::make_unique<ProbeServer>(o.jlink_socket);
        for (int i = 0; i < o.boards; ++i)
            probes->add_probe(o.jlink_probes + static_cast<std::uint32_t>(i), boards[static_cast<std::size_t>(i)]);
        std::cout << "jlink " << probes->socket_path() << std::endl;
    }
    ports.publish();

    int sig = 0;
    sigwait(&stop_signals, &sig);

    probes.reset();
    for (auto& t : transports) t->stop();
    if (!o.dump_dir.empty()) {
        for (int i = 0; i < o.boards; ++i)
            write_board_dump(*boards[static_cast<std::size_t>(i)],
                             std::filesystem::path(o.dump_dir) / ("board" + std::to_string(i)));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = zvrk::setup_app_dir(argc, argv)) return rc;
    try {
        const SimOptions o = parse_sim_options(std::vector<std::string>(argv + 1, argv + argc));
        if (o.help) {
            std::cout << sim_usage();
            return 0;
        }
        return run(o);
    } catch (const std::exception& e) {
        std::cerr << "zvrk_board_sim: " << e.what() << '\n';
        return 2;
    }
}
