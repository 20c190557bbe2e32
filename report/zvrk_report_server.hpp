#pragma once
// The line report's read-only web page: GET / (the page, ?hours=N or
// ?from=...&to=...) and GET /report.txt (the same numbers as text).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report/zvrk_line_report.hpp"

namespace zvrk::report {

struct ReportSource {
    std::string conninfo;  // the records database, when `database`
    bool database = false;
    std::vector<std::filesystem::path> dirs;  // otherwise these record directories
    std::string station;                      // of records that name none
    std::chrono::milliseconds timeout{10000};

    Report load(const Period& period) const;
    std::string describe() const;
};

// "HOST:PORT" ("[::1]:8080" for IPv6); Error for anything else.
std::pair<std::string, int> parse_listen(const std::string& text);

// Serves the page until `stop` is called from another thread (it is handed a
// function that ends the server). `ready` gets the port actually bound.
// Error when the address cannot be bound.
void serve_report(const ReportSource& source, const std::string& host, int port, int refresh_seconds,
                  const std::function<void(int port, std::function<void()> stop)>& ready);

}  // namespace zvrk::report
