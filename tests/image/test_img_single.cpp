// Single-CPU firmware images: media and interface images, zero-fill, AES,
// hash, signature and the efuse update, checked with the openssl command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "image/img_fixture.hpp"
#include "image/zvrk_img_create.hpp"
#include "zv320/zv320_package.hpp"

namespace zvrk::test {
namespace {

const char* const kKeyHex = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";
const char* const kIvHex = "0f0e0d0c0b0a09080706050403020100";

// Builds images in a program directory and checks the output bytes against values computed by the
// openssl command through oracle_.
class SingleImage : public AppDirTest {
protected:
    // An image configuration with every key, files in the program directory.
    std::string config(const Bytes& header, std::size_t firmware_len = 100, const std::string& extra = "") {
        write_file_bytes(dir_.file("bh.bin"), header);
        write_file_bytes(dir_.file("fw.bin"), pattern(firmware_len));
        write_file_bytes(dir_.file("fw2.bin"), pattern(40, 2));
        // Segment header files: only the first four bytes are expected in the output; the length
        // and CRC words after them are rewritten by the build.
        write_file_bytes(dir_.file("seg1.bin"), Bytes{0x00, 0x00, 0x01, 0x22, 9, 9, 9, 9, 9, 9, 9, 9});
        write_file_bytes(dir_.file("seg2.bin"), Bytes{0x00, 0x10, 0x01, 0x22, 0, 0, 0, 0, 0, 0, 0, 0});
        // The efuse data and mask files start as 128 zero bytes; the tests read byte 0, the key
        // slots and the 32-bit lock word at offset 124.
        write_file_bytes(dir_.file("efuse.bin"), Bytes(128, 0));
        write_file_bytes(dir_.file("efuse_mask.bin"), Bytes(128, 0));
        const KeyPair& k = key_pair("a");
        return put("img/img_create_cfg.ini",
                   "[Img_Cfg]\nboot_header_file = bh.bin\nsegdata_file = fw.bin\nsegheader_file = seg1.bin\n"
                   "publickey_file = " +
                       k.pub + "\nprivatekey_file_uecc = " + k.priv +
                       "\n"
                       "aes_key_org = " +
                       key_for(header, kKeyHex) + "\naes_iv = " + kIvHex +
                       "\nbootinfo_file = out/bootinfo.bin\n"
                       "img_file = out/img.bin\nwhole_img_file = out/whole.bin\nefuse_file = efuse.bin\n"
                       "efuse_mask_file = efuse_mask.bin\n" +
                       extra);
    }
    bool build(const std::vector<std::string>& options) {
        return img_create(options, "chip", "zv320", dir_.file("img"));
    }
    // Returns the first n bytes of the configured key, so n must not exceed the 32 bytes of
    // kKeyHex.
    Bytes key(std::size_t n) const {
        const Bytes k = hexstr_to_bytearray(kKeyHex);
        return Bytes(k.begin(), k.begin() + static_cast<long>(n));
    }
    Bytes iv() const { return hexstr_to_bytearray(kIvHex); }

