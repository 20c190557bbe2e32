#pragma once
// The loader engine: drives the eflash loader on one board over one link.
// Sources by topic: zvrk_eflash_loader_cmd.cpp (command protocol, loading the
// eflash loader), _flash.cpp, _efuse.cpp, _secure.cpp, _partition.cpp
// (operations), _run.cpp and _options.cpp (the run sequence and its options).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bootrom/zvrk_img_loader.hpp"
#include "link/zvrk_com_if.hpp"
#include "util/zvrk_cancel.hpp"
#include "util/zvrk_clock.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

// Regenerates the images after the board's flash id changed. The station binds
// it to its own run's configuration; the loader ignores what it returns.
using RebuildCallback = std::function<void()>;

// Called with the board's flash id (six lower-case hex digits) on every program
// run, after the id was read and before any file to program is read: the station
// chooses there the images built for that flash, and may change the run's
// FLASH_CFG and EFUSE_CFG file names. False fails the attempt (the hook records
// its own tool error code).
using FlashIdHook = std::function<bool(const std::string& flash_id)>;

// The configuration a run is given: none, an object owned by the caller (the
// run changes it in memory), or a file name.
using LoaderConfigArg = std::variant<std::monostate, QZConfigParser*, std::string>;

// Result of a loader run: true, or the run's first tool error code (empty when
// none was recorded), or the error register's JSON text after a raised error.
struct LoaderRunResult {
    bool success = false;
    std::string error;
    bool operator==(const LoaderRunResult&) const = default;
};

// The largest flash file taken: the largest serial NOR flash made (2 Gbit). A
// larger file is refused before it is read.
inline constexpr std::uint64_t kMaxFlashBytes = 256ull << 20;

// A file that flash_load_specified wrote and verified: where, and its digest.
struct WrittenFile {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    Bytes sha256;
};

// What one loader run did on the board, as the loader itself saw it: each
// file by the bytes it read once and sent, the efuse image by what the chip
// acknowledged and what was read back. The station's board record is made
// from it, not from console lines. Reset at the start of every run.
struct LoaderRunReport {
    struct File {
        std::string name;  // as the loader resolved it
        std::uint32_t address = 0;
        std::uint64_t size = 0;
        Bytes sha256;                        // of the bytes sent to the chip
        std::optional<bool> digest_matched;  // every check of the written range matched; none: not reached
    };
    struct Efuse {
        std::string file;   // data file; empty for an image made in memory (an AES key)
        Bytes data_sha256;  // empty for an image made in memory: it would fingerprint the key
        Bytes mask_sha256;
        bool written = false;   // the chip acknowledged every write of the image
        bool verified = false;  // read back under its mask after every write, and matched
    };
    Clock::time_point started{};
    int attempts = 0;
    // The eflash loader was loaded into the board's RAM, or answered a
    // handshake: a board is on the link, whatever happened next.
    bool board_answered = false;
    Bytes mac;                   // the board's MAC, when it was read
    std::string jedec_id;        // six hex digits, when it was read
    std::vector<File> files;     // the last attempt's, in programming order
    std::optional<Efuse> efuse;  // the last attempt's, once its image was read
};

// Reply of one command: the link's status text and the payload (absent when a
// response command failed; empty for status-only commands).
using CmdReply = std::pair<std::string, std::optional<Bytes>>;

class ZVRK_Eflash_Loader {
public:
    explicit ZVRK_Eflash_Loader(std::string chiptype = "zv31x");
    ~ZVRK_Eflash_Loader();
    ZVRK_Eflash_Loader(const ZVRK_Eflash_Loader&) = delete;
    ZVRK_Eflash_Loader& operator=(const ZVRK_Eflash_Loader&) = delete;

    // ------------------------------------------------------------ run sequence
    LoaderRunResult efuse_flash_loader(const std::vector<std::string>& options, LoaderConfigArg eflash_loader_cfg,
                                       std::optional<std::string> eflash_loader_bin = std::nullopt,
                                       const ProgressCallback& callback = {},
                                       const RebuildCallback& create_simple_callback = {},
                                       const RebuildCallback& create_img_callback = {});
    // One attempt: (success, attempt budget).
    std::pair<bool, int> efuse_flash_loader_do(const std::vector<std::string>& options,
                                               LoaderConfigArg eflash_loader_cfg,
                                               std::optional<std::string> eflash_loader_bin,
                                               const ProgressCallback& callback, bool update_cutoff_time = true,
                                               bool cpu_reset = false,
                                               const RebuildCallback& create_simple_callback = {},
                                               const RebuildCallback& create_img_callback = {});
    LoaderRunResult efuse_flash_loader2(const std::vector<std::string>& options, LoaderConfigArg eflash_loader_cfg,
                                        std::optional<std::string> eflash_loader_bin = std::nullopt,
                                        const ProgressCallback& callback = {}, const std::string& port = "");
    void usage() const;
    std::string get_suitable_conf_name(const std::string& cfg_dir, const std::string& flash_id) const;
    bool is_conf_exist(const std::string& flash_id) const;

