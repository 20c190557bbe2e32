// Boot-ROM image loading against the simulated board on the virtual clock:
// the feed order for both families and every sign/encrypt combination,
// chunking, rate change, two files, and each failure of the load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bootrom/zvrk_img_loader.hpp"
#include "link/scripted_port.hpp"
#include "link/sim_fixture.hpp"
#include "sim_crypto.hpp"
#include "sim_family.hpp"
#include "sim_image.hpp"

namespace zvrk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ConsoleLines;
using test::SimBench;
using test::operator+;

using Ids = std::vector<std::uint8_t>;

// Each instance makes a directory under the system temp path, named with the process id and a
// per-process counter, so tests and parallel test processes never share one; it is removed with
// its contents on destruction.
class TempDir {
public:
    TempDir() {
        static int n = 0;
        path_ = fs::temp_directory_path() / ("zvrk-imgload-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps remove_all from throwing inside a destructor; a failure
        // only leaves the directory behind.
        fs::remove_all(path_, ec);
    }
    // Writes data to name inside the directory and returns the full path; writing the same name
    // again replaces the file, as the looped tests do.
    std::string write(const std::string& name, const Bytes& data) const {
        const auto p = (path_ / name).string();
        write_file_bytes(p, data);
        return p;
    }

private:
    fs::path path_;
};

// Byte i is seed + 7*i truncated to 8 bits, e.g. seed 0x31 gives 0x31, 0x38, 0x3f and so on,
// wrapping past 0xff, so buffers vary inside and differ per seed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// A board whose efuse enforces exactly what the image asks for.
struct SecureSetup {
    sim::BoardConfig board;
    sim::InterfaceImageRecipe image;
    sim::EcKey key;
};

// The efuse starts as zeros of the family's size. Signing generates a key pair and stores the hash
// of its raw public key in the efuse. Encryption takes an AES key of the type's length and a
// 16-byte IV from pattern and stores the key in the efuse. Every segment goes to address 0, and
// any nonzero sign becomes image sign 1.
SecureSetup secure_setup(const std::string& family, int sign, int encrypt, std::vector<Bytes> segments) {
    SecureSetup s;
    s.board.family = family;
    s.board.boot_sign = static_cast<std::uint8_t>(sign);
    s.board.boot_encrypt = static_cast<std::uint8_t>(encrypt);
    s.board.efuse_initial.assign(sim::family_facts(family).efuse_size, 0);
    s.image.family = family;
    for (auto& data : segments) s.image.segments.push_back({0, std::move(data)});
    if (sign != 0) {
        s.key = sim::EcKey::generate();
        s.image.sign = 1;
        s.image.key = &s.key;
        sim::put_public_key_hash(s.board.efuse_initial, sim::sha256(s.key.raw_public()));
    }
    if (encrypt != 0) {
        s.image.encrypt_type = encrypt;
        s.image.aes_key = pattern(sim::aes_key_length(encrypt), 0x31);
        s.image.aes_iv = pattern(16, 0x90);
        sim::put_boot_key(s.board.efuse_initial, family, s.image.aes_key, 0);
    }
    return s;
}

// Payload lengths of every logged command with this id, in the order the board received them.
std::vector<std::size_t> lengths_of(const sim::Board& board, std::uint8_t id) {
    std::vector<std::size_t> out;
    for (const auto& c : board.command_log())
        if (c.id == id) out.push_back(c.length);
    return out;
}

class ImgLoader : public ::testing::Test {
protected:
    // Each test starts from error code "FFFF", which the tests treat as no tool error recorded.
    void SetUp() override { set_error_code("FFFF"); }
    TempDir dir_;
};

struct Combo {
    std::string family;
    int sign;
    int encrypt;
    Ids blocks;  // between the boot header and the first segment header
};

// Expected ids: 0x55 sync, 0x10 boot info, 0x11 boot header, the blocks listed in the Combo, then
// 0x17 segment header and 0x18 chunks for each segment, then 0x19 check and 0x1a run.
TEST_F(ImgLoader, FeedsTheBlocksTheChipAsksForInOrder) {
    const std::vector<Combo> combos{
        {"zv320", 0, 0, {}},     {"zv320", 1, 0, {0x12, 0x14}},
        {"zv320", 0, 1, {0x16}}, {"zv320", 1, 2, {0x12, 0x14, 0x16}},
        {"zv31x", 0, 0, {}},     {"zv31x", 1, 0, {0x12, 0x13, 0x14, 0x15}},
        {"zv31x", 0, 2, {0x16}}, {"zv31x", 1, 1, {0x12, 0x13, 0x14, 0x15, 0x16}},  // boot info byte 4 = 0x05
    };
    for (const auto& c : combos) {
        SCOPED_TRACE(c.family + " sign " + std::to_string(c.sign) + " encrypt " + std::to_string(c.encrypt));
        // 8192 bytes make two full 4080-byte chunks plus 32, and 1024 bytes fit in one chunk,
        // which gives the three 0x18 and then one 0x18 expected below.
        auto setup = secure_setup(c.family, c.sign, c.encrypt, {pattern(8192, 1), pattern(1024, 2)});
        const auto image = sim::build_interface_image(setup.image);
        const auto file = dir_.write("image.bin", image.file);
        SimBench bench(setup.board);
        ConsoleLines console;
        ZVRK_Img_Loader loader(c.family);
        ASSERT_TRUE(loader.img_load_process(bench.name, 115200, 115200, file, ""));

        Ids expected{0x55, 0x10, 0x11};
        expected.insert(expected.end(), c.blocks.begin(), c.blocks.end());
        expected.insert(expected.end(), {0x17, 0x18, 0x18, 0x18, 0x17, 0x18, 0x19, 0x1a});
        EXPECT_EQ(bench.command_ids(), expected);
        EXPECT_EQ(bench.board->mode(), sim::Mode::EflashLoader) << "the image runs";
        EXPECT_TRUE(loader.link()->is_open()) << "the link stays open for the loader engine";
        EXPECT_EQ(console.count("sign is " + std::to_string(c.sign) + " encrypt is " + std::to_string(c.encrypt)), 1u);

        // The boot header goes out as 176 bytes for both families.
        EXPECT_EQ(lengths_of(*bench.board, 0x11), std::vector<std::size_t>{176});
        if (c.sign != 0) {
            // zv31x sends the public key and the signature twice, as ids 0x12/0x13 and 0x14/0x15;
            // zv320 sends each once.
            const std::size_t copies = c.family == "zv31x" ? 2 : 1;
            EXPECT_EQ(lengths_of(*bench.board, 0x12).size() + lengths_of(*bench.board, 0x13).size(), copies);
            // A 64-byte signature goes with its length word and CRC: 72 bytes.
            auto sig = lengths_of(*bench.board, 0x14);
            const auto sig2 = lengths_of(*bench.board, 0x15);
            sig.insert(sig.end(), sig2.begin(), sig2.end());
            EXPECT_EQ(sig, std::vector<std::size_t>(copies, 72));
        }
        if (c.encrypt != 0) {
            // The 16-byte IV travels in a 20-byte payload.
            EXPECT_EQ(lengths_of(*bench.board, 0x16), std::vector<std::size_t>{20});
        }
        EXPECT_EQ(lengths_of(*bench.board, 0x18), (std::vector<std::size_t>{4080, 4080, 32, 1024}));
    }
}

// With no segments, a signed zv31x load goes from the second signature copy straight to the 0x19
// check, with no 0x17 or 0x18.
TEST_F(ImgLoader, ZeroSegmentsGoStraightToTheCheck) {
    auto setup = secure_setup("zv31x", 1, 0, {});
    const auto file = dir_.write("empty.bin", sim::build_interface_image(setup.image).file);
    SimBench bench(setup.board);
    ZVRK_Img_Loader loader("zv31x");
    ASSERT_TRUE(loader.img_load_process(bench.name, 115200, 115200, file, ""));
    EXPECT_EQ(bench.command_ids(), (Ids{0x55, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x19, 0x1a}));
    EXPECT_EQ(loader.segment_count(), 0u);
}

TEST_F(ImgLoader, ReportsProgressPerChunk) {
    auto setup = secure_setup("zv320", 0, 0, {pattern(8192, 3)});
    const auto file = dir_.write("one.bin", sim::build_interface_image(setup.image).file);
    SimBench bench(setup.board);
    ConsoleLines console;
    std::vector<std::pair<long long, long long>> calls;
    ZVRK_Img_Loader loader("zv320");
    ASSERT_TRUE(
        loader.img_load_process(bench.name, 115200, 115200, file, "",
                                [&](long long cur, long long total, const std::string& status, const std::string&) {
                                    EXPECT_EQ(status, "img_load_main_process");
                                    calls.emplace_back(cur, total);
                                }));
    // The callback gets the running byte count after each chunk: 4080, then 4080 + 4080 = 8160,
    // then 8160 + 32 = 8192, always against the segment's 8192.
    EXPECT_EQ(calls, (std::vector<std::pair<long long, long long>>{{4080, 8192}, {8160, 8192}, {8192, 8192}}));
    EXPECT_EQ(console.count("4080/8192"), 1u);
    EXPECT_EQ(console.count("8192/8192"), 1u);
    EXPECT_EQ(console.count("segcnt is 1"), 1u);
    EXPECT_EQ(console.count("segdata_len is 8192"), 1u);
    // The fixed waits: the handshake's settle, 0.5 s after it, 0.1 s after the run.
    EXPECT_EQ(bench.clock.sleeps(), (std::vector<Clock::duration>{30ms, 500ms, 100ms}));
}

TEST_F(ImgLoader, LogsEachStepOfTheLoadInOrder) {
    auto setup = secure_setup("zv320", 0, 0, {pattern(112, 3)});
    const auto file = dir_.write("log.bin", sim::build_interface_image(setup.image).file);
    SimBench bench(setup.board);
    ConsoleLines console;
    ZVRK_Img_Loader loader("zv320");
    ASSERT_TRUE(loader.img_load_process(bench.name, 115200, 115200, file, ""));
    auto texts = console.texts();
    const std::string info_prefix = "data read is ";
    for (auto& t : texts)
        if (t.rfind(info_prefix, 0) == 0 && t.size() == info_prefix.size() + 32) t = info_prefix + "<16 bytes>";
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "========= image load =========",
                         "clean buf",
                         "send sync",
                         "ack is 4f4b",
                         "shake hand success",
                         "get_boot_info",
                         "data read is <16 bytes>",
                         "sign is 0 encrypt is 0",
                         "segcnt is 1",
                         "segdata_len is 112",
                         "112/112",
                         "run img",
                     }));
}

