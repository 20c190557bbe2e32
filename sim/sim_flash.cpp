/*
 * Simulates a NOR flash as a sparse map from sector index to a sector buffer, made on the first
 * program and filled with 0xFF; sectors not in the map read as erased. read, program and sha256_of
 * walk their span one sector piece at a time. program ANDs data into stored bytes, reports any
 * attempt to raise a bit, and merges the span into written_, a map of start to exclusive end.
 * erase_range drops sectors but keeps written_, while erase_all clears both.
 */
#include "sim_flash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// Walks [address, address + length) one sector piece at a time:
// f(sector index, offset in the sector, bytes done before the piece, piece length).
template <class F>
void for_each_sector_piece(std::uint32_t address, std::size_t length, F&& f) {
    std::size_t done = 0;
    while (done < length) {
        // The address is computed in 64 bits so a span near the top of the 32-bit space does not
        // wrap. The first piece runs to the end of its sector, middle pieces are whole sectors,
        // and the last may be partial.
        const std::uint64_t a = std::uint64_t{address} + done;
        const auto index = static_cast<std::uint32_t>(a / NorFlash::kSector);
        const std::size_t offset = a % NorFlash::kSector;
        const std::size_t n = std::min<std::size_t>(length - done, NorFlash::kSector - offset);
        f(index, offset, done, n);
        done += n;
    }
}

}  // namespace

const NorFlash::Sector* NorFlash::find(std::uint32_t index) const {
    const auto it = sectors_.find(index);
    // A null result means the sector has not been programmed since it was last erased.
    return it == sectors_.end() ? nullptr : it->second.get();
}

NorFlash::Sector& NorFlash::touch(std::uint32_t index) {
    auto& slot = sectors_[index];
    if (!slot) {
        slot = std::make_unique<Sector>();
        slot->fill(0xFF);
    }
    return *slot;
}

Bytes NorFlash::read(std::uint32_t address, std::size_t length) const {
    if (!in_range(address, length)) throw Error("flash read beyond the device");
    // Starting from 0xFF makes sectors absent from the map read as erased without creating them.
    Bytes out(length, 0xFF);
    for_each_sector_piece(address, length,
                          [&](std::uint32_t index, std::size_t offset, std::size_t done, std::size_t n) {
                              if (const Sector* s = find(index)) std::memcpy(out.data() + done, s->data() + offset, n);
                          });
    return out;
}

bool NorFlash::program(std::uint32_t address, ByteView data) {
    if (!in_range(address, data.size())) throw Error("flash write beyond the device");
    bool raised = false;
    for_each_sector_piece(address, data.size(),
                          [&](std::uint32_t index, std::size_t offset, std::size_t done, std::size_t n) {
                              Sector& s = touch(index);
                              for (std::size_t i = 0; i < n; ++i) {
                                  const std::uint8_t old = s[offset + i];
                                  const std::uint8_t want = data[done + i];
                                  // A bit that is 1 in the new data but 0 in flash cannot be set
                                  // by programming, so this is flagged.
                                  if ((want & ~old) != 0) raised = true;
                                  s[offset + i] = static_cast<std::uint8_t>(old & want);
                              }
                          });
    // An empty write records no range.
    if (!data.empty()) note_written(address, static_cast<std::uint32_t>(address + data.size()));
    return raised;
}

std::size_t NorFlash::erase_range(std::uint32_t first, std::uint32_t last) {
    // last is inclusive. The return counts every sector in the span, including ones never
    // programmed, and written_ is left as it was.
    if (last < first || !in_range(first, std::uint64_t{last} - first + 1)) throw Error("flash erase beyond the device");
    const std::uint32_t a = first / kSector;
    const std::uint32_t b = last / kSector;
    for (std::uint32_t i = a; i <= b; ++i) sectors_.erase(i);
    return b - a + 1;
}

void NorFlash::erase_all() {
    sectors_.clear();
    written_.clear();
}

Bytes NorFlash::sha256_of(std::uint32_t address, std::size_t length) const {
    if (!in_range(address, length)) throw Error("flash digest beyond the device");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 failed");
    // Sectors absent from the map are hashed from this static erased sector, so the digest matches
    // what read would return.
    static const Sector erased = [] {
        Sector s;
        s.fill(0xFF);
        return s;
    }();
    for_each_sector_piece(address, length, [&](std::uint32_t index, std::size_t offset, std::size_t, std::size_t n) {
        const Sector* s = find(index);
        EVP_DigestUpdate(ctx.get(), (s != nullptr ? s->data() : erased.data()) + offset, n);
    });
    Bytes out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    return out;
}

void NorFlash::note_written(std::uint32_t start, std::uint32_t end) {
    // Merge with every range that overlaps or touches [start, end).
    auto it = written_.upper_bound(start);
    if (it != written_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) it = prev;
    }
    while (it != written_.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = written_.erase(it);
    }
    written_[start] = end;
}

std::vector<FlashRange> NorFlash::written_ranges() const {
    std::vector<FlashRange> out;
    // The map holds exclusive ends, so length is end minus start.
    for (const auto& [s, e] : written_) out.push_back({s, e - s});
    return out;
}

}  // namespace zvrk::sim
