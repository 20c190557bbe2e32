/*
 * Provides the byte layouts and cryptography that the image build uses. This covers reading and
 * patching boot header flags, patching segment headers, CRC blocks, SHA-256, AES encryption and
 * ECDSA P-256 signing through OpenSSL, along with Secret for key bytes, efuse file editing against
 * a FieldTable and a getopt-style option parser. OpenSSL objects live in unique_ptr with their
 * free functions, so they are released on every throw. EfuseEdit reads both files when it is
 * built, changes them only in memory and writes them only when write is called.
 */
#include "family/zvrk_img_common.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "family/zvrk_image_io.hpp"

namespace zvrk::img {

namespace {

// A stateless deleter that lets unique_ptr call the matching OpenSSL free function.
template <class T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

// OpenSSL's reason for the last failure; never key material.
std::string openssl_reason() {
    // Only the earliest queued error is reported, and the rest of the queue is cleared so a later
    // failure reports its own reason.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown reason";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Encrypted PEM files would otherwise prompt on the console: refuse them.
int no_passphrase(char*, int, int, void*) { return -1; }

BioPtr open_pem(const std::string& file, const char* what) {
    // The PEM text is held in a Secret, so private key text read from disk is cleansed when this
    // function returns.
    Secret text(read_file_whole(resolve_app_path(file)));
    const int n = static_cast<int>(text.bytes().size());
    BIO* bio = BIO_new(BIO_s_mem());
    // BIO_write returns the number of bytes written, and anything short of the whole text counts
    // as a failure.
    if (bio == nullptr || BIO_write(bio, text.bytes().data(), n) != n) {
        BIO_free_all(bio);
        throw Error(std::string("cannot read ") + what + " " + file);
    }
    return BioPtr(bio);
}

void require_p256(EVP_PKEY* key, const std::string& file) {
    char group[64] = {0};
    std::size_t len = 0;
    // The key is refused unless it is an EC key whose group name reads back as prime256v1. The
    // 64-byte buffer is ample for that name.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
        std::strcmp(group, "prime256v1") != 0)
        throw Error("key file " + file + " holds no ECDSA key on the NIST P-256 curve");
}

Bytes raw_public(EVP_PKEY* key) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // If either coordinate cannot be fetched, both pointers are freed before the throw, since the
    // BnPtr owners are not made yet.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
        BN_free(x);
        BN_free(y);
        throw Error("cannot take the public key: " + openssl_reason());
    }
    BnPtr bx(x), by(y);
    Bytes raw(64, 0);
    // BN_bn2binpad left-pads each coordinate to 32 big-endian bytes, so x fills bytes 0-31 and y
    // fills bytes 32-63. The result is 64 bytes with no point-format prefix, and a wider value
    // makes the call fail.
    if (BN_bn2binpad(x, raw.data(), 32) != 32 || BN_bn2binpad(y, raw.data() + 32, 32) != 32)
        throw Error("public key coordinate wider than 32 bytes");
    return raw;
}