// Each file gets its own boot info, boot header, segment header, chunks and check; the sync
// happens once and the 0x1a run only after the second file. The 5000-byte segment takes two
// chunks, 4080 + 920.
TEST_F(ImgLoader, TwoFilesAreFedInTurnAndRunOnce) {
    auto a = secure_setup("zv320", 0, 0, {pattern(100, 4)});
    auto b = secure_setup("zv320", 0, 0, {pattern(5000, 5)});
    const auto f1 = dir_.write("a.bin", sim::build_interface_image(a.image).file);
    const auto f2 = dir_.write("b.bin", sim::build_interface_image(b.image).file);
    // The board comes from a's config, but both recipes are unsigned, unencrypted zv320, so one
    // board accepts both images.
    SimBench bench(a.board);
    ZVRK_Img_Loader loader("zv320");
    ASSERT_TRUE(loader.img_load_process(bench.name, 115200, 115200, f1, f2));
    EXPECT_EQ(bench.command_ids(), (Ids{0x55, 0x10, 0x11, 0x17, 0x18, 0x19, 0x10, 0x11, 0x17, 0x18, 0x18, 0x19, 0x1a}));
    EXPECT_EQ(bench.board->mode(), sim::Mode::EflashLoader);
}

struct RateCase {
    int handshake;
    int working;
    Clock::duration wait_min;  // the wait between the rate-change frame and the re-open
    Clock::duration wait_max;
};

