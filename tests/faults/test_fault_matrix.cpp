// The fault matrix of one loader job: a full job (two flash files, one of them
// not sector-aligned, and an efuse image with lock words; verify and the MAC
// check on) runs on a simulated board once cleanly, then once per command of
// that job and per fault kind with that one fault. Every run must keep the
// station's promises: success only when flash and efuse hold exactly what was
// asked, every failure named by its tool error code, no lock word in the efuse
// before the data it locks, and an end within a bound of (virtual) time.
// The whole matrix (about 600 runs) takes a few seconds; scripts/faultmatrix
// runs it alone and shows its counts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>

#include "loader_e2e/loader_fixture.hpp"

namespace zvrk::e2e {
namespace {

using namespace std::chrono_literals;

struct FaultCase {
    const char* name;
    sim::FaultKind kind;
    bool always;
};

const FaultCase kFaults[] = {
    {"error reply once", sim::FaultKind::FailStatus, false}, {"error reply always", sim::FaultKind::FailStatus, true},
    {"no reply once", sim::FaultKind::Silence, false},       {"no reply always", sim::FaultKind::Silence, true},
    {"late reply", sim::FaultKind::LateReply, false},        {"board gone", sim::FaultKind::Gone, false},
    {"wrong digest", sim::FaultKind::WrongDigest, false},    {"bad MAC CRC", sim::FaultKind::BadMacCrc, false},
};

// Later than the link's 2 s reply time-out.
constexpr auto kLateBy = 2500ms;
// Two attempts, each with its handshakes and up to three tries of the slowest
// command (an erase waits up to 15 s per try), stay well below this.
constexpr auto kRunBound = 200s;

struct FlashFile {
    std::uint32_t address;
    Bytes data;
};

// What the job asks: the files, and the efuse image with its mask.
struct Job {
    std::string family;
    std::vector<FlashFile> files;
    Bytes efuse_data;
    Bytes efuse_mask;
};

Job make_job(const std::string& family) {
    Job j;
    j.family = family;
    // One file from address 0 ending inside a sector, one neither starting nor
    // ending on a sector boundary.
    j.files = {{0x00000, pattern_bytes(5000, 11)}, {0x12100, pattern_bytes(3000, 12)}};
    const std::size_t n = family == "zv320" ? 128 : 256;
    j.efuse_data.assign(n, 0);
    j.efuse_mask.assign(n, 0);
    const auto set = [&j](std::size_t at, std::uint8_t value) {
        j.efuse_data[at] = value;
        j.efuse_mask[at] = 0xFF;
    };
    for (std::size_t i = 0; i < 16; ++i) set(60 + i, static_cast<std::uint8_t>(0x11 * (i + 1)));  // key slot 2
    if (family == "zv320") {
        set(0, 0x05);                                      // boot mode
        set(124 + 1, (1u << (15 - 8)));                    // wr_lock_boot_mode
        set(124 + 2, static_cast<std::uint8_t>(1u << 5));  // wr_lock_key_slot_2 (bit 21)
    } else {
        set(124 + 1, static_cast<std::uint8_t>(1u << 4));  // wr_lock_key_slot_2 (bit 12)
        for (std::size_t i = 0; i < 4; ++i) set(140 + i, static_cast<std::uint8_t>(0xA0 + i));  // sw_usage_0
        set(252 + 0, static_cast<std::uint8_t>(1u << 6));                                       // wr_lock_sw_usage_0
    }
    return j;
}

// What one run left behind.
struct Outcome {
    LoaderRunResult result;
    std::vector<sim::CommandRecord> commands;  // without sync bursts
    Clock::duration took{};
    bool fault_hit = false;  // the fault changed an answer (or dropped the link)
    bool flash_exact = false;
    bool efuse_exact = false;
    std::vector<std::string> lock_before_body;  // blocks locked before their body was in place
    std::string console;
};

bool is_tool_error_result(const std::string& e) {
    static const std::regex code("[0-9A-F]{4}");
    static const std::regex json(R"re(\{"ErrorCode": "[0-9A-F]{4}", ?"ErrorMsg":"[A-Z0-9 _]+"\})re");
    return std::regex_match(e, code) || std::regex_match(e, json);
}

std::string error_code_of(const std::string& e) {
    static const std::regex json(R"re(\{"ErrorCode": "([0-9A-F]{4})".*)re");
    std::smatch m;
    return std::regex_match(e, m, json) ? m[1].str() + " (raised)" : e;
}

class FaultMatrix : public LoaderE2E, public ::testing::WithParamInterface<std::string> {
protected:
    Outcome run(const Job& job, const std::optional<sim::Fault>& fault) {
        SimBoard b(board_config(job.family), "matrix-" + job.family + "-" + std::to_string(++runs_));
        if (fault) b.board->faults().add(*fault);
        auto cfg = config(job.family, b.name);
        cfg.set("LOAD_CFG", "verify", "1");
        cfg.set("LOAD_CFG", "check_mac", "true");
        cfg.set("LOAD_CFG", "flash_burn_retry", "2");
        std::string names, addrs;
        for (std::size_t i = 0; i < job.files.size(); ++i) {
            names += (i ? " " : "") + file("f" + std::to_string(i) + ".bin", job.files[i].data);
            addrs += (i ? " " : "") + fmt::format("{:08x}", job.files[i].address);
        }
        cfg.set("FLASH_CFG", "file", names);
        cfg.set("FLASH_CFG", "address", addrs);
        cfg.set("EFUSE_CFG", "file", file("efuse.bin", job.efuse_data));
        cfg.set("EFUSE_CFG", "maskfile", file("efuse_mask.bin", job.efuse_mask));
        console_.clear();

        Outcome o;
        const auto start = clock_.now();
        ZVRK_Eflash_Loader loader(job.family);
        o.result = loader.efuse_flash_loader({"-p", "-t", "flash", "-t", "efuse"}, &cfg);
        o.took = clock_.now() - start;
        const auto hits = b.board->faults().hits();
        o.fault_hit = !hits.empty() && hits.front() > 0;
        if (fault && (fault->kind == sim::FaultKind::WrongDigest || fault->kind == sim::FaultKind::BadMacCrc)) {
            // These change only replies that carry a digest or a MAC.
            const auto log = b.board->command_log();
            o.fault_hit = std::any_of(log.begin(), log.end(), [](const sim::CommandRecord& c) {
                return c.fault == "digest" || c.fault == "badmac";
            });
        }
        for (const auto& c : b.board->command_log()) {
            if (c.id != 0x55) o.commands.push_back(c);
        }
        o.flash_exact = true;
        std::vector<sim::FlashRange> asked;
        for (const auto& f : job.files) {
            o.flash_exact = o.flash_exact && b.flash_holds(f.address, f.data);
            asked.push_back({f.address, static_cast<std::uint32_t>(f.data.size())});
        }
        o.flash_exact = o.flash_exact && b.board->written_ranges() == asked;
        const Bytes efuse = b.board->efuse();
        o.efuse_exact = efuse == job.efuse_data;
        // A lock bit of the image that is set means its block's body is in place.
        for (std::size_t block = 0; block * 128 < efuse.size(); ++block) {
            const std::size_t lock = block * 128 + 124;
            bool locked = false;
            for (std::size_t i = lock; i < lock + 4; ++i) locked = locked || (efuse[i] & job.efuse_data[i]) != 0;
            bool body = true;
            for (std::size_t i = block * 128; i < lock; ++i) {
                body = body && (efuse[i] & job.efuse_mask[i]) == job.efuse_data[i];
            }
            if (locked && !body) o.lock_before_body.push_back("block " + std::to_string(block));
        }
        o.console = console_.text();
        return o;
    }

