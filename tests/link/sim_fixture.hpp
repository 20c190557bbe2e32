#pragma once
// A simulated board on an in-process port, a virtual clock and captured console lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_board.hpp"
#include "zvrk_clock.hpp"
#include "zvrk_utils.hpp"

namespace zvrk::test {

class ConsoleLines {
public:
    ConsoleLines() {
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~ConsoleLines() { set_console_sink({}); }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines without the "[Task...] " prefix.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto p = l.find("] ");
            out.push_back(p == std::string::npos ? l : l.substr(p + 2));
        }
        return out;
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& t : texts()) n += t == text ? 1 : 0;
        return n;
    }
    bool any_contains(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct SimBench {
    explicit SimBench(sim::BoardConfig cfg = {}, std::string port_name = "sim-board")
        : name(std::move(port_name)), scoped(clock), board(std::make_shared<sim::Board>(std::move(cfg))) {
        sim::register_inproc_device(name, board);
    }
    ~SimBench() { unregister_serial_device(name); }
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    std::vector<std::uint8_t> command_ids() const {
        std::vector<std::uint8_t> ids;
        for (const auto& c : board->command_log()) ids.push_back(c.id);
        return ids;
    }

    std::string name;
    VirtualClock clock;
    ScopedClock scoped;
    std::shared_ptr<sim::Board> board;
};

}  // namespace zvrk::test
