// A 4 MiB firmware built as a signed, AES-128-CTR encrypted media image,
// beside the openssl command doing the same work (encrypt, hash, sign) on the
// same data, in one run. Prints both times and their ratio; the best of
// several rounds counts, as the machine is shared.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/bench_util.hpp"
#include "image/zvrk_img_create.hpp"
#include "util/zvrk_utils.hpp"

namespace fs = std::filesystem;
using namespace zvrk;
using bench::run_quietly;
using bench::seconds_of;

int main() {
    // Keys, images and configuration all live here and are removed when main returns.
    const bench::ScratchDir scratch("img");
    const fs::path& dir = scratch.path();
    // The builder's data tree is the scratch directory, and its console text is thrown away so
    // nothing is printed between the rounds.
    set_app_path(dir);
    set_console_sink([](std::string_view) {});
    const std::string priv = (dir / "priv.pem").string();
    const std::string pub = (dir / "pub.pem").string();
    // A P-256 key pair for signing; run_quietly gives -1 when openssl cannot be started, so a
    // missing openssl ends here with status 1.
    if (run_quietly({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", priv}) != 0 ||
        run_quietly({"openssl", "ec", "-in", priv, "-pubout", "-out", pub}) != 0) {
        std::fprintf(stderr, "openssl is needed for this benchmark\n");
        return 1;
    }
    // 4 << 20 is 4194304 bytes, filled with varying values.
    Bytes fw(4u << 20);
    for (std::size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    write_file_bytes((dir / "fw.bin").string(), fw);
    // A 176-byte boot header, all zero but the word at offset 0 and the flag word at 116, both
    // written little-endian; the efuse image and its mask are 128 zero bytes each.
    Bytes header(176, 0);
    put_u32_le(header, 0, 0x4b52565a);
    put_u32_le(header, 116, 1 | (1 << 2));  // sign 1, AES-128
    write_file_bytes((dir / "bh.bin").string(), header);
    write_file_bytes((dir / "efuse.bin").string(), Bytes(128, 0));
    write_file_bytes((dir / "efuse_mask.bin").string(), Bytes(128, 0));
    // The same key and IV go into the builder's configuration and onto openssl's -K and -iv, so
    // both sides encrypt the same data the same way.
    const std::string key = "2b7e151628aed2a6abf7158809cf4f3c";
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    const std::string cfg = (dir / "img_create_cfg.ini").string();
    write_file_bytes(cfg, as_bytes("[Img_Cfg]\nboot_header_file = bh.bin\nsegdata_file = fw.bin\n"
                                   "publickey_file = pub.pem\nprivatekey_file_uecc = priv.pem\n"
                                   "aes_key_org = " +
                                   key + "\naes_iv = " + iv +
                                   "\nbootinfo_file = bootinfo.bin\nimg_file = img.bin\n"
                                   "efuse_file = efuse.bin\nefuse_mask_file = efuse_mask.bin\n"));

    const std::string fw_file = (dir / "fw.bin").string();
    const std::string enc_file = (dir / "enc.bin").string();
    const int rounds = 5;
    // Starting at 1e9 seconds, so the first round's time always replaces it and min then keeps the
    // best round.
    double ours = 1e9, theirs = 1e9;
    bool ok = true;
    // Interleaved, so both see the same load on the machine.
    for (int r = 0; r < rounds; ++r) {
        // No family options, chip name "x", family zv320 and the scratch directory as image
        // directory; once ok is false, the && skips every later build, though each round is still
        // timed.
        ours = std::min(ours, seconds_of([&] { ok = ok && img_create({}, "x", "zv320", dir.string(), cfg); }));
        // Three separate openssl processes (encrypt, hash, sign), so their start-up time counts in
        // the openssl side.
        const double t = seconds_of([&] {
            ok = ok && run_quietly({"openssl", "enc", "-aes-128-ctr", "-nopad", "-K", key, "-iv", iv, "-in", fw_file,
                                    "-out", enc_file}) == 0;
            ok = ok && run_quietly(
                           {"openssl", "dgst", "-sha256", "-binary", "-out", (dir / "h.bin").string(), enc_file}) == 0;
            ok = ok && run_quietly({"openssl", "dgst", "-sha256", "-sign", priv, "-out", (dir / "sig.der").string(),
                                    enc_file}) == 0;
        });
        theirs = std::min(theirs, t);
    }
    // When any build or openssl step failed, no times are printed and the status is 1.
    if (!ok) {
        std::fprintf(stderr, "a build failed\n");
        return 1;
    }
    std::printf("4 MiB signed AES-128-CTR media image, best of %d rounds\n", rounds);
    std::printf("  zvrk image builder                      %8.1f ms\n", ours * 1e3);
    std::printf("  openssl enc + dgst -sha256 + dgst -sign %8.1f ms\n", theirs * 1e3);
    // A ratio under 1 means the builder was faster than the three openssl commands together.
    std::printf("  ratio (ours / openssl)                  %8.2f (target at most 0.5)\n", ours / theirs);
    return 0;
}
