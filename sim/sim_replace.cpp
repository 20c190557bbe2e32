/*
 * Computes the MAC address each following board gets and draws one board's random fault plan. The
 * plan walks command numbers 1 to 1000, then digest replies 1 to 100, rolling 1 in `rate` for each
 * from one generator, and notes every hit in order in its text.
 */
#include "sim_replace.hpp"

#include <random>

namespace zvrk::sim {

namespace {

// Commands and digest replies of one board that may be hit: far more than a
// job sends, so the chance stays the same to the end of any job.
constexpr std::size_t kCommandsPlanned = 1000;
constexpr std::size_t kDigestsPlanned = 100;

}  // namespace

std::array<std::uint8_t, 6> mac_after(const std::array<std::uint8_t, 6>& base, std::uint64_t n) {
    // The six bytes, first byte highest, become one 48-bit number; the mask wraps it, so
    // FF:FF:FF:FF:FF:FF plus 1 gives all zero bytes, and 00:00:00:00:00:FF plus 1 gives
    // 00:00:00:00:01:00.
    std::uint64_t v = 0;
    for (const std::uint8_t b : base) v = v << 8 | b;
    v = (v + n) & 0xFFFFFFFFFFFFULL;
    std::array<std::uint8_t, 6> out{};
    for (int i = 5; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return out;
}

RandomFaultPlan random_fault_plan(unsigned rate, std::uint64_t seed, int port, int number) {
    RandomFaultPlan plan;
    if (rate == 0) {
        plan.text = "none";
        return plan;
    }
    // Both halves of the seed plus port and number feed the sequence, so the same four inputs
    // always yield the same plan.
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(port), static_cast<std::uint32_t>(number)};
    std::mt19937_64 gen(seq);
    std::uniform_int_distribution<unsigned> chance(1, rate);
    std::uniform_int_distribution<int> kind(0, 2);
    auto note = [&plan](const std::string& s) { plan.text += (plan.text.empty() ? "" : " ") + s; };
    for (std::size_t k = 1; k <= kCommandsPlanned; ++k) {
        // Uniform over 1 to rate: rate 1 hits every command, rate 50 about one in fifty.
        if (chance(gen) != 1) continue;
        Fault f;
        f.nth = static_cast<unsigned>(k);
        switch (kind(gen)) {
            case 0:
                f.kind = FaultKind::FailStatus;
                plan.faults.push_back(f);
                note("fail@" + std::to_string(k));
                break;
            case 1:
                f.kind = FaultKind::Silence;
                plan.faults.push_back(f);
                note("silence@" + std::to_string(k));
                break;
            default:
                // Only the first "gone" draw is kept; later ones leave neither a fault nor a note.
                if (!plan.gone_after) {
                    plan.gone_after = k;
                    note("gone@" + std::to_string(k));
                }
                break;
        }
    }
    // The same generator goes on, so digest draws depend on how many command draws came before.
    for (std::size_t k = 1; k <= kDigestsPlanned; ++k) {
        if (chance(gen) != 1) continue;
        Fault f;
        f.kind = FaultKind::WrongDigest;  // without a command: the digest replies only
        f.nth = static_cast<unsigned>(k);
        plan.faults.push_back(f);
        note("digest#" + std::to_string(k));
    }
    if (plan.text.empty()) plan.text = "none";
    return plan;
}

}  // namespace zvrk::sim
