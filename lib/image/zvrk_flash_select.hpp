#pragma once
// Flash parameter selection: when a board's JEDEC id is known, the matching
// parameter file of app_path/common/flash_config/<chiptype>/ is copied into a
// boot header section before the boot headers are built.
#include <string>
#include <vector>

namespace zvrk {

// False when no parameter file directly in the family's directory matches
// `flash_id`; otherwise the keys that `section` of `file` already has take the
// parameter file's values, `file` is written back and the result is true.
// `chipname` and `create` are not used.
bool update_flash_cfg(const std::string& chipname, const std::string& chiptype, const std::string& flash_id,
                      const std::string& file, bool create, const std::string& section);

// The name (without directory) of the parameter file for `flash_id` below
// `cfg_dir`, or "" when none; with several, the duplicates are printed and the
// last one found is returned.
std::string get_suitable_file_name(const std::string& cfg_dir, const std::string& flash_id,
                                   const std::string& chiptype = "zv320");

// The family's built-in list of supported flash devices: empty, since support
// means that a parameter file exists.
std::vector<std::string> get_supported_flash(const std::string& chiptype);

}  // namespace zvrk
