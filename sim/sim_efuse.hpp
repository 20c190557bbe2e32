#pragma once
// One-time-programmable efuse of a simulated chip: bits only rise; a set
// write-lock bit refuses later changes of its field; a set read-lock bit makes
// reads of its field return zeros. The lock words sit in the last 4 bytes of
// each 128-byte block.
#include <optional>
#include <string>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk::sim {

class Efuse {
public:
    Efuse(const std::string& family, Bytes initial);

    std::size_t size() const { return bits_.size(); }
    // Raw contents, read locks ignored.
    const Bytes& raw() const { return bits_; }
    // Factory programming: ORs bits in whatever the locks say.
    void preset(std::size_t offset, ByteView bits);
    // ORs `data` in from `offset`. Bytes past the end must be zero (they are
    // ignored). Refused as a whole, with a reason, when a byte lies past the
    // end and is not zero, or when a write-locked field would change.
    std::optional<std::string> write(std::size_t offset, ByteView data);
    // Both families decode a 256-byte efuse window; bytes past the efuse
    // read as zeros (the boot ROM's efuse read always asks for 256 bytes).
    static constexpr std::size_t kWindow = 256;
    // Reads with read-locked fields as zeros; none when outside the window.
    std::optional<Bytes> read(std::size_t offset, std::size_t length) const;

    struct Lock {
        std::string name;
        std::size_t word;  // byte offset of the lock word
        int bit;
        bool read;   // read lock (else write lock)
        Bytes mask;  // the bits of the efuse it covers
    };
    const std::vector<Lock>& locks() const { return locks_; }
    bool lock_set(const Lock& lock) const;

private:
    Bytes bits_;
    std::vector<Lock> locks_;
};

}  // namespace zvrk::sim