// The key length chooses AES-128, -192 or -256, and flash_img chooses CTR for media images or CBC
// for interface images.
const EVP_CIPHER* cipher_for(std::size_t key_len, int flash_img) {
    switch (key_len) {
        case 16: return flash_img != 0 ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
        case 24: return flash_img != 0 ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
        case 32: return flash_img != 0 ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
        default: throw Error("AES key must be 16, 24 or 32 bytes, not " + std::to_string(key_len));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Secret& Secret::operator=(Secret&& o) noexcept {
    if (this != &o) {
        // The old bytes are wiped before the buffer of o is taken, so a replaced key does not
        // linger.
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void wipe(Bytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Blanks and tabs between pairs are skipped, but a pair cannot be split. "0a 1b" gives {0x0a,
// 0x1b}, while "0 a" and an odd digit count both throw. The partial output is cleansed before the
// throw, and the message never quotes the text.
Bytes decode_hex_quietly(const std::string& text, const std::string& what) {
    Bytes out;
    out.reserve(text.size() / 2);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        const int hi = hex_digit(text[i]);
        const int lo = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(out.data(), out.size());
            throw Error(what + " is not hex text (pairs of hex digits)");
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

SignEncryptInfo img_create_get_sign_encrypt_info(ByteView bootheader) {
    // The 176-byte minimum covers every offset read or written here, up to the CRC at 172-175.
    if (bootheader.size() < 176) throw Error("boot header shorter than 176 bytes");
    const std::uint8_t b = bootheader[116];
    // Byte 116 packs three 2-bit values: sign in bits 0-1, encrypt type in bits 2-3 and a third
    // value in bits 4-5. Example: 0x05 gives sign 1, encrypt type 1 and 0.
    return {b & 3, (b >> 2) & 3, (b >> 4) & 3};
}

// Bit 1 of byte 118; this has no length check of its own and relies on the caller having checked
// the header.
int img_create_get_hash_ignore(ByteView bootheader) { return (bootheader[118] >> 1) & 1; }

int img_create_get_crc_ignore(ByteView bootheader) { return bootheader[118] & 1; }

Bytes img_create_update_bootheader(Bytes bootheader, ByteView hash, std::uint32_t count, bool cut) {
    const SignEncryptInfo info = img_create_get_sign_encrypt_info(bootheader);
    // This runs after the length check in img_create_get_sign_encrypt_info, so offset 120 exists.
    put_u32_le(bootheader, 120, count);
    // The hash is skipped only when the ignore bit is set and the image is unsigned; a signed
    // image always gets its hash at bytes 132-163.
    if (img_create_get_hash_ignore(bootheader) == 1 && info.sign == 0) {
        printf("Hash ignored");
    } else {
        if (hash.size() != 32) throw Error("image hash must be 32 bytes");
        std::copy(hash.begin(), hash.end(), bootheader.begin() + 132);
    }
    if (img_create_get_crc_ignore(bootheader) == 1) {
        printf("Header crc ignored");
    } else {
        // The CRC over bytes 0-171 is written after the count and hash, so it covers them.
        put_u32_le(bootheader, 172, crc32(ByteView(bootheader).first(172)));
        printf("Header crc: ", bytes_to_hex(ByteView(bootheader).subspan(172, 4)));
    }
    // The cut comes after the CRC, and bytes past 176 are dropped.
    if (cut) bootheader.resize(176);
    return bootheader;
}

Bytes img_create_update_segheader(ByteView segheader, ByteView length, ByteView crc) {
    if (segheader.size() < 12 || length.size() != 4 || crc.size() != 4)
        throw Error("segment header needs 12 bytes, length and CRC 4 bytes each");
    // Bytes 0-3 and any bytes past 12 are kept as given, and only the length and CRC words are
    // replaced.
    Bytes h(segheader.begin(), segheader.end());
    std::copy(length.begin(), length.end(), h.begin() + 4);
    std::copy(crc.begin(), crc.end(), h.begin() + 8);
    return h;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ is cast back to EVP_MD_CTX at each use, and a failed context or init throws before any
    // update.
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 unavailable: " + openssl_reason());
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
        throw Error("SHA-256 failed: " + openssl_reason());
}

Bytes Sha256::final() {
    Bytes out(32, 0);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1 || n != 32)
        throw Error("SHA-256 failed: " + openssl_reason());
    return out;
}

Bytes img_create_sha256_data(ByteView data) {
    Sha256 h;
    h.update(data);
    return h.final();
}

void encrypt_in_place(Bytes& data, ByteView key, ByteView iv, int flash_img) {
    if (iv.size() != 16) throw Error("AES IV must be 16 bytes, not " + std::to_string(iv.size()));
    // Padding is off, so the caller must supply whole blocks, for example through zero_fill.
    if (data.size() % 16 != 0) throw Error("AES data must be whole 16-byte blocks");
    const EVP_CIPHER* cipher = cipher_for(key.size(), flash_img);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw Error("AES set-up failed: " + openssl_reason());
    // EVP_EncryptUpdate takes an int length: feed large images in pieces.
    constexpr std::size_t kPiece = 1u << 20;
    // CBC and CTR state carries from one EVP_EncryptUpdate call to the next, so 1 MiB pieces give
    // the same bytes as a single call. Input and output are the same buffer.
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        const int n = static_cast<int>(std::min(kPiece, data.size() - at));
        int out = 0;
        // With padding off, each piece comes out at its full length in both modes, so any other
        // count is treated as a failure.
        if (EVP_EncryptUpdate(ctx.get(), data.data() + at, &out, data.data() + at, n) != 1 || out != n)
            throw Error("AES encryption failed: " + openssl_reason());
    }
    int tail = 0;
    // none only receives output. With padding off and whole blocks, the final step writes nothing,
    // which tail == 0 confirms.
    std::uint8_t none[32];
    if (EVP_EncryptFinal_ex(ctx.get(), none, &tail) != 1 || tail != 0)
        throw Error("AES encryption failed: " + openssl_reason());
}

// Encrypts a copy and leaves data unchanged.
Bytes img_create_encrypt_data(ByteView data, ByteView key, ByteView iv, int flash_img) {
    Bytes out(data.begin(), data.end());
    encrypt_in_place(out, key, iv, flash_img);
    return out;
}

SignResult img_create_sign_data(ByteView digest, const std::string& privatekey_file,
                                const std::string& publickey_file) {
    // Checks both PEM files, confirms that they hold one P-256 key pair, and then signs the
    // digest. It returns the raw public key, its SHA-256, the raw signature and the two CRC
    // blocks.
    if (digest.size() != 32) throw Error("signing needs a 32-byte SHA-256 digest");
    PkeyPtr priv;
    {
        BioPtr bio = open_pem(privatekey_file, "private key file");
        // The inner scope frees each BIO as soon as its key has been parsed.
        priv.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
        if (!priv) throw Error("private key file " + privatekey_file + " holds no usable PEM private key");
    }
    require_p256(priv.get(), privatekey_file);
    PkeyPtr pub;
    {
        BioPtr bio = open_pem(publickey_file, "public key file");
        pub.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
        if (!pub) throw Error("public key file " + publickey_file + " holds no PEM public key");
    }
    require_p256(pub.get(), publickey_file);
    // Errors queued while the files were read are cleared, so openssl_reason below reports only
    // signing failures.
    ERR_clear_error();

    SignResult r;
    r.public_key = raw_public(pub.get());
    // The boot ROM checks the signature with the public key block: a key pair
    // that does not belong together would make an image that never boots.
    if (raw_public(priv.get()) != r.public_key)
        throw Error("public key file " + publickey_file + " does not belong to private key file " + privatekey_file);
    // This is the SHA-256 of the 64 raw public key bytes.
    r.public_key_hash = img_create_sha256_data(r.public_key);
    printf("Public key: ", bytes_to_hex(r.public_key));
    printf("Public key hash=", bytes_to_hex(r.public_key_hash));

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    std::size_t der_len = 0;
    // The first sign call, with a null buffer, gives the largest DER length. The second writes the
    // signature and sets der_len to its actual size.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest.data(), digest.size()) != 1)
        throw Error("ECDSA signing failed: " + openssl_reason());
    Bytes der(der_len, 0);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) != 1)
        throw Error("ECDSA signing failed: " + openssl_reason());
    const unsigned char* p = der.data();
    // The DER is parsed into r and s, and each is left-padded to 32 bytes to form the 64-byte raw
    // signature.
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) throw Error("ECDSA signature unreadable: " + openssl_reason());
    r.signature.assign(64, 0);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r.signature.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), r.signature.data() + 32, 32) != 32)
        throw Error("ECDSA signature wider than 64 bytes");
    printf("Signature=", bytes_to_hex(r.signature));

    // The public key block is 64 bytes plus a CRC, 68 bytes in all. The signature block is a
    // length word of 64, the signature and a CRC, 72 bytes in all.
    r.public_key_block = crc_block(r.public_key);
    Bytes body;
    append_u32_le(body, 64);
    body.insert(body.end(), r.signature.begin(), r.signature.end());
    r.signature_block = crc_block(body);
    return r;
}

