/*
 * Creates the single zv320 image from Img_Cfg and then updates its efuse files with the AES and
 * sign modes, key hash, keys and lock bits. img_create_do is the option-driven entry point and
 * create_sp_media_image the production one; both go through img_creat_process.
 */
#include "family/zvrk_img_build.hpp"
#include "family/zvrk_img_common.hpp"
#include "zv320/zv320_package.hpp"

namespace zvrk::zv320 {

namespace {

// Every step reads and writes this one section.
constexpr const char* kSection = "Img_Cfg";

// The efuse AES mode of a boot header encrypt type: 2 (AES-256) and 3
// (AES-192) swap, since the efuse codes run 1 AES-128, 2 AES-192, 3 AES-256.
int efuse_aes_mode(int encrypt_type) {
    static const int modes[] = {0, 1, 3, 2};
    return modes[encrypt_type & 3];
}

}  // namespace

void usage() {
    printf(img::program_path());
    printf("-i/--img_type=  :image type:media or if");
    printf("-h/--help       :helper");
}

void img_update_efuse(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash, int flash_encryp_type,
                      const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                      const std::optional<Bytes>& sec_eng_key) {
    img::EfuseEdit e(efuse_cfg_keys(), resolve_app_path(img::cfg_value(cfg, kSection, "efuse_file")),
                     resolve_app_path(img::cfg_value(cfg, kSection, "efuse_mask_file")));
    // For example, flash_encryp_type 1 with sign 1 gives 0x05, and the enable bit makes it 0x85.
    std::uint8_t byte0 = static_cast<std::uint8_t>((flash_encryp_type & 3) | ((sign & 3) << 2));
    if (flash_encryp_type != 0) byte0 |= 0x80;  // ef_cpu_enc_en
    e.or_byte0(byte0, 0xFF);
    // The key hash is write-locked only, so it stays readable.
    if (pk_hash) {
        e.put_slot(0, ByteView(*pk_hash).first(16));
        e.put_slot(1, ByteView(*pk_hash).subspan(16, 16));
        e.lock("wr_lock_key_slot_0");
        e.lock("wr_lock_key_slot_1");
    }
    if (flash_key) {
        e.put_slot(2, ByteView(*flash_key).first(16));
        e.put_slot(3, ByteView(*flash_key).subspan(16, 16));
        for (const char* l : {"wr_lock_key_slot_2", "wr_lock_key_slot_3", "rd_lock_key_slot_2", "rd_lock_key_slot_3"})
            e.lock(l);
    }
    if (sec_eng_key) {
        const ByteView lo = ByteView(*sec_eng_key).first(16);
        const ByteView hi = ByteView(*sec_eng_key).subspan(16, 16);
        // Mode 0 with key_sel 0 puts bytes 16..31 into slot 2 and bytes 0..15 into slot 3, and
        // key_sel 1 swaps the two slots. Mode 1 writes bytes 0..15 into slot 4. Any other mode or
        // key_sel writes no security engine key.
        if (flash_encryp_type == 0 && (sec_eng_key_sel == 0 || sec_eng_key_sel == 1)) {
            e.put_slot(sec_eng_key_sel == 0 ? 2 : 3, hi);
            e.put_slot(sec_eng_key_sel == 0 ? 3 : 2, lo);
            for (const char* l :
                 {"wr_lock_key_slot_2", "wr_lock_key_slot_3", "rd_lock_key_slot_2", "rd_lock_key_slot_3"})
                e.lock(l);
        } else if (flash_encryp_type == 1 && (sec_eng_key_sel == 0 || sec_eng_key_sel == 1)) {
            e.put_slot(4, lo);
            for (const char* l : {"wr_lock_key_slot_4_l", "wr_lock_key_slot_4_h", "rd_lock_key_slot_4"}) e.lock(l);
        }
    }
    // The lock words are replaced by the single word at the wr_lock_boot_mode offset.
    e.replace_lock_words({efuse_cfg_keys().at("wr_lock_boot_mode").offset});
    e.write();
}

std::pair<std::string, Bytes> img_creat_process(const QZConfigParser& cfg, int flash_img) {
    img::BuildOutcome b = img::build_image(cfg, {kSection, flash_img, 1, true});
    if (b.status != "OK") return {b.status, b.hash};
    const int mode = efuse_aes_mode(b.info.encrypt_type);
    std::optional<Bytes> key;
    if (!b.k32.empty()) key = b.k32.bytes();
    // A media build stores the key as the flash key. An interface build stores it, or 32 zero
    // bytes, as the security engine key, and the mode stays the header's.
    if (flash_img == 1) {
        img_update_efuse(cfg, b.info.sign, b.public_key_hash, mode, key, b.info.key_sel, std::nullopt);
    } else {
        img_update_efuse(cfg, b.info.sign, b.public_key_hash, mode, std::nullopt, b.info.key_sel,
                         key ? key : std::optional<Bytes>(Bytes(32, 0)));
    }
    if (key) img::wipe(*key);
    return {"OK", b.hash};
}

bool img_create_do(const std::vector<std::string>& options, const std::string& img_dir_path,
                   const std::optional<std::string>& config_file) {
    printf("Image create path: ", img_dir_path);
    const std::string config = config_file ? *config_file : img_dir_path + "/img_create_cfg.ini";
    const QZConfigParser cfg = img::read_image_config(config);
    printf("Config file: ", config);
    // -s/--signer is accepted, but the loop below ignores it.
    const img::ParsedOptions opts = img::parse_options(options, "i:s:Hh", {"img_type=", "signer=", "help"});
    if (!opts.error.empty()) {
        printf(opts.error);
        usage();
    }
    std::string img_type = "media";
    for (const auto& [o, v] : opts.options) {
        if (o == "-i" || o == "--img_type") img_type = v;
        if (o == "-h" || o == "-H" || o == "--help") usage();
    }
    // The hash is not used here.
    const auto [status, hash] = img_creat_process(cfg, img_type == "media" ? 1 : 0);
    if (status != "OK") {
        printf("Fail to create images!");
        return false;
    }
    return true;
}

// cpu_type is ignored; the image is always a media image from Img_Cfg.
bool create_sp_media_image(const std::string& config, const std::optional<std::string>& /*cpu_type*/,
                           const ImageKeyOverrides& keys) {
    printf("========= sp image create =========");
    const QZConfigParser cfg = img::read_image_config(config, kSection, keys);
    return img_creat_process(cfg, 1).first == "OK";
}

}  // namespace zvrk::zv320