    int runs_ = 0;
};

// The fault aimed at command `index` (0-based) of the clean run: its id, and
// which occurrence of that id it is.
sim::Fault aim(const FaultCase& fc, const std::vector<sim::CommandRecord>& commands, std::size_t index) {
    sim::Fault f;
    f.kind = fc.kind;
    f.command = commands[index].id;
    f.nth =
        static_cast<unsigned>(std::count_if(commands.begin(), commands.begin() + static_cast<long>(index) + 1,
                                            [&](const sim::CommandRecord& c) { return c.id == commands[index].id; }));
    f.times = fc.always ? sim::Fault::kAlways : 1;
    f.delay = kLateBy;
    f.after_bytes = (4 + commands[index].length) / 2;  // in the middle of the frame
    return f;
}

// Counts of the runs with one fault kind.
struct Tally {
    int runs = 0;
    int hit = 0;  // runs in which the fault fired (a MAC fault only fires on a MAC read)
    int successes = 0;
    std::map<std::string, int> failures;  // by error code
};

TEST_P(FaultMatrix, EveryCommandEveryFault) {
    const Job job = make_job(GetParam());
    const Outcome clean = run(job, std::nullopt);
    ASSERT_EQ(clean.result, (LoaderRunResult{true, ""})) << clean.console;
    ASSERT_TRUE(clean.flash_exact && clean.efuse_exact);
    ASSERT_GE(clean.commands.size(), 20u);

    std::map<std::string, Tally> tally;  // by fault kind
    Clock::duration longest{};
    for (std::size_t index = 0; index < clean.commands.size(); ++index) {
        for (const FaultCase& fc : kFaults) {
            const sim::Fault fault = aim(fc, clean.commands, index);
            const Outcome o = run(job, fault);
            Tally& t = tally[fc.name];
            ++t.runs;
            t.hit += o.fault_hit ? 1 : 0;
            longest = std::max(longest, o.took);
            const std::string where =
                fmt::format("{} at command {} of {} (id 0x{:02x}, {})", fc.name, index + 1, clean.commands.size(),
                            clean.commands[index].id, clean.commands[index].mode);
            if (o.result.success) {
                ++t.successes;
                EXPECT_TRUE(o.flash_exact) << where << ": success reported, the flash differs\n" << o.console;
                EXPECT_TRUE(o.efuse_exact) << where << ": success reported, the efuse differs\n" << o.console;
            } else {
                ++t.failures[error_code_of(o.result.error)];
                EXPECT_TRUE(is_tool_error_result(o.result.error))
                    << where << ": the failure is not a tool error code: \"" << o.result.error << "\"\n"
                    << o.console;
            }
            EXPECT_TRUE(o.lock_before_body.empty())
                << where << ": locked before its data was in place: " << o.lock_before_body.front();
            EXPECT_LE(o.took, kRunBound) << where << ": the run took "
                                         << std::chrono::duration_cast<std::chrono::seconds>(o.took).count() << " s";
        }
    }
    Tally all;
    for (const auto& [kind, t] : tally) {
        all.runs += t.runs;
        all.hit += t.hit;
        all.successes += t.successes;
        for (const auto& [code, n] : t.failures) all.failures[code] += n;
    }
    const auto line = [](const std::string& what, const Tally& t) {
        std::cout << "  " << what << ": " << t.runs << " runs (" << t.hit << " hit), " << t.successes << " successes, "
                  << t.runs - t.successes << " failures";
        for (const auto& [code, n] : t.failures) std::cout << " " << code << "=" << n;
        std::cout << "\n";
    };
    std::cout << "fault matrix " << job.family << ", " << clean.commands.size() << " commands, longest run "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms (virtual):\n";
    for (const FaultCase& fc : kFaults) line(fc.name, tally[fc.name]);
    line("all", all);
    EXPECT_EQ(all.runs, static_cast<int>(clean.commands.size() * std::size(kFaults)));
}

INSTANTIATE_TEST_SUITE_P(Families, FaultMatrix, ::testing::Values("zv320", "zv31x"));

}  // namespace
}  // namespace zvrk::e2e