TEST_F(ImgLoader, ChangesTheRateOnlyWhenTheRatesDiffer) {
    auto setup = secure_setup("zv31x", 0, 0, {pattern(4096, 6)});
    const auto file = dir_.write("r.bin", sim::build_interface_image(setup.image).file);
    const std::vector<RateCase> cases{
        {115200, 115200, {}, {}},
        // 2 x 110 bit times at 115200 baud is under 3 ms: the wait is 3 ms.
        {115200, 2000000, 3ms, 3ms},
        // At 9600 baud 2 x 110 bit times take 22.9 ms.
        {9600, 115200, 22900us, 22920us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.handshake) + " -> " + std::to_string(c.working));
        SimBench bench(setup.board);
        ConsoleLines console;
        ZVRK_Img_Loader loader("zv31x");
        ASSERT_TRUE(loader.img_load_process(bench.name, c.handshake, c.working, file, ""));
        const auto ids = bench.command_ids();
        const bool changed = c.working != c.handshake;
        // A rate change shows as exactly one 0x20 frame; equal rates send none.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x20), changed ? 1 : 0);
        // Host link and board both end at the working rate; in the unchanged case that is the
        // handshake rate too.
        EXPECT_EQ(loader.link()->if_get_rate(), c.working);
        EXPECT_EQ(bench.board->uart_rate(), static_cast<std::uint32_t>(c.working));
        if (changed) {
            EXPECT_EQ(ids[1], 0x20) << "right after the sync";
            EXPECT_EQ(lengths_of(*bench.board, 0x20), std::vector<std::size_t>{8});
            // The frame carries the rate the link was at, then the new one.
            EXPECT_NE(bench.board->log_text().find("host said it was at " + std::to_string(c.handshake)),
                      std::string::npos)
                << bench.board->log_text();
            EXPECT_EQ(console.count("processchange_rate,cmd=20,data len=0008"), 1u);
            // sleeps()[0] is the handshake's 30 ms settle, so index 1 is the wait after the
            // rate-change frame.
            const auto wait = bench.clock.sleeps().at(1);
            // 220 bits at 9600 baud take 22917 µs, which the 22900 to 22920 µs window brackets.
            EXPECT_GE(wait, c.wait_min);
            EXPECT_LE(wait, c.wait_max);
        }
    }
}

