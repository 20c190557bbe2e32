// The files of the image builders: an output that exists and is no regular
// file is refused and left as it was, with nothing written; efuse data and
// mask files are owner-only; an input that is no regular file, empty where
// firmware belongs, or larger than the largest flash is refused before it is
// read and before anything is written. Device nodes and FIFOs are made inside
// the test's own folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "image/img_fixture.hpp"
#include "image/zvrk_efuse_boothd_create.hpp"
#include "image/zvrk_img_create.hpp"

namespace zvrk::test {
namespace {

namespace fs = std::filesystem;

enum class Node { fifo, device, directory };

const char* name_of(Node n) {
    switch (n) {
        case Node::fifo: return "FIFO";
        case Node::device: return "character device";
        case Node::directory: return "directory";
    }
    return "?";
}

// Makes a node of that kind; false when this user may not (a device node
// needs root). The device has the numbers of the null device, so even a
// builder that wrongly wrote through it would change nothing.
bool make_node(Node kind, const fs::path& path) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Node::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
        case Node::device: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        case Node::directory: return fs::create_directory(path);
    }
    return false;
}

bool is_node(Node kind, const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    switch (kind) {
        case Node::fifo: return S_ISFIFO(st.st_mode);
        case Node::device: return S_ISCHR(st.st_mode);
        case Node::directory: return S_ISDIR(st.st_mode);
    }
    return false;
}

