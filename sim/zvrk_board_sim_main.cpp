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
#include "sim_replace.hpp"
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
    // Any other line of the program's output, whole among the board lines.
    void say(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::cout << line << std::endl;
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
    if (!o.links_dir.empty()) std::filesystem::create_directories(o.links_dir);

    // Board `number` of port `index`, with the MAC it was given: what every
    // board of the port starts with, and its random faults.
    auto make_board = [&](int index, int number, const std::array<std::uint8_t, 6>& mac) {
        BoardConfig cfg = o.board;
        cfg.mac = mac;
        cfg.efuse_initial = efuse_init;
        cfg.ecdh_key_pem = ecdh_key_pem;
        NextBoard next;
        next.board = std::make_shared<Board>(cfg);
        Board& board = *next.board;
        for (const EfuseBits& b : o.efuse_bits) board.faults().set_efuse_bits(b.offset, b.bits);
        board.faults().set_bad_mac_crc(o.bad_mac_crc);
        for (const ScriptedFault& f : o.faults)
            if (!f.board || *f.board == index) board.faults().add(f.fault);
        if (!o.partitions.empty()) install_partition_table(board, o.partitions, o.partition_age[0], o.partition_age[1]);
        std::string faults;
        if (o.random_fault_rate != 0) {
            RandomFaultPlan plan = random_fault_plan(o.random_fault_rate, o.random_fault_seed, index, number);
            for (const Fault& f : plan.faults) board.faults().add(f);
            next.gone_after = plan.gone_after;
            faults = " faults " + plan.text;
        }
        if (o.replace != 0 || !faults.empty())
            ports.say("next " + std::to_string(index) + "-" + std::to_string(number) + " mac " +
                      bytes_to_hex(Bytes(mac.begin(), mac.end())) + faults);
        return next;
    };
    // A stable name per port, following the device when it is replaced.
    auto link = [&o, &ports](int index, const std::string& path) {
        if (o.links_dir.empty()) return;
        const std::filesystem::path name = std::filesystem::path(o.links_dir) / ("board" + std::to_string(index));
        const std::filesystem::path tmp = name.string() + ".tmp";
        try {
            // Made under another name and renamed over the old one: a host never finds none.
            std::filesystem::remove(tmp);
            std::filesystem::create_symlink(path, tmp);
            std::filesystem::rename(tmp, name);
        } catch (const std::exception& e) {
            ports.say(std::string("error: ") + e.what());
        }
    };

    std::mutex made_mutex;
    std::uint64_t made = static_cast<std::uint64_t>(o.boards);        // boards made so far, under made_mutex
    std::vector<int> numbers(static_cast<std::size_t>(o.boards), 0);  // per port, under made_mutex
    // After what the transports' threads use: they end first.
    std::vector<std::shared_ptr<Board>> boards;
    std::vector<std::unique_ptr<PtyTransport>> transports;
    for (int i = 0; i < o.boards; ++i) {
        NextBoard first = make_board(i, 0, board_config_for(o, i).mac);
        auto transport = std::make_unique<PtyTransport>(first.board);
        transport->set_gone_after(first.gone_after);
        transport->on_new_path([&ports, &link, i](const std::string& path) {
            link(i, path);
            ports.set(i, path, true);
        });
        if (o.replace != 0) {
            transport->on_board_finished([&, i](std::shared_ptr<Board> finished) {
                int number = 0;
                std::uint64_t serial = 0;
                {
                    std::lock_guard lock(made_mutex);
                    number = numbers[static_cast<std::size_t>(i)]++;
                    serial = made;
                    if (number + 1 < o.replace) ++made;
                }
                const std::string name = std::to_string(i) + "-" + std::to_string(number);
                try {
                    if (!o.dump_dir.empty())
                        write_board_dump(*finished, std::filesystem::path(o.dump_dir) / ("board" + name));
                    ports.say("finished " + name);
                } catch (const std::exception& e) {
                    ports.say("error: board " + name + " not dumped: " + e.what());
                }
                if (number + 1 >= o.replace) return NextBoard{};  // the port stays empty
                return make_board(i, number + 1, mac_after(o.board.mac, serial));
            });
        }
        boards.push_back(first.board);
        transports.push_back(std::move(transport));
    }
    for (int i = 0; i < o.boards; ++i) {
        const std::string path = transports[static_cast<std::size_t>(i)]->path();
        link(i, path);
        ports.set(i, path, false);
    }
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
        // The boards on the ports now (none on a port whose last board was finished).
        for (int i = 0; i < o.boards; ++i) {
            if (const auto b = transports[static_cast<std::size_t>(i)]->current_board())
                write_board_dump(*b, std::filesystem::path(o.dump_dir) / ("board" + std::to_string(i)));
        }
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
