#pragma once
// A PostgreSQL connection through libpq whose every wait is bounded: a server
// that accepts and then never answers (stopped, or a dead network) costs at
// most the time-out, and a wake descriptor ends any wait at once. Values are
// always query parameters; the SQL text is ours alone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/zvrk_error.hpp"

struct pg_conn;
struct pg_result;

namespace zvrk::records {

// A failure of the database. `connection` is true when the connection is gone
// or timed out (try again later), false when the server refused the statement
// (its data or the schema).
class PgError : public Error {
public:
    PgError(const std::string& what, bool connection, std::string sqlstate = {})
        : Error(what), connection_(connection), sqlstate_(std::move(sqlstate)) {}
    bool connection() const { return connection_; }
    const std::string& sqlstate() const { return sqlstate_; }

private:
    bool connection_;
    std::string sqlstate_;
};

// Why a connection string may not be used, or none. One that holds a password
// is refused: the password belongs in ~/.pgpass or the file PGPASSFILE names,
// never in a settings file or on a command line. Never repeats the string.
std::optional<std::string> connection_string_problem(const std::string& conninfo);

class PgResult {
public:
    explicit PgResult(pg_result* r) : r_(r) {}
    ~PgResult();
    PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    PgResult& operator=(PgResult&&) = delete;
    PgResult(const PgResult&) = delete;

    int rows() const;
    bool null(int row, int col) const;
    std::string_view text(int row, int col) const;
    long long whole(int row, int col) const;
    // Rows the command inserted, updated or deleted.
    long long affected() const;

private:
    pg_result* r_;
};

using PgParams = std::vector<std::optional<std::string>>;

// `s` as one value of COPY's text format: backslash, tab, line feed and
// carriage return escaped, so no text can end its field or row, or read as
// NULL (\N) or as the end of the data (\.).
void append_copy_text(std::string& out, std::string_view s);

class PgConnection {
public:
    // Connects within `timeout`. `wake_fd` (optional): readable means stop waiting.
    PgConnection(const std::string& conninfo, std::chrono::milliseconds timeout, int wake_fd = -1);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // One statement with its parameters, within the time-out.
    PgResult exec(const std::string& sql, const PgParams& params = {});
    // Several statements without parameters (a migration file), within the time-out.
    void exec_script(const std::string& sql);
    // Several statements without parameters, one of them a COPY ... FROM
    // STDIN that takes `data` (rows in COPY's text format, every value escaped
    // with append_copy_text), in one round trip, within the time-out. The rows
    // of each statement, in order. On an error the server skips the rest.
    std::vector<long long> copy_script(const std::string& sql, std::string_view data);
    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // "host:port/database" of the live connection.
    std::string target() const;

private:
    PgResult finish_query(const std::string& what);
    PgResult finish_query(const std::string& what, std::chrono::steady_clock::time_point deadline,
                          std::vector<long long>* counts);
    void wait_socket(bool for_write, std::chrono::steady_clock::time_point deadline, const std::string& what);
    [[noreturn]] void lost(const std::string& what);

    pg_conn* c_ = nullptr;
    int wake_fd_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zvrk::records
