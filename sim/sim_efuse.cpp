/*
 * Simulates one-time-programmable efuse as a byte array sized by family, plus a lock table chosen
 * by the family's dual_cpu flag. Each lock pairs a bit in a little-endian lock word with a byte
 * mask, built by mask_of, of the bits it guards. write ORs data into a copy, checks the copy
 * against every set write lock, and commits only when no guarded bit changes. read copies from a
 * 256-byte window and clears the bits of set read locks. preset ORs bits in without looking at any
 * lock.
 */
#include "sim_efuse.hpp"

#include "sim_family.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// A region is either whole bytes or, with word_mask nonzero, chosen bits of the little-endian word
// at offset; mask 0x0C covers bits 2 and 3 of byte offset.
struct Region {
    std::size_t offset;
    std::size_t length;           // bytes, or 4 with a word mask
    std::uint32_t word_mask = 0;  // nonzero: only these bits of the word at offset
};

// Builds a byte mask the size of the efuse: whole-byte regions set 0xFF, and word masks are OR-ed
// in byte by byte, low byte first.
Bytes mask_of(std::size_t efuse_size, std::initializer_list<Region> regions) {
    Bytes m(efuse_size, 0);
    for (const Region& r : regions) {
        if (r.word_mask != 0) {
            for (int i = 0; i < 4; ++i) m[r.offset + i] |= static_cast<std::uint8_t>(r.word_mask >> (8 * i));
        } else {
            for (std::size_t i = 0; i < r.length; ++i) m[r.offset + i] = 0xFF;
        }
    }
    return m;
}

// Slots 0-5 sit at 28 + 16n, so slot 5 covers 108-123 and ends just before the lock word at 124;
// slots 6 and up start at 156.
std::size_t slot_offset(int n) { return n < 6 ? 28 + 16 * n : 156 + 16 * (n - 6); }

// The 128-byte family has a single lock word at byte 124.
std::vector<Efuse::Lock> zv320_locks() {
    const std::size_t s = 128;
    std::vector<Efuse::Lock> l;
    auto add = [&](std::string name, int bit, bool read, std::initializer_list<Region> r) {
        l.push_back({std::move(name), 124, bit, read, mask_of(s, r)});
    };
    // Slot 4 and 5 have separate write locks for their low and high halves.
    add("wr_lock_key_slot_4_l", 13, false, {{slot_offset(4), 8}});
    add("wr_lock_key_slot_5_l", 14, false, {{slot_offset(5), 8}});
    add("wr_lock_boot_mode", 15, false, {{0, 4}});
    add("wr_lock_dbg_pwd", 16, false, {{4, 8}});
    add("wr_lock_sw_usage_0", 17, false, {{16, 4}});
    add("wr_lock_wifi_mac", 18, false, {{20, 8}});
    for (int n = 0; n < 4; ++n) add("wr_lock_key_slot_" + std::to_string(n), 19 + n, false, {{slot_offset(n), 16}});
    add("wr_lock_key_slot_4_h", 23, false, {{slot_offset(4) + 8, 8}});
    add("wr_lock_key_slot_5_h", 24, false, {{slot_offset(5) + 8, 8}});
    add("rd_lock_dbg_pwd", 25, true, {{4, 8}});
    for (int n = 0; n < 6; ++n) add("rd_lock_key_slot_" + std::to_string(n), 26 + n, true, {{slot_offset(n), 16}});
    return l;
}

