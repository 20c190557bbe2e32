// Program directory, data file resolution, file helpers and serial enumeration.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console_capture.hpp"
#include "temp_dir.hpp"
#include "util/zvrk_files.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Points app_path at a temporary data tree for one test.
class AppPathTest : public ::testing::Test {
protected:
    // The current app_path is kept and restored in TearDown, so tests after this one see the
    // directory they started with.
    void SetUp() override {
        saved_ = app_path();
        set_app_path(data_.path());
    }
    void TearDown() override { set_app_path(saved_); }
    // Each test gets its own temporary data tree as app_path.
    TempDir data_;
    fs::path saved_;
};

// Reads from the stream's current position to its end.
std::string slurp(std::fstream& f) { return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()}; }

// The data tree lies beside the program, wherever the program was started
// from: a working directory elsewhere must not become app_path. This is the
// first test to ask for app_path, so the default is worked out here.
TEST(AppPath, DefaultsToTheProgramDirectoryNotTheWorkingDirectory) {
    TempDir elsewhere;
    // The working directory is restored right after app_path is asked for, before any check, so
    // later tests run where they started.
    const fs::path saved = fs::current_path();
    fs::current_path(elsewhere.path());
    const fs::path got = app_path();
    fs::current_path(saved);
    EXPECT_NE(got, elsewhere.path());
    // The filename part of program_invocation_name, the running program's name, must exist inside
    // the directory returned.
    EXPECT_TRUE(fs::exists(got / fs::path(program_invocation_name).filename())) << got << " does not hold the program";
}

// A relative name is looked up under the data tree; an absolute name is used as given.
TEST_F(AppPathTest, RelativeNamesResolveAgainstAppPathAbsoluteNamesAreKept) {
    data_.write("eflash_loader/eflash_loader_cfg.conf", "[LOAD_CFG]\n");
    auto rel = open_file("eflash_loader/eflash_loader_cfg.conf");
    EXPECT_EQ(slurp(rel), "[LOAD_CFG]\n");

    TempDir elsewhere;
    elsewhere.write("abs.bin", "absolute");
    auto abs = open_file(elsewhere.file("abs.bin"));
    EXPECT_EQ(slurp(abs), "absolute");
    EXPECT_EQ(resolve_app_path(elsewhere.file("abs.bin")), fs::path(elsewhere.file("abs.bin")));
    // "zv320/firmware.bin" becomes the data tree path joined with that name; no such file exists,
    // so the file need not exist to be resolved.
    EXPECT_EQ(resolve_app_path("zv320/firmware.bin"), data_.path() / "zv320/firmware.bin");
}

// The error names the full resolved path, not only the relative name that was passed.
TEST_F(AppPathTest, OpenErrorsNameTheResolvedFile) {
    try {
        (void)open_file("missing/file.bin");
        // Reached only if open_file returned without raising.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr((data_.path() / "missing/file.bin").string()));
    }
    EXPECT_THROW((void)open_file("x.bin", "q"), Error);
}

// "wb+" truncates: the old text is longer than "new", so without truncation the read-back would
// show the rest of the old text after "new".
TEST_F(AppPathTest, ModeWbPlusCreatesTruncatesAndReadsBack) {
    data_.write("out.bin", "old content that is long");
    {
        auto f = open_file("out.bin", "wb+");
        f << "new";
        // The same stream is read back after writing, so "wb+" opens for both.
        f.seekg(0);
        EXPECT_EQ(slurp(f), "new");
    }
    // The inner block has ended and closed the stream, so the file on disk holds exactly "new".
    EXPECT_EQ(data_.read("out.bin"), "new");
    {
        // "wb+" also creates a file that did not exist.
        auto f = open_file("created.bin", "wb+");
        f << "c";
    }
    EXPECT_EQ(data_.read("created.bin"), "c");
}

