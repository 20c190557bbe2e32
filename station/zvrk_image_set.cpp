// Image sets: manifests, the chip directory's build lock, staged outputs and
// the removal of sets no one uses.
#include "station/zvrk_image_set.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "station/zvrk_board_record.hpp"
#include "util/zvrk_error.hpp"
#include "util/zvrk_files.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::station {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetSection = "IMAGE_SET";
constexpr const char* kFilesSection = "FILES";
constexpr const char* kLockName = "build.lock";
constexpr const char* kStagingPrefix = ".build-";

bool is_staging_folder(const fs::directory_entry& e) {
    return e.is_directory() && e.path().filename().string().rfind(kStagingPrefix, 0) == 0;
}

// The regular files under `root`, relative, sorted; the manifest last, so that
// a set is never described before its files are in place.
std::vector<fs::path> staged_files(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(e.path().lexically_relative(root));
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        const bool am = a == kImageSetManifest;
        const bool bm = b == kImageSetManifest;
        return am != bm ? bm : a < b;
    });
    return files;
}

[[noreturn]] void fail_errno(const std::string& what, int err) { throw Error(what + ": " + std::strerror(err)); }

// `fd` with the flock `op` (LOCK_SH or LOCK_EX) taken, trying until `limit`
// has passed on the real clock (the holder is another process, or another slot
// of this one); `wait_line` is printed once when the lock is not free at first.
// Error `too_long` when it did not come in time; the descriptor goes with it.
UniqueFd flocked_within(UniqueFd fd, int op, std::chrono::milliseconds limit, const fs::path& what,
                        const std::string& wait_line, const std::string& too_long) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    bool told = false;
    while (::flock(fd.get(), op | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) fail_errno("cannot lock " + what.string(), err);
        if (std::chrono::steady_clock::now() >= give_up) throw Error(too_long);
        if (!told) printf(wait_line);
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fd;
}

// `path` opened read-only to hold a flock on it (`flags`: O_DIRECTORY for a
// folder, O_NOFOLLOW for a file).
UniqueFd open_for_lock(const fs::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (fd.get() < 0) fail_errno("cannot open " + path.string(), errno);
    return fd;
}

}  // namespace

const std::vector<std::string>& build_output_names() {
    static const std::vector<std::string> names = {
        "efuse_bootheader/bootheader.bin",
        "efuse_bootheader/bootheader_cpu0.bin",
        "efuse_bootheader/bootheader_cpu1.bin",
        "efuse_bootheader/flash_para.bin",
        "efuse_bootheader/efusedata.bin",
        "efuse_bootheader/efusedata_mask.bin",
        "img_create/bootinfo.bin",
        "img_create/img.bin",
        "img_create/bootinfo_cpu0.bin",
        "img_create/img_cpu0.bin",
        "img_create/bootinfo_boot2.bin",
        "img_create/img_boot2.bin",
    };
    return names;
}

std::optional<ImageSetManifest> read_image_set_manifest(const fs::path& dir) {
    const fs::path file = dir / kImageSetManifest;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    try {
        const QZConfigParser cfg(file.string());
        if (!cfg.has_option(kSetSection, "flash_id")) return std::nullopt;
        ImageSetManifest m;
        m.flash_id = cfg.get(kSetSection, "flash_id");
        if (cfg.has_option(kSetSection, "chip_type")) m.chip_type = cfg.get(kSetSection, "chip_type");
        if (cfg.has_option(kSetSection, "build")) m.build = cfg.get(kSetSection, "build");
        if (cfg.has_section(kFilesSection)) {
            for (const auto& name : cfg.options(kFilesSection)) m.sha256[name] = cfg.get(kFilesSection, name);
        }
        return m;
    } catch (const std::exception&) {
        return std::nullopt;  // not readable as ours: the set is of unknown origin
    }
}

ImageSetManifest make_image_set_manifest(const fs::path& dir, const std::string& flash_id, const std::string& chip_type,
                                         const std::string& build) {
    ImageSetManifest m{flash_id, chip_type, build, {}};
    for (const auto& name : build_output_names()) {
        std::error_code ec;
        if (fs::is_regular_file(dir / name, ec)) m.sha256[name] = sha256_hex(read_file_bytes((dir / name).string()));
    }
    return m;
}

void write_image_set_manifest(const fs::path& dir, const ImageSetManifest& m) {
    QZConfigParser cfg;
    cfg.add_section(kSetSection);
    cfg.set(kSetSection, "flash_id", m.flash_id);
    cfg.set(kSetSection, "chip_type", m.chip_type);
    cfg.set(kSetSection, "build", m.build);
    cfg.add_section(kFilesSection);
    for (const auto& [name, sha] : m.sha256) cfg.set(kFilesSection, name, sha);
    cfg.write((dir / kImageSetManifest).string());
}

