#pragma once
// Field tables: the boot header and efuse layouts of a family as data. Each
// configuration key names a bit field of a 32-bit little-endian word in a
// record; fields may overlap (a whole efuse word and narrower fields inside it).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk {

struct BitField {
    std::uint32_t offset = 0;  // byte offset of the word, a multiple of 4
    std::uint32_t pos = 0;     // least significant bit of the field in the word
    std::uint32_t bitlen = 0;  // 1..32, pos + bitlen <= 32
};

struct FieldRow {
    std::string key;
    BitField field;
};

class FieldTable {
public:
    // Error when a row breaks the word rules above or a key repeats.
    explicit FieldTable(std::vector<FieldRow> rows);

    const std::vector<FieldRow>& rows() const { return rows_; }
    const BitField* find(std::string_view key) const;
    // Error for a key that the table lacks.
    const BitField& at(std::string_view key) const;
    // Largest offset + 4.
    std::size_t record_length() const { return length_; }

private:
    std::vector<FieldRow> rows_;
    std::size_t length_ = 0;
};

// Zeros in bits pos .. pos + length - 1, ones elsewhere.
std::uint32_t get_int_mask(std::uint32_t pos, std::uint32_t length);

// Puts a value into a field the way configured values are packed: the old
// field bits are cleared and the value shifted to `pos` is added, so a value
// wider than its field carries into the bits above it (anything beyond bit 31
// is lost). `value` is the configured number modulo 2^32; `nonzero` says
// whether the configured number itself was nonzero, in which case the field's
// bits are set in `mask` (when given). A zero value leaves the mask alone.
void pack_field(Bytes& data, Bytes* mask, const BitField& field, std::uint32_t value, bool nonzero);
inline void pack_field(Bytes& data, Bytes* mask, const BitField& field, std::uint32_t value) {
    pack_field(data, mask, field, value, value != 0);
}

// The value of a field (bits above the field ignored).
std::uint32_t field_value(ByteView data, const BitField& field);

}  // namespace zvrk
