// libpq with bounded waits: the non-blocking calls and poll().
#include "station/records/zvrk_pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace zvrk::records {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Trailing newlines and spaces are stripped first, so "could not connect\n" ends up without a
// trailing space.
std::string trimmed(const char* s) {
    std::string t = s != nullptr ? s : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    // libpq's texts may span lines; our log lines do not.
    for (auto& c : t) {
        if (c == '\n') c = ' ';
    }
    return t;
}

}  // namespace

// Returns a message for a string libpq cannot parse or for one that sets a password, and none when
// the string is usable.
std::optional<std::string> connection_string_problem(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    // libpq's own message may quote a piece of the string, which could be a password.
    if (err != nullptr) PQfreemem(err);
    if (opts == nullptr) return "the database connection string is not one libpq can read";
    bool password = false;
    // PQconninfoParse returns an array that ends with a null keyword; a password is flagged only
    // when that option has a value.
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = true;
    }
    PQconninfoFree(opts);
    if (password)
        return "the database connection string holds a password: put the password in ~/.pgpass (or the file "
               "PGPASSFILE names), never in the settings or on a command line";
    return std::nullopt;
}

// Escapes the characters that COPY's text format treats specially (backslash, tab, newline,
// carriage return), so one value cannot split a row or a column. For "a\tb" the output is a\\tb.
void append_copy_text(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

PgResult::~PgResult() {
    if (r_ != nullptr) PQclear(r_);
}
// These accessors pass r_ straight to libpq and do not check row or col.
int PgResult::rows() const { return PQntuples(r_); }
bool PgResult::null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
std::string_view PgResult::text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col))};
}
// atoll gives 0 for a NULL field, whose value is empty, and for any text that is not a number.
long long PgResult::whole(int row, int col) const { return std::atoll(PQgetvalue(r_, row, col)); }
// PQcmdTuples is empty for commands that report no count, which makes this 0.
long long PgResult::affected() const { return std::atoll(PQcmdTuples(r_)); }

PgConnection::PgConnection(const std::string& conninfo, std::chrono::milliseconds timeout, int wake_fd)
    : wake_fd_(wake_fd), timeout_(timeout) {
    // A refused string is reported with the second argument false, unlike the connection failures
    // below.
    if (const auto problem = connection_string_problem(conninfo)) throw PgError(*problem, false);
    const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
    const char* values[] = {conninfo.c_str(), "UTF8", "zvrk_records", nullptr};
    // expand_dbname: the connection string itself (or a URI) sits in dbname;
    // what it does not set comes from PG* variables and libpq's defaults.
    c_ = PQconnectStartParams(keys, values, 1);
    if (c_ == nullptr) throw PgError("cannot connect to the database: out of memory", true);
    // A constructor that throws runs no destructor: the half-made connection goes here.
    try {
        if (PQstatus(c_) == CONNECTION_BAD) lost("cannot connect to the database");
        const Deadline deadline = std::chrono::steady_clock::now() + timeout;
        // The loop starts as if libpq had asked to write, then follows PQconnectPoll's answer each
        // round. All rounds share one deadline, so the whole handshake fits within timeout.
        for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
            if (st == PGRES_POLLING_OK) break;
            if (st == PGRES_POLLING_FAILED) lost("cannot connect to the database");
            wait_socket(st == PGRES_POLLING_WRITING, deadline, "cannot connect to the database");
            st = PQconnectPoll(c_);
        }
        // Non-blocking mode is needed by every later send, which depends on PQflush and
        // wait_socket instead of blocking inside libpq.
        if (PQsetnonblocking(c_, 1) != 0) lost("cannot connect to the database");
    } catch (...) {
        PQfinish(c_);
        c_ = nullptr;
        throw;
    }
    // The server's notices ("already exists, skipping") are no news to anyone.
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
    if (c_ != nullptr) PQfinish(c_);
}

// Always throws, with libpq's latest error message on one line; the second argument to PgError is
// true here.
void PgConnection::lost(const std::string& what) {
    const std::string msg = what + ": " + trimmed(PQerrorMessage(c_));
    throw PgError(msg, true);
}

// Polls in slices of at most 1000 ms and recomputes the time left each round. With 2500 ms left it
// waits 1000, then 1000, then 500 ms before throwing. A readable wake_fd_ ends the wait with
// "stopped". An EINTR simply retries. Any event on the socket, including an error or hang-up,
// returns so that the next libpq call can report it.
void PgConnection::wait_socket(bool for_write, Deadline deadline, const std::string& what) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw PgError(what + ": no answer within " + std::to_string(timeout_.count()) + " ms", true);
        // A negative wake_fd_ shortens the array to one entry, so only the database socket is
        // watched.
        pollfd fds[2] = {{PQsocket(c_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) throw PgError(what + ": poll failed", true);
        if (wake_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) throw PgError(what + ": stopped", true);
        if (n > 0 && fds[0].revents != 0) return;
    }
}

PgResult PgConnection::exec(const std::string& sql, const PgParams& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    // An empty optional is sent as SQL NULL; every parameter is text and the result format
    // argument 0 asks for text.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (PQsendQueryParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                          0) == 0)
        lost("database statement not sent");
    return finish_query("database statement");
}

