// The headless station against one fault in each slot's job: four slots run
// at once, each board with its own fault at the first, a middle or the last
// command of one kind that the job sends (error reply, no reply, the board
// gone, a wrong digest). A slot may show 成功, and its record say "success",
// only when its board holds the built image and efuse data; every other slot
// shows 失败 with a record that says "failure" and names a tool error code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "station_program_fixture.hpp"

namespace zvrk::station::testing {
namespace {

// One entry of a board's commands.log, with the host bytes sent before it.
struct Command {
    unsigned id = 0;
    bool sync = false;
    std::size_t offset = 0;
};

std::vector<Command> job_commands(const fs::path& log) {
    std::vector<Command> out;
    std::size_t offset = 0;
    for (const auto& line : text_lines(log)) {
        std::istringstream in(line);
        std::string seq, mode, id, name;
        std::size_t length = 0;
        in >> seq >> mode >> id >> name >> length;
        Command c;
        c.id = static_cast<unsigned>(std::stoul(id, nullptr, 16));
        c.sync = name == "sync";
        c.offset = offset;
        // A sync burst is its bytes; a frame is id, checksum, length and payload.
        offset += c.sync ? length : 4 + length;
        out.push_back(c);
    }
    return out;
}

struct Case {
    std::string kind;   // error reply, no reply, board gone, wrong digest
    std::string fault;  // the simulator's notation, without the board
};

std::string hex_id(unsigned id) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", id);
    return b;
}

// The first, a middle and the last command of each kind, with every fault
// kind that fits it.
std::vector<Case> matrix(const std::vector<Command>& job) {
    std::map<unsigned, std::vector<Command>> kinds;  // sync bursts under 0x100
    for (const auto& c : job) kinds[c.sync ? 0x100 : c.id].push_back(c);
    std::vector<Case> out;
    for (const auto& [key, seen] : kinds) {
        const std::size_t n = seen.size();
        for (const std::size_t nth : std::set<std::size_t>{1, (n + 1) / 2, n}) {
            const Command& c = seen[nth - 1];
            const std::string at = "@" + std::to_string(nth);
            // The board goes once the command's first bytes are out.
            const std::string gone = "disconnect=" + std::to_string(c.offset + (c.sync ? 1 : 2));
            if (c.sync) {
                out.push_back({"no reply", "nosync" + at});
                out.push_back({"board gone", gone});
                continue;
            }
            out.push_back({"error reply", "fail:" + hex_id(c.id) + at});
            out.push_back({"no reply", "silence:" + hex_id(c.id) + at});
            out.push_back({"board gone", gone});
            if (c.id == 0x3D || c.id == 0x3E) out.push_back({"wrong digest", "digest:" + hex_id(c.id) + at});
        }
    }
    return out;
}

// "[TaskN] status" of the summary line.
std::map<int, std::string> summary(const std::string& out) {
    std::map<int, std::string> m;
    const auto at = out.rfind("summary:");
    if (at == std::string::npos) return m;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    static const std::regex slot(R"(\[Task(\d)\] (\S+))");
    for (std::sregex_iterator i(line.begin(), line.end(), slot), end; i != end; ++i) m[std::stoi((*i)[1])] = (*i)[2];
    return m;
}

class StationFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // An erase left unanswered costs its time-out: a short one keeps the matrix quick.
        program_.set_loader_key("erase_time_out", "1000");
        program_.build();
    }

    struct Outcome {
        std::string status;
        std::string result;
        std::string code;
        bool holds = false;
    };
    // One station run on `faults.size()` boards, board i with faults[i]; each slot's outcome.
    std::vector<Outcome> run(const std::string& name, const std::vector<std::string>& faults) {
        std::vector<std::string> extra;
        for (std::size_t i = 0; i < faults.size(); ++i) {
            if (faults[i].empty()) continue;
            extra.push_back("--fault");
            extra.push_back(std::to_string(i) + "/" + faults[i]);
        }
        const fs::path dir = program_.dir().path() / name;
        SimProgram sim(dir, static_cast<int>(faults.size()), extra);
        EXPECT_EQ(sim.ports.size(), faults.size()) << sim.process->output();
        fs::remove_all(program_.work() / "log");
        auto station = program_.station(sim.ports, false, name + ".out");
        const int rc = station.wait(std::chrono::seconds(120));
        EXPECT_NE(rc, -1) << "the station did not end: " << station.output();
        EXPECT_EQ(sim.stop(), 0) << sim.process->output();
        const std::string out = station.output();
        const auto shown = summary(out);
        const auto records = station_records(program_.work());
        std::vector<Outcome> outcomes(faults.size());
        for (std::size_t i = 0; i < faults.size(); ++i) {
            const int slot = static_cast<int>(i) + 1;
            Outcome& o = outcomes[i];
            o.status = shown.count(slot) != 0 ? shown.at(slot) : "";
            int n = 0;
            for (const auto& r : records) {
                if (record_slot(r) != slot) continue;
                ++n;
                o.result = record_field(r, "result");
                o.code = record_field(r, "error_code");
            }
            EXPECT_EQ(n, 1) << "slot " << slot << " (" << faults[i] << "): records\n" << out;
            o.holds = program_.holds_image(dir / "dump" / ("board" + std::to_string(i)));
        }
        return outcomes;
    }

    StationProgram program_;
};

