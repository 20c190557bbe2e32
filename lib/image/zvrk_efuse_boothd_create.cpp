/*
 * Turns sections of a configuration file into boot header and efuse records through the family's
 * field tables. update_data_from_cfg packs each key's number into a zeroed data buffer and a
 * matching mask. bootheader_create_do then fills the flash and clock CRCs, widens the header into
 * the dual-CPU record or trims it for an image, and writes it together with bytes 12-95 as
 * flash_para.bin. bootheader_create_process does this for each section name found in the text, and
 * efuse_boothd_create_process runs it before writing the efuse data and mask files.
 */
#include "image/zvrk_efuse_boothd_create.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "family/zvrk_family.hpp"
#include "family/zvrk_image_io.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

// Length written when if_img; for the dual-CPU record this keeps only the start of copy A.
constexpr std::size_t kHeaderLength = 176;
// Copy A sits at offset 0 and copy B at kSecondCopy; every other byte of the record stays zero.
constexpr std::size_t kDualRecordLength = 8192;
constexpr std::size_t kSecondCopy = 4096;

// nonzero is tracked apart from low32 because a value can wrap to zero: "0x100000000" gives low32
// 0 but nonzero true, so the mask is still set.
struct ConfigNumber {
    std::uint32_t low32 = 0;  // the value modulo 2^32
    bool nonzero = false;
};

// Decimal, or hex after a lower-case "0x". The value itself is not quoted in
// the error: efuse sections hold key words.
ConfigNumber parse_number(const std::string& text, const std::string& section, const std::string& key) {
    auto bad = [&]() {
        return Error("value of " + key + " in [" + section + "] is not a number (decimal, or hex after \"0x\")");
    };
    // A sign is accepted only for decimal, so "-0x10" fails on the 'x' and an upper-case "0X"
    // prefix fails as well.
    std::string_view digits = text;
    unsigned base = 10;
    bool negative = false;
    if (digits.substr(0, 2) == "0x") {
        base = 16;
        digits.remove_prefix(2);
    } else if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Rejects an empty value and a bare "0x", "-" or "+".
    if (digits.empty()) throw bad();
    ConfigNumber n;
    for (const char c : digits) {
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            throw bad();
        n.low32 = n.low32 * base + d;  // wraps: only the low 32 bits can reach the record
        n.nonzero = n.nonzero || d != 0;
    }
    // Two's complement of the magnitude, so "-1" gives 0xFFFFFFFF (nonzero stays true).
    if (negative) n.low32 = 0u - n.low32;
    return n;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Lower-cases first so "_CFG" matches; only the first "_cfg" is replaced, e.g.
// "BOOTHEADER_CPU0_CFG" gives "bootheader_cpu0.bin".
std::string section_file_name(const std::string& section) {
    std::string name = lower(section);
    const auto at = name.find("_cfg");
    if (at != std::string::npos) name.replace(at, 4, ".bin");
    return name;
}

void require_readable(const std::string& config_file) {
    // The error_code overload makes a missing or unreachable path yield false instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(config_file, ec)) throw Error("cannot read configuration file " + config_file);
}

// Two copies of the header in 8192 bytes: copy A boots with every cache way
// disabled, copy B (magic byte 0x41) skips the image checks; both halt CPU1.
Bytes dual_cpu_record(Bytes header, const FieldTable& keys) {
    // Set before copying, so both copies carry halt_cpu1.
    pack_field(header, nullptr, keys.at("halt_cpu1"), 1);
    Bytes record(kDualRecordLength, 0);
    std::copy(header.begin(), header.end(), record.begin());
    std::copy(header.begin(), header.end(), record.begin() + kSecondCopy);
    record[kSecondCopy + 2] = 0x41;
    // The field's own offset lies in copy A, so only copy A gets every cache way disabled.
    pack_field(record, nullptr, keys.at("cache_way_disable"), 15);
    for (const char* name : {"crc_ignore", "hash_ignore"}) {
        BitField f = keys.at(name);
        // Shifting the offset by 4096 puts these flags into copy B only.
        f.offset += kSecondCopy;
        pack_field(record, nullptr, f, 1);
    }
    return record;
}

}  // namespace

fs::path efuse_bootheader_dir(const std::string& chipname) { return app_path() / chipname / "efuse_bootheader"; }

std::pair<Bytes, Bytes> update_data_from_cfg(const FieldTable& config_keys, const std::string& config_file,
                                             const std::string& section) {
    printf("Updating data according to <", config_file, "[", section, "]>");
    require_readable(config_file);
    const QZConfigParser cfg(config_file);
    // Both buffers always have the table's record length, whatever keys the section has.
    const std::size_t length = config_keys.record_length();
    printf("Created file len:", length);
    Bytes data(length, 0);
    Bytes mask(length, 0);
    for (const std::string& key : cfg.options(section)) {
        const BitField* field = config_keys.find(key);
        if (field == nullptr) {
            printf(key, " not exist");
            continue;
        }
        // Only the number's low 32 bits and its nonzero flag reach pack_field.
        const ConfigNumber n = parse_number(cfg.get(section, key), section, key);
        pack_field(data, &mask, *field, n.low32, n.nonzero);
    }
    return {std::move(data), std::move(mask)};
}