Bytes img_create_read_file_append_crc(const std::string& file, bool crc) {
    Bytes data = read_file_whole(resolve_app_path(file));
    // The CRC covers the file bytes only and is appended little-endian.
    if (crc) append_u32_le(data, crc32(data));
    return data;
}

Bytes crc_block(ByteView body) {
    Bytes out(body.begin(), body.end());
    // The CRC32 of the body is appended little-endian, so the block is 4 bytes longer than the
    // body.
    append_u32_le(out, crc32(body));
    return out;
}

// Rounds up to a multiple of 16: 17 bytes become 32, and 0 and 16 stay as they are.
void zero_fill(Bytes& data) { data.resize((data.size() + 15) / 16 * 16, 0); }

std::size_t aes_key_length(int encrypt_type) {
    switch (encrypt_type) {
        // The order is not by size: type 1 needs 16 bytes, type 2 needs 32 and type 3 needs 24.
        case 1: return 16;
        case 2: return 32;
        case 3: return 24;
        default: throw Error("encrypt type " + std::to_string(encrypt_type) + " has no AES key");
    }
}

EfuseEdit::EfuseEdit(const FieldTable& table, std::filesystem::path data_file, std::filesystem::path mask_file)
    : table_(table), data_file_(std::move(data_file)), mask_file_(std::move(mask_file)) {
    // Both files are read when the object is built and must reach the table's record length, so
    // short files throw before anything is changed.
    data_ = read_file_whole(data_file_);
    mask_ = read_file_whole(mask_file_);
    const std::size_t n = table_.record_length();
    if (data_.size() < n || mask_.size() < n)
        throw Error("efuse files " + data_file_.string() + " and " + mask_file_.string() + " need " +
                    std::to_string(n) + " bytes each");
}

