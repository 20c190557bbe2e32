#pragma once
// Flash parameter selection shared by both family packages: one parameter
// file per flash device under common/flash_config/<family>/, chosen by the
// JEDEC id at the end of its name, copied into a boot header section.
#include <string>
#include <vector>

namespace zvrk::flash_select {

// Walks cfg_dir (its own entries first, then each sub-directory, in the order
// the file system lists them) for names whose last "_" piece is exactly
// flash_id + ".conf". Several matches: prints them and returns the last one.
std::string get_suitable_file_name(const std::string& cfg_dir, const std::string& flash_id);

// Copies the FLASH_CFG values of the matching parameter file into the keys
// that `section` of `file` already has, and writes `file` back. False, with
// nothing changed, when no file directly in the family's directory matches.
bool update_flash_cfg_do(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                         const std::string& file, bool create, const std::string& section);

// Support means that a parameter file exists: no built-in list.
std::vector<std::string> get_supported_flash_do();

}  // namespace zvrk::flash_select
