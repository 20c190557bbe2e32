#pragma once
// NOR flash of a simulated board: erased bytes read 0xFF, programming only
// clears bits (a write that would set one is stored ANDed, as the device
// does, and counted), erases work on whole 4 KiB sectors.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim_board.hpp"

namespace zvrk::sim {

class NorFlash {
public:
    static constexpr std::uint32_t kSector = 4096;

    explicit NorFlash(std::size_t size) : size_(size) {}
    std::size_t size() const { return size_; }
    bool in_range(std::uint64_t address, std::uint64_t length) const { return address + length <= size_; }

    Bytes read(std::uint32_t address, std::size_t length) const;
    // Programs bytes (AND); returns whether some bit would have had to rise.
    bool program(std::uint32_t address, ByteView data);
    // Erases every sector that the inclusive range touches; returns the sector count.
    std::size_t erase_range(std::uint32_t first, std::uint32_t last);
    void erase_all();
    // SHA-256 of a range, reading sector by sector.
    Bytes sha256_of(std::uint32_t address, std::size_t length) const;
    std::vector<FlashRange> written_ranges() const;

private:
    using Sector = std::array<std::uint8_t, kSector>;
    const Sector* find(std::uint32_t index) const;
    Sector& touch(std::uint32_t index);
    void note_written(std::uint32_t start, std::uint32_t end);

    std::size_t size_;
    std::map<std::uint32_t, std::unique_ptr<Sector>> sectors_;  // absent: erased
    std::map<std::uint32_t, std::uint32_t> written_;            // start -> end (exclusive), merged
};

}  // namespace zvrk::sim