    // ------------------------------------------------------------ command protocol
    CmdReply com_process_one_cmd(const std::string& section, std::uint8_t cmd_id, ByteView data_send);
    std::string com_inf_change_rate(const std::string& section, int newrate);
    bool img_load_shake_hand();
    bool reset_cpu(int shakehand = 0);
    void close_if(int shakehand = 0);
    bool load_helper_bin(const std::string& interface, const std::string& helper_file,
                         const HandshakeSettings& hs = {});
    void error_code_print(const std::string& code);

    // ------------------------------------------------------------ flash
    std::pair<bool, std::optional<Bytes>> flash_read_jedec_id_process(const ProgressCallback& callback = {});
    std::pair<bool, std::optional<Bytes>> flash_read_status_reg_process(const std::string& cmd, int len,
                                                                        const ProgressCallback& callback = {});
    std::pair<bool, std::optional<std::string>> flash_write_status_reg_process(const std::string& cmd, int len,
                                                                               const std::string& write_data,
                                                                               const ProgressCallback& callback = {});
    bool flash_erase_main_process(std::uint32_t start_addr, std::uint32_t end_addr, int shakehand = 0);
    bool flash_chiperase_main_process(int shakehand = 0);
    bool flash_set_para_main_process(std::uint32_t flash_set, ByteView data, int shakehand = 0);
    std::pair<bool, std::optional<Bytes>> flash_read_main_process(std::uint32_t start_addr,
                                                                  std::uint32_t flash_data_len, int shakehand = 0,
                                                                  const std::optional<std::string>& file = std::nullopt,
                                                                  const ProgressCallback& callback = {});
    std::pair<bool, std::optional<Bytes>> flash_readSha_main_process(
        std::uint32_t start_addr, std::uint32_t flash_data_len, int shakehand = 0,
        const std::optional<std::string>& file = std::nullopt, const ProgressCallback& callback = {});
    std::pair<bool, std::optional<Bytes>> flash_xip_readSha_main_process(
        std::uint32_t start_addr, std::uint32_t flash_data_len, int shakehand = 0,
        const std::optional<std::string>& file = std::nullopt, const ProgressCallback& callback = {});
    bool flash_write_check_main_process(int shakehand = 0);
    bool flash_load_main_process(const std::string& file, std::uint32_t start_addr, int erase = 1,
                                 const ProgressCallback& callback = {});
    bool flash_load_specified(const std::string& file, std::uint32_t start_addr, int erase = 1, int verify = 0,
                              int shakehand = 0, const ProgressCallback& callback = {});

    // While the returned guard lives, each erase before a write skips the 4 KiB
    // sectors already erased under the guard, so files that share a sector do not
    // erase each other. Nested guards are not supported.
    class ErasePlan {
    public:
        explicit ErasePlan(ZVRK_Eflash_Loader& loader) : loader_(loader) { loader_.erased_sectors_.emplace(); }
        ~ErasePlan() { loader_.erased_sectors_.reset(); }
        ErasePlan(const ErasePlan&) = delete;
        ErasePlan& operator=(const ErasePlan&) = delete;

    private:
        ZVRK_Eflash_Loader& loader_;
    };
    [[nodiscard]] ErasePlan erase_plan_scope() { return ErasePlan(*this); }
    // The file that the last successful flash_load_specified wrote.
    const WrittenFile& last_written_file() const { return last_written_; }
    // What the current (or last) run did on the board.
    const LoaderRunReport& run_report() const { return run_report_; }
    LoaderRunReport& run_report() { return run_report_; }

    // ------------------------------------------------------------ efuse
    bool efuse_load_specified(const std::string& file, const std::string& maskfile, int verify = 0, int shakehand = 0,
                              bool security_write = false);
    bool efuse_load_aes_key(const std::string& key_type, const std::vector<std::string>& value, int verify = 0,
                            int shakehand = 0, bool security_write = false);
    bool efuse_load_main_process(const std::optional<std::string>& file, const std::optional<std::string>& maskfile,
                                 int verify = 0, bool security_write = false);
    std::pair<bool, std::optional<Bytes>> efuse_read_main_process(std::uint32_t start_addr, std::uint32_t data_len,
                                                                  int shakehand = 0,
                                                                  const std::optional<std::string>& file = std::nullopt,
                                                                  bool security_read = false);
    std::pair<bool, std::optional<Bytes>> efuse_read_mac_addr_process(int shakehand = 1,
                                                                      const ProgressCallback& callback = {});
    static bool efuse_compare(ByteView read_data, ByteView maskdata, ByteView write_data);

    // ------------------------------------------------------------ secure efuse channel
    Bytes ecdh_encrypt_data(ByteView data) const;
    Bytes ecdh_decrypt_data(ByteView data) const;
    bool get_ecdh_shared_key();

