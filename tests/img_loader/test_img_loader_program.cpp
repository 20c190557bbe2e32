// The program zvrk_img_loader end to end: a simulated board on a pseudo-terminal
// (zvrk_board_sim as a child process) takes an image through its boot ROM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_image.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"

namespace zvrk {
namespace {

namespace fs = std::filesystem;

class ImgLoaderProgram : public ::testing::Test {
protected:
    // Each test gets its own directory, named by process id and counter, and the test stops at
    // once if the loader binary is not in bin_dir.
    void SetUp() override {
        static int n = 0;
        dir_ = fs::temp_directory_path() / ("zvrk-imgprog-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::create_directories(dir_);
        loader_ = (test::bin_dir() / "zvrk_img_loader").string();
        board_sim_ = (test::bin_dir() / "zvrk_board_sim").string();
        ASSERT_TRUE(fs::exists(loader_)) << loader_;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write_image(const std::string& name, Bytes data) const {
        const auto p = (dir_ / name).string();
        write_file_bytes(p, data);
        return p;
    }
    // One 10000-byte segment of bytes i*31 + 7 truncated to 8 bits; the recipe sets neither
    // signing nor encryption.
    static Bytes image(const std::string& family) {
        sim::InterfaceImageRecipe recipe;
        recipe.family = family;
        Bytes code(10000);
        for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 31 + 7);
        recipe.segments.push_back({0, code});
        return sim::build_interface_image(recipe).file;
    }
    static std::string read_text(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts one simulated board and returns its pseudo-terminal.
    std::string start_board(test::ChildProcess& sim) {
        // The simulator's first line must read "board 0 <port>"; anything else yields an empty
        // string, which the callers assert against.
        const std::string line = sim.read_line();
        const std::string prefix = "board 0 ";
        if (line.rfind(prefix, 0) != 0) return {};
        return line.substr(prefix.size());
    }
    // One board, with its ports file and dump directory inside the test's directory so the test
    // can read them back afterwards.
    std::vector<std::string> sim_args(const std::string& family) const {
        return {board_sim_,
                "--family",
                family,
                "--boards",
                "1",
                "--ports-file",
                (dir_ / "ports.txt").string(),
                "--dump",
                (dir_ / "dump").string()};
    }

    fs::path dir_;
    std::string loader_;
    std::string board_sim_;
};

TEST_F(ImgLoaderProgram, LoadsAnImageThatThenRuns) {
    for (const std::string family : {"zv31x", "zv320"}) {
        SCOPED_TRACE(family);
        test::ChildProcess sim(sim_args(family));
        const std::string port = start_board(sim);
        ASSERT_FALSE(port.empty());
        std::vector<std::string> args{loader_};
        if (family != "zv31x") args.insert(args.end(), {"--chip", family});
        args.insert(args.end(), {port, write_image("good.bin", image(family))});
        const auto [status, out] = test::run_tool(args);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("[Task] shake hand success"), std::string::npos) << out;
        EXPECT_NE(out.find("[Task] run img"), std::string::npos) << out;
        // The ports file holds exactly the line the simulator printed.
        EXPECT_EQ(read_text(dir_ / "ports.txt"), "board 0 " + port + "\n");

        // The dump files are read only after the simulator has exited with status 0 on SIGTERM.
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
        const std::string board = read_text(dir_ / "dump" / "board0" / "board.txt");
        EXPECT_NE(board.find("mode eflash"), std::string::npos) << board;
        const std::string commands = read_text(dir_ / "dump" / "board0" / "commands.log");
        EXPECT_NE(commands.find("check_image 0 OK"), std::string::npos) << commands;
        EXPECT_NE(commands.find("run_image 0 OK"), std::string::npos) << commands;
    }
}

TEST_F(ImgLoaderProgram, ACorruptImageFailsWithTheStatusName) {
    test::ChildProcess sim(sim_args("zv31x"));
    const std::string port = start_board(sim);
    ASSERT_FALSE(port.empty());
    Bytes bad = image("zv31x");
    // Offset 60 lies within the 176-byte boot header.
    bad[60] ^= 0x5A;  // inside the boot header: its CRC no longer matches
    const auto [status, out] = test::run_tool({loader_, port, write_image("bad.bin", bad)});
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("fl0204(zvrk_img_bootheader_crc_error)"), std::string::npos) << out;
    EXPECT_NE(out.find("img load fail"), std::string::npos) << out;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
    // The board is still in boot-ROM mode, so the corrupt image never ran.
    EXPECT_NE(read_text(dir_ / "dump" / "board0" / "board.txt").find("mode bootrom"), std::string::npos);
}

struct Usage {
    std::vector<std::string> args;
    int status;
    std::string says;
};

// Usage errors exit with 2, --help with 0, and an unopenable port with 1; one or four positional
// arguments, a lone --chip and an unknown chip type each count as usage errors.
TEST_F(ImgLoaderProgram, UsageAndArgumentErrors) {
    const std::vector<Usage> cases{
        {{}, 2, "usage: zvrk_img_loader"},
        {{"/dev/null"}, 2, "usage: zvrk_img_loader"},
        {{"a", "b", "c", "d"}, 2, "usage: zvrk_img_loader"},
        {{"--help"}, 0, "usage: zvrk_img_loader"},
        {{"--chip"}, 2, "--chip needs a chip type"},
        {{"--chip", "zv999", "p", "f"}, 2, "unknown chip type zv999"},
        {{"/dev/zvrk-no-such-port", "image.bin"}, 1, "cannot open serial port /dev/zvrk-no-such-port"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{loader_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto [status, out] = test::run_tool(argv);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace zvrk
