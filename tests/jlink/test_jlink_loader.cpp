// The loader programs simulated boards over the J-Link link, both families:
// zv31x starts its eflash loader through the core's registers, zv320 through
// J-Link Commander. The simulated flash is the proof.
#include "jlink_fixture.hpp"

namespace zvrk::jtest {
namespace {

class JLinkLoader : public e2e::LoaderE2E, public ::testing::WithParamInterface<std::string> {
protected:
    QZConfigParser jlink_config(const std::string& family, std::uint32_t serial) {
        auto c = config(family, std::to_string(serial));
        c.set("LOAD_CFG", "interface", "jlink");
        c.set("LOAD_CFG", "speed_jlink", "4000");
        return c;
    }

    SimProbes probes_;
};

TEST_P(JLinkLoader, ProgramsTwoFiles) {
    const std::string family = GetParam();
    constexpr std::uint32_t kSn = 59001234;
    auto board = probes_.add(kSn, family);
    probes_.add(kSn + 1, family);  // another probe attached: not the one to program
    const Bytes a = e2e::pattern_bytes(5000, 1);
    const Bytes c = e2e::pattern_bytes(70001, 2);
    auto cfg = jlink_config(family, kSn);
    cfg.set("FLASH_CFG", "file", file("a.bin", a) + " " + file("c.bin", c));
    cfg.set("FLASH_CFG", "address", "00000000 00011000");
    ZVRK_Eflash_Loader loader(family);
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg);
    ASSERT_EQ(r, (LoaderRunResult{true, ""})) << console_.text();
    EXPECT_EQ(board->flash_read(0, a.size()), a);
    EXPECT_EQ(board->flash_read(0x11000, c.size()), c);
    EXPECT_EQ(board->written_ranges(), (std::vector<sim::FlashRange>{{0, 5000}, {0x11000, 70001}}));
    // The eflash loader went into RAM at the family's load address, after its 192 header bytes.
    const Bytes image = sim::build_eflash_loader_image(family);
    const std::uint32_t load = family == "zv320" ? 0x22010000 : 0x0040c000;
    EXPECT_EQ(board->ram_read(load, image.size() - 192), Bytes(image.begin() + 192, image.end()));
    for (const auto& cmd : board->command_log()) EXPECT_EQ(cmd.mode, "mailbox");
    EXPECT_EQ(console_.count("========= interface is jlink ========="), 1);
    EXPECT_EQ(console_.count("load eflash_loader.bin via jlink"), 1);
    EXPECT_EQ(probes_.server.open_probes(), 0) << "the run closes the probe";
    EXPECT_TRUE(probes_.server.accesses(kSn + 1).empty());
}

INSTANTIATE_TEST_SUITE_P(Families, JLinkLoader, ::testing::Values("zv320", "zv31x"));

using JLinkLoaderFailure = e2e::LoaderE2E;

// No probe with the configured serial number: the load fails with 0003.
TEST_F(JLinkLoaderFailure, NoSuchProbe) {
    SimProbes probes;
    probes.add(7, "zv31x");
    auto cfg = config("zv31x", "8");
    cfg.set("LOAD_CFG", "interface", "jlink");
    ZVRK_Eflash_Loader loader("zv31x");
    const auto r = loader.efuse_flash_loader({"-p", "-t", "flash"}, &cfg);
    EXPECT_EQ(r, (LoaderRunResult{false, "0003"})) << console_.text();
    EXPECT_EQ(console_.count("no j-link probe with serial number 8 is attached"), 1) << console_.text();
}

}  // namespace
}  // namespace zvrk::jtest
