/*
 * Writes what a board holds after a run into a directory, one file per kind of state: each written
 * flash range as its own binary plus a list of the ranges with their SHA-256 digests, the raw
 * efuse bytes, the numbered command log, the board's log text, and a summary of identity and flash
 * settings in board.txt. write_file is the single writer; it recreates each file and, for the
 * efuse, sets owner-only permissions before any data is written. The board is only read.
 */
#include "sim_dump.hpp"

#include <fmt/format.h>

#include <fstream>

#include "sim_board_impl.hpp"
#include "sim_crypto.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

void write_file(const std::filesystem::path& path, ByteView data, bool private_file = false) {
    // Removing first means each file is created anew; for a private file, the owner-only
    // permissions are set on that new, empty file before the data goes in.
    std::filesystem::remove(path);
    if (private_file) {
        // Create it empty with owner-only permissions before any byte goes in.
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write " + path.string());
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A second check after the write catches a write that fails, not only an open that fails.
    if (!out) throw Error("cannot write " + path.string());
}

void write_text(const std::filesystem::path& path, const std::string& text) { write_file(path, as_bytes(text)); }

std::string mode_name(Mode m) { return m == Mode::BootRom ? "bootrom" : "eflash"; }

}  // namespace

void write_board_dump(const Board& board, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);

    std::string ranges;
    for (const FlashRange& r : board.written_ranges()) {
        const Bytes data = board.flash_read(r.start, r.length);
        // One line per range: start and length as 8 hex digits, then the SHA-256 of the bytes in
        // hex, e.g. "0x00002000 0x00000100 " followed by 64 hex digits.
        ranges += fmt::format("0x{:08x} 0x{:08x} {}\n", r.start, r.length, bytes_to_hex(sha256(data)));
        write_file(dir / fmt::format("flash_{:08x}.bin", r.start), data);
    }
    write_text(dir / "flash_ranges.txt", ranges);

    write_file(dir / "efuse.bin", board.efuse(), true);

    std::string log;
    // Numbering starts at the count of dropped records, so a record keeps the same number after
    // older ones have left the log; with 5 dropped, the first line listed is numbered 5.
    std::size_t seq = board.command_log_dropped();
    for (const CommandRecord& c : board.command_log()) {
        // Any mode string other than "bootrom" is taken as the eflash loader when looking up the
        // command name.
        const Mode m = c.mode == "bootrom" ? Mode::BootRom : Mode::EflashLoader;
        // A record with no reply prints "-", and " fault=..." is appended only when a fault is
        // recorded.
        log += fmt::format("{} {} 0x{:02x} {} {} {}{}\n", seq++, c.mode, c.id, command_name(m, c.id), c.length,
                           c.reply.empty() ? "-" : c.reply, c.fault.empty() ? "" : " fault=" + c.fault);
    }
    write_text(dir / "commands.log", log);
    write_text(dir / "log.txt", board.log_text());

    const BoardConfig& cfg = board.config();
    const auto id = board.jedec_id();
    const auto mac = board.mac();
    const FlashParams fp = board.flash_params();
    std::string info;
    info += "family " + cfg.family + "\n";
    info += "mode " + mode_name(board.mode()) + "\n";
    info += fmt::format("jedec_id {:02x}{:02x}{:02x}\n", id[0], id[1], id[2]);
    info += fmt::format("flash_size {}\n", cfg.flash_size);
    info += fmt::format("mac {:02x}{:02x}{:02x}{:02x}{:02x}{:02x}\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    info += fmt::format("uart_rate {}\n", board.uart_rate());
    info += fmt::format("nor_and_writes {}\n", board.nor_and_writes());
    // The setting word and parameter bytes appear only once command 0x3B has been received;
    // otherwise the line reads "none".
    info += fp.received ? fmt::format("flash_setting_word 0x{:x}\nflash_parameters {}\n", fp.setting_word,
                                      bytes_to_hex(fp.parameters))
                        : std::string("flash_setting_word none\n");
    write_text(dir / "board.txt", info);
}

}  // namespace zvrk::sim
