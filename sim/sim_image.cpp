/*
 * Builds the interface images the simulated boot ROM accepts, and places boot keys and public key
 * hashes in an efuse byte array. build_interface_image first lays out the payload (a 16-byte
 * header, then data padded to 16 bytes, for each segment) and may AES-CBC encrypt it. It then
 * hashes the IV block plus the payload and assembles the file: the 176-byte boot header, optional
 * public key and signature blocks, the IV block, then the payload, recording where each piece
 * starts. boot_decryption_key and put_boot_key use the same slot layout, so for one key_sel a
 * stored key reads back as the encrypt type's prefix of it. build_eflash_loader_image is a fixed
 * recipe run through build_interface_image.
 */
#include "sim_image.hpp"

#include <cstring>

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// Rounds the length up to a multiple of 16 with zero bytes: 20 bytes become 32, 32 stays 32, empty
// stays empty.
Bytes pad16(ByteView data) {
    Bytes out(data.begin(), data.end());
    out.resize((out.size() + 15) / 16 * 16, 0);
    return out;
}

void append(Bytes& to, ByteView from) { to.insert(to.end(), from.begin(), from.end()); }

// Used for the IV, public key and signature blocks: the body followed by the CRC-32 of that body
// as 4 little-endian bytes.
Bytes crc_block(ByteView body) {
    Bytes out(body.begin(), body.end());
    append_u32_le(out, crc32(body));
    return out;
}

}  // namespace

// Type 0 (no encryption) throws here like any other unlisted value, so callers test for 0 before
// asking for a length.
std::size_t aes_key_length(int encrypt_type) {
    switch (encrypt_type) {
        case 1: return 16;
        case 2: return 32;
        case 3: return 24;
        default: throw Error("encrypt type must be 1, 2 or 3");
    }
}

Bytes boot_decryption_key(const std::string& family, ByteView efuse, int encrypt_type, int key_sel) {
    const std::size_t n = aes_key_length(encrypt_type);
    if (efuse.size() != family_facts(family).efuse_size) throw Error("efuse size does not fit the family");
    // Single-CPU families read n contiguous bytes from offset 92, after the efuse size has been
    // checked against the family.
    if (!family_facts(family).dual_cpu) return Bytes(efuse.begin() + 92, efuse.begin() + 92 + static_cast<long>(n));
    const std::size_t slot3 = 76;
    const std::size_t slot4 = 92;
    // Only 0 and 2 select slot 4 as "lo"; every other value, out-of-range ones included, selects
    // slot 3. The 32 assembled bytes are then cut to n, so an AES-128 key comes from the lo slot
    // alone.
    const bool lo_is_4 = key_sel == 0 || key_sel == 2;
    Bytes key(efuse.begin() + static_cast<long>(lo_is_4 ? slot4 : slot3),
              efuse.begin() + static_cast<long>(lo_is_4 ? slot4 : slot3) + 16);
    key.insert(key.end(), efuse.begin() + static_cast<long>(lo_is_4 ? slot3 : slot4),
               efuse.begin() + static_cast<long>(lo_is_4 ? slot3 : slot4) + 16);
    key.resize(n);
    return key;
}

void put_boot_key(Bytes& efuse, const std::string& family, ByteView key, int key_sel) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) throw Error("AES key must be 16, 24 or 32 bytes");
    if (efuse.size() != family_facts(family).efuse_size) throw Error("efuse size does not fit the family");
    Bytes k32(key.begin(), key.end());
    // Zero-padding to 32 bytes means a 16- or 24-byte key also zeroes the rest of the 32-byte
    // area: bytes up to 123 on single-CPU families, or the tail of the hi slot on dual-CPU ones.
    k32.resize(32, 0);
    if (!family_facts(family).dual_cpu) {
        std::memcpy(efuse.data() + 92, k32.data(), 32);
        return;
    }
    const bool lo_is_4 = key_sel == 0 || key_sel == 2;
    std::memcpy(efuse.data() + (lo_is_4 ? 92 : 76), k32.data(), 16);
    std::memcpy(efuse.data() + (lo_is_4 ? 76 : 92), k32.data() + 16, 16);
}