// With the sync never answered, the load returns false, records tool error 0050, logs "shake hand
// fail" twice and closes the link; the image file only has to exist.
TEST_F(ImgLoader, AnUnheardHandshakeSetsToolError0050AndClosesTheLink) {
    SimBench bench;
    sim::Fault f;
    f.kind = sim::FaultKind::NoSync;
    f.times = sim::Fault::kAlways;
    bench.board->faults().add(f);
    ConsoleLines console;
    ZVRK_Img_Loader loader("zv320");
    EXPECT_FALSE(loader.img_load_process(bench.name, 115200, 115200, dir_.write("x.bin", Bytes(200)), ""));
    EXPECT_EQ(get_error_code(), "0050");
    EXPECT_EQ(console.count("shake hand fail"), 2u);
    EXPECT_FALSE(loader.link()->is_open());
}

// what labels the failure messages, command is the id the fault hits, status is the code a
// FailStatus reply carries, logged lists lines that must appear, and link_open_after says whether
// the link is still open afterwards.
struct LoadFailure {
    const char* what;
    std::uint8_t command;
    sim::FaultKind kind;
    std::uint16_t status;
    std::vector<std::string> logged;
    bool link_open_after;
};

TEST_F(ImgLoader, EachFailedCommandEndsTheLoad) {
    // Status names are "fl", the four hex digits of the status and a name, e.g. 0x0204 gives
    // "fl0204(zvrk_img_bootheader_crc_error)". A refused run is the only case that leaves the link
    // open.
    const std::vector<LoadFailure> cases{
        {"rate change unanswered", 0x20, sim::FaultKind::Silence, 0, {"change rate fail", "shake hand fail"}, false},
        {"boot info refused",
         0x10,
         sim::FaultKind::FailStatus,
         0xFFFF,
         {"fail", "result: flffff(zvrk_fail)", "img load fail"},
         false},
        {"boot header refused",
         0x11,
         sim::FaultKind::FailStatus,
         0x0204,
         {"result: fl0204(zvrk_img_bootheader_crc_error)", "img load fail"},
         false},
        {"segment header unanswered", 0x17, sim::FaultKind::Silence, 0, {"img load fail"}, false},
        {"chunk refused",
         0x18,
         sim::FaultKind::ChecksumError,
         0,
         {"result: fl0103(zvrk_cmd_crc_error)", "img load fail"},
         false},
        {"check refused",
         0x19,
         sim::FaultKind::FailStatus,
         0x0217,
         {"result: fl0217(zvrk_img_hash_error)", "img load fail"},
         false},
        {"run refused", 0x1a, sim::FaultKind::FailStatus, 0x021b, {"img run fail"}, true},
    };
    // The 5000-byte segment needs two chunks, so a fault on 0x18 hits the first one and the second
    // is never sent.
    auto setup = secure_setup("zv320", 0, 0, {pattern(5000, 7)});
    const auto file = dir_.write("f.bin", sim::build_interface_image(setup.image).file);
    for (const auto& c : cases) {
        SimBench bench(setup.board);
        sim::Fault f;
        f.kind = c.kind;
        f.command = c.command;
        f.status = c.status;
        bench.board->faults().add(f);
        ConsoleLines console;
        ZVRK_Img_Loader loader("zv320");
        // Only the rate-change case asks for 2000000 baud, because 0x20 is sent only when the
        // rates differ.
        EXPECT_FALSE(loader.img_load_process(bench.name, 115200, c.command == 0x20 ? 2000000 : 115200, file, ""))
            << c.what;
        for (const auto& line : c.logged) EXPECT_GE(console.count(line), 1u) << c.what << ": " << line;
        const auto ids = bench.command_ids();
        EXPECT_EQ(ids.back(), c.command) << c.what << ": nothing is sent after the failed command";
        EXPECT_EQ(loader.link()->is_open(), c.link_open_after) << c.what;
        EXPECT_EQ(get_error_code(), "FFFF") << c.what << ": only a failed handshake records a tool error";
    }
}