TEST_F(StationFaults, ASlotSucceedsOnlyWhenItsBoardHoldsTheImages) {
    const auto t0 = std::chrono::steady_clock::now();
    // A run without faults: every slot succeeds, and its job's commands are the matrix's points.
    const auto clean = run("clean", {"", "", "", ""});
    for (std::size_t i = 0; i < clean.size(); ++i) {
        EXPECT_EQ(clean[i].status, "成功") << i;
        EXPECT_EQ(clean[i].result, "success") << i;
        EXPECT_TRUE(clean[i].holds) << i;
    }
    const auto job = job_commands(program_.dir().path() / "clean" / "dump" / "board0" / "commands.log");
    ASSERT_GT(job.size(), 10u);
    std::vector<Case> cases = matrix(job);
    // Runs wait for their slowest slot: unanswered commands go together.
    std::stable_partition(cases.begin(), cases.end(), [](const Case& c) { return c.kind != "no reply"; });

    int successes = 0;
    std::map<std::string, int> by_code;
    std::map<std::string, int> kinds;
    for (std::size_t first = 0; first < cases.size(); first += 4) {
        std::vector<std::string> faults;
        for (std::size_t i = first; i < std::min(first + 4, cases.size()); ++i) faults.push_back(cases[i].fault);
        const auto outcomes = run("run" + std::to_string(first / 4), faults);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const Case& c = cases[first + i];
            const Outcome& o = outcomes[i];
            SCOPED_TRACE(c.kind + " " + c.fault);
            std::printf("  %-12s %-22s %s %s\n", c.kind.c_str(), c.fault.c_str(), o.status.c_str(), o.code.c_str());
            ++kinds[c.kind];
            EXPECT_TRUE(o.status == "成功" || o.status == "失败") << o.status;
            EXPECT_EQ(o.status == "成功", o.result == "success");
            if (o.status == "成功") {
                ++successes;
                EXPECT_TRUE(o.holds) << "a success on a board that does not hold the image and efuse";
                EXPECT_EQ(o.code, "");
            } else {
                EXPECT_EQ(o.result, "failure");
                EXPECT_TRUE(std::regex_match(o.code, std::regex("[0-9A-F]{4}"))) << "error code \"" << o.code << "\"";
                ++by_code[o.code];
            }
        }
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    std::string counts;
    for (const auto& [k, n] : kinds) counts += " " + k + " " + std::to_string(n) + ",";
    std::string codes;
    for (const auto& [code, n] : by_code) codes += " " + code + " " + std::to_string(n);
    std::printf(
        "station fault matrix: %zu runs of one fault (%zu commands in the job;%s in %lld s): %d successes, "
        "%zu failures by code:%s\n",
        cases.size(), job.size(), counts.c_str(), static_cast<long long>(secs), successes,
        cases.size() - static_cast<std::size_t>(successes), codes.c_str());
    EXPECT_GT(cases.size(), 30u);
    EXPECT_FALSE(by_code.empty());  // the matrix does hit the jobs
}

}  // namespace
}  // namespace zvrk::station::testing