    OracleFiles oracle_;
};

// One media build. bootinfo is the expected bootinfo size, cipher is the openssl cipher name (null
// when unencrypted), and lock is the expected efuse lock word.
struct MediaCase {
    int sign, encrypt_type;
    std::size_t bootinfo;
    const char* cipher;
    std::size_t key_len;
    std::uint8_t efuse_byte0;
    std::uint32_t lock;
};

// 100 bytes of firmware: 112 bytes of image, bootinfo 176/196/316/336.
TEST_F(SingleImage, MediaImagesAgainstOpenssl) {
    // Encrypted cases set kFlashKeyLocks, signed cases set kHashLocks, and the signed, encrypted
    // case sets both.
    const std::uint32_t kFlashKeyLocks = (1u << 21) | (1u << 22) | (1u << 28) | (1u << 29);
    const std::uint32_t kHashLocks = (1u << 19) | (1u << 20);
    // bootinfo sizes: the 176-byte base, plus a 20-byte IV block when encrypted (196), plus 140
    // bytes for the public key and signature when signed (316). Both together give 336.
    const MediaCase cases[] = {
        {0, 0, 176, nullptr, 0, 0x00, 0},
        {0, 1, 196, "aes-128-ctr", 16, 0x81, kFlashKeyLocks},
        {0, 2, 196, "aes-256-ctr", 32, 0x83, kFlashKeyLocks},
        {0, 3, 196, "aes-192-ctr", 24, 0x82, kFlashKeyLocks},
        {1, 0, 316, nullptr, 0, 0x04, kHashLocks},
        {1, 1, 336, "aes-128-ctr", 16, 0x85, kHashLocks | kFlashKeyLocks},
    };
    for (const MediaCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sign) + "/" + std::to_string(c.encrypt_type));
        config(boot_header(c.sign, c.encrypt_type, 0));
        ASSERT_TRUE(build({}));  // no -i: a media image
        const Bytes bootinfo = bytes("out/bootinfo.bin");
        const Bytes img = bytes("out/img.bin");
        ASSERT_EQ(bootinfo.size(), c.bootinfo);
        // Zero-fill pads to a multiple of 16: 100 bytes become 112.
        const Bytes plain = zero_filled(pattern(100));
        ASSERT_EQ(plain.size(), 112u);
        Bytes hash_input;
        if (c.cipher != nullptr) {
            EXPECT_EQ(img, oracle_.enc(c.cipher, key(c.key_len), iv(), plain));
            // The IV block is the last 20 bytes of bootinfo: the 16-byte IV followed by its 4-byte
            // CRC.
            const Bytes iv_block(bootinfo.end() - 20, bootinfo.end());
            EXPECT_EQ(iv_block, with_crc(iv()));
            // For encrypted images the hash covers the IV block followed by the ciphertext. For
            // plain images it covers the image alone.
            hash_input = cat(iv_block, img);
        } else {
            EXPECT_EQ(img, plain);
            hash_input = img;
        }
        const Bytes hash = oracle_.sha256(hash_input);
        // bootinfo layout: the SHA-256 at 132..164 and the padded image length at 120. The header
        // CRC at 172 covers the first 172 bytes.
        EXPECT_EQ(Bytes(bootinfo.begin() + 132, bootinfo.begin() + 164), hash);
        EXPECT_EQ(word(bootinfo, 120), 112u);
        EXPECT_EQ(word(bootinfo, 172), crc32(ByteView(bootinfo).first(172)));

        const Bytes efuse = bytes("efuse.bin");
        const Bytes mask = bytes("efuse_mask.bin");
        EXPECT_EQ(efuse[0], c.efuse_byte0);
        // Mask byte 0 becomes 0xFF whatever the case, and the mask's lock word matches the data's
        // lock word.
        EXPECT_EQ(mask[0], 0xFF);
        EXPECT_EQ(word(efuse, 124), c.lock);
        EXPECT_EQ(word(mask, 124), c.lock);
        if (c.cipher != nullptr) {
            Bytes k32 = key(c.key_len);
            // A 16- or 24-byte key sits zero-padded in the 32-byte efuse slot at 60..92, and the
            // whole slot is masked.
            k32.resize(32, 0);
            EXPECT_EQ(Bytes(efuse.begin() + 60, efuse.begin() + 92), k32);
            EXPECT_EQ(Bytes(mask.begin() + 60, mask.begin() + 92), Bytes(32, 0xFF));
        }
        if (c.sign == 1) {
            const KeyPair& k = key_pair("a");
            const Bytes raw = oracle_.raw_public(k.pub);
            // Public key block at 176..244: 64 raw bytes plus a CRC, 68 bytes in total.
            EXPECT_EQ(Bytes(bootinfo.begin() + 176, bootinfo.begin() + 244), with_crc(raw));
            // Signature block at 244..316, 72 bytes: a length word of 64, the signature at 4..68,
            // and a CRC of the first 68 bytes at 68.
            const Bytes sig_block(bootinfo.begin() + 244, bootinfo.begin() + 316);
            EXPECT_EQ(word(sig_block, 0), 64u);
            EXPECT_EQ(word(sig_block, 68), crc32(ByteView(sig_block).first(68)));
            EXPECT_TRUE(oracle_.verify(k.pub, hash_input, ByteView(sig_block).subspan(4, 64)));
            // Efuse bytes 28..60 hold the SHA-256 of the raw public key.
            EXPECT_EQ(Bytes(efuse.begin() + 28, efuse.begin() + 60), oracle_.sha256(raw));
        }
    }
}