TEST_F(ImgLoader, ACorruptImageIsRefusedByTheRom) {
    auto setup = secure_setup("zv31x", 0, 0, {pattern(300, 8)});
    Bytes image = sim::build_interface_image(setup.image).file;
    // Offset 40 lies within the 176-byte boot header.
    image[40] ^= 0xFF;  // inside the boot header: its CRC no longer matches
    SimBench bench(setup.board);
    ConsoleLines console;
    ZVRK_Img_Loader loader("zv31x");
    EXPECT_FALSE(loader.img_load_process(bench.name, 115200, 115200, dir_.write("bad.bin", image), ""));
    EXPECT_EQ(console.count("result: fl0204(zvrk_img_bootheader_crc_error)"), 1u);
    // Not reaching eflash-loader mode shows the corrupt image never ran.
    EXPECT_NE(bench.board->mode(), sim::Mode::EflashLoader);
}

// A 100-byte file is shorter than the 176-byte boot header: the host logs both lengths, sends 0x11
// with an empty payload rather than the 100 bytes it read, and the ROM answers 0x0201.
TEST_F(ImgLoader, AShortImageSendsAnEmptyPieceAndTheRomDecides) {
    SimBench bench;
    ConsoleLines console;
    ZVRK_Img_Loader loader("zv320");
    EXPECT_FALSE(loader.img_load_process(bench.name, 115200, 115200, dir_.write("short.bin", Bytes(100, 0xA5)), ""));
    EXPECT_EQ(console.count("read error,expected len=176"), 1u);
    EXPECT_EQ(console.count("read len=100"), 1u);
    EXPECT_EQ(lengths_of(*bench.board, 0x11), std::vector<std::size_t>{0});
    EXPECT_EQ(console.count("result: fl0201(zvrk_img_bootheader_len_error)"), 1u);
}

