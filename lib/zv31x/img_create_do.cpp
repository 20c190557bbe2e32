/*
 * Builds zv31x boot images for CPU0, CPU1 or the shared Img_Cfg section and writes the matching
 * efuse data and mask files. img_create_do reads the configuration and options, then calls
 * img_creat_process once per CPU. Each build hands its key hash, keys and modes to update_efuse,
 * which edits the files through img::EfuseEdit. When both CPUs are built, CPU0's lock words are
 * read between the two builds and ORed back in after CPU1's. Co-signing writes the signer's key
 * and signature into the other CPU's image, and interface builds of both CPUs are then joined into
 * one file.
 */
#include <filesystem>

#include "family/zvrk_image_io.hpp"
#include "family/zvrk_img_build.hpp"
#include "family/zvrk_img_common.hpp"
#include "zv31x/zv31x_package.hpp"

namespace zvrk::zv31x {

namespace {

namespace fs = std::filesystem;

// sign_process refuses images shorter than this, so the second key block at 244 and the second
// signature block at 384 (through byte 455) always lie inside the file.
constexpr std::size_t kCosignedLength = 456;  // header, two key blocks, two signature blocks
constexpr std::size_t kSecondPublicKey = 244;
constexpr std::size_t kSecondSignature = 384;

// Only the low two bits select a code, so any encrypt_type maps into 0..3: 0 and 1 stay as they
// are, 2 becomes 3 and 3 becomes 2, and 6 (index 2) gives 3.
int efuse_aes_mode(int encrypt_type) {
    static const int modes[] = {0, 1, 3, 2};
    return modes[encrypt_type & 3];
}

// Any other type, including an empty string, falls back to the common Img_Cfg section;
// img_create_do relies on this when -c names neither cpu0, cpu1 nor all.
std::string section_of(const std::string& img_type) {
    if (img_type == "cpu0") return "Img_CPU0_Cfg";
    if (img_type == "cpu1") return "Img_CPU1_Cfg";
    return "Img_Cfg";
}

// Both paths come from the same section and are resolved with resolve_app_path, so one edit always
// covers a matching data and mask pair.
img::EfuseEdit efuse_files(const QZConfigParser& cfg, const std::string& section) {
    return img::EfuseEdit(efuse_cfg_keys(), resolve_app_path(img::cfg_value(cfg, section, "efuse_file")),
                          resolve_app_path(img::cfg_value(cfg, section, "efuse_mask_file")));
}

// Offsets of the two lock words in the efuse record.
std::uint32_t first_lock_word() { return efuse_cfg_keys().at("wr_lock_key_slot_0").offset; }
// Both offsets are looked up on every call; lock_words_of and keep_cpu0_locks read and write
// 32-bit words at exactly these two offsets.
std::uint32_t second_lock_word() { return efuse_cfg_keys().at("wr_lock_key_slot_6").offset; }

// Key hashes are locked with read_lock false and stay readable; flash and security engine keys are
// also read-locked.
void lock_slot(img::EfuseEdit& e, int slot, bool read_lock) {
    e.lock("wr_lock_key_slot_" + std::to_string(slot));
    if (read_lock) e.lock("rd_lock_key_slot_" + std::to_string(slot));
}

// (hi slot, lo slot) of the security engine key by AES mode and key_sel; a
// negative hi slot: only lo is written. Modes 2 and 3 use one slot.
struct SecEngSlots {
    // hi receives key bytes 16..31 and lo bytes 0..15; both are efuse slot numbers.
    int hi, lo;
};

// The key must hold at least 32 bytes for the two views. Example: {4, 7} puts bytes 16..31 into
// slot 4 and bytes 0..15 into slot 7, and both slots are read- and write-locked.
void put_sec_eng_key(img::EfuseEdit& e, const Bytes& key, SecEngSlots s) {
    const ByteView lo = ByteView(key).first(16);
    const ByteView hi = ByteView(key).subspan(16, 16);
    if (s.hi >= 0) {
        e.put_slot(s.hi, hi);
        lock_slot(e, s.hi, true);
    }
    e.put_slot(s.lo, lo);
    lock_slot(e, s.lo, true);
}

// Edits one section's efuse files in a fixed order: mode bits, key hash, flash key, security
// engine key, then the lock words, with a single write at the end. cpu1 selects CPU1's slot
// numbers; Img_Cfg and CPU0 share CPU0's.
void update_efuse(const QZConfigParser& cfg, const std::string& section, bool cpu1, int sign,
                  const std::optional<Bytes>& pk_hash, int aes_mode, const std::optional<Bytes>& flash_key, int key_sel,
                  const std::optional<Bytes>& sec_eng_key) {
    img::EfuseEdit e = efuse_files(cfg, section);
    // AES mode goes in bits 0-1 and sign mode in bits 2-3. For example, aes_mode 1 with sign 1
    // gives 0x05.
    e.or_byte0(static_cast<std::uint8_t>((aes_mode & 3) | ((sign & 3) << 2)), 0x0F);
    // The 32-byte hash is split across two 16-byte slots: 5 and 6 for CPU1, 0 and 1 otherwise.
    if (pk_hash) {
        if (cpu1) {
            e.put_slot(5, ByteView(*pk_hash).first(16));
            e.put_slot(6, ByteView(*pk_hash).subspan(16, 16));
            lock_slot(e, 5, false);
            lock_slot(e, 6, false);
        } else {
            e.put_slot(0, ByteView(*pk_hash).first(16));
            e.put_slot(1, ByteView(*pk_hash).subspan(16, 16));
            lock_slot(e, 0, false);
            lock_slot(e, 1, false);
        }
    }
    if (flash_key) {
        // The flash key takes slots 7 and 8 on CPU1 and slots 2 and 3 otherwise; it is locked
        // against both reading and writing.
        const int first = cpu1 ? 7 : 2;
        e.put_slot(first, ByteView(*flash_key).first(16));
        e.put_slot(first + 1, ByteView(*flash_key).subspan(16, 16));
        lock_slot(e, first, true);
        lock_slot(e, first + 1, true);
    }
    if (sec_eng_key) {
        // Indexed by [aes_mode][key_sel & 3]. For example, CPU0 with mode 0 and key_sel 2 gives
        // {4, 7}, and CPU1 with mode 1 and key_sel 1 gives {9, 11}.
        static const SecEngSlots cpu0_table[2][4] = {{{2, 3}, {3, 4}, {4, 7}, {7, 2}},
                                                     {{3, 4}, {4, 3}, {3, 4}, {4, 3}}};
        static const SecEngSlots cpu1_table[2][4] = {{{8, 9}, {9, 10}, {10, 11}, {11, 8}},
                                                     {{8, 9}, {9, 11}, {11, 8}, {8, 11}}};
        const int sel = key_sel & 3;
        // Any aes_mode other than 0 or 1 keeps this default, so only key bytes 0..15 are written,
        // into slot 9 on CPU1 or slot 4 on CPU0.
        SecEngSlots s{-1, cpu1 ? 9 : 4};  // AES modes 2 and 3
        if (aes_mode == 0 || aes_mode == 1) s = (cpu1 ? cpu1_table : cpu0_table)[aes_mode][sel];
        put_sec_eng_key(e, *sec_eng_key, s);
    }
    // As the comment above keep_cpu0_locks says, this replaces the lock words already in the files
    // rather than adding to them.
    e.replace_lock_words({first_lock_word(), second_lock_word()});
    e.write();
}

using LockWords = std::pair<std::uint32_t, std::uint32_t>;

// Reads the whole efuse data file and returns the little-endian 32-bit words at the two lock
// offsets, first then second.
LockWords lock_words_of(const fs::path& data_file) {
    const Bytes data = read_file_whole(data_file);
    return {read_u32_le(data, first_lock_word()), read_u32_le(data, second_lock_word())};
}

// The error_code overload returns false when either path is missing or cannot be compared, so
// keep_cpu0_locks then leaves the files as they are.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Each CPU's efuse update replaces the lock words. When one call builds both
// CPUs into the same efuse files, CPU1's update would drop the locks CPU0's
// set (CPU0's flash key would stay readable on the chip): put them back.
void keep_cpu0_locks(const QZConfigParser& cfg, LockWords cpu0_locks) {
    // Resolves a config value the same way efuse_files does, so these comparisons match the files
    // update_efuse wrote.
    const auto path = [&](const char* section, const char* key) {
        return resolve_app_path(img::cfg_value(cfg, section, key));
    };
    // If either the data file or the mask file differs, CPU1's update went to its own files and
    // CPU0's locks were never overwritten.
    if (!same_file(path("Img_CPU0_Cfg", "efuse_file"), path("Img_CPU1_Cfg", "efuse_file")) ||
        !same_file(path("Img_CPU0_Cfg", "efuse_mask_file"), path("Img_CPU1_Cfg", "efuse_mask_file")))
        return;
    // The words read from CPU0's data file are ORed into both the data and the mask file, and the
    // OR keeps any locks CPU1 set as well.
    for (const char* key : {"efuse_file", "efuse_mask_file"}) {
        const fs::path file = path("Img_CPU1_Cfg", key);
        Bytes bytes = read_file_whole(file);
        put_u32_le(bytes, first_lock_word(), read_u32_le(bytes, first_lock_word()) | cpu0_locks.first);
        put_u32_le(bytes, second_lock_word(), read_u32_le(bytes, second_lock_word()) | cpu0_locks.second);
        write_file_whole(file, ByteView(bytes), kEfuseFileMode);
    }
}

// The defaults mean no -c selects the Img_Cfg fallback, no -i builds a media image, and no -s
// skips co-signing.
struct Request {
    std::string cpu;
    std::string img_type = "media";
    std::string signer = "none";
};

}  // namespace

// Only prints the help lines and does not stop the run; img_create_do continues after calling it.
void usage() {
    printf(img::program_path());
    printf("-c/--cpu=       :CPU type: cpu0 cpu1 or all");
    printf("-i/--img_type=  :image type:media or if");
    printf("-s/--signer=    :(the other)signer:cpu0 or cpu1");
    printf("-h/--help       :helper");
}

// Img_Cfg uses CPU0's slot layout, since cpu1 is passed as false.
void img_update_efuse_sp(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash,
                         int flash_encryp_type, const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                         const std::optional<Bytes>& sec_eng_key) {
    update_efuse(cfg, "Img_Cfg", false, sign, pk_hash, flash_encryp_type, flash_key, sec_eng_key_sel, sec_eng_key);
}

// Same as img_update_efuse_sp but edits the files named in Img_CPU0_Cfg.
void img_update_efuse_cpu0(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash,
                           int flash_encryp_type, const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                           const std::optional<Bytes>& sec_eng_key) {
    update_efuse(cfg, "Img_CPU0_Cfg", false, sign, pk_hash, flash_encryp_type, flash_key, sec_eng_key_sel, sec_eng_key);
}

// The only wrapper that uses CPU1's slots: 5-6 for the key hash, 7-8 for the flash key and 8-11
// for the security engine key.
void img_update_efuse_cpu1(const QZConfigParser& cfg, int sign, const std::optional<Bytes>& pk_hash,
                           int flash_encryp_type, const std::optional<Bytes>& flash_key, int sec_eng_key_sel,
                           const std::optional<Bytes>& sec_eng_key) {
    update_efuse(cfg, "Img_CPU1_Cfg", true, sign, pk_hash, flash_encryp_type, flash_key, sec_eng_key_sel, sec_eng_key);
}

// A failed build returns its status and hash at once, so the efuse files are left untouched for
// that image.
std::pair<std::string, Bytes> img_creat_process(const QZConfigParser& cfg, const std::string& img_type, int flash_img) {
    const std::string section = section_of(img_type);
    img::BuildOutcome b = img::build_image(cfg, {section, flash_img, 2, false});
    if (b.status != "OK") return {b.status, b.hash};
    std::optional<Bytes> key;
    // An empty k32 means the build produced no key, which leaves key empty.
    if (!b.k32.empty()) key = b.k32.bytes();
    int mode = efuse_aes_mode(b.info.encrypt_type);
    std::optional<Bytes> flash_key, sec_eng_key;
    // A media image (flash_img 1) stores the build key as the flash key, with the AES mode taken
    // from the header's encrypt type.
    if (flash_img == 1) {
        flash_key = key;
    } else {
        // The boot ROM decrypts interface images with AES-128 whatever the type.
        mode = key ? 1 : 0;
        // With no key, an interface build still writes 32 zero bytes as the security engine key,
        // with mode 0. With a key, mode 1 places it through the [1][key_sel] table row.
        sec_eng_key = key ? key : std::optional<Bytes>(Bytes(32, 0));
    }
    // Only img_type "cpu1" selects CPU1's slots; cpu0 and the Img_Cfg fallback both use CPU0's.
    update_efuse(cfg, section, img_type == "cpu1", b.info.sign, b.public_key_hash, mode, flash_key, b.info.key_sel,
                 sec_eng_key);
    // All three optional copies are wiped once the efuse files are written; flash_key and
    // sec_eng_key are separate copies of key.
    for (auto* k : {&key, &flash_key, &sec_eng_key})
        if (*k) img::wipe(**k);
    // The returned hash is what the other CPU signs when co-signing.
    return {"OK", b.hash};
}

// Any signer other than "cpu0" takes the CPU1 branch below. This writes only the key-hash slots
// and sets no locks.
void sign_process(const QZConfigParser& cfg, ByteView hash, const std::string& image_file,
                  const std::string& privatekey_file, const std::string& publickey_file, const std::string& signer) {
    const fs::path target = resolve_app_path(image_file);
    Bytes image = read_file_whole(target);
    // The second key and signature copies exist only in a signed image.
    if (image.size() < kCosignedLength || img::img_create_get_sign_encrypt_info(image).sign != 1)
        throw Error("cannot co-sign " + image_file + ": it is no signed image with room for a second signature");
    // The signature covers the other CPU's build hash, made with the signer's private and public
    // key files.
    const img::SignResult s = img::img_create_sign_data(hash, privatekey_file, publickey_file);
    std::copy(s.public_key_block.begin(), s.public_key_block.end(), image.begin() + kSecondPublicKey);
    std::copy(s.signature_block.begin(), s.signature_block.end(), image.begin() + kSecondSignature);
    // The image is written back in place at the path resolved above.
    write_file_whole(target, {ByteView(image)});
    const ByteView h(s.public_key_hash);
    // The signer's key hash goes into the slots its own section's efuse files use for the key
    // hash: 0-1 for CPU0 and 5-6 for CPU1.
    if (signer == "cpu0") {
        printf("CPU0 is signer, add signature for CPU1's image");
        img::EfuseEdit e = efuse_files(cfg, "Img_CPU0_Cfg");
        e.put_slot(0, h.first(16));
        e.put_slot(1, h.subspan(16, 16));
        e.write();
    } else {
        printf("CPU1 is signer, add signature for CPU0's image");
        img::EfuseEdit e = efuse_files(cfg, "Img_CPU1_Cfg");
        e.put_slot(5, h.first(16));
        e.put_slot(6, h.subspan(16, 16));
        e.write();
    }
}

// The output file is CPU0's whole image with CPU1's bytes directly after it, with no padding
// between them.
void bind_if_img(const QZConfigParser& cfg, const std::string& img_dir_path) {
    const Bytes cpu0 = read_file_whole(resolve_app_path(img::cfg_value(cfg, "Img_CPU0_Cfg", "whole_img_file")));
    const Bytes cpu1 = read_file_whole(resolve_app_path(img::cfg_value(cfg, "Img_CPU1_Cfg", "whole_img_file")));
    write_file_whole(resolve_app_path(img_dir_path + "/wholeimg_cpu0_cpu1_if.bin"), {ByteView(cpu0), ByteView(cpu1)});
}

// The steps run in this order: parse the options, build CPU0, record its lock words, build CPU1,
// restore the locks, co-sign, then join the interface images.
bool img_create_do(const std::vector<std::string>& options, const std::string& img_dir_path,
                   const std::optional<std::string>& config_file) {
    printf("========= image create =========");
    printf("Image create path: ", img_dir_path);
    const std::string config = config_file ? *config_file : img_dir_path + "/img_create_cfg.ini";
    const QZConfigParser cfg = img::read_image_config(config);
    printf("Config file: ", config);

    Request req;
    const img::ParsedOptions opts = img::parse_options(options, "c:i:s:Hh", {"cpu=", "img_type=", "signer=", "help"});
    // A parse error prints the message and usage, but the run still continues with whatever
    // options were parsed.
    if (!opts.error.empty()) {
        printf(opts.error);
        usage();
    }
    for (const auto& [o, v] : opts.options) {
        if (o == "-c" || o == "--cpu") req.cpu = v;
        if (o == "-i" || o == "--img_type") req.img_type = v;
        if (o == "-s" || o == "--signer") req.signer = v;
        if (o == "-h" || o == "-H" || o == "--help") usage();
    }
    // Any img_type other than "media" builds an interface image.
    const int flash_img = req.img_type == "media" ? 1 : 0;

    std::optional<std::pair<std::string, Bytes>> cpu0, cpu1;
    std::optional<LockWords> cpu0_locks;
    if (req.cpu == "cpu0" || req.cpu == "all") cpu0 = img_creat_process(cfg, "cpu0", flash_img);
    // The locks are read only when both CPUs are built and CPU0 succeeded; CPU1's efuse update
    // happens later and would replace them.
    if (req.cpu == "all" && cpu0->first == "OK")
        cpu0_locks = lock_words_of(resolve_app_path(img::cfg_value(cfg, "Img_CPU0_Cfg", "efuse_file")));
    if (req.cpu == "cpu1" || req.cpu == "all") cpu1 = img_creat_process(cfg, "cpu1", flash_img);
    // cpu0_locks is set only for "all", so cpu1 always holds a result here.
    if (cpu0_locks && cpu1->first == "OK") keep_cpu0_locks(cfg, *cpu0_locks);
    // A -c value that is not cpu0, cpu1 or all, including none, builds one image from Img_Cfg and
    // returns without co-signing or joining.
    if (!cpu0 && !cpu1) {
        const bool ok = img_creat_process(cfg, req.cpu, flash_img).first == "OK";
        if (!ok) printf("Fail to create images!");
        return ok;
    }
    // With "all", CPU1 is still built even when CPU0 failed; the failure is reported only here.
    if ((cpu0 && cpu0->first != "OK") || (cpu1 && cpu1->first != "OK")) {
        printf("Fail to create images!");
        return false;
    }

    // Co-signing patches the boot info file of a media build and the whole image of an interface
    // build.
    const char* const image_key = flash_img == 1 ? "bootinfo_file" : "whole_img_file";
    if (req.signer == "cpu0" || req.signer == "cpu1") {
        const bool by_cpu0 = req.signer == "cpu0";
        // The target is the other CPU's build, and its hash is the input that gets signed.
        const auto& target = by_cpu0 ? cpu1 : cpu0;
        // Without the other CPU's build there is no hash input to countersign.
        if (!target)
            throw Error(std::string("co-signing by ") + req.signer + " needs the " + (by_cpu0 ? "CPU1" : "CPU0") +
                        " image built in the same call (-c all or -c " + (by_cpu0 ? "cpu1" : "cpu0") + ")");
        const std::string signer_section = by_cpu0 ? "Img_CPU0_Cfg" : "Img_CPU1_Cfg";
        const std::string target_section = by_cpu0 ? "Img_CPU1_Cfg" : "Img_CPU0_Cfg";
        printf(by_cpu0 ? "cpu0 sign cpu1 " : "cpu1 sign cpu0 ");
        sign_process(cfg, target->second, img::cfg_value(cfg, target_section, image_key),
                     img::cfg_value(cfg, signer_section, "privatekey_file_uecc"),
                     img::cfg_value(cfg, signer_section, "publickey_file"), req.signer);
    }
    // Joining happens after co-signing, so the combined file holds the second signatures.
    if (req.cpu == "all" && flash_img == 0) bind_if_img(cfg, img_dir_path);
    return true;
}

// cpu_type is ignored; this always builds a media image from Img_CPU0_Cfg, with the key overrides
// applied while the config is read.
bool create_sp_media_image(const std::string& config, const std::optional<std::string>& /*cpu_type*/,
                           const ImageKeyOverrides& keys) {
    printf("========= sp image create =========");
    const QZConfigParser cfg = img::read_image_config(config, "Img_CPU0_Cfg", keys);
    return img_creat_process(cfg, "cpu0", 1).first == "OK";
}

}  // namespace zvrk::zv31x