TEST_F(SingleImage, WholeBlocksGetNoFillAndIgnoredFieldsStayAsConfigured) {
    // 64 bytes is already four whole blocks, so no fill is added. The last two arguments mark the
    // header CRC and the hash as ignored, and the header's bytes 132..176 must stay 0xA5.
    config(boot_header(0, 0, 0, true, true), 64);
    ASSERT_TRUE(build({"-i", "media"}));
    EXPECT_EQ(bytes("out/img.bin"), pattern(64));
    const Bytes bootinfo = bytes("out/bootinfo.bin");
    EXPECT_EQ(word(bootinfo, 120), 64u);
    for (std::size_t i = 132; i < 176; ++i) EXPECT_EQ(bootinfo[i], 0xA5) << i;
    EXPECT_EQ(console_.count("hash ignored"), 1u);
    EXPECT_EQ(console_.count("header crc ignored"), 1u);

    // Signed: the hash is written although hash_ignore is set.
    config(boot_header(1, 0, 0, false, true), 64);
    ASSERT_TRUE(build({}));
    const Bytes signed_info = bytes("out/bootinfo.bin");
    EXPECT_EQ(Bytes(signed_info.begin() + 132, signed_info.begin() + 164), oracle_.sha256(pattern(64)));
}

// key_at selects which efuse key region is checked: 60 for the 32-byte slot, 92 for the 16-byte
// one, 0 for neither.
struct IfCase {
    int encrypt_type, key_sel;
    std::uint8_t byte0;
    std::size_t key_at;  // efuse offset of the key data, 0: none
    std::uint32_t lock;
};

TEST_F(SingleImage, InterfaceImagesAndTheirEfuseKeys) {
    const std::uint32_t slots23 = (1u << 21) | (1u << 22) | (1u << 28) | (1u << 29);
    const std::uint32_t slot4 = (1u << 13) | (1u << 23) | (1u << 30);
    const IfCase cases[] = {
        {0, 0, 0x00, 60, slots23}, {0, 1, 0x00, 60, slots23}, {0, 2, 0x00, 0, 0}, {1, 0, 0x81, 92, slot4},
        {1, 1, 0x81, 92, slot4},   {2, 0, 0x83, 0, 0},        {3, 0, 0x82, 0, 0},  // AES-192 is efuse mode 2
    };
    for (const IfCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.encrypt_type) + "/" + std::to_string(c.key_sel));
        config(boot_header(0, c.encrypt_type, c.key_sel));
        ASSERT_TRUE(build({"--img_type=if"}));
        const Bytes whole = bytes("out/whole.bin");
        // The interface payload starts after the 176-byte header, or after 196 bytes when the
        // 20-byte IV block is present.
        const std::size_t start = c.encrypt_type != 0 ? 196 : 176;
        ASSERT_EQ(whole.size(), start + 16 + 112);
        // For interface images word 120 holds the segment count, not the image length.
        EXPECT_EQ(word(whole, 120), 1u);
        // CRCs computed outside this code, with Python:
        //   d = bytes(((i*31 + 7) ^ (i >> 8)) & 0xff for i in range(100)) + bytes(12)
        //   zlib.crc32(d) == 0x34d1266d
        //   zlib.crc32(bytes([0, 0, 1, 0x22]) + struct.pack('<II', 112, 0x34d1266d)) == 0xd85b8383
        Bytes seg = {0x00, 0x00, 0x01, 0x22};
        // The expected segment header: the four bytes from seg1.bin, the padded length 112, the
        // CRC of the padded data, and the CRC of those first 12 bytes.
        append_u32_le(seg, 112);
        append_u32_le(seg, 0x34d1266d);
        append_u32_le(seg, 0xd85b8383);
        const Bytes plain = cat(seg, zero_filled(pattern(100)));
        const Bytes stored(whole.begin() + static_cast<long>(start), whole.end());
        if (c.encrypt_type == 0) {
            EXPECT_EQ(stored, plain);
        } else {
            // Type 1 maps to 16 bytes, 2 to 32 and 3 to 24, giving for example "aes-256-cbc".
            // Interface images use CBC, while media images use CTR.
            const std::size_t n = c.encrypt_type == 1 ? 16 : c.encrypt_type == 2 ? 32 : 24;
            EXPECT_EQ(stored, oracle_.enc("aes-" + std::to_string(n * 8) + "-cbc", key(n), iv(), plain));
        }
        // The hash covers everything after the 176-byte header, which includes the IV block when
        // the image is encrypted.
        const Bytes hash_input(whole.begin() + 176, whole.end());
        EXPECT_EQ(Bytes(whole.begin() + 132, whole.begin() + 164), oracle_.sha256(hash_input));
        const Bytes efuse = bytes("efuse.bin");
        const Bytes mask = bytes("efuse_mask.bin");
        EXPECT_EQ(efuse[0], c.byte0);
        EXPECT_EQ(word(efuse, 124), c.lock);
        EXPECT_EQ(word(mask, 124), c.lock);
        // Rows with key select 2, or encrypt type 2 or 3, expect lock word 0 and leave mask bytes
        // 60..108 untouched.
        if (c.key_at == 60) {
            // Unencrypted: 32 zero bytes, masked and locked.
            EXPECT_EQ(Bytes(mask.begin() + 60, mask.begin() + 92), Bytes(32, 0xFF));
            EXPECT_EQ(Bytes(efuse.begin() + 60, efuse.begin() + 92), Bytes(32, 0));
        } else if (c.key_at == 92) {
            EXPECT_EQ(Bytes(efuse.begin() + 92, efuse.begin() + 108), key(16));
            EXPECT_EQ(Bytes(mask.begin() + 92, mask.begin() + 108), Bytes(16, 0xFF));
        } else {
            EXPECT_EQ(Bytes(mask.begin() + 60, mask.begin() + 108), Bytes(48, 0));
        }
    }
}