void EfuseEdit::or_byte0(std::uint8_t data_bits, std::uint8_t mask_bits) {
    // OR only sets bits and never clears one, in both data and mask.
    data_[0] |= data_bits;
    mask_[0] |= mask_bits;
}

void EfuseEdit::put_slot(int slot, ByteView sixteen) {
    if (sixteen.size() != 16) throw Error("a key slot takes 16 bytes");
    // A slot's 16 key bytes start at the offset of its "_w0" field and fill four words. The mask
    // is set to all ones over them.
    const std::uint32_t at = table_.at("ef_key_slot_" + std::to_string(slot) + "_w0").offset;
    std::copy(sixteen.begin(), sixteen.end(), data_.begin() + at);
    std::fill_n(mask_.begin() + at, 16, std::uint8_t{0xFF});
}

void EfuseEdit::lock(const std::string& field) {
    const BitField& f = table_.at(field);
    // locks_ collects lock bits by word offset across calls. data_ and mask_ are left unchanged
    // until replace_lock_words.
    locks_[f.offset] |= ~get_int_mask(f.pos, f.bitlen);
}

void EfuseEdit::replace_lock_words(std::initializer_list<std::uint32_t> offsets) {
    for (const std::uint32_t at : offsets) {
        const auto it = locks_.find(at);
        // Each listed word is overwritten, not ORed, in both data and mask. A word that no lock
        // touched becomes zero.
        const std::uint32_t word = it == locks_.end() ? 0 : it->second;
        put_u32_le(data_, at, word);
        put_u32_le(mask_, at, word);
    }
}

