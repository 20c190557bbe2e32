/*
 * Keeps a checked list of named bit fields and reads and writes them inside little-endian 32-bit
 * words of a byte record. The constructor checks every row and records the record length. find and
 * at look a key up by a linear scan of the rows. pack_field clears a field with the mask from
 * get_int_mask before adding the shifted value, and field_value uses the inverted mask to read the
 * field back.
 */
#include "family/zvrk_field_table.hpp"

#include <algorithm>
#include <set>

namespace zvrk {

// Rows are checked in order, and the first bad one throws. For example, offset 8, pos 4 and bitlen
// 4 passes and raises the length to 12; pos 30 with bitlen 4 is refused because 34 > 32.
FieldTable::FieldTable(std::vector<FieldRow> rows) : rows_(std::move(rows)) {
    std::set<std::string_view> seen;
    for (const FieldRow& r : rows_) {
        const BitField& f = r.field;
        if (f.offset % 4 != 0 || f.bitlen < 1 || f.bitlen > 32 || f.pos + f.bitlen > 32)
            throw Error("field table: bad field " + r.key);
        // seen holds views of the key strings inside rows_, which stay valid because rows_ is not
        // changed after it is moved in.
        if (!seen.insert(r.key).second) throw Error("field table: key " + r.key + " given twice");
        length_ = std::max<std::size_t>(length_, f.offset + 4);
    }
}

const BitField* FieldTable::find(std::string_view key) const {
    const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const FieldRow& r) { return r.key == key; });
    return it == rows_.end() ? nullptr : &it->field;
}

const BitField& FieldTable::at(std::string_view key) const {
    const BitField* f = find(key);
    if (f == nullptr) throw Error("field table has no key " + std::string(key));
    return *f;
}

// Example: pos 4 and length 8 give ones = 0xFF0 and a result of 0xFFFFF00F. The 64-bit shift keeps
// pos 0 with length 32 defined, which yields 0. The min clips a field that would reach past bit
// 31.
std::uint32_t get_int_mask(std::uint32_t pos, std::uint32_t length) {
    if (pos >= 32 || length == 0) return 0xFFFFFFFFu;
    const std::uint64_t ones = ((std::uint64_t{1} << std::min<std::uint32_t>(length, 32 - pos)) - 1) << pos;
    return static_cast<std::uint32_t>(~ones);
}

void pack_field(Bytes& data, Bytes* mask, const BitField& field, std::uint32_t value, bool nonzero) {
    if (field.offset + 4 > data.size()) throw Error("field lies outside the record");
    const std::uint32_t keep = get_int_mask(field.pos, field.bitlen);
    const std::uint32_t shifted = field.pos >= 32 ? 0u : static_cast<std::uint32_t>(std::uint64_t{value} << field.pos);
    put_u32_le(data, field.offset, (read_u32_le(data, field.offset) & keep) + shifted);
    if (nonzero && mask != nullptr) {
        if (field.offset + 4 > mask->size()) throw Error("field lies outside the mask");
        // ~keep is exactly the field's bits, so the mask gains ones there and keeps all its other
        // bits.
        put_u32_le(*mask, field.offset, read_u32_le(*mask, field.offset) | ~keep);
    }
}

std::uint32_t field_value(ByteView data, const BitField& field) {
    const std::uint32_t word = read_u32_le(data, field.offset);
    // Example: a word of 0x000001A0 with pos 4 and bitlen 4 gives (0x1A0 & 0xF0) >> 4 = 0xA.
    return (word & ~get_int_mask(field.pos, field.bitlen)) >> field.pos;
}

}  // namespace zvrk
