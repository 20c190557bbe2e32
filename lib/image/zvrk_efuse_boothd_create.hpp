#pragma once
// Boot header and efuse records from the boot header and efuse configuration
// file: each section's keys are packed into the family's field tables.
//
// `chiptype` is the family code ("zv320", "zv31x") whose tables are used;
// `chipname` is the chip directory under app_path, used only for the default
// output directory app_path/<chipname>/efuse_bootheader. Output paths given
// relative are taken relative to app_path.
#include <optional>
#include <string>
#include <utility>

#include "family/zvrk_field_table.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

// Packs one section, keys in file order, into (data, mask) of the table's
// record length. Values are decimal, or hex after a lower-case "0x"; a value
// wider than its field carries into the bits above it; a zero value leaves the
// mask unchanged. Keys the table lacks are reported and skipped. zvrk::Error
// for a value that is no number, a missing section or an unreadable file.
std::pair<Bytes, Bytes> update_data_from_cfg(const FieldTable& config_keys, const std::string& config_file,
                                             const std::string& section);

// Writes flashcfg_crc32 (CRC of bytes 12-95 into 96-99) and clkcfg_crc32
// (CRC of bytes 104-111 into 112-115); the header CRC at 172 is left alone.
Bytes& bootheader_update_flash_pll_crc(Bytes& bootheader_data);

// Builds the boot header of one section into `output_file` (default: the
// section name lower-cased with "_cfg" turned into ".bin") and its flash
// parameters (bytes 12-95) into "flash_para.bin" beside it. The dual-CPU
// family's BOOTHEADER_CFG becomes the 8192-byte two-copy record unless
// `if_img`, which writes 176 bytes with both configuration magic words zeroed.
// Failures are printed ("bootheader_create_do  fail!!" and the reason), not
// raised; files already there are then left as they were. Returns whether the
// header was written, so that a caller building on it can stop.
bool bootheader_create_do(const std::string& chipname, const std::string& chiptype, const std::string& config_file,
                          const std::string& section, const std::optional<std::string>& output_file = std::nullopt,
                          bool if_img = false);

// Builds BOOTHEADER_CFG and BOOTHEADER_CPU0_CFG (into output_file1) and
// BOOTHEADER_CPU1_CFG (into output_file2), each when its name occurs anywhere
// in the file's text. zvrk::Error when the file cannot be read; false when a
// named section failed (printed as above).
bool bootheader_create_process(const std::string& chipname, const std::string& chiptype, const std::string& config_file,
                               const std::optional<std::string>& output_file1 = std::nullopt,
                               const std::optional<std::string>& output_file2 = std::nullopt, bool if_img = false);

// Packs EFUSE_CFG into the efuse data file (default "efusedata.bin") and the
// mask file beside it (every ".bin" of the name turned into "_mask.bin").
// Errors propagate; a given output name without ".bin" is refused, since the
// mask would overwrite the data.
void efuse_create_process(const std::string& chipname, const std::string& chiptype, const std::string& config_file,
                          const std::optional<std::string>& output_file = std::nullopt);

// The station's entry: all boot headers, then the efuse files, default outputs.
// False when a boot header failed: the efuse files are still written, but
// what is built next would carry the previous boot header.
bool efuse_boothd_create_process(const std::string& chipname, const std::string& chiptype,
                                 const std::string& config_file);

// The default output directory of a chip directory.
std::filesystem::path efuse_bootheader_dir(const std::string& chipname);

}  // namespace zvrk