TEST_F(AppPathTest, ReadAndWriteFileBytes) {
    // The bytes include zero, line feed, carriage return and 0x1A, so the round trip shows they
    // pass through unchanged.
    const Bytes data{0x00, 0xFF, 0x0A, 0x0D, 0x1A};
    // Made first because writing does not create directories, as the last check shows.
    fs::create_directories(data_.path() / "bin");
    write_file_bytes("bin/data.bin", data);
    EXPECT_EQ(read_file_bytes("bin/data.bin"), data);
    EXPECT_EQ(read_file_bytes(data_.file("bin/data.bin")), data);
    // An empty byte vector writes an empty file, which reads back as empty.
    write_file_bytes("bin/empty.bin", Bytes{});
    EXPECT_THAT(read_file_bytes("bin/empty.bin"), IsEmpty());
    EXPECT_THROW((void)read_file_bytes("bin/none.bin"), Error);
    EXPECT_THROW(write_file_bytes("no-dir/x.bin", data), Error);  // like open(): no directories made
}

// copyfile creates the missing directories a/b/c, and a second copy to the same destination
// replaces its content.
TEST(CopyFile, CreatesTheDestinationDirectoriesAndOverwrites) {
    TempDir dir;
    dir.write("src.bin", "payload");
    copyfile(dir.file("src.bin"), dir.file("a/b/c/dst.bin"));
    EXPECT_EQ(dir.read("a/b/c/dst.bin"), "payload");
    dir.write("src.bin", "second");
    copyfile(dir.file("src.bin"), dir.file("a/b/c/dst.bin"));
    EXPECT_EQ(dir.read("a/b/c/dst.bin"), "second");
}

// An output that is a FIFO or a directory is refused and stays what it was; a
// link gets its target replaced; the folder holds no leftover temporary file.
TEST(ReplaceFileWhole, OnlyRegularFilesOrNewNamesAreReplaced) {
    // A FIFO and a directory are both refused with an error naming the path and saying "not a
    // regular file", and each stays as it was.
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sub = dir.path() / "sub";
    fs::create_directory(sub);
    const Bytes data{1, 2, 3};
    for (const auto& target : {fifo, sub}) {
        try {
            replace_file_whole(target.string(), data);
            ADD_FAILURE() << "replaced " << target;
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(target.string()));
            EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(sub));

    const fs::path real = dir.path() / "real.bin";
    write_file_bytes(real.string(), Bytes{9});
    const fs::path link = dir.path() / "link.bin";
    fs::create_symlink(real, link);
    // Replacing through a link leaves the link in place and writes the new bytes into the file it
    // points to.
    replace_file_whole(link.string(), data);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file_bytes(real.string()), data);

    // Missing directory "new" is created, and the mode 0600 gives owner read and write only.
    replace_file_whole((dir.path() / "new" / "key.bin").string(), data, 0600);
    EXPECT_EQ(fs::status(dir.path() / "new" / "key.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    copy_file_whole(real.string(), (dir.path() / "copy.bin").string());
    EXPECT_EQ(read_file_bytes((dir.path() / "copy.bin").string()), data);

    // Exactly these seven names may exist in the tree; any leftover temporary file would appear
    // here.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, UnorderedElementsAre("fifo", "sub", "real.bin", "link.bin", "new", "key.bin", "copy.bin"));
}

// A missing source raises an error naming it, prints one line, and creates no destination file.
TEST(CopyFile, MissingSourceRaisesAndTheProcessGoesOn) {
    TempDir dir;
    ConsoleCapture console;
    try {
        copyfile(dir.file("nope.bin"), dir.file("out/dst.bin"));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr(dir.file("nope.bin")));
    }
    EXPECT_THAT(console.lines(), ElementsAre("[Task] src file not exists"));
    EXPECT_FALSE(fs::exists(dir.file("out/dst.bin")));
    // A directory is not a file either.
    EXPECT_THROW(copyfile(dir.path().string(), dir.file("x")), Error);
}

// ---------------------------------------------------------------- serial enumeration

