// The zvrk_board_sim program: two processes with four boards each side by
// side, reached through their pseudo-terminals, stopped, and their dumps read.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pty_host_port.hpp"
#include "sim_crypto.hpp"
#include "sim_test_util.hpp"
#include "utils/child_process.hpp"

namespace zvrk::sim::testing {
namespace {

namespace fs = std::filesystem;

// The simulator binary is expected in the same directory as the test binaries.
fs::path program() { return test::bin_dir() / "zvrk_board_sim"; }

// A running zvrk_board_sim whose output we read.
class SimProcess : public test::ChildProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) : ChildProcess(test::command_line(program(), args)) {}
    // The next line of output, waiting at most `limit` for more of it.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return read_line(limit); }
    // signal here is the ChildProcess member, not ::signal. The tests expect exit status 0 after
    // SIGTERM.
    int stop() {
        signal(SIGTERM);
        return wait();
    }
};

// A frame host that talks to a board of the running program through the device path the program
// printed, at 115200 baud.
class RemoteHost : public FrameHost {
public:
    RemoteHost(const std::string& path, std::string family) : family_(std::move(family)), port_(path, 115200) {}
    SerialPort& port() override { return port_; }
    std::string family() override { return family_; }

private:
    std::string family_;
    PtyHostPort port_;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The directory name carries the pid so that parallel test runs do not share dump files. Each
// process gets its own family and JEDEC id, so any mix-up between them shows in the answers.
TEST(BoardSimProgram, TwoProcessesWithFourBoardsEachDoNotInterfere) {
    ASSERT_TRUE(fs::exists(program())) << program();
    const fs::path dir = fs::temp_directory_path() / ("zvrk_sim_prog_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Run {
        std::string family;
        std::string jedec;
        std::string tag;
    };
    const std::vector<Run> runs{{"zv320", "ef4015", "a"}, {"zv31x", "c84017", "b"}};
    std::vector<std::unique_ptr<SimProcess>> procs;
    for (const Run& r : runs)
        procs.push_back(std::make_unique<SimProcess>(
            std::vector<std::string>{"--family", r.family, "--boards", "4", "--jedec-id", r.jedec, "--ports-file",
                                     (dir / (r.tag + ".ports")).string(), "--dump", (dir / r.tag).string()}));

    // Each process first prints "board N <device>" for N = 0..3, in order; the device path is the
    // text after that prefix.
    std::vector<std::vector<std::string>> paths(runs.size());
    for (std::size_t p = 0; p < runs.size(); ++p) {
        for (int i = 0; i < 4; ++i) {
            const std::string l = procs[p]->line();
            const std::string prefix = "board " + std::to_string(i) + " ";
            ASSERT_EQ(l.rfind(prefix, 0), 0U) << l;
            paths[p].push_back(l.substr(prefix.size()));
        }
    }
    // Every board answers on its own device with its own process's flash id.
    for (std::size_t p = 0; p < runs.size(); ++p) {
        for (int i = 0; i < 4; ++i) {
            RemoteHost host(paths[p][static_cast<std::size_t>(i)], runs[p].family);
            host.boot_loader();
            const Answer id = host.ask(loader_frame(0x36), true);
            ASSERT_TRUE(id.ok());
            EXPECT_EQ(bytes_to_hex(ByteView(id.payload).first(3)), runs[p].jedec);
            // The write frame is a 4-byte address, 0x1000, then 16 bytes of a fill unique to each
            // board: 0x10*(p+1)+i, so process 1, board 2 writes 0x22.
            Bytes w = words({0x1000});
            w.resize(4 + 16, static_cast<std::uint8_t>(0x10 * (p + 1) + i));
            EXPECT_TRUE(host.ask(loader_frame(0x31, w), false).ok());
        }
    }
    // The dump files are read only after both processes have exited with status 0.
    for (auto& proc : procs) EXPECT_EQ(proc->stop(), 0);

    for (std::size_t p = 0; p < runs.size(); ++p) {
        std::string expected_ports;
        for (int i = 0; i < 4; ++i)
            expected_ports += "board " + std::to_string(i) + " " + paths[p][static_cast<std::size_t>(i)] + "\n";
        EXPECT_EQ(read_text(dir / (runs[p].tag + ".ports")), expected_ports);
        for (int i = 0; i < 4; ++i) {
            const fs::path b = dir / runs[p].tag / ("board" + std::to_string(i));
            const Bytes data(16, static_cast<std::uint8_t>(0x10 * (p + 1) + i));
            // flash_ranges.txt lists each written range as start and length in 8-digit hex,
            // followed by the SHA-256 of its bytes.
            EXPECT_EQ(read_text(b / "flash_ranges.txt"), "0x00001000 0x00000010 " + bytes_to_hex(sha256(data)) + "\n");
            const std::string bin = read_text(b / "flash_00001000.bin");
            EXPECT_EQ(Bytes(bin.begin(), bin.end()), data);
            // efuse.bin is 256 bytes for zv31x and 128 for zv320, and it must not be readable by
            // others.
            EXPECT_EQ(fs::file_size(b / "efuse.bin"), runs[p].family == "zv31x" ? 256U : 128U);
            EXPECT_EQ(fs::status(b / "efuse.bin").permissions() & fs::perms::others_read, fs::perms::none);
            const std::string cmds = read_text(b / "commands.log");
            EXPECT_NE(cmds.find(" eflash 0x36 flash_read_jid 0 OK"), std::string::npos) << cmds;
            EXPECT_NE(cmds.find(" bootrom 0x1a run_image 0 OK"), std::string::npos) << cmds;
            EXPECT_NE(read_text(b / "board.txt").find("family " + runs[p].family), std::string::npos);
        }
    }
    fs::remove_all(dir);
}

// --write-loader-image writes the loader image, creating the missing "x" directory, and exits 0. A
// non-numeric --boards makes the program exit with status 2.
TEST(BoardSimProgram, WritesTheLoaderImageAndRefusesBadOptions) {
    const fs::path dir = fs::temp_directory_path() / ("zvrk_sim_loader_" + std::to_string(::getpid()));
    const fs::path file = dir / "x" / "eflash_loader_zv31x.bin";
    {
        SimProcess p({"--write-loader-image", file.string(), "--family", "zv31x"});
        EXPECT_EQ(p.wait(), 0);
    }
    const std::string got = read_text(file);
    EXPECT_EQ(Bytes(got.begin(), got.end()), build_eflash_loader_image("zv31x"));
    {
        SimProcess p({"--boards", "many"});
        EXPECT_EQ(p.wait(), 2);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zvrk::sim::testing
