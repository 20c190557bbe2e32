#pragma once
// Boards passed and failed per slot and for the station since the last reset,
// kept in a small file beside the settings so a restart keeps them.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "station/zvrk_station_settings.hpp"

namespace zvrk::window {

inline constexpr const char* kCountersFile = "counters.toml";

struct Count {
    long long passed = 0;
    long long failed = 0;
    bool operator==(const Count&) const = default;
};

// "92.3%"; "-" before the first board.
std::string yield_text(const Count& c);

class Counters {
public:
    using time_point = std::chrono::system_clock::time_point;

    // Reads `file`; a missing file starts from zero at `now`. A file that cannot
    // be read also starts from zero, and load_error() says why.
    Counters(std::filesystem::path file, time_point now);

    // Each change is written at once.
    void add(int slot, bool passed);
    void reset(time_point now);

    Count slot(int slot) const;
    Count total() const;
    time_point since() const { return since_; }
    const std::optional<std::string>& load_error() const { return load_error_; }
    // Why the last write failed; none when it succeeded.
    const std::optional<std::string>& save_error() const { return save_error_; }

private:
    void save();

    std::filesystem::path file_;
    std::array<Count, station::kSlotCount> slots_{};
    time_point since_;
    std::optional<std::string> load_error_;
    std::optional<std::string> save_error_;
};

}  // namespace zvrk::window
