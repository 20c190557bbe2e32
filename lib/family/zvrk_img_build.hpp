#pragma once
// The image build both families share: segment files to payload, zero-fill,
// CRCs, AES, the image hash, boot header update, signing and output files.
// Each family adds its sections, block copies and efuse update.
#include <optional>
#include <string>

#include "family/zvrk_family.hpp"
#include "family/zvrk_img_common.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::img {

struct BuildLayout {
    std::string section;     // image configuration section the keys come from
    int flash_img = 1;       // 1 media image, 0 interface image
    int block_copies = 1;    // public key and signature blocks per image (2 in the dual-CPU family)
    bool cut_header = true;  // keep only the first 176 bytes of the boot header file
};

struct BuildOutcome {
    std::string status;  // "OK" or "FAIL"
    // SHA-256 of the hash input (IV block and the image data as written):
    // what the image's signature, and a co-signature, sign.
    Bytes hash;
    SignEncryptInfo info;
    std::optional<Bytes> public_key_hash;  // present when the image was signed
    Secret k32;                            // the AES key zero-filled to 32 bytes; empty unencrypted
};

// Builds one image from `section` of the image configuration and writes its
// files; the efuse update is the caller's. File names are taken relative to
// app_path unless absolute. "FAIL" (nothing written) when the interface
// image's segment header and data files differ in count; zvrk::Error for a
// missing key, an unreadable, empty or oversized input, an output that exists
// and is no regular file (all before anything is written), bad hex, or a key
// or IV whose length the encrypt type does not take.
BuildOutcome build_image(const QZConfigParser& cfg, const BuildLayout& layout);

// The image configuration file; zvrk::Error when it cannot be read, rather
// than a configuration without sections.
QZConfigParser read_image_config(const std::string& config);

// The image configuration file with `keys` in place of aes_key_org and
// aes_iv of `section` (each only when not empty), in memory only.
QZConfigParser read_image_config(const std::string& config, const std::string& section, const ImageKeyOverrides& keys);

// A key of the section; zvrk::Error naming section and key when missing.
std::string cfg_value(const QZConfigParser& cfg, const std::string& section, const std::string& key);
// A value split at single blanks, as the file lists are written.
std::vector<std::string> split_blanks(const std::string& text);

}  // namespace zvrk::img
