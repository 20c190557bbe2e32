/*
 * Builds one boot image from one configuration section. It reads the boot header and its sign and
 * encrypt flags, loads the signing key names and the AES key and IV when the flags ask for them,
 * and assembles the payload from the segment files. It then encrypts the payload, hashes the IV
 * block and payload, patches the header with the hash and count, signs when asked and writes the
 * outputs. Key, IV and output checks and all reads come before the first write. read_image_config,
 * cfg_value and split_blanks give this build and its callers access to the configuration.
 */
#include "family/zvrk_img_build.hpp"

#include <filesystem>

#include "family/zvrk_image_io.hpp"

namespace zvrk::img {

namespace fs = std::filesystem;

namespace {

// A segment data file zero-filled to whole 16-byte blocks. An empty one would
// make an image without code that still builds and programs.
Bytes read_segment_data(const std::string& name) {
    const fs::path path = resolve_app_path(name);
    // Padding to 16 bytes gives AES whole blocks in either mode, and the length and CRC then count
    // the zero fill. Example: a 100-byte file becomes 112 bytes.
    Bytes data = read_file_padded(path, 16);
    if (data.empty()) throw Error("segment data file " + path.string() + " is empty (0 bytes): there is no firmware");
    return data;
}

// Every file the build writes, looked at before anything is written: an
// output that is a device or a FIFO fails the build with the old files intact.
void require_outputs(const QZConfigParser& cfg, const std::string& sec, bool media) {
    // A media build writes a boot info file and an image file, while an interface build writes one
    // whole file. The efuse files are checked only when the section names them.
    const std::vector<std::string> keys =
        media ? std::vector<std::string>{"bootinfo_file", "img_file"} : std::vector<std::string>{"whole_img_file"};
    for (const std::string& key : keys) require_output_file(resolve_app_path(cfg_value(cfg, sec, key)));
    for (const char* key : {"efuse_file", "efuse_mask_file"})
        if (cfg.has_option(sec, key)) require_output_file(resolve_app_path(cfg.get(sec, key)));
}

struct Payload {
    Bytes bytes;
    std::uint32_t count = 0;  // img_len: segments (interface) or bytes (media)
};

// Interface image: per segment its 16-byte header, then its zero-filled data.
Payload interface_payload(const std::vector<std::string>& headers, const std::vector<std::string>& datas) {
    Payload p;
    for (std::size_t i = 0; i < datas.size(); ++i) {
        const Bytes data = read_segment_data(datas[i]);
        const Bytes seg = read_file_whole(resolve_app_path(headers[i]));
        // Bytes 0-11 of the 16-byte header; a longer file would shift the image.
        if (seg.size() != 12) throw Error("segment header file " + headers[i] + " must hold 12 bytes");
        Bytes length;
        // The length is that of the padded data, so a 100-byte file is recorded as 112, and the
        // CRC also covers the zero fill.
        append_u32_le(length, static_cast<std::uint32_t>(data.size()));
        Bytes crc;
        append_u32_le(crc, crc32(data));
        // The 12 header bytes get the length at bytes 4-7 and the CRC at bytes 8-11, and crc_block
        // then appends the CRC32 of those 12 bytes to make the 16-byte segment header.
        const Bytes h = crc_block(img_create_update_segheader(seg, length, crc));
        p.bytes.insert(p.bytes.end(), h.begin(), h.end());
        p.bytes.insert(p.bytes.end(), data.begin(), data.end());
    }
    // For an interface image the count is the number of segments, not bytes.
    p.count = static_cast<std::uint32_t>(datas.size());
    return p;
}

}  // namespace

QZConfigParser read_image_config(const std::string& config) {
    std::error_code ec;
    if (!fs::is_regular_file(config, ec)) throw Error("cannot read image configuration file " + config);
    return QZConfigParser(config);
}

QZConfigParser read_image_config(const std::string& config, const std::string& section, const ImageKeyOverrides& keys) {
    QZConfigParser cfg = read_image_config(config);
    // A section that is missing fails the build on its first key, by name.
    if (cfg.has_section(section)) {
        if (!keys.aes_key_org.empty()) cfg.set(section, "aes_key_org", keys.aes_key_org);
        if (!keys.aes_iv.empty()) cfg.set(section, "aes_iv", keys.aes_iv);
    }
    return cfg;
}

std::string cfg_value(const QZConfigParser& cfg, const std::string& section, const std::string& key) {
    if (!cfg.has_option(section, key)) throw Error("image configuration has no " + key + " in [" + section + "]");
    return cfg.get(section, key);
}

// Only the space character separates, so tabs stay part of a name. Examples: "a.bin b.bin" gives
// {"a.bin", "b.bin"}; "a  b" gives {"a", "", "b"}; "" gives {""}. The result always holds at least
// one entry.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find(' ', from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

BuildOutcome build_image(const QZConfigParser& cfg, const BuildLayout& layout) {
    const std::string& sec = layout.section;
    const bool media = layout.flash_img != 0;
    BuildOutcome out;

    std::vector<std::string> seg_headers;
    if (!media) seg_headers = split_blanks(cfg_value(cfg, sec, "segheader_file"));
    std::vector<std::string> seg_datas = split_blanks(cfg_value(cfg, sec, "segdata_file"));
    // A media image uses only the first listed data file, and resize(1) drops the others.
    // split_blanks never returns an empty list, so front() below has an entry.
    if (media) seg_datas.resize(1);

    Bytes header = read_file_whole(resolve_app_path(cfg_value(cfg, sec, "boot_header_file")));
    // The flags come from byte 116 of the boot header, which must hold at least 176 bytes.
    out.info = img_create_get_sign_encrypt_info(header);
    const SignEncryptInfo& info = out.info;

    std::string publickey_file, privatekey_file;
    if (info.sign != 0) {
        printf("Image need sign");
        publickey_file = cfg_value(cfg, sec, "publickey_file");
        // The key file names are looked up here, so a missing key fails the build before any
        // output is touched.
        privatekey_file = cfg_value(cfg, sec, "privatekey_file_uecc");
    }

    Sha256 hash_input;
    Secret key;
    Bytes iv_block;
    // The IV block is the 16-byte IV followed by its CRC32, 20 bytes in all. It is hashed first
    // and the payload after it.
    if (info.encrypt_type != 0) {
        printf("Image need encrypt ", info.encrypt_type);
        Secret all(decode_hex_quietly(cfg_value(cfg, sec, "aes_key_org"), "aes_key_org"));
        // Example: encrypt type 2 needs a 32-byte key, so a 16-byte aes_key_org throws here.
        const std::size_t n = aes_key_length(info.encrypt_type);
        // A longer key would be cut without a word: the chip would get another key than the one given.
        if (all.bytes().size() != n)
            throw Error("aes_key_org holds " + std::to_string(all.bytes().size()) + " bytes; encrypt type " +
                        std::to_string(info.encrypt_type) + " (AES-" + std::to_string(n * 8) + ") needs " +
                        std::to_string(n));
        // The key is kept only after its length has passed. Both key and all are Secret, so their
        // bytes are cleansed when they are destroyed.
        key = std::move(all);
        const Bytes iv = decode_hex_quietly(cfg_value(cfg, sec, "aes_iv"), "aes_iv");
        // The boot ROM takes a 20-byte IV block: any other IV length is refused.
        if (iv.size() != 16) throw Error("aes_iv must be 16 bytes, not " + std::to_string(iv.size()));
        iv_block = crc_block(iv);
        hash_input.update(iv_block);
    }

    // This check comes after the key and IV reads but before any output check or file write. A
    // FAIL outcome therefore writes nothing, and its hash covers only the IV block, if there is
    // one.
    if (!media && seg_headers.size() != seg_datas.size()) {
        printf("Segheader count and segdata count not match");
        out.status = "FAIL";
        out.hash = hash_input.final();
        return out;
    }

    require_outputs(cfg, sec, media);
    Payload payload;
    if (media) {
        payload.bytes = read_segment_data(seg_datas.front());
        // For a media image the count is the payload length in bytes, including the zero fill.
        payload.count = static_cast<std::uint32_t>(payload.bytes.size());
    } else {
        payload = interface_payload(seg_headers, seg_datas);
    }
    if (info.encrypt_type != 0) {
        // Only the 16 IV bytes go to AES, not the CRC that follows them in the block.
        const Bytes iv(iv_block.begin(), iv_block.begin() + 16);
        // Media images are encrypted in CTR mode and interface images in CBC mode. The payload is
        // whole 16-byte blocks because the data is padded and each segment header is 16 bytes.
        encrypt_in_place(payload.bytes, key.bytes(), iv, layout.flash_img);
    }
    // The hash is taken after encryption, so the hash and the signature cover the bytes as
    // written.
    hash_input.update(payload.bytes);
    out.hash = hash_input.final();
    printf("Image hash is ", bytes_to_hex(out.hash));

    // This writes the count at offset 120 and the hash at 132, then the header CRC.
    header = img_create_update_bootheader(std::move(header), out.hash, payload.count, layout.cut_header);

    Bytes blocks;
    // Only a sign value of 1 produces key and signature blocks.
    if (info.sign == 1) {
        const SignResult s = img_create_sign_data(out.hash, privatekey_file, publickey_file);
        // All public key copies come before all signature copies: with 2 copies the order is key,
        // key, signature, signature.
        for (int i = 0; i < layout.block_copies; ++i)
            blocks.insert(blocks.end(), s.public_key_block.begin(), s.public_key_block.end());
        for (int i = 0; i < layout.block_copies; ++i)
            blocks.insert(blocks.end(), s.signature_block.begin(), s.signature_block.end());
        out.public_key_hash = s.public_key_hash;
    }
    // iv_block is empty when the image is not encrypted, so nothing is added then.
    blocks.insert(blocks.end(), iv_block.begin(), iv_block.end());

    if (media) {
        printf("Write flash img");
        // The boot info file is the header followed by the blocks, and the image file is the
        // payload alone.
        write_file_whole(resolve_app_path(cfg_value(cfg, sec, "bootinfo_file")), {ByteView(header), ByteView(blocks)});
        write_file_whole(resolve_app_path(cfg_value(cfg, sec, "img_file")), {ByteView(payload.bytes)});
    } else {
        printf("Write if img");
        write_file_whole(resolve_app_path(cfg_value(cfg, sec, "whole_img_file")),
                         {ByteView(header), ByteView(blocks), ByteView(payload.bytes)});
    }

    if (!key.empty()) {
        Bytes k32 = key.bytes();
        k32.resize(32, 0);
        // The key is zero-extended: a 16-byte AES-128 key becomes its 16 bytes followed by 16 zero
        // bytes.
        out.k32 = Secret(std::move(k32));
    }
    out.status = "OK";
    return out;
}

}  // namespace zvrk::img
