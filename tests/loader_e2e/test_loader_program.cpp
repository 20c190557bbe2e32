// The program zvrk_eflash_loader on pseudo-terminals to zvrk_board_sim: a few
// real runs side by side, checked against the
// simulator's dump of every board.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::e2e {
namespace {

namespace fs = std::filesystem;
using test::bin_dir;
using test::ChildProcess;

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

// The family's shipped loader configuration for the device, with `settings`
// (section, key, value) applied, as a file.
void write_config(const fs::path& file, const std::string& device,
                  const std::vector<std::array<std::string, 3>>& settings) {
    QZConfigParser c((bin_dir() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf").string());
    c.set("LOAD_CFG", "device", device);
    for (const auto& [section, key, value] : settings) c.set(section, key, value);
    c.write(file.string());
}

// The (start, length) lines of a dump's flash_ranges.txt.
std::vector<std::pair<std::uint32_t, std::uint32_t>> dumped_ranges(const fs::path& board_dir) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::ifstream in(board_dir / "flash_ranges.txt");
    std::string start, length, digest;
    while (in >> start >> length >> digest) {
        out.emplace_back(std::stoul(start, nullptr, 16), std::stoul(length, nullptr, 16));
    }
    return out;
}

Bytes dumped_flash(const fs::path& board_dir, std::uint32_t start) {
    char name[32];
    std::snprintf(name, sizeof name, "flash_%08x.bin", start);
    return read_file_bytes((board_dir / name).string());
}

// Four boards, four programs at once:
//   board 0: -p -t flash, two files from eflash_loader_cfg.ini in its working directory;
//   board 1: -p -t flash -t efuse with -c naming another configuration file;
//   board 2: a board that refuses every flash write: exit status 1, never success;
//   board 3: --auto=True with check_mac: programmed once, then refused as the
//            same board until SIGTERM ends the loop.
TEST(LoaderProgram, FourBoardsOnPseudoTerminals) {
    TempDir dir;
    const fs::path dump = dir.path() / "dump";
    const fs::path ports_file = dir.path() / "ports.txt";
    ChildProcess sim(bin_dir() / "zvrk_board_sim",
                     {"--family", "zv320", "--boards", "4", "--ports-file", ports_file.string(), "--dump",
                      dump.string(), "--fault", "2/fail:0x31*always"},
                     dir.path(), dir.path() / "sim.out");
    const auto ports = test::read_ports_file(ports_file);
    ASSERT_EQ(ports.size(), 4u) << sim.output();

    const Bytes a = pattern(20000, 1), b = pattern(4096, 2), fw = pattern(3000, 3);
    write_file_bytes(dir.file("a.bin"), a);
    write_file_bytes(dir.file("b.bin"), b);
    write_file_bytes(dir.file("fw.bin"), fw);
    Bytes efuse(128, 0), mask(128, 0);
    efuse[16] = 0x30;  // a crystal and a clock code in the software usage word
    mask[16] = 0xF0;
    write_file_bytes(dir.file("efuse.bin"), efuse);
    write_file_bytes(dir.file("efuse_mask.bin"), mask);

    std::vector<fs::path> work;
    for (int i = 0; i < 4; ++i) {
        work.push_back(dir.path() / ("slot" + std::to_string(i)));
        fs::create_directories(work.back());
    }
    const std::array<std::string, 3> one_file{"FLASH_CFG", "file", dir.file("fw.bin")};
    const std::array<std::string, 3> at_zero{"FLASH_CFG", "address", "0"};
    write_config(work[0] / "eflash_loader_cfg.ini", ports[0],
                 {{"FLASH_CFG", "file", dir.file("a.bin") + " " + dir.file("b.bin")},
                  {"FLASH_CFG", "address", "00000000 00010000"}});
    write_config(work[1] / "station.ini", ports[1],
                 {one_file,
                  at_zero,
                  {"LOAD_CFG", "verify", "1"},
                  {"EFUSE_CFG", "file", dir.file("efuse.bin")},
                  {"EFUSE_CFG", "maskfile", dir.file("efuse_mask.bin")}});
    write_config(work[2] / "eflash_loader_cfg.ini", ports[2],
                 {one_file, at_zero, {"LOAD_CFG", "flash_burn_retry", "2"}});
    write_config(work[3] / "eflash_loader_cfg.ini", ports[3], {one_file, at_zero, {"LOAD_CFG", "check_mac", "true"}});

    const fs::path loader = bin_dir() / "zvrk_eflash_loader";
    ChildProcess p0(loader, {"-p", "-t", "flash"}, work[0], work[0] / "out.txt");
    ChildProcess p1(loader, {"-p", "-t", "flash", "-t", "efuse", "-c", "station.ini"}, work[1], work[1] / "out.txt");
    ChildProcess p2(loader, {"-ptflash"}, work[2], work[2] / "out.txt");
    ChildProcess p3(loader, {"-p", "-t", "flash", "--auto=True"}, work[3], work[3] / "out.txt");

    EXPECT_EQ(p0.wait(), 0) << p0.output();
    EXPECT_EQ(p1.wait(), 0) << p1.output();
    EXPECT_EQ(p2.wait(), 1) << p2.output();
    ASSERT_TRUE(p3.wait_output("\"errorcode\": \"000a\"", std::chrono::seconds(30))) << p3.output();
    p3.signal(SIGTERM);
    EXPECT_EQ(p3.wait(), 128 + SIGTERM) << "a stopped loop ends with the signal's status";

    sim.signal(SIGTERM);
    ASSERT_EQ(sim.wait(), 0) << sim.output();

    // Board 0: exactly the two files at their addresses.
    EXPECT_EQ(dumped_ranges(dump / "board0"),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 20000}, {0x10000, 4096}}));
    EXPECT_EQ(dumped_flash(dump / "board0", 0), a);
    EXPECT_EQ(dumped_flash(dump / "board0", 0x10000), b);
    EXPECT_NE(p0.output().find("[all success]"), std::string::npos);

    // Board 1: the file, then the efuse under its mask.
    EXPECT_EQ(dumped_flash(dump / "board1", 0), fw);
    const Bytes ef = read_file_bytes((dump / "board1" / "efuse.bin").string());
    ASSERT_EQ(ef.size(), 128u);
    EXPECT_EQ(ef[16] & 0xF0, 0x30);
    EXPECT_NE(p1.output().find("config file: station.ini"), std::string::npos) << p1.output();

    // Board 2: two attempts, the write's code, then "0005" from the program; nothing written.
    const std::string out2 = p2.output();
    EXPECT_EQ(out2.find("[all success]"), std::string::npos);
    EXPECT_NE(out2.find("burn retry1"), std::string::npos);
    EXPECT_NE(out2.find("burn retry0"), std::string::npos);
    EXPECT_NE(out2.find("{\"errorcode\": \"0036\""), std::string::npos);
    EXPECT_NE(out2.find("{\"errorcode\": \"0005\""), std::string::npos);
    EXPECT_TRUE(dumped_ranges(dump / "board2").empty());

    // Board 3: programmed once; the next runs refused it.
    EXPECT_EQ(dumped_flash(dump / "board3", 0), fw);
    const std::string out3 = p3.output();
    const auto first_success = out3.find("[all success]");
    ASSERT_NE(first_success, std::string::npos);
    EXPECT_EQ(out3.find("[all success]", first_success + 1), std::string::npos) << "only the first board run succeeds";
}

