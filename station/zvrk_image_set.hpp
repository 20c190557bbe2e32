#pragma once
// Built image sets and how builds write them.
//
// A chip directory holds one shared set: what the last build wrote for the
// flash id the loader configuration names, with a manifest ("image_set.ini")
// naming that id and each output's digest. A board with another flash gets a
// set of its own, built once per process into "image_sets/<id>-<build>/" of
// the chip directory and never rewritten. Every build writes its outputs into
// a staging folder first and moves them into place only when all were
// written, under a lock that keeps builds of one chip directory apart across
// processes.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/zvrk_files.hpp"

namespace zvrk::station {

inline constexpr const char* kImageSetManifest = "image_set.ini";
inline constexpr const char* kImageSetsFolder = "image_sets";

// The files a build writes, relative to the chip directory. Only these are
// taken from the set for the board's flash; other files a run names stay.
const std::vector<std::string>& build_output_names();

// What a manifest records about one built set.
struct ImageSetManifest {
    std::string flash_id;
    std::string chip_type;
    std::string build;                          // unique per build
    std::map<std::string, std::string> sha256;  // output (relative name) -> digest, hex
};

// The manifest of the set in `dir`; absent when there is none or it is not one of ours.
std::optional<ImageSetManifest> read_image_set_manifest(const std::filesystem::path& dir);
// The manifest of the outputs under `dir` (the build outputs that exist there).
ImageSetManifest make_image_set_manifest(const std::filesystem::path& dir, const std::string& flash_id,
                                         const std::string& chip_type, const std::string& build);
void write_image_set_manifest(const std::filesystem::path& dir, const ImageSetManifest& m);
// True when every output the manifest lists is in `dir` with its digest.
bool image_set_files_match(const std::filesystem::path& dir, const ImageSetManifest& m);

// A new build id: 16 random hex digits.
std::string new_build_id();

// A built set: its folder (the chip directory for the shared set) and outputs.
// A set of its own folder stays marked in use while the object lives, so that
// no build of this or another process removes it.
class ImageSet {
public:
    ImageSet(std::filesystem::path dir, ImageSetManifest manifest, bool shared);
    ImageSet(const ImageSet&) = delete;
    ImageSet& operator=(const ImageSet&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const ImageSetManifest& manifest() const { return manifest_; }
    bool shared() const { return shared_; }
    bool has(const std::string& output) const { return manifest_.sha256.contains(output); }

private:
    std::filesystem::path dir_;
    ImageSetManifest manifest_;
    bool shared_;
    UniqueFd in_use_;  // a shared flock: the chip directory (shared set) or the manifest
};

// The build lock of a chip directory: an exclusive flock on "build.lock" in it,
// held for the object's lifetime. Builds and working-copy resets of every
// process on one data tree take turns; within a process the flow lock is taken
// first. Waits for another process's build up to `limit`, then Error. Nothing
// is locked when the chip directory does not exist (nothing can be written there).
class ChipDirLock {
public:
    explicit ChipDirLock(const std::filesystem::path& chip_dir,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    UniqueFd fd_;  // closing it drops the flock
};

// Held by a build while it moves its outputs into the chip directory: an
// exclusive flock on the chip directory itself, which a run programming a
// board from the shared set holds shared (ImageSet), so that no board gets
// files of two builds. The builder also holds the build lock, under which runs
// pick their set, so no new board begins meanwhile; it waits up to `limit` for
// the boards being programmed to end, then Error and nothing is replaced.
class SharedSetReplaceLock {
public:
    SharedSetReplaceLock(const std::filesystem::path& chip_dir, std::chrono::milliseconds limit);

private:
    UniqueFd fd_;
};

// The outputs of one build, written under a staging folder laid out like their
// final folder and moved there whole: a failed build leaves the final folder
// as it was. The staging folder goes with the object.
class StagedOutputs {
public:
    // A new staging folder ".build-XXXXXX" in `parent`, on the final folder's file system.
    explicit StagedOutputs(const std::filesystem::path& parent);
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Moves every staged file to the same place under `final_dir`, each by one
    // rename; when one fails, the files already moved are put back as they were.
    void commit_files(const std::filesystem::path& final_dir);
    // Renames the staging folder to `final_dir`, which must not exist.
    void commit_folder(const std::filesystem::path& final_dir);

private:
    std::filesystem::path root_;
    bool committed_ = false;
};

// Removes what no one uses under a chip directory: staging folders left by
// builds that did not end, and sets of their own folder no process holds. The
// caller holds the chip directory's build lock.
void remove_unused_image_sets(const std::filesystem::path& chip_dir);

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace zvrk::station