// A missing image file throws Error instead of returning false.
TEST_F(ImgLoader, AMissingImageFileRaises) {
    SimBench bench;
    ZVRK_Img_Loader loader("zv320");
    EXPECT_THROW(loader.img_load_process(bench.name, 115200, 115200, "/nonexistent/zvrk/image.bin", ""), Error);
}

// A loader for zv999 talking to a zv320 board stops after boot info 0x10 and returns false.
TEST_F(ImgLoader, AnUnknownChipTypeHasNoBootInfoDecoding) {
    auto setup = secure_setup("zv320", 0, 0, {pattern(64, 9)});
    const auto file = dir_.write("u.bin", sim::build_interface_image(setup.image).file);
    SimBench bench(setup.board);
    ZVRK_Img_Loader loader("zv999");
    EXPECT_FALSE(loader.img_load_process(bench.name, 115200, 115200, file, ""));
    EXPECT_EQ(bench.command_ids(), (Ids{0x55, 0x10})) << "nothing is fed without knowing sign and encrypt";
}

// The link is opened without a handshake; the main process then throws Error and the board logs no
// command at all.
TEST_F(ImgLoader, NoFeedBeforeAHandshake) {
    SimBench bench;
    ZVRK_Img_Loader loader("zv320");
    loader.link()->if_init(bench.name, 115200);
    EXPECT_THROW(loader.img_load_main_process(dir_.write("n.bin", Bytes(300))), Error);
    EXPECT_TRUE(bench.board->command_log().empty());
}

// boot_check_encrpt_sign compares its byte with the device's boot-info value and answers "OK" or
// "FL", and both "FL" cases here set error 0051. The handshake and main process are called
// directly instead of through img_load_process.
TEST_F(ImgLoader, BootCheckComparesImageByte4WithTheDevice) {
    auto setup = secure_setup("zv320", 0, 0, {pattern(64, 10)});
    const Bytes image = sim::build_interface_image(setup.image).file;
    const auto file = dir_.write("c.bin", image);
    SimBench bench(setup.board);
    ZVRK_Img_Loader loader("zv320");
    EXPECT_EQ(loader.boot_check_encrpt_sign(image[4]), "FL") << "no image file open yet";
    EXPECT_EQ(get_error_code(), "0051");
    set_error_code("FFFF");
    ASSERT_EQ(loader.img_load_shake_hand(bench.name, 115200, 115200), "");
    ASSERT_EQ(loader.img_load_main_process(file), "OK");
    EXPECT_EQ(loader.boot_check_encrpt_sign(image[4]), "OK");
    EXPECT_EQ(get_error_code(), "FFFF");
    // Flipping the lowest bit is enough to make the byte differ from the device's.
    EXPECT_EQ(loader.boot_check_encrpt_sign(image[4] ^ 1), "FL");
    EXPECT_EQ(get_error_code(), "0051");
    // The check rewinds: it reads the same 8 bytes every time.
    EXPECT_EQ(loader.boot_check_encrpt_sign(image[4]), "OK");
}

