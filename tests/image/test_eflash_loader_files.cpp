// The eflash loader file of every chip directory, as the build made it with
// the image builder, is taken by the simulated boot ROM and run.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/sim_test_util.hpp"
#include "utils/bin_dir.hpp"

namespace zvrk::sim::testing {
namespace {

namespace fs = std::filesystem;

using zvrk::test::bin_dir;

TEST(EflashLoaderFiles, SimulatedBootRomRunsEachChipDirectorysFile) {
    const struct {
        const char* chip;
        const char* family;
    } dirs[] = {{"zv320", "zv320"}, {"zv220", "zv320"}, {"zv31x", "zv31x"}, {"zv21x", "zv31x"}};
    for (const auto& d : dirs) {
        SCOPED_TRACE(d.chip);
        const QZConfigParser cfg((bin_dir() / d.chip / "eflash_loader" / "eflash_loader_cfg.conf").string());
        const std::string name = cfg.get("LOAD_CFG", "eflash_loader_file");
        EXPECT_EQ(cfg.get("LOAD_CFG", "chiptype"), d.family);
        Bytes file = read_file_bytes((bin_dir() / name).string());
        ASSERT_GT(file.size(), 192u + 8);
        // The RAM image starts with the stack pointer and the entry address.
        const std::uint32_t sp = read_u32_le(file, 192);
        const std::uint32_t entry = read_u32_le(file, 196);
        EXPECT_EQ(read_u32_le(file, 124), entry);             // bootentry
        if (std::string(d.family) == "zv31x") file[220] = 2;  // hosts patch the crystal code
        BoardConfig bc;
        bc.family = d.family;
        RawHost host(bc);
        EXPECT_GT(sp, host.board().ram_load_address());
        ASSERT_EQ(host.sync(), (Bytes{'O', 'K'}));
        ASSERT_EQ(host.feed_image(file), "OK");
        ASSERT_EQ(host.ask(rom_frame(0x1a), false).status, "OK");
        EXPECT_EQ(host.sync(), (Bytes{'O', 'K'}));  // the eflash loader answers
        EXPECT_EQ(host.board().ram_read(host.board().ram_load_address(), 8),
                  Bytes(file.begin() + 192, file.begin() + 200));
    }
}

}  // namespace
}  // namespace zvrk::sim::testing