TEST(LoaderProgram, UnknownOptionFailsWithItsCode) {
    TempDir dir;
    ChildProcess p(bin_dir() / "zvrk_eflash_loader", {"-p", "-q"}, dir.path(), dir.path() / "out.txt");
    EXPECT_EQ(p.wait(), 2) << "a usage error";
    const std::string out = p.output();
    EXPECT_NE(out.find("unknown option -q"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"errorcode\": \"0002\",\"errormsg\":\"zvrk option set unsupported\"}"), std::string::npos);
    EXPECT_NE(out.find("{\"errorcode\": \"0005\""), std::string::npos);
    EXPECT_EQ(out.find("[all success]"), std::string::npos);
}

// SIGTERM or SIGINT during a run on a board that keeps failing: the program says
// at once that it stops, starts no further attempt, closes the link and ends
// with 128 + the signal, within a second or two.
TEST(LoaderProgram, SignalEndsARunningBoardAtOnce) {
    for (const int sig : {SIGTERM, SIGINT}) {
        TempDir dir;
        const fs::path ports_file = dir.path() / "ports.txt";
        ChildProcess sim(
            bin_dir() / "zvrk_board_sim",
            {"--family", "zv320", "--boards", "1", "--ports-file", ports_file.string(), "--fault", "fail:0x31*always"},
            dir.path(), dir.path() / "sim.out");
        const auto ports = test::read_ports_file(ports_file);
        ASSERT_EQ(ports.size(), 1u) << sim.output();
        write_file_bytes(dir.file("fw.bin"), pattern(3000, 3));
        write_config(dir.path() / "eflash_loader_cfg.ini", ports[0],
                     {{"FLASH_CFG", "file", dir.file("fw.bin")},
                      {"FLASH_CFG", "address", "0"},
                      {"LOAD_CFG", "flash_burn_retry", "1000"}});
        ChildProcess p(bin_dir() / "zvrk_eflash_loader", {"-p", "-t", "flash"}, dir.path(), dir.path() / "out.txt");
        ASSERT_TRUE(p.wait_output("burn retry998", std::chrono::seconds(30))) << p.output();
        const auto sent = std::chrono::steady_clock::now();
        p.signal(sig);
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 128 + sig) << p.output();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
        const std::string out = p.output();
        EXPECT_NE(out.find("stopping: the run ends and the link is closed"), std::string::npos) << out;
        EXPECT_NE(out.find("interrupted: the run was stopped"), std::string::npos) << out;
        EXPECT_EQ(out.find("[all success]"), std::string::npos);
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), 0);
    }
}

// -h/--help print the usage and exit 0: no configuration is read, no port opened.
TEST(LoaderProgram, HelpTouchesNothing) {
    for (const char* word : {"--help", "-h"}) {
        TempDir dir;
        ChildProcess p(bin_dir() / "zvrk_eflash_loader", {word, "-d", "/dev/zvrk-no-such-port", "-p", "-t", "flash"},
                       dir.path(), dir.path() / "out.txt");
        EXPECT_EQ(p.wait(), 0) << word;
        const std::string out = p.output();
        EXPECT_NE(out.find("-t/--type=       :program type: efuse or flash"), std::string::npos) << out;
        EXPECT_NE(out.find("2 usage error"), std::string::npos) << out;
        EXPECT_EQ(out.find("program start"), std::string::npos) << out;
        EXPECT_EQ(out.find("config file: "), std::string::npos) << out;
        EXPECT_EQ(out.find("[all success]"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace zvrk::e2e