    // ------------------------------------------------------------ partition table, log
    bool load_firmware_bin(const std::string& file, int verify, int shakehand = 1,
                           const ProgressCallback& callback = {});
    // (found, address, maximum length)
    std::tuple<bool, std::uint32_t, std::uint32_t> get_active_fwbin_addr(const std::string& ptaddr1,
                                                                         const std::string& ptaddr2,
                                                                         const std::string& entry_name,
                                                                         int shakehand = 1,
                                                                         const ProgressCallback& callback = {});
    std::pair<bool, std::optional<Bytes>> log_read_process(int shakehand = 1, const ProgressCallback& callback = {});

    // ------------------------------------------------------------ fields
    struct CmdInfo {
        std::uint8_t id;
        std::uint16_t length;
    };

    bool _zvrk_auto_download = false;
    std::shared_ptr<ZVRK_Img_Loader> _zvrk_com_img_loader;
    std::shared_ptr<Link> _zvrk_com_if;
    std::string _zvrk_com_device;
    int _zvrk_boot_speed = 0;
    int _zvrk_com_speed = 0;
    int _zvrk_com_tx_size = 0;
    int _erase_time_out = 10000;
    bool _need_shake_hand = true;
    int _checksum_err_retry_limit = 2;
    Bytes _macaddr_check;
    bool _macaddr_check_status = false;
    std::string _chip_type;
    std::string _error_code;
    std::string _ecdh_shared_key;  // hex text; never printed
    const std::map<std::string, CmdInfo> _com_cmds;
    const std::set<std::string> _resp_cmds;

private:
    // Sends a command, retrying failed replies up to _checksum_err_retry_limit times.
    CmdReply send_with_retry(const std::string& section, ByteView payload);
    // The common part of a range erase and a chip erase.
    bool erase_command(const std::string& section, ByteView payload, int shakehand, const std::string& tool_error,
                       const std::string& time_text);
    // Progress lines are batched: an entry is appended, and the text printed once longer than 50 characters.
    void progress_text_add(const std::string& entry);
    void progress_text_flush();
    // Data bytes per read or write frame: tx_size - 8; Error unless 9 <= tx_size <= 65539
    // (the frame length field is 16 bits).
    std::size_t chunk_size() const;
    // Erases (erase 1), writes and write-checks data already read from `file`.
    bool flash_write_data(const std::string& file, const Bytes& data, std::uint32_t start_addr, int erase,
                          const ProgressCallback& callback);
    // Writes one efuse image block by block, body before lock word.
    bool efuse_write_image(const Bytes& data, const Bytes& mask, int verify, bool security_write);
    // Sends one efuse write payload, encrypted on the secure channel.
    bool efuse_send_write(ByteView payload, bool security_write);
    // The encrypted form of a plain efuse write payload, brought to whole AES blocks.
    Bytes secure_write_payload(ByteView plain) const;

    std::string progress_text_;
    // Sectors erased so far while a file list is programmed; absent otherwise.
    std::optional<std::set<std::uint32_t>> erased_sectors_;
    WrittenFile last_written_;
    LoaderRunReport run_report_;
    // Erases what a write of [first, last] needs: all of it, or within a file
    // list only the sectors that this list has not erased yet.
    bool erase_for_write(std::uint32_t first, std::uint32_t last);
    // The efuse image that efuse_load_aes_key built in memory: (data, mask).
    std::optional<std::pair<Bytes, Bytes>> aes_key_image_;

    // Members of the run sequence live below this line.
    int attempt_budget_ = 0;

public:
    // Stopping from outside (signal watcher, station stop): the run checks the
    // token before each attempt, file and command retry, and cancelling it closes
    // the link of the running attempt, which wakes a blocked read. A run that was
    // cancelled returns {false, "interrupted"}, also when its last step succeeded.
    void set_cancel_token(std::shared_ptr<CancelToken> token);
    bool cancelled() const { return cancel_ && cancel_->cancelled(); }
    // Opens the link again with the run's device, rate and chip; refused once stopped.
    void reopen_link();
    // The attempt's link, closed at once when the token is (or gets) cancelled.
    void watch_link(const std::shared_ptr<Link>& link);

    // Ends the listening of efuse_flash_loader2 from another thread; a stop asked
    // before the listening began ends it as soon as it begins.
    void stop_listening();

    // The hook of every program run of this object; empty (the default) for none.
    void set_flash_id_hook(FlashIdHook hook) { flash_id_hook_ = std::move(hook); }
    const FlashIdHook& flash_id_hook() const { return flash_id_hook_; }

private:
    FlashIdHook flash_id_hook_;
    std::shared_ptr<CancelToken> cancel_;
    std::uint64_t cancel_action_ = 0;
    // The result of a stopped run, after its link is closed.
    LoaderRunResult interrupted();
    std::mutex watched_mutex_;
    std::shared_ptr<Link> watched_link_;  // guarded by watched_mutex_

    std::mutex listen_mutex_;
    int listen_wake_fd_ = -1;   // write end of the listener's wake-up pipe; guarded by listen_mutex_
    bool listen_stop_ = false;  // guarded by listen_mutex_
};

}  // namespace zvrk
