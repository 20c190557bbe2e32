/*
 * Collects every console line into a vector for as long as the object lives, by installing a sink
 * when it is built and an empty sink when it goes. The sink and the readers share one mutex, so
 * lines can come from worker threads while a test reads them. texts, count, all and contains each
 * work on a copy taken through lines().
 */
#pragma once
// Console lines captured through the console sink for the life of the object.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk::test {

class ConsoleLines {
public:
    ConsoleLines() {
        set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Leaves an empty sink behind, not whatever sink was installed before this object.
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
            // The prefix ends at the first "] ", so "[Task2] ok" gives "ok". A line with no "] "
            // is kept whole.
            const auto p = l.find("] ");
            out.push_back(p == std::string::npos ? l : l.substr(p + 2));
        }
        return out;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& t : texts()) n += t == text ? 1 : 0;
        return n;
    }
    // Searches all lines joined with "\n", so a part can match across the end of one line and the
    // start of the next.
    bool contains(const std::string& part) const { return all().find(part) != std::string::npos; }
    bool any_contains(const std::string& part) const { return contains(part); }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zvrk::test
