// Program directory, data file resolution and file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/zvrk_files.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

std::mutex g_app_path_mutex;
// Empty until first asked for or set; after that it changes only through set_app_path.
std::optional<fs::path> g_app_path;  // guarded by g_app_path_mutex

// Directory of the running executable, taken from /proc/self/exe; when that link cannot be read,
// the current directory is used instead.
fs::path executable_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

// Reads a C-style mode: its first character picks read, write with truncation, or append; a '+'
// anywhere adds the other direction; binary is always set; an empty mode means "r". For example
// "w+" gives out|trunc|in|binary, "rb" gives in|binary, and "x" throws.
std::ios::openmode parse_mode(const std::string& mode) {
    std::ios::openmode m = std::ios::binary;
    const bool plus = mode.find('+') != std::string::npos;
    switch (mode.empty() ? 'r' : mode[0]) {
        case 'r':
            m |= std::ios::in;
            if (plus) m |= std::ios::out;
            break;
        case 'w':
            m |= std::ios::out | std::ios::trunc;
            if (plus) m |= std::ios::in;
            break;
        case 'a':
            m |= std::ios::out | std::ios::app;
            if (plus) m |= std::ios::in;
            break;
        default: throw Error("unknown file mode \"" + mode + "\"");
    }
    return m;
}

}  // namespace

fs::path app_path() {
    // Filled lazily under the lock, so concurrent first calls agree; a set_app_path before the
    // first call means the executable directory is never looked up.
    std::lock_guard lock(g_app_path_mutex);
    if (!g_app_path) g_app_path = executable_dir();
    return *g_app_path;
}

void set_app_path(const fs::path& path) {
    std::lock_guard lock(g_app_path_mutex);
    g_app_path = path;
}

// Relative names are joined to the program directory, not the current directory; absolute names
// pass through unchanged.
fs::path resolve_app_path(const std::string& name) {
    const fs::path p(name);
    if (p.is_absolute()) return p;
    return app_path() / p;
}

std::fstream open_file(const std::string& name, const std::string& mode) {
    const auto path = resolve_app_path(name);
    std::fstream f(path, parse_mode(mode));
    if (!f.is_open()) {
        // Opening a stream is not guaranteed to set errno, so a zero is reported as ENOENT.
        const int err = errno;
        throw Error("cannot open file " + path.string() + ": " + std::strerror(err != 0 ? err : ENOENT));
    }
    return f;
}

Bytes read_file_bytes(const std::string& name) { return read_file_bytes_limited(name, UINT64_MAX); }

Bytes read_file_bytes_limited(const std::string& name, std::uint64_t max_size) {
    const auto path = resolve_app_path(name);
    std::error_code ec;
    // A directory is refused before opening. The size limit is checked only for a regular file
    // whose status and size can be read; status errors are left for open_file to report.
    const auto status = fs::status(path, ec);
    if (!ec && fs::is_directory(status)) throw Error("cannot read file " + path.string() + ": it is a directory");
    if (!ec && fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, ec);
        if (!ec && size > max_size) {
            throw Error("file " + path.string() + " is " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(max_size) + " that fit");
        }
    }
    auto f = open_file(name, "rb");
    // One read of the whole file: images of several MiB are read on every attempt.
    f.seekg(0, std::ios::end);
    const auto size = f.tellg();
    // Such a stream is read to its end, with no size limit.
    if (size < 0) {  // not seekable (a pipe): take what it gives
        f.clear();
        Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (f.bad()) throw Error("cannot read file " + resolve_app_path(name).string());
        return data;
    }
    f.seekg(0, std::ios::beg);
    // For example, a 3 MiB file gets one 3145728-byte buffer filled by a single read; a gcount
    // short of that, as when the file shrinks meanwhile, throws.
    Bytes data(static_cast<std::size_t>(size));
    if (!data.empty()) f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (f.bad() || f.gcount() != static_cast<std::streamsize>(data.size()))
        throw Error("cannot read file " + resolve_app_path(name).string());
    return data;
}

