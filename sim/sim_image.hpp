#pragma once
// Interface images as the simulated boot ROM takes them, built here
// independently of the station's image builder so that tests can hand-build
// images (and corrupt any piece). Also the efuse placement of the boot key
// hash and the boot decryption key, and the simulator's eflash loader file.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim_crypto.hpp"
#include "sim_family.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::sim {

struct ImageSegment {
    std::uint32_t dest = 0;  // segment header bytes 0-3: load address in RAM (0: the family's load address)
    Bytes data;              // zero-filled to whole 16-byte blocks in the image
};

struct InterfaceImageRecipe {
    std::string family = "zv320";
    std::vector<ImageSegment> segments;
    std::uint32_t magic = kBootHeaderMagic;
    int sign = 0;                     // 1: ECDSA P-256 signature blocks
    const EcKey* key = nullptr;       // signs (first copy)
    const EcKey* cosigner = nullptr;  // dual-CPU second copy; none: `key` again
    int encrypt_type = 0;             // 1 AES-128, 2 AES-256, 3 AES-192 (CBC)
    Bytes aes_key;                    // at least as long as the type needs
    Bytes aes_iv = Bytes(16, 0);
    int key_sel = 0;
    bool crc_ignore = false;
    bool hash_ignore = false;
    std::uint32_t bootentry = 0;
};

struct InterfaceImage {
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    Bytes file;
    Bytes hash_input;  // IV block (when encrypting) + segment headers and data as stored
    Bytes hash;        // SHA-256 of hash_input, also in boot header bytes 132-163
    // Where each piece begins in `file`.
    std::size_t public_key = npos;
    std::size_t public_key2 = npos;
    std::size_t signature = npos;
    std::size_t signature2 = npos;
    std::size_t aes_iv = npos;
    std::vector<std::size_t> segment_headers;
    std::vector<std::size_t> segment_data;
};

InterfaceImage build_interface_image(const InterfaceImageRecipe& recipe);

// Length of the AES key for a boot header encrypt type (1: 16, 2: 32, 3: 24).
std::size_t aes_key_length(int encrypt_type);

// Where the boot ROM takes its decryption key from:
//  zv320: efuse bytes 92 on (key slot 4, continuing into slot 5), as many as
//         the encrypt type needs;
//  zv31x: key bytes 0-15 from the "lo" slot and 16-31 from the "hi" slot:
//         key_sel 0 and 2: lo = slot 4, hi = slot 3; 1 and 3: lo = slot 3, hi = slot 4.
Bytes boot_decryption_key(const std::string& family, ByteView efuse, int encrypt_type, int key_sel);
// Puts a key where boot_decryption_key finds it (efuse bytes only, no locks).
void put_boot_key(Bytes& efuse, const std::string& family, ByteView key, int key_sel);
// The boot public key hash: slots 0 and 1 (bytes 28-59); for the second CPU
// of zv31x, hash bytes 0-15 in slot 5 and 16-31 in slot 6.
void put_public_key_hash(Bytes& efuse, ByteView hash, int cpu = 0);

// The eflash loader file of the simulator: a 176-byte boot header, one
// segment header and a RAM image whose first two words are the initial stack
// pointer and the entry address, loaded at the family's load address. The
// zv31x file waives data CRC and hash checks, since hosts patch its byte 220
// (the crystal code) before loading it.
Bytes build_eflash_loader_image(const std::string& family);

}  // namespace zvrk::sim