TEST_F(SingleImage, InterfaceImageOfTwoSegments) {
    config(boot_header(0, 0, 0), 100, "");
    // Rewrites the configuration with space-separated lists, pairing fw.bin with seg1.bin and
    // fw2.bin with seg2.bin.
    QZConfigParser c(dir_.file("img/img_create_cfg.ini"));
    c.set("Img_Cfg", "segdata_file", "fw.bin fw2.bin");
    c.set("Img_Cfg", "segheader_file", "seg1.bin seg2.bin");
    c.write();
    ASSERT_TRUE(build({"-i", "if"}));
    const Bytes whole = bytes("out/whole.bin");
    EXPECT_EQ(word(whole, 120), 2u);
    // Two segments: 176 + (16 + 112) + (16 + 48), where fw2.bin's 40 bytes pad to 48.
    ASSERT_EQ(whole.size(), 176u + 16 + 112 + 16 + 48);
    // The second segment header starts at 304, and its length word at +4 holds the padded 48.
    EXPECT_EQ(word(whole, 176 + 16 + 112 + 4), 48u);
    EXPECT_EQ(Bytes(whole.begin() + 176 + 16 + 112 + 16, whole.end()), zero_filled(pattern(40, 2)));
}

TEST_F(SingleImage, SegmentCountMismatchWritesNothing) {
    config(boot_header(0, 0, 0));
    QZConfigParser c(dir_.file("img/img_create_cfg.ini"));
    c.set("Img_Cfg", "segheader_file", "seg1.bin seg2.bin");
    c.write();
    // Two header files against one data file make the build fail before any output file or efuse
    // change is written.
    EXPECT_FALSE(build({"-i", "if"}));
    EXPECT_EQ(console_.count("segheader count and segdata count not match"), 1u);
    EXPECT_EQ(console_.count("fail to create images!"), 1u);
    EXPECT_FALSE(exists("out/whole.bin"));
    EXPECT_EQ(bytes("efuse.bin"), Bytes(128, 0));
}

