// The program zvrk_eflash_loader over J-Link: two programs at once, one per
// family, each on its own simulated probe, loading the simulated J-Link
// library and running the simulated Commander as they would SEGGER's.
#include <signal.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "jlink_fixture.hpp"
#include "link/zvrk_jlink_commander.hpp"
#include "utils/child_process.hpp"

namespace zvrk::jtest {
namespace {

namespace fs = std::filesystem;

// Both loader runs are started before either is waited on, so they overlap in time. Each gets its
// own work folder named after its family, holding its config and firmware, and the checks
// afterwards compare each board's flash with that slot's own file.
TEST(JLinkProgram, BothFamiliesAtOnce) {
    // No virtual clock here: the programs and the probe server run for real.
    SimProbes probes;
    ::setenv(kJLinkCommanderEnv, sim_commander().c_str(), 1);
    // One loader run. Family picks the config template under bin_dir. Serial is both the simulated
    // probe's number and the device the config names. File is the firmware written to fw.bin,
    // board is the board that probe serves, and work is the folder the run starts in.
    struct Slot {
        std::string family;
        std::uint32_t serial;
        Bytes file;
        std::shared_ptr<sim::Board> board;
        fs::path work;
    };
    TempDir dir;
    // The two firmware files differ in length (9000 and 12345 bytes), so a mix-up between the
    // boards would show as a wrong read-back or a wrong written range.
    std::array<Slot, 2> slots{Slot{"zv320", 3001, e2e::pattern_bytes(9000, 5), {}, {}},
                              Slot{"zv31x", 3002, e2e::pattern_bytes(12345, 6), {}, {}}};
    // Index i of runs matches slots[i] because both are filled in the same loop order.
    std::vector<std::unique_ptr<test::ChildProcess>> runs;
    for (auto& s : slots) {
        // The board is registered with the probe set before its loader starts, so a probe with
        // this serial exists when the child looks for it.
        s.board = probes.add(s.serial, s.family);
        s.work = dir.path() / s.family;
        fs::create_directories(s.work);
        write_file_bytes((s.work / "fw.bin").string(), s.file);
        // The family's shipped conf is the starting point. Only interface, device, file and
        // address are overridden, and the result is written as eflash_loader_cfg.ini into the work
        // folder, the child's working directory.
        QZConfigParser c((e2e::bin_dir() / s.family / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "interface", "jlink");
        c.set("LOAD_CFG", "device", std::to_string(s.serial));
        c.set("FLASH_CFG", "file", (s.work / "fw.bin").string());
        // Both runs write at 0x2000, the address the checks below read back.
        c.set("FLASH_CFG", "address", "00002000");
        c.write((s.work / "eflash_loader_cfg.ini").string());
        // Starts the loader with -p -t flash and captures its output to out.txt. The loop does not
        // wait, so the second run starts while the first may still be going.
        runs.push_back(std::make_unique<test::ChildProcess>(e2e::bin_dir() / "zvrk_eflash_loader",
                                                            std::vector<std::string>{"-p", "-t", "flash"}, s.work,
                                                            s.work / "out.txt"));
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // A nonzero exit prints the run's whole captured output.
        EXPECT_EQ(runs[i]->wait(), 0) << runs[i]->output();
        EXPECT_NE(runs[i]->output().find("[all success]"), std::string::npos) << runs[i]->output();
        // Reading back file.size() bytes from 0x2000 proves the content. The next check proves
        // nothing else was written: the board must report exactly one range, starting at 0x2000
        // with the file's length.
        EXPECT_EQ(slots[i].board->flash_read(0x2000, slots[i].file.size()), slots[i].file) << slots[i].family;
        EXPECT_EQ(slots[i].board->written_ranges(),
                  (std::vector<sim::FlashRange>{{0x2000, static_cast<std::uint32_t>(slots[i].file.size())}}));
    }
    // Commander ran for the RISC-V board only, on its own probe.
    EXPECT_NE(runs[0]->output().find("j-link commander exit status 0"), std::string::npos) << runs[0]->output();
    // npos means the words never appear in the zv31x run's output, so Commander was not started
    // for that family at all.
    EXPECT_EQ(runs[1]->output().find("j-link commander"), std::string::npos) << runs[1]->output();
    ::unsetenv(kJLinkCommanderEnv);
}

// The pids a simulated Commander in a fault mode noted, by role.
std::map<std::string, std::vector<pid_t>> noted_pids(const fs::path& file) {
    // Reads whitespace-separated role and pid pairs until the first pair that fails to parse. A
    // missing file gives an empty map, and a role seen twice collects both pids in file order.
    std::map<std::string, std::vector<pid_t>> n;
    std::ifstream in(file);
    std::string role;
    pid_t pid = 0;
    while (in >> role >> pid) n[role].push_back(pid);
    return n;
}

using test::process_gone;

// A Commander that does its work but does not exit ends with its whole group
// and script folder: on Ctrl-C (the run is stopped), and on a short time limit
// set through the environment (the run goes on and programs the board).
TEST(JLinkProgram, HangingCommanderEndsWithItsGroup) {
    // One way to end a hanging Commander. limit_ms, when set, goes into kJLinkCommanderLimitEnv;
    // status is the loader's expected exit code; says is text its output must contain.
    struct Case {
        const char* name;
        const char* limit_ms;  // nullptr: the default limit, which Ctrl-C comes well before
        int status;
        const char* says;
    };
    // Ctrl-C expects 128 + SIGINT, the usual exit code for a run ended by that signal. The 300 ms
    // limit expects 0, because that run carries on and programs the board.
    for (const auto& c :
         {Case{"ctrl-c", nullptr, 128 + SIGINT, "j-link commander ended with its processes: the run was stopped"},
          Case{"limit", "300", 0, "j-link commander did not end within 300 ms"}}) {
        // Probes, temp dir and board are fresh in each case, so state left by the first case
        // cannot reach the second.
        SimProbes probes;
        TempDir dir;
        // TMPDIR points into tmp so the script folder lands there, where the final check can see
        // whether it was removed.
        const fs::path tmp = dir.path() / "tmp";
        const fs::path pids = dir.path() / "pids";
        fs::create_directories(tmp);
        auto board = probes.add(3005, "zv320");
        ::setenv(kJLinkCommanderEnv, sim_commander().c_str(), 1);
        ::setenv("ZVRK_SIM_JLINK_COMMANDER_MODE", "hang", 1);
        ::setenv("ZVRK_SIM_JLINK_COMMANDER_PIDS", pids.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // Without a limit the default applies, and it must be long enough for the Ctrl-C below to
        // arrive first.
        if (c.limit_ms != nullptr) ::setenv(kJLinkCommanderLimitEnv, c.limit_ms, 1);
        QZConfigParser cfg((e2e::bin_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
        cfg.set("LOAD_CFG", "interface", "jlink");
        cfg.set("LOAD_CFG", "device", "3005");
        const Bytes firmware = e2e::pattern_bytes(100, 1);
        write_file_bytes((dir.path() / "fw.bin").string(), firmware);
        cfg.set("FLASH_CFG", "file", (dir.path() / "fw.bin").string());
        cfg.set("FLASH_CFG", "address", "00002000");
        cfg.write((dir.path() / "eflash_loader_cfg.ini").string());
        // The child starts with the environment as set above.
        test::ChildProcess run(e2e::bin_dir() / "zvrk_eflash_loader", {"-p", "-t", "flash"}, dir.path(),
                               dir.path() / "out.txt");
        // Unsetting right after the start keeps the next case and later tests from seeing these
        // variables. The running child's environment was fixed when it started.
        for (const char* name : {"TMPDIR", "ZVRK_SIM_JLINK_COMMANDER_MODE", "ZVRK_SIM_JLINK_COMMANDER_PIDS",
                                 kJLinkCommanderLimitEnv, kJLinkCommanderEnv})
            ::unsetenv(name);
        if (c.limit_ms == nullptr) {
            // Polls the pids file every 20 ms, for up to 1000 tries (about 20 s), until the
            // simulated Commander has noted itself, so SIGINT goes out only once Commander is
            // running. If it never appears, the signal is sent anyway and the checks below report
            // it.
            for (int i = 0; i < 1000 && noted_pids(pids)["commander"].empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            run.signal(SIGINT);
        }
        // The wait is bounded at 20 seconds, so a loader that never ends fails here instead of
        // blocking the suite.
        EXPECT_EQ(run.wait(std::chrono::seconds(20)), c.status) << c.name << "\n" << run.output();
        EXPECT_NE(run.output().find(c.says), std::string::npos) << c.name << "\n" << run.output();
        // Only the limit case goes on to program the board, so only it can check flash.
        if (c.status == 0) {
            EXPECT_EQ(board->flash_read(0x2000, firmware.size()), firmware) << c.name;
        }
        auto n = noted_pids(pids);
        // Exactly one commander pid and one child pid must be noted. ASSERT stops the case before
        // [0] is taken on an empty vector.
        ASSERT_EQ(n["commander"].size(), 1U) << c.name << "\n" << run.output();
        ASSERT_EQ(n["child"].size(), 1U) << c.name;
        // Each noted process gets up to 500 polls, 20 ms apart, to be gone, since the group may
        // end a little after the loader returns.
        for (const pid_t pid : {n["commander"][0], n["child"][0]}) {
            for (int i = 0; i < 500 && !process_gone(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(process_gone(pid)) << c.name << ": " << pid;
        }
        // Any "ended" entry means a process reached its own end instead of being ended with its
        // group.
        EXPECT_TRUE(n["ended"].empty()) << c.name << ": a process ran until its own end";
        // Everything the loader created under TMPDIR, the script folder included, must be gone.
        EXPECT_TRUE(fs::is_empty(tmp)) << c.name << ": the script folder is left";
    }
}

// Everything in its own process: zvrk_board_sim serves two zv320 boards as
// probes, two loader programs program them at once, each starting its eflash
// loader through the simulated Commander; the simulator's dump is the proof.
TEST(JLinkProgram, BoardSimulatorServesProbes) {
    TempDir dir;
    const fs::path socket = dir.path() / "probes.sock";
    const fs::path ports = dir.path() / "ports.txt";
    const fs::path dump = dir.path() / "dump";
    // One simulator process serves two zv320 boards as J-Link probes on a Unix socket. The loaders
    // below address them as devices 8100 and 8101. On exit the simulator writes each board's state
    // into the dump folder.
    test::ChildProcess sim(e2e::bin_dir() / "zvrk_board_sim",
                           {"--family", "zv320", "--boards", "2", "--jlink-probes", "8100", "--jlink-socket",
                            socket.string(), "--ports-file", ports.string(), "--dump", dump.string()},
                           dir.path(), dir.path() / "sim.out");
    // The ports file appearing is the sign the simulator is ready. It is polled up to 500 times at
    // 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && !fs::exists(ports); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(ports)) << sim.output();
    // The simulator must announce its J-Link socket path in its output.
    EXPECT_NE(sim.output().find("jlink " + socket.string()), std::string::npos) << sim.output();

    ::setenv("ZVRK_SIM_JLINK_SERVER", socket.c_str(), 1);
    ::setenv(kJLinkLibraryEnv, sim_library().c_str(), 1);
    ::setenv(kJLinkCommanderEnv, sim_commander().c_str(), 1);
    // Two different files, one per board, so each dump can be matched to the file its loader
    // wrote.
    std::vector<Bytes> files{e2e::pattern_bytes(7000, 8), e2e::pattern_bytes(4096, 9)};
    std::vector<std::unique_ptr<test::ChildProcess>> runs;
    for (int i = 0; i < 2; ++i) {
        const fs::path work = dir.path() / ("slot" + std::to_string(i));
        fs::create_directories(work);
        write_file_bytes((work / "fw.bin").string(), files[static_cast<std::size_t>(i)]);
        QZConfigParser c((e2e::bin_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
        c.set("LOAD_CFG", "interface", "jlink");
        c.set("LOAD_CFG", "device", std::to_string(8100 + i));
        c.set("FLASH_CFG", "file", (work / "fw.bin").string());
        // Address 0 here, which is why the dump file checked below is flash_00000000.bin.
        c.set("FLASH_CFG", "address", "00000000");
        c.write((work / "eflash_loader_cfg.ini").string());
        runs.push_back(std::make_unique<test::ChildProcess>(e2e::bin_dir() / "zvrk_eflash_loader",
                                                            std::vector<std::string>{"-p", "-t", "flash"}, work,
                                                            work / "out.txt"));
    }
    // All runs are started first and only then waited on, so both boards are programmed at the
    // same time.
    for (auto& r : runs) EXPECT_EQ(r->wait(), 0) << r->output();
    ::unsetenv(kJLinkCommanderEnv);
    ::unsetenv(kJLinkLibraryEnv);
    ::unsetenv("ZVRK_SIM_JLINK_SERVER");
    // SIGTERM stops the simulator. The dump is read only after it has exited with 0.
    sim.signal(SIGTERM);
    ASSERT_EQ(sim.wait(), 0) << sim.output();
    // board0 and board1 are paired with files[0] and files[1], the files the runs for devices 8100
    // and 8101 wrote.
    for (int i = 0; i < 2; ++i) {
        const fs::path board = dump / ("board" + std::to_string(i));
        EXPECT_EQ(read_file_bytes((board / "flash_00000000.bin").string()), files[static_cast<std::size_t>(i)]);
        std::ifstream log(board / "commands.log");
        const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        // The command log must show the mailbox path in use and no boot ROM commands.
        EXPECT_NE(text.find("mailbox"), std::string::npos) << text;
        EXPECT_EQ(text.find("bootrom"), std::string::npos) << "the boot ROM is never used over J-Link";
    }
    // Checked only after the simulator has exited.
    EXPECT_FALSE(fs::exists(socket)) << "the simulator removes its socket";
}

}  // namespace
}  // namespace zvrk::jtest