TEST_F(ImgLoader, EfuseReadKeepsTheBytesOutOfTheLog) {
    sim::BoardConfig cfg;
    cfg.family = "zv31x";
    cfg.efuse_initial.assign(256, 0);  // no lock bits: every byte reads back
    sim::put_public_key_hash(cfg.efuse_initial, pattern(32, 0x3c));
    SimBench bench(cfg);
    ConsoleLines console;
    ZVRK_Img_Loader loader("zv31x");
    // efuse_data must be a non-empty prefix of the board's efuse, fetched with one 0x41 frame
    // carrying an 8-byte payload.
    ASSERT_TRUE(loader.efuse_read_process(bench.name, 115200, 115200));
    const Bytes efuse = bench.board->efuse();
    ASSERT_FALSE(loader.efuse_data().empty());
    EXPECT_EQ(loader.efuse_data(),
              Bytes(efuse.begin(), efuse.begin() + static_cast<std::ptrdiff_t>(loader.efuse_data().size())));
    EXPECT_EQ(lengths_of(*bench.board, 0x41), std::vector<std::size_t>{8});
    // Eight efuse bytes from offset 28, as hex, must appear nowhere in the console; only the byte
    // count is logged.
    const std::string some_efuse_hex = bytes_to_hex(ByteView(efuse).subspan(28, 8));
    EXPECT_FALSE(console.any_contains(some_efuse_hex));
    EXPECT_EQ(console.count("data_read: " + std::to_string(loader.efuse_data().size()) + " bytes"), 1u);
    EXPECT_EQ(console.count("finished"), 1u);
}

// Signature blocks whose length word and file disagree: a scripted ROM takes
// whatever arrives, so the payload the host builds shows.
struct SignatureCase {
    const char* what;
    std::uint32_t length_word;
    std::size_t bytes_after;          // file bytes after the length word
    std::optional<std::size_t> sent;  // payload of the load_signature frame; absent: refused before sending
    // Whether the host logs the short-read line for the signature block.
    bool logs_short;
};

// The file is a 176-byte header of zeros, a 68-byte block of 0x11 sent as the public key, the
// length word, then bytes_after bytes of 0x22. The sent payload counts the length word: 4 + 68 =
// 72 for a whole block, 4 + 30 = 34 when the file ends early, against an expected 64 + 4 = 68
// after the word.
TEST_F(ImgLoader, SignatureBlockLengthComesFromItsLengthWord) {
    const std::vector<SignatureCase> cases{
        {"whole block", 64, 68, 72, false},
        {"file ends inside the signature", 64, 30, 34, true},
        {"corrupt length larger than any frame", 0xFFFFFFF0U, 70000, std::nullopt, true},
    };
    for (const auto& c : cases) {
        VirtualClock clock;
        ScopedClock scoped(clock);
        test::ScriptedDevice rom("scripted-rom-sig");
        const Bytes ok = test::bytes_of("OK");
        rom.reply_with(ok);  // sync
        // "OK", a little-endian 16-bit length of 16, then 16 boot-info bytes, so boot-info byte n
        // sits at index 4 + n.
        Bytes info = ok + Bytes{16, 0} + Bytes(16, 0);
        info[4 + 4] = 1;  // zv320: sign type in byte 4
        rom.reply_with(info);
        rom.reply_with(ok);   // boot header
        rom.reply_with(ok);   // public key
        rom.reply_with(ok);   // signature
        rom.reply_with(ok);   // check
        // A zero header means segment count 0, so after the signature the host goes straight to
        // the check.
        Bytes image(176, 0);  // segment count 0
        image.resize(176 + 68, 0x11);
        append_u32_le(image, c.length_word);
        image.resize(image.size() + c.bytes_after, 0x22);

        ConsoleLines console;
        ZVRK_Img_Loader loader("zv320");
        ASSERT_EQ(loader.img_load_shake_hand(rom.name(), 115200, 115200), "");
        const auto file = dir_.write("sig.bin", image);
        if (c.sent) {
            EXPECT_EQ(loader.img_load_main_process(file), "OK") << c.what;
        } else {
            EXPECT_THROW(loader.img_load_main_process(file), Error) << c.what;
        }
        std::optional<std::size_t> sent;
        for (const auto& w : rom.script().written)
            if (!w.empty() && w[0] == 0x14) sent = read_u16_le(w, 2);
        EXPECT_EQ(sent, c.sent) << c.what;
        // Computed in 64 bits; for the corrupt case 0xFFFFFFF0 + 4 gives 4294967284.
        const std::string expected_len = std::to_string(std::uint64_t{c.length_word} + 4);
        EXPECT_EQ(console.count("read signature error,expected len=" + expected_len), c.logs_short ? 1u : 0u) << c.what;
        if (c.sent && c.logs_short) {
            EXPECT_EQ(console.count("read len=" + std::to_string(*c.sent)), 1u) << c.what;
        }
    }
}

