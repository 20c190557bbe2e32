#pragma once
// Where the data tree (app_path) lives, and the per-user station folder that an
// installed program works in.
//
// The order: --app-dir DIR or ZVRK_APP_DIR; the program's own folder when it
// holds a data tree (a build tree); otherwise the per-user station folder
// ($XDG_DATA_HOME/<package>, default ~/.local/share/<package>), filled from the
// installed read-only template (../share/<package>/ beside the program's
// folder, then /usr/share/<package>/). An installed program never writes under
// its own prefix.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zvrk {

// The Debian package name: /usr/share/<package>, /usr/lib/<package>, the station folder's name.
const char* package_name();

// The help line every program prints for the option.
inline constexpr const char* kAppDirHelp =
    "  --app-dir DIR      data tree to use (also ZVRK_APP_DIR; default: beside the program, "
    "else the per-user station folder)";

enum class AppDirSource { Option, Environment, ProgramDir, StationFolder };

struct AppDirInputs {
    std::optional<std::string> option;         // --app-dir, made absolute by the caller
    std::optional<std::string> env;            // ZVRK_APP_DIR
    std::filesystem::path program_dir;         // the folder of the running program
    std::filesystem::path home;                // the user's home folder
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
    std::filesystem::path system_template;     // /usr/share/<package>
};

struct AppDirChoice {
    std::filesystem::path dir;
    AppDirSource source = AppDirSource::ProgramDir;
    // The template the station folder is filled from; empty when none was found
    // (or the source is not the station folder).
    std::filesystem::path template_dir;
};

// True when `dir` holds a data tree (its common/flash_config folder).
bool holds_data_tree(const std::filesystem::path& dir);

// The choice above, from its inputs only; looks at the file system to find data trees.
AppDirChoice choose_app_dir(const AppDirInputs& in);

// What filling a station folder from its template did, by path relative to the folder.
struct TemplateSync {
    std::vector<std::string> added;    // missing here: copied
    std::vector<std::string> updated;  // unchanged here since the last copy, newer in the template: replaced
    std::vector<std::string> kept;     // changed here and different in a newer template: left as they are
    std::vector<std::string> failed;   // could not be copied (with the reason)
};

// Brings the station folder up to the template: files that are missing are
// copied; a file the template changed is replaced only when this folder still
// holds what was copied last time; a file changed here is never overwritten.
// What was copied is recorded in the folder (kTemplateRecord) so that the next
// template can tell changed files from untouched ones. Files that are not in
// the template (working copies, generated files) are never touched. Holds a
// lock on the folder, so programs starting together do not copy twice.
TemplateSync sync_from_template(const std::filesystem::path& template_dir, const std::filesystem::path& folder);

inline constexpr const char* kTemplateRecord = ".template-sha256";

// The one line naming kept files, empty when none was kept.
std::string kept_files_line(const TemplateSync& sync, const std::filesystem::path& folder);

// For each main, first: takes --app-dir DIR / --app-dir=DIR out of argv (argc
// shrinks), reads ZVRK_APP_DIR, chooses the data tree, fills the station folder
// when that is the choice, and sets app_path. Returns 0 when the program may go
// on, else the exit status (2: a usage error). Problems with the station folder
// are printed and do not stop the program: not every program needs data.
int setup_app_dir(int& argc, char** argv);

// How the running program's data tree was chosen (ProgramDir before setup_app_dir).
AppDirSource app_dir_source();

// Where the station window of an installed program keeps config.toml and log/:
// the station folder when it was started from the menu (working directory =
// home) or from a folder it cannot write; nullopt (the working directory, as
// always) otherwise, and for every data tree that is not the station folder.
std::optional<std::filesystem::path> window_working_dir(AppDirSource source, const std::filesystem::path& app_dir,
                                                        const std::filesystem::path& cwd,
                                                        const std::filesystem::path& home);

// The user's home folder: HOME, else the password database.
std::filesystem::path home_dir();

}  // namespace zvrk
