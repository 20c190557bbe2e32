// The simulated boot ROM: it takes an interface image piece by piece and
// checks each piece as the chip would before it runs the image (which starts
// the eflash loader emulation).
#include <fmt/format.h>

#include <algorithm>

#include "sim_board_impl.hpp"
#include "sim_crypto.hpp"
#include "sim_image.hpp"

namespace zvrk::sim {

namespace {

Reply ok_with(ByteView payload) { return ok_payload(payload); }

// Sizes are compared first, so std::equal never reads past the shorter view; two empty views are
// equal.
bool equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

// Fills the 16-byte reply to command 0x10. Dual-CPU chips pack both settings into byte 4, with
// sign in bits 0-1 and encrypt in bits 2-3, so sign 1 with encrypt 2 gives 0x01 | 0x08 = 0x09.
// Other chips give each setting a whole byte.
Bytes Board::Impl::boot_info() const {
    // Bytes 0-3: ROM version; 4-7: security as each family's hosts decode it;
    // 8-13: the chip's MAC as its id; 14-15: zero.
    Bytes info(16, 0);
    info[0] = 0x01;
    info[2] = 0x02;
    if (facts.dual_cpu) {
        info[4] = static_cast<std::uint8_t>((cfg.boot_sign & 0x03) | ((cfg.boot_encrypt & 0x03) << 2));
    } else {
        info[4] = cfg.boot_sign;
        info[5] = cfg.boot_encrypt;
    }
    for (std::size_t i = 0; i < 6; ++i) info[8 + i] = cfg.mac[i];
    return info;
}

// Dispatches one boot ROM command by id. Image loading follows a fixed order: header, keys,
// signatures, IV, segment headers and data, check, then run. Each loader enforces this order
// through feed_state.next. Ids with no handler end at the unknown-command reply, as do the
// second-CPU ids 0x13 and 0x15 on a single-CPU chip.
Reply Board::Impl::bootrom_command(std::uint8_t id, ByteView p) {
    switch (id) {
        // Reading the boot info also drops any half-fed image, so a host starts each load from
        // here.
        case 0x10: feed_state = ImageFeed{}; return ok_with(boot_info());
        case 0x11: return load_boot_header(p);
        case 0x12: return load_public_key(0, p);
        case 0x13:
            if (!facts.dual_cpu) break;
            return load_public_key(1, p);
        case 0x14: return load_signature(0, p);
        case 0x15:
            if (!facts.dual_cpu) break;
            return load_signature(1, p);
        case 0x16: return load_aes_iv(p);
        case 0x17: return load_seg_header(p);
        case 0x18: return load_seg_data(p);
        case 0x19: return check_image();
        case 0x1a: {
            // check_image sets image_valid and load_boot_header clears it, so running needs the
            // image checked after the latest header.
            if (!image_valid) {
                log("boot rom: run refused, no checked image");
                return fl_reply(kImgAllInvalidError);
            }
            log("boot rom: running the image");
            return ok_reply_then(Reply::After::StartLoader);
        }
        case 0x20: return change_rate(p);
        case 0x21: return ok_reply_then(Reply::After::Reboot);
        case 0x30: return flash_erase(p);
        case 0x31: return flash_write(p);
        case 0x32: return flash_read(p);
        case 0x40: return efuse_write(p, false);
        case 0x41: return efuse_read(p, false);
        default: break;
    }
    log(fmt::format("boot rom: unknown command 0x{:02x}", id));
    return fl_reply(kCmdIdError);
}

// Parses and checks the 176-byte boot header: magic at 0, config word at 116, segment count at
// 120, image hash at 132, and the CRC32 of bytes 0-171 at 172. The new feed is built in a local
// and stored only on success. Any refusal resets feed_state, so an earlier partial load never
// survives a bad header.
Reply Board::Impl::load_boot_header(ByteView p) {
    ImageFeed f;
    // A new header invalidates any earlier checked image, even when this header is refused.
    image_valid = false;
    auto refuse = [&](std::uint16_t status, const std::string& why) {
        feed_state = ImageFeed{};
        log("boot rom: boot header refused: " + why);
        return fl_reply(status);
    };
    if (p.size() != 176) return refuse(kImgBootHeaderLenError, fmt::format("{} bytes", p.size()));
    if (read_u32_le(p, 0) != kBootHeaderMagic) return refuse(kImgBootHeaderMagicError, "magic");
    // Config word bits: 0-1 sign, 2-3 encrypt, 4-5 key select, 16 skips CRCs, 17 skips the hash.
    const std::uint32_t cfgword = read_u32_le(p, 116);
    f.sign = static_cast<int>(cfgword & 3);
    f.encrypt = static_cast<int>((cfgword >> 2) & 3);
    f.key_sel = static_cast<int>((cfgword >> 4) & 3);
    f.crc_ignore = ((cfgword >> 16) & 1) != 0;
    f.hash_ignore = ((cfgword >> 17) & 1) != 0;
    // With the CRC-ignore bit set, the header CRC is not checked at all.
    if (!f.crc_ignore && crc32(p.first(172)) != read_u32_le(p, 172)) return refuse(kImgBootHeaderCrcError, "CRC");
    // Dual-CPU chips keep only the low two bits, matching how boot_info packs them.
    const int chip_sign = facts.dual_cpu ? (cfg.boot_sign & 3) : cfg.boot_sign;
    const int chip_encrypt = facts.dual_cpu ? (cfg.boot_encrypt & 3) : cfg.boot_encrypt;
    // The header must ask for exactly what the chip enforces: the host sends
    // key, signature and IV blocks by the chip's boot info alone.
    if ((chip_sign != 0) != (f.sign != 0) || (f.sign != 0 && f.sign != 1))
        return refuse(kImgBootHeaderSignNotFit, fmt::format("sign {} on a chip with sign {}", f.sign, chip_sign));
    // Sign, when on, must be type 1. Encryption must be on exactly when the chip's is, and must
    // then name the same mode: chip encrypt 2 accepts header encrypt 2 but refuses 0, 1 and 3.
    if ((chip_encrypt != 0) != (f.encrypt != 0) || (f.encrypt != 0 && f.encrypt != chip_encrypt))
        return refuse(kImgBootHeaderEncryptNotFit,
                      fmt::format("encrypt {} on a chip with encrypt {}", f.encrypt, chip_encrypt));
    f.segments = read_u32_le(p, 120);
    // The count is capped before any segment is accepted; zero segments pass this check.
    if (f.segments > kMaxSegments) return refuse(kImgSegmentCntError, fmt::format("{} segments", f.segments));
    f.header = true;
    f.header_bytes.assign(p.begin(), p.end());
    // The first expected block follows the header's own settings: the public key if signed, else
    // the AES IV if encrypted, else segment headers directly.
    f.next = f.sign != 0 ? ImageFeed::Next::PublicKey
                         : (f.encrypt != 0 ? ImageFeed::Next::AesIv : ImageFeed::Next::Segments);
    feed_state = std::move(f);
    log(fmt::format("boot rom: boot header, {} segments", feed_state.segments));
    return ok_reply();
}

// Accepts a 68-byte block: a 64-byte public key followed by its CRC32. The key's SHA-256 must
// match efuse bytes 28-59. The second CPU's key may instead match the 32 bytes formed from efuse
// bytes 108-123 and 156-171. The call is refused unless the feed expects exactly this key.
Reply Board::Impl::load_public_key(int which, ByteView p) {
    ImageFeed& f = feed_state;
    if (!f.header) return fl_reply(kImgBootHeaderNotLoadError);
    const auto want = which == 0 ? ImageFeed::Next::PublicKey : ImageFeed::Next::PublicKey2;
    if (f.next != want) return fl_reply(kCmdSeqError);
    if (p.size() != 68) return fl_reply(kImgPkLenError);
    if (crc32(p.first(64)) != read_u32_le(p, 64)) return fl_reply(kImgPkCrcError);
    const Bytes hash = sha256(p.first(64));
    const Bytes& e = efuse.raw();
    bool known = equal(hash, ByteView(e).subspan(28, 32));
    if (!known && which == 1) {
        // The co-signer's key: the second CPU's key hash in slots 5 and 6.
        Bytes cpu1(e.begin() + 108, e.begin() + 124);
        cpu1.insert(cpu1.end(), e.begin() + 156, e.begin() + 172);
        known = equal(hash, cpu1);
    }
    if (!known) {
        log("boot rom: public key does not match the efuse key hash");
        return fl_reply(kImgPkHashError);
    }
    f.public_key[which].assign(p.begin(), p.begin() + 64);
    // Dual-CPU chips expect both keys before either signature; otherwise the signature comes next.
    f.next = (which == 0 && facts.dual_cpu) ? ImageFeed::Next::PublicKey2 : ImageFeed::Next::Signature;
    return ok_reply();
}

// Accepts a 72-byte signature block. It holds a little-endian length that must be 64, then the 64
// signature bytes, then a CRC32 over the length and signature together. Only the 64 signature
// bytes are kept for check_image.
Reply Board::Impl::load_signature(int which, ByteView p) {
    ImageFeed& f = feed_state;
    if (!f.header) return fl_reply(kImgBootHeaderNotLoadError);
    const auto want = which == 0 ? ImageFeed::Next::Signature : ImageFeed::Next::Signature2;
    if (f.next != want) return fl_reply(kCmdSeqError);
    // Guards the length read below, so a block under 8 bytes is never read past its end.
    if (p.size() < 8) return fl_reply(kImgSignatureLenError);
    const std::uint32_t len = read_u32_le(p, 0);
    if (len != 64 || p.size() != len + 8) return fl_reply(kImgSignatureLenError);
    if (crc32(p.first(4 + len)) != read_u32_le(p, 4 + len)) return fl_reply(kImgSignatureCrcError);
    f.signature[which].assign(p.begin() + 4, p.begin() + 4 + len);
    // Signatures follow the same order as the keys: both on dual-CPU chips, then the IV if
    // encrypted, else segments.
    if (which == 0 && facts.dual_cpu) {
        f.next = ImageFeed::Next::Signature2;
    } else {
        f.next = f.encrypt != 0 ? ImageFeed::Next::AesIv : ImageFeed::Next::Segments;
    }
    return ok_reply();
}

// Accepts the 20-byte IV block (a 16-byte IV plus its CRC32). It derives the decryption key from
// the efuse and the header's encrypt mode and key select, then seeds the CBC chain with the IV.
// All 20 bytes, CRC included, enter the image hash.
Reply Board::Impl::load_aes_iv(ByteView p) {
    ImageFeed& f = feed_state;
    if (!f.header) return fl_reply(kImgBootHeaderNotLoadError);
    if (f.next != ImageFeed::Next::AesIv) return fl_reply(kCmdSeqError);
    if (p.size() != 20) return fl_reply(kImgAesIvLenError);
    if (crc32(p.first(16)) != read_u32_le(p, 16)) return fl_reply(kImgAesIvCrcError);
    f.aes_key = boot_decryption_key(cfg.family, efuse.raw(), f.encrypt, f.key_sel);
    f.chain.assign(p.begin(), p.begin() + 16);
    f.hash_input.insert(f.hash_input.end(), p.begin(), p.end());
    f.next = ImageFeed::Next::Segments;
    return ok_reply();
}

// Decrypts the next piece of one continuous CBC stream. The last 16 ciphertext bytes become the IV
// for the following piece, so a segment sent as 16 + 32 bytes decrypts the same as one 48-byte
// piece. Callers pass only whole blocks, at least 16 bytes.
Bytes Board::Impl::decrypt_stream(ByteView data) {
    ImageFeed& f = feed_state;
    Bytes plain = aes_cbc_decrypt(f.aes_key, f.chain, data);
    f.chain.assign(data.end() - 16, data.end());
    return plain;
}

// Opens a segment from a 16-byte header, read after decryption: destination at 0, length at 4,
// data CRC32 at 8, and a CRC32 of bytes 0-11 at 12. The bytes as sent (ciphertext when encrypted)
// go into the image hash. The decrypted header is echoed back in the reply.
Reply Board::Impl::load_seg_header(ByteView p) {
    ImageFeed& f = feed_state;
    if (!f.header) return fl_reply(kImgBootHeaderNotLoadError);
    // A new segment header is refused while the previous segment still awaits data.
    if (f.next != ImageFeed::Next::Segments || f.in_segment) return fl_reply(kCmdSeqError);
    if (f.segments_done >= f.segments) return fl_reply(kImgSegmentCntError);
    if (p.size() != 16) return fl_reply(kImgSectionHeaderLenError);
    f.hash_input.insert(f.hash_input.end(), p.begin(), p.end());
    const Bytes plain = f.encrypt != 0 ? decrypt_stream(p) : Bytes(p.begin(), p.end());
    if (crc32(ByteView(plain).first(12)) != read_u32_le(plain, 12)) {
        log(fmt::format("boot rom: segment {} header CRC mismatch", f.segments_done));
        return fl_reply(kImgSectionHeaderCrcError);
    }
    const std::uint32_t dest = read_u32_le(plain, 0);
    const std::uint32_t len = read_u32_le(plain, 4);
    // Encrypted data arrives in whole AES blocks, so its length must be a multiple of 16.
    if (f.encrypt != 0 && len % 16 != 0) return fl_reply(kImgSectionDataLenError);
    // Summing in 64 bits keeps a huge length from wrapping: dest 0xFFFFFFF0 with len 0x20 ends at
    // 0x100000010, not 0x10.
    const std::uint64_t end = std::uint64_t{dest} + len;
    // Destination 0 means the chip's load address, so only the length is checked against the RAM
    // size. Any other destination must lie wholly inside RAM.
    const bool fits =
        dest == 0 ? len <= facts.ram_end - facts.ram_start : (dest >= facts.ram_start && end <= facts.ram_end);
    if (!fits) {
        log(fmt::format("boot rom: segment to 0x{:08x}+{} lies outside RAM", dest, len));
        return fl_reply(kImgSectionHeaderDstError);
    }
    f.seg_dest = dest;
    f.seg_length = len;
    f.seg_received = 0;
    f.seg_crc_expected = read_u32_le(plain, 8);
    f.seg_crc = 0;
    f.in_segment = true;
    // An empty segment completes at once. Its expected CRC must then be 0, the starting value of
    // seg_crc, unless CRCs are ignored.
    if (len == 0) {
        f.in_segment = false;
        ++f.segments_done;
        if (f.seg_crc_expected != 0 && !f.crc_ignore) return fl_reply(kImgSectionDataCrcError);
    }
    return ok_with(plain);
}

// Takes the next piece of the open segment, decrypts it on the chained stream and writes it to RAM
// after the bytes already received. The data CRC runs over the plaintext and carries from piece to
// piece through seg_crc. When the received count reaches the header's length, the segment closes
// and its CRC is compared.
Reply Board::Impl::load_seg_data(ByteView p) {
    ImageFeed& f = feed_state;
    if (!f.header) return fl_reply(kImgBootHeaderNotLoadError);
    if (!f.in_segment) return fl_reply(kCmdSeqError);
    if (p.empty() || (f.encrypt != 0 && p.size() % 16 != 0)) return fl_reply(kImgSectionDataLenError);
    // Summed in 64 bits, so wrapping can never hide a total past the declared length.
    if (std::uint64_t{f.seg_received} + p.size() > f.seg_length) return fl_reply(kImgSectionDataTlenError);
    f.hash_input.insert(f.hash_input.end(), p.begin(), p.end());
    const Bytes plain = f.encrypt != 0 ? decrypt_stream(p) : Bytes(p.begin(), p.end());
    // Destination 0 loads at the chip's load address, matching the check in load_seg_header.
    const std::uint32_t at = f.seg_dest != 0 ? f.seg_dest : facts.load_address;
    ram_put(at + f.seg_received, plain);
    f.seg_crc = crc32(plain, f.seg_crc);
    f.seg_received += static_cast<std::uint32_t>(p.size());
    if (f.seg_received == f.seg_length) {
        f.in_segment = false;
        ++f.segments_done;
        // crc_ignore also waives the data CRCs, so that a tool may patch
        // a byte of a loaded program (the crystal code) after it was built.
        if (!f.crc_ignore && f.seg_crc != f.seg_crc_expected) {
            log(fmt::format("boot rom: segment {} data CRC mismatch", f.segments_done - 1));
            // Clearing header makes every later image command fail until a new boot header starts
            // the load again.
            f.header = false;
            return fl_reply(kImgSectionDataCrcError);
        }
    }
    return ok_reply();
}

// Last check before running. The header must be loaded, no segment open, the feed at the segment
// stage, and exactly the declared number of segments received. The SHA-256 of everything fed after
// the header (IV block, segment headers and data as sent) must equal header bytes 132-163. A
// signed image needs this match even with the hash-ignore bit set.
Reply Board::Impl::check_image() {
    ImageFeed& f = feed_state;
    if (!f.header) return fl_reply(kImgBootHeaderNotLoadError);
    if (f.in_segment) return fl_reply(kImgHalfbakedError);
    if (f.next != ImageFeed::Next::Segments) return fl_reply(kCmdSeqError);
    if (f.segments_done != f.segments) return fl_reply(kImgSegmentCntError);
    const Bytes hash = sha256(f.hash_input);
    if (f.sign != 0 || !f.hash_ignore) {
        if (!equal(hash, ByteView(f.header_bytes).subspan(132, 32))) {
            log("boot rom: image hash mismatch");
            return fl_reply(kImgHashError);
        }
    }
    if (f.sign != 0) {
        // Each CPU's key verifies its own signature over the same hash, and the first failure
        // decides the reply.
        const int copies = facts.dual_cpu ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            const SignatureCheck c = ecdsa_verify_digest(f.public_key[i], hash, f.signature[i]);
            if (c != SignatureCheck::Valid) {
                log(fmt::format("boot rom: signature {} {}", i + 1,
                                c == SignatureCheck::Unparsable ? "unparsable" : "invalid"));
                return fl_reply(c == SignatureCheck::Unparsable ? kImgSignParseError : kImgSignError);
            }
        }
    }
    image_valid = true;
    log("boot rom: image checked");
    return ok_reply();
}

}  // namespace zvrk::sim