// Watches a FIFO from another thread: a reader that opens it is noted and let
// go at once (a writer opens and closes it), so code that wrongly reads a FIFO
// fails the test instead of hanging it.
class FifoWatch {
public:
    explicit FifoWatch(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~FifoWatch() {
        stop_ = true;
        thread_.join();
    }
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;
    bool opened() const { return opened_; }

private:
    void run() {
        while (!stop_) {
            // Succeeds only while someone has the FIFO open for reading.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                opened_ = true;
                ::close(fd);
            } else {
                std::this_thread::yield();
            }
        }
    }
    fs::path path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

bool owner_only(const fs::path& path) {
    const auto p = fs::status(path).permissions();
    return (p & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none &&
           (p & fs::perms::owner_read) != fs::perms::none;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(accepted)";
}

class BuildFiles : public AppDirTest {
protected:
    // A single-CPU image configuration; every file under the program directory.
    void config(int sign = 0) {
        write_file_bytes(dir_.file("bh.bin"), boot_header(sign, 0, 0));
        write_file_bytes(dir_.file("fw.bin"), pattern(100));
        write_file_bytes(dir_.file("seg.bin"), Bytes(12, 0));
        write_file_bytes(dir_.file("efuse.bin"), Bytes(128, 0));
        write_file_bytes(dir_.file("efuse_mask.bin"), Bytes(128, 0));
        const KeyPair& k = key_pair("a");
        put("img/img_create_cfg.ini",
            "[Img_Cfg]\nboot_header_file = bh.bin\nsegdata_file = fw.bin\nsegheader_file = seg.bin\n"
            "publickey_file = " +
                k.pub + "\nprivatekey_file_uecc = " + k.priv +
                "\nbootinfo_file = out/bootinfo.bin\nimg_file = out/img.bin\nwhole_img_file = out/whole.bin\n"
                "efuse_file = efuse.bin\nefuse_mask_file = efuse_mask.bin\n");
    }
    void set(const std::string& key, const std::string& value) {
        QZConfigParser cfg(dir_.file("img/img_create_cfg.ini"));
        cfg.set("Img_Cfg", key, value);
        cfg.write();
    }
    bool build(const std::string& img_type) { return img_create({"-i", img_type}, "chip", "zv320", dir_.file("img")); }
    // No image file was written and the efuse files are as the test made them.
    void expect_nothing_written(const std::string& except = "") {
        for (const char* out : {"out/bootinfo.bin", "out/img.bin", "out/whole.bin"})
            if (except != out) {
                EXPECT_FALSE(exists(out)) << out;
            }
        for (const char* f : {"efuse.bin", "efuse_mask.bin"})
            if (except != f) {
                EXPECT_EQ(bytes(f), Bytes(128, 0)) << f;
            }
    }
    static const std::string kBhCfg;
};

const std::string BuildFiles::kBhCfg =
    "[BOOTHEADER_CFG]\nmagic_code = 0x4b52565a\nflashcfg_magic_code = 0x47464346\nio_mode = 4\n"
    "[EFUSE_CFG]\nef_sf_aes_mode = 1\nef_key_slot_2_w0 = 0x11223344\n";

// Every output of the image builder, as a FIFO, a device node or a directory:
// the build fails naming it, the node stays, and nothing else is written.
TEST_F(BuildFiles, ImageOutputsThatAreNoRegularFilesAreRefused) {
    const struct {
        const char* key;
        const char* img_type;
    } outputs[] = {{"bootinfo_file", "media"},
                   {"img_file", "media"},
                   {"whole_img_file", "if"},
                   {"efuse_file", "media"},
                   {"efuse_mask_file", "media"}};
    for (const Node kind : {Node::fifo, Node::device, Node::directory}) {
        for (const auto& o : outputs) {
            SCOPED_TRACE(std::string(o.key) + " as a " + name_of(kind));
            config();
            const std::string node = std::string("nodes/") + o.key;
            if (!make_node(kind, dir_.path() / node)) {
                ASSERT_NE(::geteuid(), 0u) << "mknod failed as root";
                continue;  // device nodes need root
            }
            set(o.key, node);
            std::optional<FifoWatch> watch;
            if (kind == Node::fifo) watch.emplace(dir_.path() / node);
            const std::string what = error_of([&] { build(o.img_type); });
            EXPECT_EQ(what, "output " + dir_.file(node) + " exists and is not a regular file");
            if (watch) {
                EXPECT_FALSE(watch->opened()) << "the builder opened the FIFO";
            }
            EXPECT_TRUE(is_node(kind, dir_.path() / node));
            expect_nothing_written();
            fs::remove_all(dir_.path() / "nodes");
        }
    }
}

// The boot header (with flash_para.bin beside it) and the efuse files: a node
// in the place of any of them fails that build and is left as it was.
TEST_F(BuildFiles, BootHeaderAndEfuseOutputsThatAreNoRegularFilesAreRefused) {
    const auto cfg = put("cfg.ini", kBhCfg);
    const char* const targets[] = {"o/bh.bin", "o/flash_para.bin", "o/efuse.bin", "o/efuse_mask.bin"};
    for (const Node kind : {Node::fifo, Node::device, Node::directory}) {
        for (const std::string target : targets) {
            SCOPED_TRACE(target + " as a " + name_of(kind));
            if (!make_node(kind, dir_.path() / target)) {
                ASSERT_NE(::geteuid(), 0u) << "mknod failed as root";
                continue;
            }
            std::optional<FifoWatch> watch;
            if (kind == Node::fifo) watch.emplace(dir_.path() / target);
            if (target.find("efuse") == std::string::npos) {
                EXPECT_FALSE(bootheader_create_do("chip", "zv320", cfg, "BOOTHEADER_CFG", std::string("o/bh.bin")));
                EXPECT_EQ(console_.count("bootheader_create_do  fail!!"), 1u);
                // The console folds its lines to lower case.
                std::string says = "output " + dir_.file(target) + " exists and is not a regular file";
                for (char& ch : says) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                EXPECT_TRUE(console_.contains(says)) << console_.all();
            } else {
                EXPECT_EQ(error_of([&] { efuse_create_process("chip", "zv320", cfg, std::string("o/efuse.bin")); }),
                          "output " + dir_.file(target) + " exists and is not a regular file");
            }
            if (watch) {
                EXPECT_FALSE(watch->opened()) << "the builder opened the FIFO";
            }
            EXPECT_TRUE(is_node(kind, dir_.path() / target));
            std::vector<std::string> written;
            for (const auto& e : fs::directory_iterator(dir_.path() / "o"))
                if (e.path() != dir_.path() / target) written.push_back(e.path().filename().string());
            EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
            fs::remove_all(dir_.path() / "o");
            console_.clear();
        }
    }
}

// Efuse data holds AES keys in the clear: every writer makes it and its mask
// readable by the owner only, also where the files were readable before.
TEST_F(BuildFiles, EfuseFilesAreOwnerOnly) {
    const auto cfg = put("cfg.ini", kBhCfg);
    const struct {
        const char* name;
        std::function<void()> write;
        const char* data;
        const char* mask;
    } writers[] = {
        {"efuse files by default name", [&] { efuse_create_process("chip", "zv320", cfg); },
         "chip/efuse_bootheader/efusedata.bin", "chip/efuse_bootheader/efusedata_mask.bin"},
        {"efuse files by given name", [&] { efuse_create_process("chip", "zv31x", cfg, std::string("x/e.bin")); },
         "x/e.bin", "x/e_mask.bin"},
        {"station entry", [&] { efuse_boothd_create_process("chip", "zv320", cfg); },
         "chip/efuse_bootheader/efusedata.bin", "chip/efuse_bootheader/efusedata_mask.bin"},
        {"single-CPU image", [&] { ASSERT_TRUE(build("media")); }, "efuse.bin", "efuse_mask.bin"},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        config();
        for (const char* f : {w.data, w.mask}) {
            fs::create_directories((dir_.path() / f).parent_path());
            write_file_bytes(dir_.file(f), Bytes(256, 0));
            fs::permissions(dir_.path() / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::others_read);
        }
        w.write();
        EXPECT_TRUE(owner_only(dir_.path() / w.data));
        EXPECT_TRUE(owner_only(dir_.path() / w.mask));
    }
}

// The same for the dual-CPU family, whose builds and co-signing rewrite the
// efuse files of both CPUs.
TEST_F(BuildFiles, DualCpuEfuseFilesAreOwnerOnly) {
    write_file_bytes(dir_.file("bh.bin"), boot_header(1, 1, 0));
    write_file_bytes(dir_.file("fw.bin"), pattern(64));
    write_file_bytes(dir_.file("seg.bin"), Bytes(12, 0));
    std::string text;
    for (const char* cpu : {"CPU0", "CPU1"}) {
        const KeyPair& k = key_pair(cpu);
        text += std::string("[Img_") + cpu +
                "_Cfg]\nboot_header_file = bh.bin\nsegdata_file = fw.bin\nsegheader_file = seg.bin\n"
                "publickey_file = " +
                k.pub + "\nprivatekey_file_uecc = " + k.priv +
                "\naes_key_org = 000102030405060708090a0b0c0d0e0f\naes_iv = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
                "bootinfo_file = out/bi_" +
                cpu + ".bin\nimg_file = out/img_" + cpu + ".bin\nefuse_file = e_" + cpu + ".bin\nefuse_mask_file = m_" +
                cpu + ".bin\n";
    }
    put("img/img_create_cfg.ini", text);
    for (const char* f : {"e_CPU0.bin", "m_CPU0.bin", "e_CPU1.bin", "m_CPU1.bin"}) {
        write_file_bytes(dir_.file(f), Bytes(256, 0));
        fs::permissions(dir_.path() / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    ASSERT_TRUE(img_create({"-c", "all", "-s", "cpu0"}, "zv31x", "zv31x", dir_.file("img")));
    for (const char* f : {"e_CPU0.bin", "m_CPU0.bin", "e_CPU1.bin", "m_CPU1.bin"})
        EXPECT_TRUE(owner_only(dir_.path() / f)) << f;
}

// Inputs of an image build that are a FIFO (which must not block the build),
// empty where firmware belongs, or larger than the largest flash (a sparse
// file: nothing of it is written or read): refused by name before anything is
// read or written.
TEST_F(BuildFiles, InputsAreRefusedBeforeTheyAreRead) {
    enum class Fault { fifo, empty, oversize };
    const struct {
        const char* key;
        const char* img_type;
        int sign;
        Fault fault;
        const char* says;
    } cases[] = {
        {"segdata_file", "media", 0, Fault::fifo, "it is no regular file"},
        {"segdata_file", "if", 0, Fault::fifo, "it is no regular file"},
        {"segheader_file", "if", 0, Fault::fifo, "it is no regular file"},
        {"boot_header_file", "media", 0, Fault::fifo, "it is no regular file"},
        {"publickey_file", "media", 1, Fault::fifo, "it is no regular file"},
        {"privatekey_file_uecc", "media", 1, Fault::fifo, "it is no regular file"},
        {"segdata_file", "media", 0, Fault::empty, "is empty (0 bytes): there is no firmware"},
        {"segdata_file", "if", 0, Fault::empty, "is empty (0 bytes): there is no firmware"},
        {"segdata_file", "media", 0, Fault::oversize,
         "it is 2147483648 bytes, more than the largest flash holds (268435456 bytes)"},
        {"segdata_file", "if", 0, Fault::oversize,
         "it is 2147483648 bytes, more than the largest flash holds (268435456 bytes)"},
        {"boot_header_file", "media", 0, Fault::oversize,
         "it is 2147483648 bytes, more than the largest flash holds (268435456 bytes)"},
        {"privatekey_file_uecc", "media", 1, Fault::oversize,
         "it is 2147483648 bytes, more than the largest flash holds (268435456 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.img_type + " " + c.says);
        config(c.sign);
        const fs::path input = dir_.path() / "in" / c.key;
        fs::create_directories(input.parent_path());
        std::optional<FifoWatch> watch;
        if (c.fault == Fault::fifo) {
            ASSERT_TRUE(make_node(Node::fifo, input));
            watch.emplace(input);
        } else {
            write_file_bytes(input.string(), Bytes{});
            if (c.fault == Fault::oversize) fs::resize_file(input, 2ull << 30);
        }
        set(c.key, input.string());
        const std::string what = error_of([&] { build(c.img_type); });
        EXPECT_NE(what.find(input.string()), std::string::npos) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        if (watch) {
            EXPECT_FALSE(watch->opened()) << "the builder opened the FIFO";
        }
        expect_nothing_written();
        watch.reset();
        fs::remove_all(input.parent_path());
    }
}

}  // namespace
}  // namespace zvrk::test
