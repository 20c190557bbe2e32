// The data tree's folder: chosen once at program start, and the per-user
// station folder filled from the installed template.
#include "util/zvrk_app_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "util/zvrk_files.hpp"
#include "util/zvrk_utils.hpp"

#ifndef ZVRK_PACKAGE
#define ZVRK_PACKAGE "zelvor-station"
#endif

namespace zvrk {

namespace fs = std::filesystem;

namespace {

// Starts as ProgramDir, which is what app_dir_source reports until setup_app_dir stores the real
// choice.
std::atomic<AppDirSource> g_source{AppDirSource::ProgramDir};

// Resolves /proc/self/exe to the binary's folder; when that link cannot be read, the current
// working directory is used.
fs::path running_program_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

std::string sha256_hex(const Bytes& data) { return bytes_to_hex(sha256(data)); }

// "<sha256>  <relative path>" per line, as sha256sum writes them.
std::map<std::string, std::string> read_record(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // A line must hold 64 hex digits, two spaces and at least one path character at offset 66;
        // any other line is skipped. A path listed twice keeps its last hash.
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0) continue;
        out[line.substr(66)] = line.substr(0, 64);
    }
    return out;
}

// An exclusive lock on <folder>/.lock for as long as it lives.
class FolderLock {
public:
    // If the open fails, no lock is held and the constructor does not throw; flock is retried when
    // a signal interrupts it.
    explicit FolderLock(const fs::path& folder) {
        fd_ = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor releases the flock.
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// An empty path is rejected first; the error_code keeps is_directory from throwing.
bool usable_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

const char* package_name() { return ZVRK_PACKAGE; }

bool holds_data_tree(const fs::path& dir) {
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / "common" / "flash_config", ec);
}

// The first match wins, in this order: the option, a non-empty environment value, a program folder
// holding a data tree, then the station folder.
AppDirChoice choose_app_dir(const AppDirInputs& in) {
    AppDirChoice c;
    if (in.option) {
        c.dir = fs::absolute(*in.option);
        c.source = AppDirSource::Option;
        return c;
    }
    // An empty ZVRK_APP_DIR counts as unset.
    if (in.env && !in.env->empty()) {
        c.dir = fs::absolute(*in.env);
        c.source = AppDirSource::Environment;
        return c;
    }
    if (holds_data_tree(in.program_dir)) {
        c.dir = in.program_dir;
        c.source = AppDirSource::ProgramDir;
        return c;
    }
    // A relative XDG_DATA_HOME is invalid and ignored, as an empty one.
    const bool xdg = in.xdg_data_home && fs::path(*in.xdg_data_home).is_absolute();
    // With XDG_DATA_HOME unset and home /home/u, the folder is /home/u/.local/share/<package>.
    const fs::path base = xdg ? fs::path(*in.xdg_data_home) : in.home / ".local" / "share";
    c.dir = base / package_name();
    c.source = AppDirSource::StationFolder;
    // The template beside the program first: an unpacked or relocated tree finds its own.
    const fs::path beside = (in.program_dir / ".." / "share" / package_name()).lexically_normal();
    // If neither candidate holds a data tree, template_dir stays empty and setup_app_dir reports
    // it.
    for (const fs::path& t : {beside, in.system_template}) {
        if (holds_data_tree(t)) {
            c.template_dir = t;
            break;
        }
    }
    return c;
}

TemplateSync sync_from_template(const fs::path& template_dir, const fs::path& folder) {
    TemplateSync sync;
    // Only a folder created here gets owner-only permissions; an existing folder keeps its mode.
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
        // The station folder may come to hold key files: the user's alone.
        fs::permissions(folder, fs::perms::owner_all);
    }
    // The lock is taken before the record is read, so a program starting at the same time reads
    // the record the first one wrote.
    const FolderLock lock(folder);
    const fs::path record_file = folder / kTemplateRecord;
    const auto before = read_record(record_file);
    std::map<std::string, std::string> record;

