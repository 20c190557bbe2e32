#include "family/zvrk_flash_select_do.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "util/zvrk_utils.hpp"

namespace zvrk::flash_select {

namespace fs = std::filesystem;

namespace {

bool matches(const std::string& name, const std::string& wanted) {
    const auto us = name.rfind('_');
    return (us == std::string::npos ? name : name.substr(us + 1)) == wanted;
}

// Files of a directory before its sub-directories, like a top-down walk.
// Directory links are not followed, so a link loop cannot trap the walk.
void collect(const fs::path& dir, const std::string& wanted, std::vector<std::string>& found) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> subdirs;
    for (const fs::directory_entry& e : it) {
        std::error_code type_ec;
        if (e.is_directory(type_ec)) {
            // A link to a directory is still a directory, never a parameter file.
            if (!e.is_symlink(type_ec)) subdirs.push_back(e.path());
            continue;
        }
        const std::string name = e.path().filename().string();
        if (matches(name, wanted)) found.push_back(name);
    }
    for (const fs::path& sub : subdirs) collect(sub, wanted, found);
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string get_suitable_file_name(const std::string& cfg_dir, const std::string& flash_id) {
    std::vector<std::string> found;
    collect(fs::path(cfg_dir), flash_id + ".conf", found);
    if (found.empty()) return {};
    if (found.size() > 1) {
        printf("Flash id duplicate and alternative is:");
        for (std::size_t i = 0; i < found.size(); ++i)
            printf(fmt::format("{}:{}", i + 1, found[i].substr(0, found[i].find('.'))));
    }
    return found.back();
}

bool update_flash_cfg_do(const std::string& /*chipname*/, const std::string& chiptype, const std::string& flash_id,
                         const std::string& file, bool /*create*/, const std::string& section) {
    const fs::path cfg_dir = app_path() / "common" / "flash_config" / chiptype;
    const std::string name = get_suitable_file_name(cfg_dir.string() + "/", flash_id);
    std::error_code ec;
    // Only the bare name is joined, so a match in a sub-directory is not usable.
    if (name.empty() || !fs::is_regular_file(cfg_dir / name, ec)) return false;
    const fs::path para_file = cfg_dir / name;

    std::ifstream in(para_file);
    if (!in) throw Error("cannot read flash parameter file " + para_file.string());
    std::vector<std::string> candidates;
    for (std::string line; std::getline(in, line);) {
        const std::string key = trim(line.substr(0, line.find('=')));
        if (key == "[FLASH_CFG]") continue;
        candidates.push_back(key);
    }
    // A missing file would read as empty and be written back as a new one.
    if (!fs::is_regular_file(resolve_app_path(file), ec)) throw Error("cannot read configuration file " + file);

    const QZConfigParser para(para_file.string());
    QZConfigParser cfg(resolve_app_path(file).string());
    for (const std::string& key : candidates) {
        if (key.empty()) continue;
        if (para.has_option("FLASH_CFG", key) && cfg.has_option(section, key))
            cfg.set(section, key, para.get("FLASH_CFG", key));
    }
    cfg.write();
    printf("Update flash cfg finished");
    return true;
}

std::vector<std::string> get_supported_flash_do() { return {}; }

}  // namespace zvrk::flash_select
