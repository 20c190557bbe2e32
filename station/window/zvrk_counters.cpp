// Station counters and their file.
#include "station/window/zvrk_counters.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "util/zvrk_files.hpp"

namespace zvrk::window {

// The passed share of all boards, with one decimal: 12 passed and 1 failed give 100 * 12 / 13,
// shown as "92.3%".
std::string yield_text(const Count& c) {
    const long long n = c.passed + c.failed;
    if (n == 0) return "-";
    return fmt::format("{:.1f}%", 100.0 * static_cast<double>(c.passed) / static_cast<double>(n));
}

Counters::Counters(std::filesystem::path file, time_point now) : file_(std::move(file)), since_(now) {
    std::error_code ec;
    // A missing file, or an error while checking for it, leaves the counts at zero and since_ at
    // `now`, with no load error.
    if (!std::filesystem::exists(file_, ec)) return;
    try {
        const toml::table t = toml::parse_file(file_.string());
        const auto* c = t["counters"].as_table();
        if (c == nullptr) throw std::runtime_error("no table [counters]");
        // Each key must hold a non-negative integer; otherwise the throw ends the load and
        // load_error_ says which key.
        const auto number = [c](const std::string& key) {
            const auto v = (*c)[key].value<long long>();
            if (!v || *v < 0) throw std::runtime_error(key + " is missing or not a count");
            return *v;
        };
        // Everything is read into locals and assigned only at the end, so a file that fails
        // half-way leaves every count at zero rather than some of them loaded.
        std::array<Count, station::kSlotCount> slots{};
        for (int i = 0; i < station::kSlotCount; ++i) {
            const std::string n = "slot" + std::to_string(i + 1);
            slots[static_cast<std::size_t>(i)] = {number(n + "_passed"), number(n + "_failed")};
        }
        const time_point since{std::chrono::seconds(number("since"))};
        slots_ = slots;
        since_ = since;
    } catch (const std::exception& e) {
        load_error_ = file_.filename().string() + ": " + e.what();
    }
}

// Slots are numbered from 1; a number outside 1..kSlotCount is ignored and nothing is written.
void Counters::add(int slot, bool passed) {
    if (slot < 1 || slot > station::kSlotCount) return;
    Count& c = slots_[static_cast<std::size_t>(slot - 1)];
    ++(passed ? c.passed : c.failed);
    save();
}

void Counters::reset(time_point now) {
    slots_ = {};
    since_ = now;
    save();
}

Count Counters::slot(int slot) const {
    if (slot < 1 || slot > station::kSlotCount) return {};
    return slots_[static_cast<std::size_t>(slot - 1)];
}

Count Counters::total() const {
    Count t;
    for (const Count& c : slots_) {
        t.passed += c.passed;
        t.failed += c.failed;
    }
    return t;
}

// The whole file is rebuilt from the current counts each time. A failed write keeps the counts in
// memory and sets save_error_; a successful one clears it.
void Counters::save() {
    std::string text = "# Boards per slot since the last reset (since: seconds of the Unix epoch).\n[counters]\n";
    text += fmt::format("since = {}\n",
                        std::chrono::duration_cast<std::chrono::seconds>(since_.time_since_epoch()).count());
    for (int i = 0; i < station::kSlotCount; ++i) {
        const Count& c = slots_[static_cast<std::size_t>(i)];
        text += fmt::format("slot{0}_passed = {1}\nslot{0}_failed = {2}\n", i + 1, c.passed, c.failed);
    }
    try {
        replace_file_whole(file_.string(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        save_error_.reset();
    } catch (const std::exception& e) {
        save_error_ = e.what();
    }
}

}  // namespace zvrk::window
