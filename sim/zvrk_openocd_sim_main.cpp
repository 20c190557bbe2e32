// zvrk_openocd_sim: a simulated OpenOCD server with one simulated board behind
// it, started like openocd ("-f FILE", "-c COMMAND"), so that the OpenOCD link
// can start it as its server. It runs until SIGINT or SIGTERM and then writes
// what the board holds to the dump directory, if one was named.
//
// Configuration lines (in -f files or -c commands; others are ignored, as a
// real configuration's adapter and target lines mean nothing here):
//   telnet_port N        port on 127.0.0.1 (default 4444; 0 picks one)
//   sim_family F         zv320 (default) or zv31x
//   sim_dump DIR         dump directory (docs/board_simulator.md)
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim_board.hpp"
#include "sim_dump.hpp"
#include "sim_openocd.hpp"
#include "util/zvrk_error.hpp"

namespace {

using namespace zvrk;

struct Options {
    unsigned long port = 4444;
    std::string family = "zv320";
    std::string dump;
};

void apply_line(Options& o, const std::string& line) {
    std::istringstream in(line);
    std::string key;
    std::string value;
    in >> key >> value;
    if (key == "telnet_port") {
        std::size_t used = 0;
        o.port = std::stoul(value, &used, 0);
        if (used != value.size() || o.port > 65535) throw Error("telnet_port needs a port number, not " + value);
    } else if (key == "sim_family") {
        if (value != "zv320" && value != "zv31x") throw Error("sim_family is zv320 or zv31x, not " + value);
        o.family = value;
    } else if (key == "sim_dump") {
        o.dump = value;
    }
}

int run(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-f" || arg == "-c") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "-c") {
                apply_line(o, value);
                continue;
            }
            std::ifstream in(value);
            if (!in) throw Error("cannot open configuration file " + value);
            for (std::string line; std::getline(in, line);) apply_line(o, line);
        } else {
            throw Error("unknown argument " + arg + " (use -f FILE or -c COMMAND)");
        }
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sim::BoardConfig cfg;
    cfg.family = o.family;
    auto board = std::make_shared<sim::Board>(cfg);
    sim::OpenocdServer server(board, static_cast<std::uint16_t>(o.port));
    std::cerr << "Info : Listening on port " << server.port() << " for telnet connections" << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    if (!o.dump.empty()) sim::write_board_dump(*board, o.dump);
    std::cerr << "shutdown command invoked" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}