void put_public_key_hash(Bytes& efuse, ByteView hash, int cpu) {
    if (hash.size() != 32) throw Error("key hash must be 32 bytes");
    // Any nonzero cpu value takes the second-CPU layout. That layout needs an efuse of at least
    // 256 bytes and splits the hash over offsets 108 and 156.
    if (cpu == 0) {
        std::memcpy(efuse.data() + 28, hash.data(), 32);
        return;
    }
    if (efuse.size() < 256) throw Error("only the dual-CPU family has a second CPU key hash");
    std::memcpy(efuse.data() + 108, hash.data(), 16);
    std::memcpy(efuse.data() + 156, hash.data() + 16, 16);
}

InterfaceImage build_interface_image(const InterfaceImageRecipe& recipe) {
    const FamilyFacts& facts = family_facts(recipe.family);
    InterfaceImage img;

    // Payload: per segment its header and zero-filled data.
    Bytes payload;
    std::vector<std::size_t> header_at;
    std::vector<std::size_t> data_at;
    for (const ImageSegment& seg : recipe.segments) {
        // Each segment header is 16 bytes: destination, padded data length, CRC-32 of the padded
        // data, then CRC-32 of those first 12 header bytes.
        const Bytes data = pad16(seg.data);
        Bytes h;
        append_u32_le(h, seg.dest);
        append_u32_le(h, static_cast<std::uint32_t>(data.size()));
        append_u32_le(h, crc32(data));
        append_u32_le(h, crc32(h));
        // Offsets are relative to the payload start for now. They become file offsets once the
        // length of everything placed before the payload is known.
        header_at.push_back(payload.size());
        append(payload, h);
        data_at.push_back(payload.size());
        append(payload, data);
    }

    Bytes iv_block;
    // Only a nonzero encrypt type encrypts. The whole payload, headers included, is encrypted as
    // one CBC stream and is already a whole number of 16-byte blocks.
    if (recipe.encrypt_type != 0) {
        const std::size_t n = aes_key_length(recipe.encrypt_type);
        if (recipe.aes_key.size() < n) throw Error("AES key shorter than the encrypt type needs");
        if (recipe.aes_iv.size() != 16) throw Error("AES IV must be 16 bytes");
        // Only the first n key bytes are used, so a longer aes_key is accepted and its tail
        // ignored.
        const Bytes key(recipe.aes_key.begin(), recipe.aes_key.begin() + static_cast<long>(n));
        payload = aes_cbc_encrypt(key, recipe.aes_iv, payload);
        // The 20-byte IV block leads hash_input, so the hash covers the IV as well as the
        // encrypted payload.
        iv_block = crc_block(recipe.aes_iv);
        append(img.hash_input, iv_block);
    }
    append(img.hash_input, payload);
    img.hash = sha256(img.hash_input);

    // Boot header.
    Bytes h(176, 0);
    put_u32_le(h, 0, recipe.magic);
    put_u32_le(h, 4, 1);
    // These CRCs cover bytes 12-95 and 104-111, which are still all zero here, since only bytes
    // 0-7 have been written.
    put_u32_le(h, 96, crc32(ByteView(h).subspan(12, 84)));
    put_u32_le(h, 112, crc32(ByteView(h).subspan(104, 8)));
    // Flags word at byte 116: bits 0-1 sign, 2-3 encrypt type, 4-5 key_sel, bit 16 crc_ignore, bit
    // 17 hash_ignore. For example, sign 1, encrypt 2 and key_sel 1 give 1 | 8 | 16 = 0x19.
    std::uint32_t word = static_cast<std::uint32_t>(recipe.sign & 3) |
                         (static_cast<std::uint32_t>(recipe.encrypt_type & 3) << 2) |
                         (static_cast<std::uint32_t>(recipe.key_sel & 3) << 4);
    if (recipe.crc_ignore) word |= 1U << 16;
    if (recipe.hash_ignore) word |= 1U << 17;
    put_u32_le(h, 116, word);
    put_u32_le(h, 120, static_cast<std::uint32_t>(recipe.segments.size()));
    put_u32_le(h, 124, recipe.bootentry);
    // The hash field stays zero only when hash checks are waived and the image is unsigned.
    if (!(recipe.hash_ignore && recipe.sign == 0)) std::memcpy(h.data() + 132, img.hash.data(), 32);
    // The header CRC is written last so that it covers the flags and the hash. With crc_ignore
    // set, bytes 172-175 stay zero.
    if (!recipe.crc_ignore) put_u32_le(h, 172, crc32(ByteView(h).first(172)));
    img.file = h;

    // Each key yields a public key block and a signature block, the latter holding a length word
    // of 64 and the signature of the hash. Dual-CPU order is pk1, pk2, sig1, sig2; single-CPU
    // order is pk1, sig1.
    if (recipe.sign == 1) {
        if (recipe.key == nullptr) throw Error("signing needs a key");
        const EcKey* second = recipe.cosigner != nullptr ? recipe.cosigner : recipe.key;
        auto blocks = [&](const EcKey& k) {
            Bytes sig_body;
            append_u32_le(sig_body, 64);
            append(sig_body, k.sign_digest(img.hash));
            return std::pair{crc_block(k.raw_public()), crc_block(sig_body)};
        };
        const auto [pk1, sig1] = blocks(*recipe.key);
        img.public_key = img.file.size();
        append(img.file, pk1);
        if (facts.dual_cpu) {
            const auto [pk2, sig2] = blocks(*second);
            img.public_key2 = img.file.size();
            append(img.file, pk2);
            img.signature = img.file.size();
            append(img.file, sig1);
            img.signature2 = img.file.size();
            append(img.file, sig2);
        } else {
            img.signature = img.file.size();
            append(img.file, sig1);
        }
    }
    // The IV block follows any signature blocks and directly precedes the payload.
    if (!iv_block.empty()) {
        img.aes_iv = img.file.size();
        append(img.file, iv_block);
    }
    // base is the header plus the signature and IV blocks; adding it turns the payload-relative
    // segment offsets into file offsets.
    const std::size_t base = img.file.size();
    for (const std::size_t at : header_at) img.segment_headers.push_back(base + at);
    for (const std::size_t at : data_at) img.segment_data.push_back(base + at);
    append(img.file, payload);
    return img;
}

// A 1024-byte RAM image with the stack pointer (ram_end - 16) at offset 0, the entry point
// (load_address + 0x100, plus 1 on dual-CPU families) at offset 4, and a text tag at offset 64.
// The image is unsigned and unencrypted; only dual-CPU families waive the CRC and hash checks.
Bytes build_eflash_loader_image(const std::string& family) {
    const FamilyFacts& facts = family_facts(family);
    Bytes ram(1024, 0);
    const std::uint32_t stack = facts.ram_end - 16;
    // The Cortex-M core of zv31x needs the Thumb bit in its entry address.
    const std::uint32_t entry = facts.load_address + 0x100 + (facts.dual_cpu ? 1 : 0);
    put_u32_le(ram, 0, stack);
    put_u32_le(ram, 4, entry);
    const std::string tag = "zvrk simulated eflash loader " + family;
    std::memcpy(ram.data() + 64, tag.data(), tag.size());
    InterfaceImageRecipe recipe;
    recipe.family = family;
    recipe.segments.push_back({facts.load_address, ram});
    recipe.bootentry = entry;
    recipe.crc_ignore = facts.dual_cpu;
    recipe.hash_ignore = facts.dual_cpu;
    return build_interface_image(recipe).file;
}

}  // namespace zvrk::sim
