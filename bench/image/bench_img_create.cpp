// A 4 MiB firmware built as a signed, AES-128-CTR encrypted media image,
// beside the openssl command doing the same work (encrypt, hash, sign) on the
// same data, in one run. Prints both times and their ratio; the best of
// several rounds counts, as the machine is shared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/zvrk_img_create.hpp"
#include "util/zvrk_utils.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace zvrk;

namespace {

int run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/zvrk_bench_img_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    set_app_path(dir);
    set_console_sink([](std::string_view) {});
    const std::string priv = (dir / "priv.pem").string();
    const std::string pub = (dir / "pub.pem").string();
    if (run({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", priv}) != 0 ||
        run({"openssl", "ec", "-in", priv, "-pubout", "-out", pub}) != 0) {
        std::fprintf(stderr, "openssl is needed for this benchmark\n");
        return 1;
    }
    Bytes fw(4u << 20);
    for (std::size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    write_file_bytes((dir / "fw.bin").string(), fw);
    Bytes header(176, 0);
    put_u32_le(header, 0, 0x4b52565a);
    put_u32_le(header, 116, 1 | (1 << 2));  // sign 1, AES-128
    write_file_bytes((dir / "bh.bin").string(), header);
    write_file_bytes((dir / "efuse.bin").string(), Bytes(128, 0));
    write_file_bytes((dir / "efuse_mask.bin").string(), Bytes(128, 0));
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
    double ours = 1e9, theirs = 1e9;
    bool ok = true;
    // Interleaved, so both see the same load on the machine.
    for (int r = 0; r < rounds; ++r) {
        ours = std::min(ours, seconds([&] { ok = ok && img_create({}, "x", "zv320", dir.string(), cfg); }));
        const double t = seconds([&] {
            ok = ok && run({"openssl", "enc", "-aes-128-ctr", "-nopad", "-K", key, "-iv", iv, "-in", fw_file, "-out",
                            enc_file}) == 0;
            ok = ok && run({"openssl", "dgst", "-sha256", "-binary", "-out", (dir / "h.bin").string(), enc_file}) == 0;
            ok = ok &&
                 run({"openssl", "dgst", "-sha256", "-sign", priv, "-out", (dir / "sig.der").string(), enc_file}) == 0;
        });
        theirs = std::min(theirs, t);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ok) {
        std::fprintf(stderr, "a build failed\n");
        return 1;
    }
    std::printf("4 MiB signed AES-128-CTR media image, best of %d rounds\n", rounds);
    std::printf("  zvrk image builder                      %8.1f ms\n", ours * 1e3);
    std::printf("  openssl enc + dgst -sha256 + dgst -sign %8.1f ms\n", theirs * 1e3);
    std::printf("  ratio (ours / openssl)                  %8.2f (target at most 0.5)\n", ours / theirs);
    return 0;
}
