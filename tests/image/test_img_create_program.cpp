// The zvrk_img_create program: its own options, the family options passed
// on, help without side effects and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "image/img_fixture.hpp"

namespace zvrk::test {
namespace {

namespace fs = std::filesystem;

// The built program sits in the same binary directory as the chip directories.
std::string program() { return (bin_dir() / "zvrk_img_create").string(); }

class ImgCreateProgram : public ::testing::Test {
protected:
    // Writes a minimal zv320 input set: an unsigned, unencrypted header, 50 bytes of firmware, a
    // 12-byte segment header, and zeroed 128-byte efuse and mask files, the zv320 efuse record
    // length. It then writes a config with absolute paths. segheaders is inserted verbatim, so a
    // test can list several headers.
    std::string config(const std::string& segheaders) {
        write_file_bytes(dir_.file("bh.bin"), boot_header(0, 0, 0));
        write_file_bytes(dir_.file("fw.bin"), pattern(50));
        write_file_bytes(dir_.file("seg.bin"), Bytes(12, 0));
        write_file_bytes(dir_.file("efuse.bin"), Bytes(128, 0));
        write_file_bytes(dir_.file("efuse_mask.bin"), Bytes(128, 0));
        const std::string d = dir_.path().string() + "/";
        dir_.write("cfg.ini", "[Img_Cfg]\nboot_header_file = " + d + "bh.bin\nsegdata_file = " + d +
                                  "fw.bin\nsegheader_file = " + segheaders + "\nwhole_img_file = " + d +
                                  "whole.bin\nbootinfo_file = " + d + "bootinfo.bin\nimg_file = " + d +
                                  "img.bin\nefuse_file = " + d + "efuse.bin\nefuse_mask_file = " + d +
                                  "efuse_mask.bin\n");
        return dir_.file("cfg.ini");
    }
    TempDir dir_;
};

TEST_F(ImgCreateProgram, HelpExplainsBothOptionSetsAndBuildsNothing) {
    // Takes a sorted snapshot of every path under the zv31x chip directory, so the test can show
    // that help created or removed nothing there.
    const auto listing = [] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(bin_dir() / "zv31x")) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    // Help together with -c all still only prints, with status 0.
    const ToolRun r = run_tool({program(), "--help", "-c", "all"});
    EXPECT_EQ(r.status, 0);
    for (const char* word :
         {"--chipname", "--chiptype", "--img_dir", "--config", "-i/--img_type", "-c/--cpu", "-s/--signer"})
        EXPECT_NE(r.output.find(word), std::string::npos) << word;
    // The missing "image create" banner shows that no build began.
    EXPECT_EQ(r.output.find("image create"), std::string::npos) << r.output;
    EXPECT_EQ(listing(), before);
}

TEST_F(ImgCreateProgram, FamilyOptionsPassOnAndStatusFollowsTheBuild) {
    const std::string cfg = config(dir_.file("seg.bin"));
    const ToolRun ok =
        run_tool({program(), "--chiptype=zv320", "--img_dir=" + dir_.path().string(), "--config=" + cfg, "-i", "if"});
    EXPECT_EQ(ok.status, 0) << ok.output;
    // 176-byte boot header, a 12-byte segment header plus its 4-byte CRC, and the 50-byte firmware
    // zero-filled to 64, a multiple of 16.
    EXPECT_EQ(fs::file_size(dir_.file("whole.bin")), 176u + 16 + 64);
    // An interface build writes the whole image but no separate img.bin.
    EXPECT_FALSE(fs::exists(dir_.file("img.bin")));

    // Two segment headers for one data file: status FAIL, exit status 1.
    const std::string bad = config(dir_.file("seg.bin") + " " + dir_.file("seg.bin"));
    // Two headers for one data file, without --img_dir. The failure shows as exit status 1 and the
    // printed message.
    const ToolRun fail = run_tool({program(), "--chiptype=zv320", "--config=" + bad, "--img_type=if"});
    EXPECT_EQ(fail.status, 1);
    EXPECT_NE(fail.output.find("fail to create images!"), std::string::npos) << fail.output;
}

TEST_F(ImgCreateProgram, RaisedErrorsShowTheirTextAndFail) {
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"--chiptype=zv320", "--config=" + dir_.file("absent.ini")}, "cannot read image configuration file"},
        {{"--chiptype=zv999", "--config=" + dir_.file("absent.ini")}, "zv999"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ToolRun r = run_tool(argv);
        // A missing config file and an unknown chip type both end with status 1 and the error text
        // in the output.
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
}

// Files the builder refuses end the program with status 1 and the reason
// before anything is written: an empty firmware and one larger than the
// largest flash (a sparse file) built with status 0 before; an output that is
// a FIFO was replaced by a regular file.
TEST_F(ImgCreateProgram, RefusedFilesFailBeforeAnythingIsWritten) {
    const struct {
        const char* name;
        std::function<void()> make;
        const char* text;
    } cases[] = {
        {"empty firmware", [&] { fs::resize_file(dir_.file("fw.bin"), 0); }, "fw.bin is empty (0 bytes)"},
        {"2 GiB firmware", [&] { fs::resize_file(dir_.file("fw.bin"), 2ull << 30); },
         "fw.bin: it is 2147483648 bytes, more than the largest flash holds (268435456 bytes)"},
        {"FIFO as the image file", [&] { ASSERT_EQ(::mkfifo(dir_.file("img.bin").c_str(), 0600), 0); },
         "img.bin exists and is not a regular file"},
    };
    // Each case writes fresh inputs, applies its change and then asks for a media image.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cfg = config(dir_.file("seg.bin"));
        // make runs after config, so it changes the files config just wrote.
        c.make();
        const ToolRun r = run_tool({program(), "--chiptype=zv320", "--config=" + cfg, "-i", "media"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
        // No bootinfo file and an efuse file still all zero show that the refusal came before any
        // output was written.
        EXPECT_FALSE(fs::exists(dir_.file("bootinfo.bin")));
        EXPECT_EQ(dir_.read("efuse.bin"), std::string(128, '\0'));
        // Clears the FIFO of the third case; for the others img.bin does not exist and remove
        // simply returns false.
        fs::remove(dir_.file("img.bin"));
    }
}

}  // namespace
}  // namespace zvrk::test
