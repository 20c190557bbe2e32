// libFuzzer target: arbitrary boot-ROM replies while the boot-ROM image loader
// syncs, changes the rate, feeds an interface image and runs it (or reads the
// efuse). The first byte picks the family, whether the rate changes and which
// job runs; the rest is the ROM's side, one chunk per host write (a length
// byte, then that many bytes). Whatever the ROM answers, the host only ever
// sends well-formed frames, the image pieces it sends are the file's bytes in
// order (nothing made up, repeated or skipped), and a load reported as a
// success ended with a check and a run of the image.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/bootrom_reply.
#include <cstddef>
#include <cstdint>

#include "bootrom/zvrk_img_loader.hpp"
#include "fuzz_support.hpp"

using namespace zvrk;
using zvrk::fuzz::check;

namespace {

constexpr std::uint8_t kCheckImage = 0x19;
constexpr std::uint8_t kRunImage = 0x1a;
constexpr std::uint8_t kChangeRate = 0x20;
constexpr std::uint8_t kEfuseRead = 0x41;

// A small interface image: boot header (2 segments), signature and key
// blocks' room, segment headers and data. Its content is only a source of
// bytes here: the ROM's replies decide how much of it the host sends.
Bytes image_bytes() {
    Bytes b(176, 0);
    b[0] = 'Z';
    b[1] = 'V';
    b[2] = 'R';
    b[3] = 'K';
    put_u32_le(b, 120, 2);
    for (std::size_t i = 0; i < 3000; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    put_u32_le(b, 176 + 68, 64);  // a signature length where a signed image has one
    return b;
}

bool is_sync_burst(const Bytes& w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](std::uint8_t x) { return x == 0x55; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& dir = fuzz::scratch("zvrk_bootrom_reply_fuzz");
    static const Bytes image = [&] {
        Bytes b = image_bytes();
        write_file_bytes((dir / "image.bin").string(), b);
        return b;
    }();
    VirtualClock clock;
    ScopedClock scoped(clock);
    const std::string family = (data[0] & 1) != 0 ? "zv31x" : "zv320";
    const int working = (data[0] & 2) != 0 ? 2000000 : 115200;
    const bool efuse = (data[0] & 4) != 0;
    fuzz::PlayedDevice device("fuzz-bootrom", ByteView(data + 1, size - 1), fuzz::PlayedDevice::Kind::AnswersWrites);

    ZVRK_Img_Loader loader(family);
    HandshakeSettings hs;
    hs.shake_hand_retry = 1 + (data[0] >> 3) % 2;
    bool ok = false;
    try {
        if (efuse) {
            ok = loader.efuse_read_process(device.name(), 115200, working, {}, hs);
            check(loader.efuse_data().size() <= 0xFFFF);
        } else {
            ok = loader.img_load_process(device.name(), 115200, working, (dir / "image.bin").string(), "", {}, hs);
        }
    } catch (const Error&) {
        ok = false;
    }
    loader.close_if();

    // Every write is a sync burst or one whole frame; image pieces are the file in order.
    Bytes sent;
    std::vector<std::uint8_t> ids;
    for (const Bytes& w : device.peer().writes) {
        if (is_sync_burst(w)) continue;
        check(w.size() >= 4 && w.size() == 4u + read_u16_le(w, 2));
        ids.push_back(w[0]);
        if (w[0] >= 0x11 && w[0] <= 0x18) sent.insert(sent.end(), w.begin() + 4, w.end());
        if (w[0] == kChangeRate) check(read_u32_le(w, 8) == static_cast<std::uint32_t>(working));
    }
    check(sent.size() <= image.size() && std::equal(sent.begin(), sent.end(), image.begin()));
    if (ok && !efuse) check(ids.size() >= 2 && ids.back() == kRunImage && ids[ids.size() - 2] == kCheckImage);
    if (ok && efuse) check(!ids.empty() && ids.back() == kEfuseRead);
    return 0;
}