// Lengths the simulated ROM would refuse (an encrypted segment that is not
// whole blocks): a scripted ROM reports them so the rounding shows.
struct Rounding {
    int encrypt;
    std::vector<std::size_t> chunks;
};

// The segment header reply reports 8200 bytes. Type 1 rounds that up to 8208 (513 × 16) and sends
// 4080, 4080, 48; types 2 and 0 send 8200 as 4080, 4080, 40.
TEST_F(ImgLoader, EncryptType1RoundsSegmentLengthsUpToWholeBlocks) {
    for (const auto& r : std::vector<Rounding>{{1, {4080, 4080, 48}}, {2, {4080, 4080, 40}}, {0, {4080, 4080, 40}}}) {
        VirtualClock clock;
        ScopedClock scoped(clock);
        test::ScriptedDevice rom("scripted-rom");
        const Bytes ok = test::bytes_of("OK");
        rom.reply_with(ok);  // sync
        Bytes info = ok + Bytes{16, 0} + Bytes(16, 0);
        info[4 + 4] = static_cast<std::uint8_t>(r.encrypt << 2);  // zv31x: encrypt type in bits 2-3 of byte 4
        rom.reply_with(info);
        rom.reply_with(ok);                      // boot header
        if (r.encrypt != 0) rom.reply_with(ok);  // IV
        Bytes seg_header = ok + Bytes{16, 0} + Bytes(16, 0);
        // Index 4 + 4 is segment-header byte 4, after "OK" and the length.
        put_u32_le(seg_header, 4 + 4, 8200);
        rom.reply_with(seg_header);
        for (std::size_t i = 0; i < r.chunks.size(); ++i) rom.reply_with(ok);
        rom.reply_with(ok);  // check
        Bytes image(176, 0);
        // Offset 120 of the boot header holds the segment count, 1 here.
        put_u32_le(image, 120, 1);
        // 176 header, 20 IV block, 16 segment header, 8208 rounded data and 64 spare bytes of
        // 0x77, so even the rounded read finds enough data.
        image.resize(176 + 20 + 16 + 8208 + 64, 0x77);

        ZVRK_Img_Loader loader("zv31x");
        ASSERT_EQ(loader.img_load_shake_hand(rom.name(), 115200, 115200), "");
        EXPECT_EQ(loader.img_load_main_process(dir_.write("enc.bin", image)), "OK") << r.encrypt;
        std::vector<std::size_t> chunks;
        for (const auto& w : rom.script().written)
            if (!w.empty() && w[0] == 0x18) chunks.push_back(read_u16_le(w, 2));
        EXPECT_EQ(chunks, r.chunks) << "encrypt type " << r.encrypt;
    }
}

}  // namespace
}  // namespace zvrk