void EfuseEdit::write() const {
    // Owner-only: the efuse data holds AES keys in the clear, and the mask
    // says where they are.
    write_file_whole(data_file_, data_, kEfuseFileMode);
    write_file_whole(mask_file_, mask_, kEfuseFileMode);
}

ParsedOptions parse_options(const std::vector<std::string>& words, const std::string& short_spec,
                            const std::vector<std::string>& long_spec) {
    // A getopt-style parser. It stops at the first word that is not an option, at a lone "-" or
    // after "--". Long options match by unique prefix, and an exact name wins. Example: with
    // long_spec {"help", "file="}, "--fi x" gives ("--file", "x"). With short_spec "hi:", "-hifoo"
    // gives ("-h", ""), ("-i", "foo").
    ParsedOptions r;
    std::size_t i = 0;
    // On an error the options are cleared, rest stays empty and only error is set.
    auto fail = [&](std::string why) {
        r.options.clear();
        r.error = std::move(why);
        return r;
    };
    while (i < words.size()) {
        const std::string& w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        // A lone "-" or a word without a leading dash ends the options, and it and every later
        // word go to rest.
        if (w.size() < 2 || w[0] != '-') break;
        if (w[1] == '-') {
            const std::string body = w.substr(2);
            const auto eq = body.find('=');
            const std::string name = body.substr(0, eq);
            std::vector<std::string> hits;
            for (const std::string& l : long_spec) {
                // A trailing '=' in the spec marks a long option that takes a value.
                const std::string lname = l.back() == '=' ? l.substr(0, l.size() - 1) : l;
                if (lname == name) {
                    hits = {l};
                    break;
                }
                // rfind with position 0 is a prefix test, so "fi" collects "file=" and "filter" as
                // two hits.
                if (lname.rfind(name, 0) == 0) hits.push_back(l);
            }
            if (hits.empty()) return fail("option --" + name + " not recognized");
            if (hits.size() > 1) return fail("option --" + name + " not a unique prefix");
            const bool takes = hits[0].back() == '=';
            const std::string full = "--" + (takes ? hits[0].substr(0, hits[0].size() - 1) : hits[0]);
            if (takes) {
                std::string value;
                if (eq != std::string::npos) {
                    value = body.substr(eq + 1);
                } else {
                    if (i + 1 >= words.size()) return fail("option " + full + " requires argument");
                    value = words[++i];
                }
                r.options.emplace_back(full, value);
            } else {
                if (eq != std::string::npos) return fail("option " + full + " must not have an argument");
                r.options.emplace_back(full, "");
            }
            ++i;
            continue;
        }
        // A cluster of short options: "-Hh", "-iif", "-i if".
        std::size_t k = 1;
        while (k < w.size()) {
            const char c = w[k];
            const auto at = short_spec.find(c);
            // ':' marks a value in the spec and is never an option letter itself.
            if (c == ':' || at == std::string::npos) return fail(std::string("option -") + c + " not recognized");
            const bool takes = at + 1 < short_spec.size() && short_spec[at + 1] == ':';
            if (!takes) {
                r.options.emplace_back(std::string("-") + c, "");
                ++k;
                continue;
            }
            // The rest of the cluster is the value, so "-ifoo" gives "foo" and ends the cluster.
            // Otherwise the next word is taken, even if it starts with '-'.
            std::string value = w.substr(k + 1);
            if (value.empty()) {
                if (i + 1 >= words.size()) return fail(std::string("option -") + c + " requires argument");
                value = words[++i];
            }
            r.options.emplace_back(std::string("-") + c, value);
            break;
        }
        ++i;
    }
    // i points past every consumed option and value, and past "--".
    r.rest.assign(words.begin() + static_cast<long>(i), words.end());
    return r;
}

std::string program_path() { return (app_path() / "zvrk_img_create").string(); }

}  // namespace zvrk::img