Bytes& bootheader_update_flash_pll_crc(Bytes& bootheader_data) {
    // The CRCs below write up to byte 115, so a shorter buffer would be written past its end.
    if (bootheader_data.size() < 116) throw Error("boot header shorter than 116 bytes");
    const ByteView h(bootheader_data);
    put_u32_le(bootheader_data, 96, crc32(h.subspan(12, 84)));
    put_u32_le(bootheader_data, 112, crc32(h.subspan(104, 8)));
    return bootheader_data;
}

bool bootheader_create_do(const std::string& chipname, const std::string& chiptype, const std::string& config_file,
                          const std::string& section, const std::optional<std::string>& output_file, bool if_img) {
    try {
        printf("Create bootheader using ", config_file);
        const FamilyPackage& family = family_package(chiptype);
        const FieldTable& keys = family.bootheader_cfg_keys();
        // The mask is discarded; only the packed data forms the header.
        Bytes header = update_data_from_cfg(keys, config_file, section).first;
        bootheader_update_flash_pll_crc(header);
        const fs::path out =
            output_file ? resolve_app_path(*output_file) : efuse_bootheader_dir(chipname) / section_file_name(section);

        // Only the dual-CPU family's BOOTHEADER_CFG is widened; CPU0 and CPU1 sections stay a
        // single header.
        Bytes record = family.dual_cpu && section == "BOOTHEADER_CFG" ? dual_cpu_record(header, keys) : header;
        if (if_img) {
            // Zeroes bytes 8-11 and 100-103 before trimming to 176 bytes; the flash parameters at
            // 12-95 are not touched.
            std::fill_n(record.begin() + 8, 4, 0);
            std::fill_n(record.begin() + 100, 4, 0);
            record.resize(kHeaderLength);
        }
        // With an explicit output, flash_para.bin goes beside it; otherwise into the default
        // directory.
        const fs::path para_dir = output_file ? fs::absolute(out).parent_path() : efuse_bootheader_dir(chipname);
        const fs::path para = para_dir / "flash_para.bin";
        // Both outputs are checked before either is written, so a refusal leaves both files as
        // they were.
        require_output_file(out);
        require_output_file(para);
        write_file_whole(out, record);
        write_file_whole(para, ByteView(record).subspan(12, 84));
        return true;
    } catch (const std::exception& e) {
        printf("bootheader_create_do  fail!!");
        printf(e);
        return false;
    }
}

bool bootheader_create_process(const std::string& chipname, const std::string& chiptype, const std::string& config_file,
                               const std::optional<std::string>& output_file1,
                               const std::optional<std::string>& output_file2, bool if_img) {
    // Read outside any try, so an unreadable file raises zvrk::Error instead of returning false.
    const Bytes raw = read_file_whole(config_file);
    const std::string text(raw.begin(), raw.end());
    // Combined with &=, so a failed section does not stop the later ones from being built.
    bool all = true;
    // A plain text search, as a commented-out name also counts.
    if (text.find("BOOTHEADER_CFG") != std::string::npos)
        all &= bootheader_create_do(chipname, chiptype, config_file, "BOOTHEADER_CFG", output_file1, if_img);
    // "BOOTHEADER_CFG" is no substring of this name, so each search matches only its own section.
    if (text.find("BOOTHEADER_CPU0_CFG") != std::string::npos)
        all &= bootheader_create_do(chipname, chiptype, config_file, "BOOTHEADER_CPU0_CFG", output_file1, if_img);
    if (text.find("BOOTHEADER_CPU1_CFG") != std::string::npos)
        all &= bootheader_create_do(chipname, chiptype, config_file, "BOOTHEADER_CPU1_CFG", output_file2, if_img);
    return all;
}

void efuse_create_process(const std::string& chipname, const std::string& chiptype, const std::string& config_file,
                          const std::optional<std::string>& output_file) {
    printf("Create efuse using ", config_file);
    fs::path data_file = efuse_bootheader_dir(chipname) / "efusedata.bin";
    fs::path mask_file = efuse_bootheader_dir(chipname) / "efusedata_mask.bin";
    if (output_file) {
        if (output_file->find(".bin") == std::string::npos)
            throw Error("efuse output " + *output_file + " has no \".bin\" to form the mask file name from");
        std::string mask_name = *output_file;
        // Restarts 9 characters past each match, the length of "_mask.bin", so the inserted text
        // is not matched again; "out.bin" becomes "out_mask.bin".
        for (auto at = mask_name.find(".bin"); at != std::string::npos; at = mask_name.find(".bin", at + 9))
            mask_name.replace(at, 4, "_mask.bin");
        data_file = resolve_app_path(*output_file);
        mask_file = resolve_app_path(mask_name);
    }
    const auto [data, mask] = update_data_from_cfg(family_package(chiptype).efuse_cfg_keys(), config_file, "EFUSE_CFG");
    require_output_file(data_file);
    require_output_file(mask_file);
    write_file_whole(data_file, data, kEfuseFileMode);
    write_file_whole(mask_file, mask, kEfuseFileMode);
}

bool efuse_boothd_create_process(const std::string& chipname, const std::string& chiptype,
                                 const std::string& config_file) {
    // Headers go first; the efuse files are written even when a header failed, and efuse errors
    // propagate.
    const bool headers = bootheader_create_process(chipname, chiptype, config_file, std::nullopt, std::nullopt, false);
    efuse_create_process(chipname, chiptype, config_file, std::nullopt);
    return headers;
}

}  // namespace zvrk