bool image_set_files_match(const fs::path& dir, const ImageSetManifest& m) {
    if (m.sha256.empty()) return false;
    for (const auto& [name, sha] : m.sha256) {
        try {
            if (sha256_hex(read_file_bytes_limited((dir / name).string(), 256ull << 20)) != sha) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

std::string new_build_id() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// ---------------------------------------------------------------- ImageSet

ImageSet::ImageSet(fs::path dir, ImageSetManifest manifest, bool shared)
    : dir_(std::move(dir)), manifest_(std::move(manifest)), shared_(shared) {
    // The shared set: a shared flock on its chip directory keeps a build from
    // moving new files in while a board is programmed from it. A set of its
    // own folder: a shared flock on its manifest keeps it from being removed.
    in_use_ = shared_ ? open_for_lock(dir_, O_DIRECTORY) : open_for_lock(dir_ / kImageSetManifest, O_NOFOLLOW);
    while (::flock(in_use_.get(), LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        fail_errno("cannot mark " + dir_.string() + " in use", errno);
    }
}

// ---------------------------------------------------------------- ChipDirLock

ChipDirLock::ChipDirLock(const fs::path& chip_dir, std::chrono::milliseconds limit) {
    std::error_code ec;
    if (!fs::is_directory(chip_dir, ec)) return;
    const fs::path file = chip_dir / kLockName;
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) fail_errno("cannot open the build lock " + file.string(), errno);
    fd_ = flocked_within(std::move(fd), LOCK_EX, limit, file, "Waiting for another build of " + chip_dir.string(),
                         "another build of " + chip_dir.string() + " has held " + file.string() + " for more than " +
                             std::to_string(limit.count() / 1000) + " s");
}

// ---------------------------------------------------------------- SharedSetReplaceLock

SharedSetReplaceLock::SharedSetReplaceLock(const fs::path& chip_dir, std::chrono::milliseconds limit)
    : fd_(flocked_within(open_for_lock(chip_dir, O_DIRECTORY), LOCK_EX, limit, chip_dir,
                         "Waiting for the boards being programmed from " + chip_dir.string() + " to end",
                         "the images in " + chip_dir.string() + " were still being programmed into boards after " +
                             std::to_string(limit.count() / 1000) +
                             " s: nothing was replaced; build again when the station's slots are stopped")) {}

// ---------------------------------------------------------------- StagedOutputs

StagedOutputs::StagedOutputs(const fs::path& parent) {
    fs::create_directories(parent);
    std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_errno("cannot create a staging folder in " + parent.string(), errno);
    root_ = pattern;
}

StagedOutputs::~StagedOutputs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void StagedOutputs::commit_files(const fs::path& final_dir) {
    struct Moved {
        fs::path target;
        fs::path backup;  // empty: there was no file before
    };
    const fs::path backups = root_ / ".previous";
    std::vector<Moved> moved;
    try {
        for (const auto& rel : staged_files(root_)) {
            const fs::path target = final_dir / rel;
            fs::create_directories(target.parent_path());
            std::error_code ec;
            const auto st = fs::symlink_status(target, ec);
            Moved m{target, {}};
            if (fs::exists(st)) {
                if (!fs::is_regular_file(st)) throw Error("output " + target.string() + " is not a regular file");
                // A second name for the old file, to put it back if a later file cannot be moved.
                m.backup = backups / rel;
                fs::create_directories(m.backup.parent_path());
                if (::link(target.c_str(), m.backup.c_str()) != 0) fs::copy_file(target, m.backup);
            }
            if (::rename((root_ / rel).c_str(), target.c_str()) != 0)
                fail_errno("cannot move the new " + rel.string() + " to " + target.string(), errno);
            moved.push_back(std::move(m));
        }
    } catch (...) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (it->backup.empty()) {
                ::unlink(it->target.c_str());
            } else {
                (void)::rename(it->backup.c_str(), it->target.c_str());
            }
        }
        throw;
    }
    committed_ = true;
}

void StagedOutputs::commit_folder(const fs::path& final_dir) {
    if (::rename(root_.c_str(), final_dir.c_str()) != 0)
        fail_errno("cannot move the built set to " + final_dir.string(), errno);
    committed_ = true;
}

// ---------------------------------------------------------------- cleaning up

void remove_unused_image_sets(const fs::path& chip_dir) {
    std::error_code ec;
    auto remove_staging = [&ec](const fs::path& dir) {
        if (!fs::is_directory(dir, ec)) return;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (is_staging_folder(e)) fs::remove_all(e.path(), ec);
        }
    };
    remove_staging(chip_dir);
    const fs::path sets = chip_dir / kImageSetsFolder;
    remove_staging(sets);
    if (!fs::is_directory(sets, ec)) return;
    for (const auto& e : fs::directory_iterator(sets, ec)) {
        if (!e.is_directory() || is_staging_folder(e)) continue;
        const fs::path manifest = e.path() / kImageSetManifest;
        const int fd = ::open(manifest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) fs::remove_all(e.path(), ec);  // no set: a broken remainder
            continue;
        }
        // A process that programs from the set holds a shared lock on its manifest.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(e.path(), ec);
        ::close(fd);
    }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

}  // namespace zvrk::station