// The simple query protocol allows several statements in one string; finish_query reads all of
// their results and the last one is dropped.
void PgConnection::exec_script(const std::string& sql) {
    if (PQsendQuery(c_, sql.c_str()) == 0) lost("database script not sent");
    (void)finish_query("database script");
}

// Returns the row counts of each statement before the COPY, then of the COPY itself and of any
// statements after it, in order. The send, the data and the final results all share one deadline.
std::vector<long long> PgConnection::copy_script(const std::string& sql, std::string_view data) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    const std::string what = "database copy";
    if (PQsendQuery(c_, sql.c_str()) == 0) lost(what + " not sent");
    for (int f; (f = PQflush(c_)) != 0;) {
        if (f < 0) lost(what + " not sent");
        wait_socket(true, deadline, what);
    }
    const auto next_result = [&] {
        while (PQisBusy(c_) != 0) {
            wait_socket(false, deadline, what);
            if (PQconsumeInput(c_) == 0) lost(what);
        }
        return PQgetResult(c_);
    };
    // The statements before the COPY, then its copy-in state; or an error,
    // and the server skips the rest of the script (no data is taken).
    std::vector<long long> counts;
    for (;;) {
        pg_result* r = next_result();
        // A script that ends without entering copy-in state is treated as a caller error, so the
        // second argument is false.
        if (r == nullptr) throw PgError(what + ": the script holds no COPY", false);
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_COPY_IN) {
            PQclear(r);
            break;
        }
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            counts.push_back(std::atoll(PQcmdTuples(r)));
            PQclear(r);
            continue;
        }
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        PgError failure(what + " failed: " + trimmed(PQresultErrorMessage(r)), PQstatus(c_) != CONNECTION_OK,
                        state != nullptr ? state : "");
        PQclear(r);
        while ((r = next_result()) != nullptr) PQclear(r);
        throw failure;
    }
    // Pieces of at most 1 MiB; a full send buffer waits on the socket.
    constexpr std::size_t kPiece = 1u << 20;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(kPiece, data.size() - at);
        const int put = PQputCopyData(c_, data.data() + at, static_cast<int>(n));
        if (put < 0) lost(what + " not sent");
        // In non-blocking mode 0 means libpq's buffer is full. After the socket can take more and
        // the buffer is flushed, the same piece is tried again, because at has not moved.
        if (put == 0) {
            wait_socket(true, deadline, what);
            if (PQflush(c_) < 0) lost(what + " not sent");
            continue;
        }
        at += n;
    }
    for (;;) {
        const int end = PQputCopyEnd(c_, nullptr);
        if (end < 0) lost(what + " not sent");
        // As with PQputCopyData, 0 means the end marker was not queued yet, so the loop waits for
        // the socket and tries again.
        if (end > 0) break;
        wait_socket(true, deadline, what);
    }
    (void)finish_query(what, deadline, &counts);
    return counts;
}

PgResult PgConnection::finish_query(const std::string& what) {
    return finish_query(what, std::chrono::steady_clock::now() + timeout_, nullptr);
}

// Reads results until libpq returns none, which leaves the connection ready for the next query
// even after an error. Only the first error is kept and thrown. Otherwise the last successful
// result is returned, and with counts given each successful result adds its row count.
PgResult PgConnection::finish_query(const std::string& what, Deadline deadline, std::vector<long long>* counts) {
    // Send what is left of the statement, then read until every result is in.
    for (int f; (f = PQflush(c_)) != 0;) {
        if (f < 0) lost(what + " not sent");
        wait_socket(true, deadline, what);
    }
    std::unique_ptr<pg_result, void (*)(pg_result*)> last(nullptr, PQclear);
    std::optional<PgError> failure;
    for (;;) {
        while (PQisBusy(c_) != 0) {
            wait_socket(false, deadline, what);
            if (PQconsumeInput(c_) == 0) lost(what);
        }
        pg_result* r = PQgetResult(c_);
        if (r == nullptr) break;
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            if (!failure)
                failure.emplace(what + " failed: " + trimmed(PQresultErrorMessage(r)), PQstatus(c_) != CONNECTION_OK,
                                state != nullptr ? state : "");
            PQclear(r);
            continue;
        }
        if (counts != nullptr) counts->push_back(std::atoll(PQcmdTuples(r)));
        last.reset(r);
    }
    if (failure) throw *failure;
    // A connection that dropped while its results were being read is reported through lost() even
    // when every result was a success.
    if (PQstatus(c_) != CONNECTION_OK) lost(what);
    if (!last) throw PgError(what + ": no result", false);
    return PgResult(last.release());
}

// Formats host:port/database; a part libpq does not report is left empty, and line breaks become
// spaces so the text fits on one log line.
std::string PgConnection::target() const {
    std::string t = std::string(PQhost(c_) != nullptr ? PQhost(c_) : "") + ":" +
                    (PQport(c_) != nullptr ? PQport(c_) : "") + "/" + (PQdb(c_) != nullptr ? PQdb(c_) : "");
    for (auto& c : t) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return t;
}

}  // namespace zvrk::records
