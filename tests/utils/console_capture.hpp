/*
 * Collects console lines in a vector for as long as the object lives. The constructor installs a
 * sink that appends each line under a mutex, lines() returns a copy, clear() empties the vector,
 * and the destructor sets the sink back to null.
 */
#pragma once
// Catches console lines through the console sink for the lifetime of the object.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk {

class ConsoleCapture {
public:
    ConsoleCapture() {
        set_console_sink([this](std::string_view line) {
            // The lock lets lines arrive from several threads at once and keeps lines() from
            // copying in the middle of an append.
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~ConsoleCapture() { set_console_sink(nullptr); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zvrk
