#include "sim_family.hpp"

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

const FamilyFacts& family_facts(const std::string& family) {
    // Mailbox and load addresses are the debug links' load records; the
    // partition tables lie at 0xE000 and 0xF000 in both families.
    static const FamilyFacts zv320{"zv320",    false,      128,        0x4201bff0, 0x4201c000,
                                   0x22010000, 0x22010000, 0x22030000, 0xE000,     0xF000};
    static const FamilyFacts zv31x{"zv31x",    true,       256,        0x00417ffc, 0x00400000,
                                   0x0040c000, 0x00400000, 0x00420000, 0xE000,     0xF000};
    if (family == "zv320") return zv320;
    if (family == "zv31x") return zv31x;
    throw Error("unknown chip family \"" + family + "\" (zv320 or zv31x)");
}

}  // namespace zvrk::sim