// The 256-byte family has lock words at 124 and 252; the 252 word guards the trim, software-usage
// and slot 6-11 fields.
std::vector<Efuse::Lock> zv31x_locks() {
    const std::size_t s = 256;
    std::vector<Efuse::Lock> l;
    auto add = [&](std::string name, std::size_t word, int bit, bool read, std::initializer_list<Region> r) {
        l.push_back({std::move(name), word, bit, read, mask_of(s, r)});
    };
    add("wr_lock_sboot_sign_mode", 124, 5, false, {{0, 4, 0x0000000C}});
    add("wr_lock_sf_aes_mode", 124, 6, false, {{0, 4, 0x00000003}});
    add("wr_lock_dbg_pwd", 124, 7, false, {{4, 8}});
    add("wr_lock_chip_id", 124, 8, false, {{12, 8}});
    add("wr_lock_wifi_mac", 124, 9, false, {{20, 8}});
    for (int n = 0; n < 6; ++n)
        add("wr_lock_key_slot_" + std::to_string(n), 124, 10 + n, false, {{slot_offset(n), 16}});
    add("rd_lock_dbg_pwd", 124, 23, true, {{4, 8}});
    for (int n = 0; n < 6; ++n) add("rd_lock_key_slot_" + std::to_string(n), 124, 26 + n, true, {{slot_offset(n), 16}});
    for (int k = 0; k < 3; ++k) add("wr_lock_ana_trim_" + std::to_string(k), 252, 3 + k, false, {{128 + 4u * k, 4}});
    for (int k = 0; k < 4; ++k) add("wr_lock_sw_usage_" + std::to_string(k), 252, 6 + k, false, {{140 + 4u * k, 4}});
    for (int n = 6; n < 12; ++n)
        add("wr_lock_key_slot_" + std::to_string(n), 252, 4 + n, false, {{slot_offset(n), 16}});
    for (int n = 6; n < 12; ++n)
        add("rd_lock_key_slot_" + std::to_string(n), 252, 20 + n, true, {{slot_offset(n), 16}});
    return l;
}

}  // namespace

// Initial contents shorter than the efuse are zero-filled, and longer contents throw.
Efuse::Efuse(const std::string& family, Bytes initial) {
    const FamilyFacts& f = family_facts(family);
    bits_.assign(f.efuse_size, 0);
    if (initial.size() > bits_.size()) throw Error("initial efuse contents longer than the efuse");
    for (std::size_t i = 0; i < initial.size(); ++i) bits_[i] = initial[i];
    locks_ = f.dual_cpu ? zv31x_locks() : zv320_locks();
}

// Reads the little-endian lock word from the current bits, so a lock takes effect only after the
// write that sets it.
bool Efuse::lock_set(const Lock& lock) const { return ((read_u32_le(bits_, lock.word) >> lock.bit) & 1U) != 0; }

void Efuse::preset(std::size_t offset, ByteView bits) {
    if (offset + bits.size() > bits_.size()) throw Error("efuse bits beyond the efuse");
    for (std::size_t i = 0; i < bits.size(); ++i) bits_[offset + i] |= bits[i];
}

// offset equal to the size is allowed, since every data byte then lies past the end. Because
// lock_set looks at the current bits, one write that sets a lock bit and changes its field
// together is accepted. Any refusal returns before bits_ is replaced, so nothing is written.
std::optional<std::string> Efuse::write(std::size_t offset, ByteView data) {
    if (offset > bits_.size()) return "offset beyond the efuse";
    Bytes next = bits_;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::size_t at = offset + i;
        if (at >= bits_.size()) {
            if (data[i] != 0) return "data beyond the efuse";
            continue;
        }
        next[at] |= data[i];
    }
    for (const Lock& lock : locks_) {
        if (lock.read || !lock_set(lock)) continue;
        for (std::size_t i = 0; i < bits_.size(); ++i)
            if (((next[i] ^ bits_[i]) & lock.mask[i]) != 0) return "field locked by " + lock.name;
    }
    bits_ = std::move(next);
    return std::nullopt;
}

std::optional<Bytes> Efuse::read(std::size_t offset, std::size_t length) const {
    // Written so offset + length cannot overflow; for the 128-byte efuse, read(0, 256) gives 128
    // stored bytes then 128 zeros.
    if (offset > kWindow || length > kWindow - offset) return std::nullopt;
    Bytes out(length, 0);
    for (std::size_t i = 0; i < length && offset + i < bits_.size(); ++i) out[i] = bits_[offset + i];
    for (const Lock& lock : locks_) {
        if (!lock.read || !lock_set(lock)) continue;
        for (std::size_t i = 0; i < length && offset + i < bits_.size(); ++i)
            out[i] &= static_cast<std::uint8_t>(~lock.mask[offset + i]);
    }
    return out;
}

}  // namespace zvrk::sim
