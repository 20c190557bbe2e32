// The simulated J-Link Commander: runs a Commander script against a simulated
// probe (ZVRK_SIM_JLINK_SERVER). It knows the options and commands the station
// uses: -device, -Speed, -IF, -jtagconf, -autoconnect, -USB, -CommanderScript;
// h (halt), SetPC <hex>, g (go), r (reset), exit/q. As the real one lets the
// core run when it disconnects, a core it halted runs again on exit.
//
// Faults for tests, chosen by ZVRK_SIM_JLINK_COMMANDER_MODE: "hang" runs the
// script and lets the core run, but then does not exit (it and a child of it
// sleep); "hold-output" runs the script and exits, leaving a child behind that
// holds its output open. With
// ZVRK_SIM_JLINK_COMMANDER_PIDS naming a file, each process appends
// "commander PID" or "child PID" when it starts waiting and "ended PID" should
// its wait run out (it then exits 1). The wait is kHangSeconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_probe_protocol.hpp"

namespace p = zvrk::sim::probe;

namespace {

p::Buffer u32(std::uint32_t v) {
    p::Buffer b;
    p::put_u32(b, v);
    return b;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

// Long enough for any test to end it first; short enough that a fault left
// behind goes by itself.
constexpr auto kHangSeconds = std::chrono::seconds(30);

void note_pid(const char* what) {
    const char* file = std::getenv("ZVRK_SIM_JLINK_COMMANDER_PIDS");
    if (file == nullptr || *file == '\0') return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::string(what) + " " + std::to_string(::getpid()) + "\n";
    (void)!::write(fd, line.data(), line.size());  // one write: lines of the two processes never mix
    ::close(fd);
}

// Waits as a hung process would; "ended" when nobody stopped it first.
[[noreturn]] void hang() {
    std::this_thread::sleep_for(kHangSeconds);
    note_pid("ended");
    std::_Exit(1);
}

// A child of this process that keeps the standard output and error open;
// returns once the child has noted its pid.
void leave_child_behind() {
    std::fflush(nullptr);
    int noted[2];
    if (::pipe(noted) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(noted[0]);
        note_pid("child");
        ::close(noted[1]);
        hang();
    }
    ::close(noted[1]);
    char c;
    while (::read(noted[0], &c, 1) > 0) {
    }
    ::close(noted[0]);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, interface = "JTAG", script;
    unsigned long speed = 4000, serial = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-device" && has_value) {
            device = argv[++i];
        } else if (a == "-Speed" && has_value) {
            speed = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "-IF" && has_value) {
            interface = argv[++i];
        } else if ((a == "-jtagconf" || a == "-autoconnect") && has_value) {
            ++i;
        } else if (a == "-USB" && has_value) {
            serial = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "-CommanderScript" && has_value) {
            script = argv[++i];
        } else {
            return fail("unknown option " + a);
        }
    }
    std::ifstream in(script, std::ios::binary);
    if (script.empty() || !in) return fail("cannot open the command file \"" + script + "\"");

    const char* server = std::getenv(p::kServerEnv);
    const int fd = p::connect_to(server != nullptr ? server : "");
    if (fd < 0) return fail("cannot reach a probe");
    auto must = [&](p::Op op, const p::Buffer& args, const char* what) {
        const p::Reply r = p::call(fd, op, args);
        if (r.status < 0) {
            std::fprintf(stderr, "%s: %s\n", what, r.text().c_str());
            std::exit(1);
        }
        return r;
    };
    must(p::Op::Select, u32(static_cast<std::uint32_t>(serial)), "selecting the probe");
    must(p::Op::Open, {}, "opening the probe");
    must(p::Op::Tif, u32(interface == "SWD" ? 1 : 0), "selecting the interface");
    must(p::Op::Device, p::Buffer(device.begin(), device.end()), "choosing the device");
    must(p::Op::Speed, u32(static_cast<std::uint32_t>(speed)), "setting the speed");
    must(p::Op::Connect, {}, "connecting");
    std::printf("Connected to target %s over %s at %lu kHz\n", device.c_str(), interface.c_str(), speed);

    bool halted_here = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string cmd, arg;
        words >> cmd >> arg;
        if (cmd.empty()) continue;
        std::printf("J-Link>%s\n", line.c_str());
        if (cmd == "h") {
            must(p::Op::Halt, {}, "halting");
            halted_here = true;
        } else if (cmd == "SetPC") {
            char* end = nullptr;
            const unsigned long pc = std::strtoul(arg.c_str(), &end, 16);
            if (arg.empty() || *end != '\0') return fail("SetPC needs a hex address, not \"" + arg + "\"");
            must(p::Op::SetPc, u32(static_cast<std::uint32_t>(pc)), "setting the program counter");
        } else if (cmd == "g") {
            must(p::Op::Go, {}, "resuming");
            halted_here = false;
        } else if (cmd == "r") {
            p::Buffer args = u32(0);
            args.push_back(1);
            must(p::Op::Reset, args, "resetting");
            halted_here = true;
        } else if (cmd == "exit" || cmd == "q" || cmd == "qc") {
            break;
        } else {
            return fail("unknown command " + cmd);
        }
    }
    if (halted_here) must(p::Op::Go, {}, "resuming");
    const std::string mode =
        std::getenv("ZVRK_SIM_JLINK_COMMANDER_MODE") != nullptr ? std::getenv("ZVRK_SIM_JLINK_COMMANDER_MODE") : "";
    if (mode == "hang" || mode == "hold-output") {
        leave_child_behind();
        note_pid("commander");
        if (mode == "hang") hang();
    }
    p::call(fd, p::Op::Close);
    std::printf("Script processing completed.\n");
    return 0;
}
