#pragma once
// Firmware images of both chip families, through the family package that
// `chiptype` names ("zv320" single CPU, "zv31x" dual CPU).
//
// Builders report by printed messages and raise zvrk::Error for missing keys,
// unreadable files, bad key material; the AES key and the private key are
// never printed. Generated files are written whole or not at all.
#include <optional>
#include <string>
#include <vector>

#include "family/zvrk_family.hpp"

namespace zvrk {

// Builds as the option words say (-i/--img_type, -c/--cpu, -s/--signer,
// -h/--help) from `config_file`, or img_create_cfg.ini in `img_dir`, or in
// app_path/<chipname>/img_create. True when every requested build succeeded.
bool img_create(const std::vector<std::string>& options, const std::string& chipname = "zv31x",
                const std::string& chiptype = "zv31x", const std::optional<std::string>& img_dir = std::nullopt,
                const std::optional<std::string>& config_file = std::nullopt);

// The production flow's entry: a media image from the configuration file
// (section Img_Cfg for zv320, Img_CPU0_Cfg for zv31x whatever `cpu_type`).
bool create_sp_media_image_file(const std::string& config, const std::string& chiptype = "zv31x",
                                const std::optional<std::string>& cpu_type = std::nullopt);
// The same with the AES key and IV given here instead of in the file: they
// take the place of the section's aes_key_org and aes_iv (each when not
// empty) in memory and are never written anywhere.
bool create_sp_media_image_file(const std::string& config, const std::string& chiptype,
                                const std::optional<std::string>& cpu_type, const ImageKeyOverrides& keys);

}  // namespace zvrk
