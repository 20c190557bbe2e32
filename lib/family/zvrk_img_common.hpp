#pragma once
// Pieces both families' image builders share: boot header image fields,
// blocks with CRCs, SHA-256, AES-CTR/CBC, ECDSA P-256 signing from PEM files,
// efuse file edits through the field table, and option words.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "family/zvrk_field_table.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::img {

// Key material that is wiped when it goes out of scope.
class Secret {
public:
    Secret() = default;
    explicit Secret(Bytes b) : bytes_(std::move(b)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) {}
    Secret& operator=(Secret&& o) noexcept;
    ~Secret();
    const Bytes& bytes() const { return bytes_; }
    Bytes& bytes() { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    Bytes bytes_;
};

// Overwrites key material before it is released.
void wipe(Bytes& bytes);

// Hex text (pairs of digits, blanks between pairs allowed) into bytes. The
// error names `what` but never quotes the text, which may be a key.
Bytes decode_hex_quietly(const std::string& text, const std::string& what);

struct SignEncryptInfo {
    int sign = 0;
    int encrypt_type = 0;
    int key_sel = 0;
};
// Bits 0-1, 2-3 and 4-5 of byte 116.
SignEncryptInfo img_create_get_sign_encrypt_info(ByteView bootheader);
int img_create_get_hash_ignore(ByteView bootheader);  // bit 1 of byte 118
int img_create_get_crc_ignore(ByteView bootheader);   // bit 0 of byte 118

// Writes img_len (= count), the hash (unless hash_ignore with sign 0) and the
// header CRC of bytes 0-171 (unless crc_ignore), printing what it did.
// `cut` keeps only the first 176 bytes.
Bytes img_create_update_bootheader(Bytes bootheader, ByteView hash, std::uint32_t count, bool cut = true);
// Bytes 4-7 and 8-11 of a segment header replaced.
Bytes img_create_update_segheader(ByteView segheader, ByteView length, ByteView crc);

Bytes img_create_sha256_data(ByteView data);
// Incremental SHA-256, so a large hash input is never joined in memory.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    Bytes final();

private:
    void* ctx_;
};

// AES (key length 16, 24 or 32) without padding: CBC with the IV when
// flash_img is 0, CTR with the IV as 128-bit big-endian counter when 1.
Bytes img_create_encrypt_data(ByteView data, ByteView key, ByteView iv, int flash_img);
// The same in place; `data` must be whole 16-byte blocks.
void encrypt_in_place(Bytes& data, ByteView key, ByteView iv, int flash_img);

struct SignResult {
    Bytes public_key;        // raw X then Y, big-endian, 64 bytes
    Bytes public_key_hash;   // SHA-256 of public_key
    Bytes signature;         // r then s, 64 bytes
    Bytes public_key_block;  // public_key + CRC, 68 bytes
    Bytes signature_block;   // length 64, signature, CRC, 72 bytes
};
// Signs a SHA-256 digest of the hash input with the private key of a PEM file
// and takes the public key from the other PEM file; both must be P-256 and
// belong together. Prints the public key, its hash and the signature.
SignResult img_create_sign_data(ByteView digest, const std::string& privatekey_file, const std::string& publickey_file);

// The file's bytes, followed by their CRC-32 when `crc` is set.
Bytes img_create_read_file_append_crc(const std::string& file, bool crc);

// `body` followed by its CRC-32.
Bytes crc_block(ByteView body);
// Zero bytes up to the next multiple of 16.
void zero_fill(Bytes& data);
// Length of the AES key of a boot header encrypt type: 1 -> 16, 2 -> 32, 3 -> 24.
std::size_t aes_key_length(int encrypt_type);

// Efuse data and mask files edited through the family's efuse table.
class EfuseEdit {
public:
    EfuseEdit(const FieldTable& table, std::filesystem::path data_file, std::filesystem::path mask_file);
    // ORs bits into byte 0 of data and mask.
    void or_byte0(std::uint8_t data_bits, std::uint8_t mask_bits);
    // 16 bytes into key slot `slot`, masked with 0xFF.
    void put_slot(int slot, ByteView sixteen);
    // A lock bit, collected into its lock word.
    void lock(const std::string& field);
    // Replaces these lock words of data and mask with the collected bits.
    void replace_lock_words(std::initializer_list<std::uint32_t> offsets);
    void write() const;
    const Bytes& data() const { return data_; }

private:
    const FieldTable& table_;
    std::filesystem::path data_file_, mask_file_;
    Bytes data_, mask_;
    std::map<std::uint32_t, std::uint32_t> locks_;
};

// Command-line style option words: short options as in "c:i:s:Hh" (a colon
// marks a value), long options as in "cpu=" (a "=" marks a value); a long
// option may be shortened to a unique prefix. Parsing stops at the first word
// that is no option (or after "--").
struct ParsedOptions {
    std::vector<std::pair<std::string, std::string>> options;  // ("-i", "if"), ("--signer", "cpu0")
    std::vector<std::string> rest;
    std::string error;  // empty when the words parsed
};
ParsedOptions parse_options(const std::vector<std::string>& words, const std::string& short_spec,
                            const std::vector<std::string>& long_spec);

// The program path the usage texts begin with.
std::string program_path();

}  // namespace zvrk::img