    std::vector<fs::path> files;
    // Only regular files are collected; sorting makes the order of the result lists fixed.
    for (auto it = fs::recursive_directory_iterator(template_dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    for (const fs::path& src : files) {
        // Using the generic form with '/' keeps keys consistent with those written to the record.
        const std::string rel = src.lexically_relative(template_dir).generic_string();
        const fs::path dst = folder / rel;
        try {
            const Bytes data = read_file_bytes(src.string());
            const std::string h = sha256_hex(data);
            const auto last = before.find(rel);
            std::error_code ec;
            // symlink_status does not follow a link, so a link at dst counts as existing and ends
            // up in kept.
            const auto st = fs::symlink_status(dst, ec);
            const bool exists = fs::exists(st);
            // The template hash is recorded before the decision, even for kept files, so the next
            // start skips such a file until the template changes again.
            record[rel] = h;
            // A file deleted from the folder fails the exists test and is copied again, even when
            // its template hash is unchanged.
            if (exists && last != before.end() && last->second == h) continue;  // nothing new for this file

            auto copy = [&] {
                // An owner-executable source is written 0755, any other source 0644.
                const bool exec = (fs::status(src).permissions() & fs::perms::owner_exec) != fs::perms::none;
                fs::create_directories(dst.parent_path());
                replace_file_whole(dst.string(), data, exec ? 0755 : 0644);
            };
            if (!exists) {
                copy();
                sync.added.push_back(rel);
            } else if (!fs::is_regular_file(st)) {
                sync.kept.push_back(rel);  // a link or folder put there on purpose
            } else {
                // A folder file already equal to the template is neither copied nor listed, but
                // the record now carries its hash.
                const std::string here = sha256_hex(read_file_bytes(dst.string()));
                if (here == h) continue;
                // A replace needs a record entry matching the folder's current file; with no
                // entry, a file that differs is kept.
                if (last != before.end() && here == last->second) {
                    copy();
                    sync.updated.push_back(rel);
                } else {
                    sync.kept.push_back(rel);
                }
            }
        } catch (const std::exception& e) {
            record.erase(rel);  // tried again at the next start
            sync.failed.push_back(rel + ": " + e.what());
        }
    }

    // The rewritten record holds only files seen in this template, so files dropped from the
    // template also drop out of it.
    if (record != before) {
        std::string text;
        for (const auto& [rel, h] : record) text += h + "  " + rel + "\n";
        replace_file_whole(record_file.string(), as_bytes(text), 0644);
    }
    return sync;
}

// For kept {"a", "b"}, the line ends ": a, b".
std::string kept_files_line(const TemplateSync& sync, const fs::path& folder) {
    if (sync.kept.empty()) return {};
    std::string line = "kept your changed files in " + folder.string() + " (the new template's versions were not " +
                       "copied over them):";
    for (std::size_t i = 0; i < sync.kept.size(); ++i) line += (i == 0 ? " " : ", ") + sync.kept[i];
    return line;
}

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // If the entry does not fit in 16384 bytes, getpwuid_r fails and an empty path is returned.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

int setup_app_dir(int& argc, char** argv) {
    const std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "program";
    std::optional<std::string> option;
    // argv is compacted in place: argv[0] stays, and each argument other than --app-dir moves
    // down.
    int kept_args = argc > 0 ? 1 : 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // substr(10) drops the ten characters of "--app-dir=", so "--app-dir=/srv/d" gives
        // "/srv/d". A later --app-dir replaces an earlier one.
        if (a == "--app-dir" || a.rfind("--app-dir=", 0) == 0) {
            if (a == "--app-dir") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: --app-dir needs a folder\n", program.c_str());
                    return 2;
                }
                option = argv[++i];
            } else {
                option = a.substr(10);
            }
            // The folder is checked at once; a bad one ends with status 2 before any further
            // arguments are read.
            if (!usable_folder(*option)) {
                std::fprintf(stderr, "%s: --app-dir %s is no folder\n", program.c_str(), option->c_str());
                return 2;
            }
            continue;
        }
        argv[kept_args++] = argv[i];
    }
    if (argc > 0) {
        // Ends the shrunk argv with nullptr, as main's argv is ended.
        argv[kept_args] = nullptr;
        argc = kept_args;
    }

    AppDirInputs in;
    in.option = option;
    if (const char* e = std::getenv("ZVRK_APP_DIR"); e != nullptr && *e != '\0') {
        // ZVRK_APP_DIR is checked only when there is no option; with an option it is still stored,
        // but choose_app_dir takes the option first.
        if (!option && !usable_folder(e)) {
            std::fprintf(stderr, "%s: ZVRK_APP_DIR %s is no folder\n", program.c_str(), e);
            return 2;
        }
        in.env = e;
    }
    in.program_dir = running_program_dir();
    in.home = home_dir();
    if (const char* x = std::getenv("XDG_DATA_HOME")) in.xdg_data_home = x;
    in.system_template = fs::path("/usr/share") / package_name();

    const AppDirChoice choice = choose_app_dir(in);
    // The source is stored before any syncing, so app_dir_source is right even if the sync throws.
    g_source = choice.source;
    set_app_path(choice.dir);
    if (choice.source != AppDirSource::StationFolder) return 0;

    if (choice.template_dir.empty()) {
        std::fprintf(stderr, "%s: no data tree beside the program and no installed template (%s); give --app-dir DIR\n",
                     program.c_str(), in.system_template.c_str());
        // A missing template is reported, but the program still goes on with status 0.
        return 0;
    }
    try {
        // This is tested before the sync, because the sync writes the record.
        const bool first = !fs::exists(choice.dir / kTemplateRecord);
        const TemplateSync sync = sync_from_template(choice.template_dir, choice.dir);
        if (first && !sync.added.empty())
            std::fprintf(stderr, "station folder %s made from %s\n", choice.dir.c_str(), choice.template_dir.c_str());
        if (const std::string line = kept_files_line(sync, choice.dir); !line.empty())
            std::fprintf(stderr, "%s\n", line.c_str());
        for (const std::string& f : sync.failed)
            std::fprintf(stderr, "station folder %s: cannot copy %s\n", choice.dir.c_str(), f.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "station folder %s: %s\n", choice.dir.c_str(), e.what());
    }
    return 0;
}

AppDirSource app_dir_source() { return g_source; }

std::optional<fs::path> window_working_dir(AppDirSource source, const fs::path& app_dir, const fs::path& cwd,
                                           const fs::path& home) {
    // Started from home, or from a folder without write access, this gives app_dir; from a
    // writable project folder it gives nullopt. If equivalent fails, ec makes it false.
    if (source != AppDirSource::StationFolder) return std::nullopt;
    std::error_code ec;
    const bool at_home = !home.empty() && fs::equivalent(cwd, home, ec);
    if (at_home || ::access(cwd.c_str(), W_OK) != 0) return app_dir;
    return std::nullopt;
}

}  // namespace zvrk
