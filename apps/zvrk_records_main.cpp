// zvrk_records: board record files into the line's records database by the
// station sink's own delivery (backfill, or a station that ran without one),
// and the database schema on demand.
#include <cstdio>
#include <string>
#include <vector>

#include "station/records/zvrk_record_sender.hpp"
#include "station/records/zvrk_records_db.hpp"

namespace {

// Printed to standard output for --help and to standard error after a usage error.
const char* kUsage =
    "usage: zvrk_records push [--database CONN] [--station NAME] FILE...\n"
    "       zvrk_records --migrate [--database CONN]\n"
    "\n"
    "  push             delivers board record files (log/records-YYYYMMDD.jsonl) into the records\n"
    "                   database; records already there are left as they are, so a file may be\n"
    "                   pushed again\n"
    "  --migrate        applies the schema migrations the database lacks (push does it too)\n"
    "  --database CONN  libpq connection string or URI (\"host=db1 dbname=line\"); without it,\n"
    "                   libpq's PG* environment variables. The password goes in ~/.pgpass or the\n"
    "                   file PGPASSFILE names: a connection string with one is refused\n"
    "  --station NAME   station of records written before records named theirs (default: the\n"
    "                   host name); push such files from the station that wrote them\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 when every record is in the database, 1 otherwise, 2 for a usage error.\n";

// Every usage error ends with status 2.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "zvrk_records: %s\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zvrk::records;
    std::string command;
    std::string conninfo;
    // Used for records that name no station; --station replaces it.
    std::string station = host_station_name();
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kUsage);
            return 0;
        }
        // Only the first push or --migrate becomes the command; a later "--migrate" is an unknown
        // argument, while a second "push" after push is taken as a file named push.
        if ((a == "push" || a == "--migrate") && command.empty()) {
            command = a;
        } else if (a == "--database" && i + 1 < argc) {
            conninfo = argv[++i];
        } else if (a == "--station" && i + 1 < argc) {
            station = argv[++i];
        } else if (command == "push" && !a.empty() && a[0] != '-') {
            files.push_back(a);
        } else {
            return usage_error("unknown argument \"" + a + "\"");
        }
    }
    if (command.empty()) return usage_error("say push or --migrate");
    // --migrate takes no files; push needs at least one.
    if (command == "push" && files.empty()) return usage_error("push needs record files");
    // Checked even when empty, the case where libpq's PG* environment variables supply the
    // connection; a problem ends with status 2 before connecting.
    if (const auto problem = connection_string_problem(conninfo)) {
        std::fprintf(stderr, "zvrk_records: %s\n", problem->c_str());
        return 2;
    }
    try {
        // Built with a 10-second limit, then given a five-minute timeout for the migrations and
        // pushes that follow.
        PgConnection db(conninfo, std::chrono::seconds(10));
        db.set_timeout(std::chrono::minutes(5));
        // Migrations run for both commands and each applied version is printed, so push also
        // brings the schema up to date; nothing is printed when it is current.
        for (const int v : migrate(db)) std::printf("applied migration %d\n", v);
        if (command == "--migrate") {
            std::printf("schema of %s is current\n", db.target().c_str());
            return 0;
        }
        int status = 0;
        // Notes from the push go to standard error, apart from the per-file counts on standard
        // output.
        const auto note = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        for (const auto& f : files) {
            DeliveryStats s;
            try {
                s = push_file(db, f, station, 2000, note);
            } catch (const PgError&) {
                throw;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                status = 1;
                continue;
            }
            std::printf("%s: %llu lines, %llu new, %llu already there, %llu refused, %llu no record\n", f.c_str(),
                        static_cast<unsigned long long>(s.lines), static_cast<unsigned long long>(s.inserted),
                        static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.rejected),
                        static_cast<unsigned long long>(s.unreadable));
            // Only refused records turn the status to 1; duplicates and lines with no record do
            // not.
            if (s.rejected != 0) status = 1;
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zvrk_records: %s\n", e.what());
        return 1;
    }
}