void write_file_bytes(const std::string& name, ByteView data) {
    auto f = open_file(name, "wb");
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    f.flush();
    if (!f) throw Error("cannot write file " + resolve_app_path(name).string());
}

// New files are created with mode 0600. The write loop retries EINTR and stops at the first other
// error, and a close error counts only if nothing failed before, so the first error is the one
// reported.
void write_private_file_bytes(const std::string& name, ByteView data) {
    const auto path = resolve_app_path(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("cannot open file " + path.string() + ": " + std::strerror(errno));
    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno;  // an older file keeps its mode otherwise
    for (std::size_t done = 0; err == 0 && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw Error("cannot write file " + path.string() + ": " + std::strerror(err));
}

void copyfile(const std::string& src, const std::string& dst) {
    // Paths are used as given, relative to the current directory rather than the program
    // directory; missing parent directories of the destination are created, and an existing
    // destination is overwritten.
    const fs::path from(src);
    if (!fs::is_regular_file(from)) {
        // Ending the process here would kill every running task slot: raise instead.
        printf("Src file not exists");
        throw Error("copyfile: source file does not exist: " + src);
    }
    const fs::path to(dst);
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

namespace {

// The real path a whole-file replace writes to: a link is followed (the link
// stays, its target gets the new content); an existing target must be a regular file.
fs::path replace_target(const std::string& name) {
    fs::path path = resolve_app_path(name);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        // weakly_canonical resolves the whole chain of links, so the rename later replaces the
        // final target file.
        path = fs::weakly_canonical(path, ec);
        if (ec) throw Error("cannot follow the link " + resolve_app_path(name).string() + ": " + ec.message());
    }
    // If status fails, the path counts as not existing and the write goes ahead.
    const auto st = fs::status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
        throw Error("output " + path.string() + " exists and is not a regular file");
    return path;
}

// Retries EINTR and partial writes; a write that returns zero is reported as ENOSPC.
void write_all(int fd, ByteView data, const fs::path& path) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("cannot write file " + path.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Writes a hidden temporary file in the target's own directory and renames it over the target, so
// the rename stays within one file system. For example, out.bin in process 4242 with counter 7
// uses .out.bin.tmp4242_7.
void replace_file_whole(const std::string& name, ByteView data, mode_t mode) {
    const fs::path target = replace_target(name);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    static std::atomic<unsigned> counter{0};
    fs::path tmp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        tmp = target.parent_path() / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                                      std::to_string(counter++));
        // O_EXCL makes each attempt claim a fresh name; up to 100 names are tried on EEXIST, and
        // any other error stops at once. The given mode, less the umask, is set on the new file
        // and kept through the rename.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw Error("cannot create a file beside " + target.string() + ": " + std::strerror(errno));
    try {
        // No fsync: the rename already gives every reader the old file or the new
        // one, and a sync per output cost a build more than its cryptography.
        write_all(fd, data, target);
        const int rc = ::close(fd);
        // Cleared right after close, so a later failure in this block does not close it again; the
        // catch removes the temporary file on any failure.
        fd = -1;
        if (rc != 0) throw Error("cannot write file " + target.string() + ": " + std::strerror(errno));
        // Checked again: the target may have been replaced by something else meanwhile.
        replace_target(target.string());
        if (::rename(tmp.c_str(), target.c_str()) != 0)
            throw Error("cannot replace file " + target.string() + ": " + std::strerror(errno));
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
}

// The source is read whole into memory, within max_size, and written through replace_file_whole
// with its permission bits; if the permissions cannot be read, 0644 is used.
void copy_file_whole(const std::string& src, const std::string& dst, std::uint64_t max_size) {
    const fs::path from = resolve_app_path(src);
    std::error_code ec;
    if (!fs::is_regular_file(from, ec))
        throw Error("copy: source file " + from.string() + " is missing or no regular file");
    const Bytes data = read_file_bytes_limited(from.string(), max_size);
    const auto perms = fs::status(from, ec).permissions();
    replace_file_whole(dst, data, ec ? 0644 : static_cast<mode_t>(perms & fs::perms::mask));
}

}  // namespace zvrk