// A fake /dev with /dev/serial/by-id and by-path, and a pseudo-terminal that
// stands for a ttyS port with a UART behind it.
class SerialTree : public ::testing::Test {
protected:
    // by-id holds two links to ttyUSB0, one with an absolute target, and a regular file; by-path
    // adds ttyUSB1 and ttyUSB0 again; the relative targets resolve to names in the tree root,
    // which are never created.
    void SetUp() override {
        const auto root = tree_.path();
        fs::create_directories(root / "serial/by-id");
        fs::create_directories(root / "serial/by-path");
        fs::create_symlink("../../ttyUSB0", root / "serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
        fs::create_symlink("../../ttyUSB0", root / "serial/by-id/usb-FTDI_FT232R_A1-if00-alias");
        fs::create_symlink("/dev/ttyACM7", root / "serial/by-id/usb-absolute-target");
        tree_.write("serial/by-id/not-a-link", "");
        fs::create_symlink("../../ttyUSB1", root / "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
        fs::create_symlink("../../ttyUSB0", root / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");

        // A pseudo-terminal is opened, granted and unlocked so its other end can be opened; ttyS1
        // links to that end and answers like a serial port.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        fs::create_symlink(::ptsname(master_), root / "ttyS1");  // answers tcgetattr
        tree_.write("ttyS0", "");                                // a plain file is no serial port
        fs::create_symlink(root / "gone", root / "ttyS2");       // cannot be opened
        tree_.write("ttyUSB9", "");                              // not a ttyS name
    }
    // The master is closed only if opening it succeeded; a failed assertion in SetUp can leave it
    // at -1.
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
    }
    // Points every search root into the temporary tree; extra is a colon-separated list of
    // additional names.
    detail::SerialRoots roots(const std::string& extra = "") const {
        detail::SerialRoots r;
        r.by_id = tree_.path() / "serial/by-id";
        r.by_path = tree_.path() / "serial/by-path";
        r.dev = tree_.path();
        r.extra = extra;
        return r;
    }
    std::string dev(const std::string& name) const { return (tree_.path() / name).string(); }

    TempDir tree_;
    int master_ = -1;
};

// ttyUSB0 appears once despite three links to it, the absolute target is kept as written, the
// regular file is skipped, and of the ttyS names only ttyS1 answers.
TEST_F(SerialTree, LinkTargetsResolvedAndTtySPortsThatAnswer) {
    EXPECT_THAT(detail::serial_enumerate(roots()),
                UnorderedElementsAre(dev("ttyUSB0"), dev("ttyUSB1"), "/dev/ttyACM7", dev("ttyS1")));
}

TEST_F(SerialTree, ExtraPortsAreAddedWithoutEmptyPiecesOrDuplicates) {
    // The leading, doubled and trailing colons give empty pieces, which are dropped, and ttyUSB1
    // is already listed so it is not repeated; the extra names need not exist.
    const auto names = detail::serial_enumerate(roots(":/tmp/sim-board-0::" + dev("ttyUSB1") + ":/tmp/sim-board-1:"));
    EXPECT_THAT(names, UnorderedElementsAre(dev("ttyUSB0"), dev("ttyUSB1"), "/dev/ttyACM7", dev("ttyS1"),
                                            "/tmp/sim-board-0", "/tmp/sim-board-1"));
}

// Missing directories give an empty result, not an error, and the extra names are still listed on
// their own.
TEST(SerialEnumerate, MissingDirectoriesGiveFewerNamesNeverAnError) {
    detail::SerialRoots r;
    r.by_id = "/nonexistent/by-id";
    r.by_path = "/nonexistent/by-path";
    r.dev = "/nonexistent/dev";
    EXPECT_THAT(detail::serial_enumerate(r), IsEmpty());
    r.extra = "/dev/pts/42";
    EXPECT_THAT(detail::serial_enumerate(r), ElementsAre("/dev/pts/42"));
}

TEST(SerialEnumerate, RealTreeWithExtraPortsFromTheEnvironment) {
    // serial_enumerate reads extra names from this variable; sim-a is given twice and must appear
    // once.
    ASSERT_EQ(::setenv("ZVRK_EXTRA_SERIAL_PORTS", "/tmp/zvrk-sim-a:/tmp/zvrk-sim-b:/tmp/zvrk-sim-a", 1), 0);
    const auto names = serial_enumerate();
    ::unsetenv("ZVRK_EXTRA_SERIAL_PORTS");
    EXPECT_EQ(std::count(names.begin(), names.end(), "/tmp/zvrk-sim-a"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "/tmp/zvrk-sim-b"), 1);
    // No name of the whole result appears twice.
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
}

}  // namespace
}  // namespace zvrk