// IV of another length, key shorter or longer than the type needs, bad hex:
// errors that name the lengths, and no key material in the message. A longer
// key is refused rather than cut: the chip would get another key than given.
TEST_F(SingleImage, BadKeyMaterialRaisesWithoutQuotingIt) {
    // 66 hex digits, that is 33 bytes, one more than any type needs.
    const std::string k33 = std::string(kKeyHex) + "ab";
    const struct {
        const char* key;
        std::string value;
        int encrypt_type;
        const char* says;
    } cases[] = {
        {"aes_iv", "0f0e0d0c0b0a090807060504030201", 1, "aes_iv must be 16 bytes, not 15"},
        {"aes_iv", "0f0e0d0c0b0a0908070605040302010000", 1, "aes_iv must be 16 bytes, not 17"},
        {"aes_key_org", "00112233445566778899aabbccddeeff", 2, "holds 16 bytes; encrypt type 2 (AES-256) needs 32"},
        {"aes_key_org", "00112233445566778899aabbccddeeXX", 1, "aes_key_org is not hex text"},
        {"aes_key_org", k33, 1, "holds 33 bytes; encrypt type 1 (AES-128) needs 16"},
        {"aes_key_org", kKeyHex, 1, "holds 32 bytes; encrypt type 1 (AES-128) needs 16"},
        {"aes_key_org", kKeyHex, 3, "holds 32 bytes; encrypt type 3 (AES-192) needs 24"},
        {"aes_key_org", k33, 2, "holds 33 bytes; encrypt type 2 (AES-256) needs 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.value.size()) + " digits, type " +
                     std::to_string(c.encrypt_type));
        config(boot_header(0, c.encrypt_type, 0));
        QZConfigParser cfg(dir_.file("img/img_create_cfg.ini"));
        cfg.set("Img_Cfg", c.key, c.value);
        cfg.write();
        try {
            build({});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            // The message must contain neither the leading hex of the key nor that of the IV.
            EXPECT_EQ(std::string(e.what()).find("00112233"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("0f0e0d0c"), std::string::npos) << e.what();
        }
        // A refused key material setting writes no image.
        EXPECT_FALSE(exists("out/img.bin"));
    }
    // A quote left open in the configuration file: file and line, not the text.
    const std::string open_quote[] = {std::string("aes_key_org = \"") + kKeyHex,
                                      std::string("aes_key_org = \"") + kKeyHex + "\" " + kIvHex};
    for (const std::string& line : open_quote) {
        // The label is chosen by comparing the address with the first array element.
        SCOPED_TRACE(&line == &open_quote[0] ? "unbalanced quote" : "text after the quoted value");
        config(boot_header(0, 1, 0));
        std::string text = dir_.read("img/img_create_cfg.ini");
        const std::string good = "aes_key_org = " + key_for(boot_header(0, 1, 0), kKeyHex);
        ASSERT_NE(text.find(good), std::string::npos);
        // Swaps the well-formed key line for the broken one and writes the file back as raw text.
        text.replace(text.find(good), good.size(), line);
        put("img/img_create_cfg.ini", text);
        try {
            build({});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("img_create_cfg.ini:"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("00112233"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("0f0e0d0c"), std::string::npos) << e.what();
        }
    }
    config(boot_header(1, 0, 0));
    QZConfigParser cfg(dir_.file("img/img_create_cfg.ini"));
    // Key pair b's public key does not match key pair a's private key, and the build must throw.
    cfg.set("Img_Cfg", "publickey_file", key_pair("b").pub);  // not the private key's
    cfg.write();
    EXPECT_THROW(build({}), Error);
}

// Everything a signed, encrypted build prints, in both cases of hex and with
// the PEM text, holds neither the AES key nor the private key.
TEST_F(SingleImage, SecretsNeverReachTheConsole) {
    config(boot_header(1, 2, 0));
    ASSERT_TRUE(build({}));
    const KeyPair& k = key_pair("a");
    // Prints the private key in text form so its scalar can be searched for in the console output.
    const auto text = run_tool({"openssl", "ec", "-in", k.priv, "-text", "-noout"});
    ASSERT_EQ(text.status, 0);
    const auto from = text.output.find("priv:");
    const auto to = text.output.find("pub:");
    ASSERT_NE(from, std::string::npos);
    std::string priv_hex;
    for (const char ch : text.output.substr(from + 5, to - from - 5))
        if (std::isxdigit(static_cast<unsigned char>(ch))) priv_hex += ch;
    // Keeps the last 64 hex digits, the 32-byte scalar, dropping any leading digits that the text
    // form adds.
    priv_hex = priv_hex.substr(priv_hex.size() - 64);
    std::ifstream pem_file(k.priv);
    const std::string pem((std::istreambuf_iterator<char>(pem_file)), std::istreambuf_iterator<char>());
    std::vector<std::string> secrets = {kKeyHex, std::string(kKeyHex).substr(0, 32), kIvHex, priv_hex};
    std::istringstream pem_lines(pem);
    for (std::string line; std::getline(pem_lines, line);)
        if (line.rfind("-----", 0) != 0 && line.size() > 16) secrets.push_back(line);
    const std::string all = console_.all();
    ASSERT_FALSE(all.empty());
    for (std::string secret : secrets) {
        EXPECT_EQ(all.find(secret), std::string::npos);
        // The check is repeated after lowercasing both sides, so a key printed in either case of
        // hex is caught.
        std::transform(secret.begin(), secret.end(), secret.begin(), ::tolower);
        std::string lower_all = all;
        std::transform(lower_all.begin(), lower_all.end(), lower_all.begin(), ::tolower);
        EXPECT_EQ(lower_all.find(secret), std::string::npos);
    }
    // At least the two AES key strings, the IV and the private scalar are searched for, plus any
    // PEM lines.
    EXPECT_GE(secrets.size(), 4u);
    // The public key hash must appear, so the output is known to come from a signed build.
    EXPECT_TRUE(console_.contains("public key hash=")) << all;
}

std::string lower(std::string s) {
    // The cast through unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Hex of the half-open byte range [from, to).
std::string hex_of(const Bytes& b, std::size_t from, std::size_t to) {
    return bytes_to_hex(ByteView(b).subspan(from, to - from));
}

// What a build prints, in order, with the values it wrote.
TEST_F(SingleImage, MessagesOfABuildInOrder) {
    config(boot_header(1, 1, 0));
    ASSERT_TRUE(build({}));
    const Bytes b = bytes("out/bootinfo.bin");
    const Bytes raw = oracle_.raw_public(key_pair("a").pub);
    const std::string path = "image create path: " + dir_.file("img");
    const std::string config_file = "config file: " + dir_.file("img") + "/img_create_cfg.ini";
    const auto lowered = [](std::vector<std::string> lines) {
        for (std::string& l : lines) l = lower(l);
        return lines;
    };
    // The expected lines are lowercased, so the console texts must match in lower case and in
    // exactly this order.
    EXPECT_EQ(console_.texts(),
              lowered({path, config_file, "image need sign", "image need encrypt 1",
                       "image hash is " + hex_of(b, 132, 164), "header crc: " + hex_of(b, 172, 176),
                       "public key: " + bytes_to_hex(raw), "public key hash=" + bytes_to_hex(oracle_.sha256(raw)),
                       "signature=" + hex_of(b, 248, 312), "write flash img"}));

    console_.clear();
    // With the hash and header CRC marked ignored, an interface build still prints the hash of
    // everything after byte 176, and then the two "ignored" notices.
    config(boot_header(0, 0, 0, true, true));
    ASSERT_TRUE(build({"-i", "if"}));
    const Bytes w = bytes("out/whole.bin");
    EXPECT_EQ(console_.texts(),
              lowered({path, config_file, "image hash is " + bytes_to_hex(oracle_.sha256(ByteView(w).subspan(176))),
                       "hash ignored", "header crc ignored", "write if img"}));
}

// A directory where a file belongs (an empty entry in a file list names the
// program directory itself) is refused by name, nothing written.
TEST_F(SingleImage, DirectoryInPlaceOfAnInputFile) {
    const struct {
        const char* key;
        const char* img_type;
    } cases[] = {
        {"segdata_file", "media"}, {"segdata_file", "if"}, {"segheader_file", "if"}, {"boot_header_file", "media"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.img_type);
        config(boot_header(0, 0, 0));
        QZConfigParser cfg(dir_.file("img/img_create_cfg.ini"));
        cfg.set("Img_Cfg", c.key, "img");
        cfg.write();
        try {
            build({"-i", c.img_type});
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // An entry naming "img" resolves to the program directory itself, and the error text
            // is checked exactly.
            EXPECT_EQ(std::string(e.what()), "cannot read " + dir_.file("img") + ": it is a directory");
        }
        // No "out" directory may be created when an input is refused.
        EXPECT_FALSE(exists("out"));
    }
}

struct SingleEfuseCase {
    const char* name;
    int sign, aes_mode, key_sel;
    // Only the key source named here is passed to the update, and the other two are empty.
    char given;  // 'h' key hash, 'f' flash key, 's' security engine key
    std::vector<Fill> fills;
    std::uint32_t lock;
};

// Makes gtest print a failing parameter by its row name.
void PrintTo(const SingleEfuseCase& c, std::ostream* os) { *os << c.name; }

class SingleEfuse : public SingleImage, public ::testing::WithParamInterface<SingleEfuseCase> {};

// The update table, row by row, on efuse files that already hold other bits
// in byte 0 and a lock bit of their own (dropped).
TEST_P(SingleEfuse, SlotsMasksAndLockWord) {
    const SingleEfuseCase& c = GetParam();
    config(boot_header(0, 0, 0));
    // Preset bits: data byte 0 has 0x40, mask byte 0 has 0x10, and both lock words have bit 15.
    // Byte 0 keeps 0x40, the mask byte becomes 0xFF, and bit 15 is not kept.
    Bytes data(128, 0), mask(128, 0);
    data[0] = 0x40;
    mask[0] = 0x10;
    put_u32_le(data, 124, 1u << 15);
    put_u32_le(mask, 124, 1u << 15);
    write_file_bytes(dir_.file("efuse.bin"), data);
    write_file_bytes(dir_.file("efuse_mask.bin"), mask);
    const Bytes hash = pattern(32, 9);
    const Bytes k32 = hexstr_to_bytearray(kKeyHex);
    const auto given = [&](char what) {
        // The hash is 32 pattern bytes, and the keys are the full 32 bytes of kKeyHex.
        return c.given == what ? std::optional<Bytes>(what == 'h' ? hash : k32) : std::nullopt;
    };
    zv320::img_update_efuse(QZConfigParser(dir_.file("img/img_create_cfg.ini")), c.sign, given('h'), c.aes_mode,
                            given('f'), c.key_sel, given('s'));
    const Bytes d = bytes("efuse.bin");
    const Bytes m = bytes("efuse_mask.bin");
    const std::uint8_t enc = c.aes_mode != 0 ? 0x80 : 0x00;
    // For example, sign 1 with mode 0 gives 0x44, and mode 3 gives 0x40 | 3 | 0x80 = 0xC3.
    EXPECT_EQ(d[0], 0x40 | c.aes_mode | (c.sign << 2) | enc);
    EXPECT_EQ(m[0], 0xFF);
    EXPECT_EQ(word(d, 124), c.lock);
    EXPECT_EQ(word(m, 124), c.lock);
    expect_key_slots(d, m, 6, c.fills, hash, k32);
}

constexpr std::uint32_t kSlots23 = (1u << 21) | (1u << 22) | (1u << 28) | (1u << 29);
constexpr std::uint32_t kSlot4 = (1u << 13) | (1u << 23) | (1u << 30);

// Rows sec_mode0_sel0 and sel1 swap which of slots 2 and 3 gets offset 16. Mode 1 with select 0 or
// 1 uses slot 4, and the remaining security engine rows write no slot and lock word 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SingleEfuse,
    ::testing::Values(SingleEfuseCase{"hash", 1, 0, 0, 'h', {{0, 'h', 0}, {1, 'h', 16}}, (1u << 19) | (1u << 20)},
                      SingleEfuseCase{"flash_key_mode1", 0, 1, 0, 'f', {{2, 'k', 0}, {3, 'k', 16}}, kSlots23},
                      SingleEfuseCase{"flash_key_mode3", 0, 3, 2, 'f', {{2, 'k', 0}, {3, 'k', 16}}, kSlots23},
                      SingleEfuseCase{"sec_mode0_sel0", 0, 0, 0, 's', {{2, 'k', 16}, {3, 'k', 0}}, kSlots23},
                      SingleEfuseCase{"sec_mode0_sel1", 0, 0, 1, 's', {{3, 'k', 16}, {2, 'k', 0}}, kSlots23},
                      SingleEfuseCase{"sec_mode0_sel2", 0, 0, 2, 's', {}, 0},
                      SingleEfuseCase{"sec_mode1_sel0", 0, 1, 0, 's', {{4, 'k', 0}}, kSlot4},
                      SingleEfuseCase{"sec_mode1_sel1", 0, 1, 1, 's', {{4, 'k', 0}}, kSlot4},
                      SingleEfuseCase{"sec_mode1_sel3", 0, 1, 3, 's', {}, 0},
                      SingleEfuseCase{"sec_mode2_sel0", 0, 2, 0, 's', {}, 0},
                      SingleEfuseCase{"sec_mode3_sel1", 0, 3, 1, 's', {}, 0}),
    [](const ::testing::TestParamInfo<SingleEfuseCase>& i) { return std::string(i.param.name); });

TEST_F(SingleImage, ProductionEntryBuildsMediaImage) {
    const auto cfg = config(boot_header(0, 1, 0));
    // The production entry takes the configuration path returned by config(). An unsigned type-1
    // build gives the 196-byte bootinfo.
    EXPECT_TRUE(create_sp_media_image_file(cfg, "zv320", "CPU1"));
    EXPECT_EQ(bytes("out/bootinfo.bin").size(), 196u);
    EXPECT_EQ(console_.count("========= sp image create ========="), 1u);
}

}  // namespace
}  // namespace zvrk::test
