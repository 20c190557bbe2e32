/*
 * Simulates a serial-bootloader board. Host bytes enter through feed, where 0x55 bytes while idle
 * go to sync_byte and other bytes to parse_byte. A complete frame goes to dispatch and run_frame,
 * which applies any scripted fault and hands the frame to the boot ROM or eflash loader handlers.
 * Replies are queued as timed chunks paced at the line rate and drained by take_output. A debug
 * path keeps sparse RAM pages, serves frames written into a RAM mailbox, and starts the loader
 * when a resumed core's PC lies in RAM. Board methods that touch mutable state take impl_->mu,
 * Impl methods run with it held, and modem lines and fresh port opens reboot the chip.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim_board_impl.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// For example, status 0x0102 gives "FL0102".
std::string status_text(std::uint16_t status) { return fmt::format("FL{:04x}", status); }

constexpr std::uint8_t kEfuseReadMac = 0x42;

// XORs with a fixed mask and replaces any result equal to 'O' or 'K', so a scrambled reply can
// never begin with the success marker.
std::uint8_t scramble(std::uint8_t b) {
    const auto x = static_cast<std::uint8_t>(b ^ 0xA5);
    return (x == 'O' || x == 'K') ? std::uint8_t{0x3F} : x;
}

}  // namespace

Reply ok_reply() { return Reply{Bytes{'O', 'K'}, "OK"}; }

// The reply is "OK", a little-endian u16 length, then the payload; a 3-byte payload gives
// 'O','K',0x03,0x00 followed by its bytes. The length must fit 16 bits, so a larger payload
// throws.
Reply ok_payload(ByteView payload) {
    if (payload.size() > 0xFFFF) throw Error("reply payload longer than 65535 bytes");
    Reply r{Bytes{'O', 'K'}, "OK"};
    append_u16_le(r.bytes, static_cast<std::uint16_t>(payload.size()));
    r.bytes.insert(r.bytes.end(), payload.begin(), payload.end());
    return r;
}

// The reply is "FL" followed by the status as a little-endian u16; its text comes from
// status_text.
Reply fl_reply(std::uint16_t status) {
    Reply r{Bytes{'F', 'L'}, status_text(status)};
    append_u16_le(r.bytes, status);
    return r;
}

// The mode picks the table, because the two stages number their commands differently (0x00 exists
// only in the loader). An id missing from the table is named by its two hex digits, such as
// "unknown_9f".
std::string command_name(Mode mode, std::uint8_t id) {
    static const std::map<std::uint8_t, std::string> rom{
        {0x10, "get_boot_info"},  {0x11, "load_boot_header"}, {0x12, "load_publick_key"}, {0x13, "load_publick_key2"},
        {0x14, "load_signature"}, {0x15, "load_signature2"},  {0x16, "load_aes_iv"},      {0x17, "load_seg_header"},
        {0x18, "load_seg_data"},  {0x19, "check_image"},      {0x1a, "run_image"},        {0x20, "change_rate"},
        {0x21, "reset"},          {0x30, "flash_erase"},      {0x31, "flash_write"},      {0x32, "flash_read"},
        {0x33, "flash_boot"},     {0x40, "efuse_write"},      {0x41, "efuse_read"},       {0x55, "sync"}};
    static const std::map<std::uint8_t, std::string> loader{{0x00, "handshake"},
                                                            {0x20, "change_rate"},
                                                            {0x21, "reset"},
                                                            {0x30, "flash_erase"},
                                                            {0x31, "flash_write"},
                                                            {0x32, "flash_read"},
                                                            {0x36, "flash_read_jid"},
                                                            {0x37, "flash_read_status_reg"},
                                                            {0x38, "flash_write_status_reg"},
                                                            {0x3A, "flash_write_check"},
                                                            {0x3B, "flash_set_para"},
                                                            {0x3C, "flash_chiperase"},
                                                            {0x3D, "flash_readSha"},
                                                            {0x3E, "flash_xip_readSha"},
                                                            {0x40, "efuse_write"},
                                                            {0x41, "efuse_read"},
                                                            {0x42, "efuse_read_mac"},
                                                            {0x55, "sync"},
                                                            {0x60, "flash_xip_read_start"},
                                                            {0x61, "flash_xip_read_finish"},
                                                            {0x71, "log_read"},
                                                            {0x80, "efuse_security_write"},
                                                            {0x81, "efuse_security_read"},
                                                            {0x90, "ecdh_get_pk"},
                                                            {0x91, "ecdh_chanllenge"}};
    const auto& table = mode == Mode::BootRom ? rom : loader;
    const auto it = table.find(id);
    return it != table.end() ? it->second : fmt::format("unknown_{:02x}", id);
}

// ---------------------------------------------------------------- Impl core

Board::Impl::Impl(BoardConfig c)
    : cfg(std::move(c)),
      facts(family_facts(cfg.family)),
      flash(cfg.flash_size),
      efuse(cfg.family, cfg.efuse_initial),
      jedec(cfg.jedec_id) {
    // The checks run after the members are built: the flash size must be nonzero, a multiple of
    // NorFlash::kSector and at most 1 GiB. The frame limit must be at least 16 bytes.
    if (cfg.flash_size == 0 || cfg.flash_size % NorFlash::kSector != 0 || cfg.flash_size > (std::size_t{1} << 30))
        throw Error("flash size must be a whole number of 4 KiB sectors, at most 1 GiB");
    if (cfg.max_frame < 16) throw Error("largest frame must be at least 16 bytes");
}

bool Board::Impl::running() const {
    // The polarities come from the config, so "in reset" means RTS equals cfg.reset_active_rts_on,
    // not simply that RTS is asserted.
    const bool in_reset = rts == cfg.reset_active_rts_on;
    const bool power_cut = dtr == cfg.power_cut_dtr_on;
    return !in_reset && !power_cut;
}

void Board::Impl::log(const std::string& line) {
    log_buffer += line;
    log_buffer += '\n';
    // The cut moves forward to the first newline at or after the overflow point, so only whole
    // newest lines remain. If no newline follows, the whole buffer is emptied.
    if (log_buffer.size() > kLogLimit) {
        // Keep whole lines of the newest part.
        std::size_t cut = log_buffer.size() - kLogLimit;
        const std::size_t nl = log_buffer.find('\n', cut);
        cut = nl == std::string::npos ? log_buffer.size() : nl + 1;
        log_buffer.erase(0, cut);
    }
}

// The rate returns to 0 (unknown) until the next sync. With keep_output true, the reply just
// queued for the command that caused the reboot, and its timing, still go out; with false, pending
// output and any awaited rate change are dropped.
void Board::Impl::reboot(bool keep_output) {
    mode = Mode::BootRom;
    uart_rate = 0;
    feed_state = ImageFeed{};
    image_valid = false;
    xip = false;
    ecdh_key.clear();
    ecdh_confirmed = false;
    frame.clear();
    discarding = false;
    discard_left = 0;
    in_burst = false;
    halted = false;
    regs = {};
    if (!keep_output) {
        out.clear();
        tx_free = TimePoint{};  // the UART starts idle
        rate_change_pending = false;
    }
    log("boot rom: reset");
}

// The rate, frame state and queued output carry over; only the loader's own session state, XIP and
// the secure channel, start fresh.
void Board::Impl::start_loader() {
    mode = Mode::EflashLoader;
    xip = false;
    ecdh_key.clear();
    ecdh_confirmed = false;
    log("eflash loader: started");
}

void Board::Impl::record(CommandRecord rec) {
    commands.push_back(std::move(rec));
    // The limit is at least 1 even when configured as 0. commands_dropped counts evicted records,
    // so commands_dropped + position is a stable absolute index, which sync_byte relies on.
    if (commands.size() > std::max<std::size_t>(cfg.command_log_limit, 1)) {
        commands.pop_front();
        ++commands_dropped;
    }
}

Nanos Board::Impl::byte_time(std::uint32_t rate) const {
    if (!cfg.line_timing || rate == 0) return Nanos{0};
    // Ten bits per byte (start, eight data, stop) in nanoseconds; at 115200 baud that is 10e9 /
    // 115200 = 86805 ns. It is 0 with line timing off or an unknown rate.
    return Nanos{10'000'000'000LL / rate};
}

// Empty input is ignored, which also keeps size() - 1 below from wrapping.
void Board::Impl::queue(Bytes bytes, TimePoint at, std::uint32_t rate, bool rate_ack) {
    if (bytes.empty()) return;
    OutChunk c;
    c.byte_time = byte_time(rate);
    // A chunk starts no earlier than the end of the previous one, so replies never overlap on the
    // line; tx_free then moves to this chunk's last byte.
    c.start = std::max(at, tx_free);
    c.rate = rate;
    c.rate_ack = rate_ack;
    c.bytes = std::move(bytes);
    tx_free = c.ready(c.bytes.size() - 1);
    out.push_back(std::move(c));
}

// Disconnect and Gone faults are handled in feed. A sync asks only for NoSync faults, and a frame
// asks only for the others. Every matching fault counts the event, but only the first due one is
// chosen and counts a hit. With nth 2 and times 1, for example, the first match gives seen 1 and
// is not due, the second is due and hits, and the third is past its limit.
FaultState* Board::Impl::fault_for(std::uint8_t id, bool sync) {
    FaultState* chosen = nullptr;
    for (FaultState& f : faults) {
        const Fault& d = f.fault;
        if (d.kind == FaultKind::Disconnect || d.kind == FaultKind::Gone) continue;
        if (sync != (d.kind == FaultKind::NoSync)) continue;
        if (!sync) {
            if (d.command && *d.command != id) continue;
            // Without a command id, WrongDigest matches only the two digest commands and BadMacCrc
            // only efuse_read_mac.
            if (d.kind == FaultKind::WrongDigest && !d.command && id != 0x3D && id != 0x3E) continue;
            if (d.kind == FaultKind::BadMacCrc && !d.command && id != kEfuseReadMac) continue;
        }
        ++f.seen;
        const bool due = f.seen >= d.nth && (d.times == Fault::kAlways || f.hits < d.times);
        if (due && chosen == nullptr) {
            ++f.hits;
            chosen = &f;
        }
    }
    return chosen;
}

// Counts frame starts for each Gone fault not yet armed or fired. On the nth matching start the
// fault is armed with after_bytes to count down; the == test means it arms once.
void Board::Impl::frame_begins(std::uint8_t id) {
    for (FaultState& f : faults) {
        const Fault& d = f.fault;
        if (d.kind != FaultKind::Gone || f.hits > 0 || f.armed) continue;
        if (d.command && *d.command != id) continue;
        if (++f.seen == d.nth) {
            f.armed = true;
            f.bytes_left = d.after_bytes;
        }
    }
}

FaultState* Board::Impl::gone_armed() {
    for (FaultState& f : faults) {
        if (f.fault.kind == FaultKind::Gone && f.armed && f.hits == 0) return &f;
    }
    return nullptr;
}

// An armed fault with no bytes left means the board vanishes before the next byte is handled.
FaultState* Board::Impl::gone_now() {
    FaultState* f = gone_armed();
    return f != nullptr && f->bytes_left == 0 ? f : nullptr;
}

void Board::Impl::feed(ByteView bytes, std::uint32_t baud, TimePoint now) {
    if (disconnected || bytes.empty()) return;
    if (!running()) return;  // a chip held in reset or without power hears nothing

    // A scripted disconnect lets only so many bytes through.
    std::size_t carry = bytes.size();
    bool drop_link = false;
    // First pass: among pending Disconnect faults this input would exhaust, carry shrinks to the
    // smallest remaining budget.
    for (FaultState& f : faults) {
        if (f.fault.kind != FaultKind::Disconnect || f.hits > 0) continue;
        if (f.bytes_left <= carry) {
            carry = f.bytes_left;
            drop_link = true;
        }
    }
    // Second pass: carry is charged to every pending Disconnect fault. With 10 and 3 bytes left
    // and 8 bytes fed, carry becomes 3, the second fault fires and the first keeps 7.
    for (FaultState& f : faults) {
        if (f.fault.kind != FaultKind::Disconnect || f.hits > 0) continue;
        if (f.bytes_left <= carry) {
            f.bytes_left = 0;
            f.hits = 1;
        } else {
            f.bytes_left -= carry;
        }
    }

    const Nanos bt = byte_time(baud);
    // Input cannot arrive before the previous input's last byte, so back-to-back feeds line up in
    // time.
    TimePoint t = std::max(now, rx_free);
    if (!frame.empty() || discarding) {
        const TimePoint first = t + bt;
        // A pause of at least kFrameTimeout before this input's first byte drops a partial frame,
        // as a chip's receive timeout would.
        if (first - last_byte >= kFrameTimeout) {
            log(fmt::format("frame dropped after a pause: {} of its bytes had arrived", frame.size()));
            frame.clear();
            discarding = false;
        }
    }
    std::size_t dropped = 0;
    FaultState* gone = nullptr;
    for (std::size_t i = 0; i < carry; ++i) {
        // The payload of a frame in progress is taken in one piece, unless a
        // board about to be gone counts its bytes.
        if (!discarding && frame.size() >= 4 && baud == uart_rate && gone_armed() == nullptr) {
            // want is the number of bytes still missing, including the last one. With a 100-byte
            // payload and only the header in, want is 100; if 50 input bytes remain, 49 are copied
            // at once and the 50th goes through parse_byte. An armed Gone fault disables this
            // because it must count each byte.
            const std::size_t want = 4 + read_u16_le(frame, 2) - frame.size();
            const std::size_t k = std::min(want, carry - i);
            if (k > 1) {
                frame.insert(frame.end(), bytes.begin() + static_cast<long>(i),
                             bytes.begin() + static_cast<long>(i + k - 1));
                t += bt * static_cast<long>(k - 1);
                i += k - 1;  // the last byte goes through parse_byte, which completes the frame
            }
        }
        const std::uint8_t b = bytes[i];
        const bool idle = frame.empty() && !discarding;
        // Frame starts are counted before the Gone check, so a Gone armed with after_bytes 0 fires
        // before the first byte of its frame is parsed. Sync and filler bytes never start a frame.
        if (idle && b != 0x55 && b != 0x00 && baud == uart_rate) frame_begins(b);
        // Breaking here leaves the rest of the input unread.
        if ((gone = gone_now()) != nullptr) break;
        t += bt;
        // An idle 0x55 is taken as a sync at whatever baud it arrives; inside a frame it is
        // ordinary data.
        if (idle && b == 0x55) {
            sync_byte(baud, t);
        } else if (baud != uart_rate) {
            ++dropped;  // a UART at another rate sees only framing errors
        } else {
            if (FaultState* g = gone_armed()) --g->bytes_left;
            parse_byte(b, baud, t);
        }
        last_byte = t;
    }
    // A board gone right after the last byte of its frame ran the command but
    // never answered it.
    if (gone == nullptr) gone = gone_now();
    if (gone != nullptr) {
        gone->hits = 1;
        gone->armed = false;
        drop_link = true;
        out.clear();
        // An empty frame here means the last byte completed and dispatched it: the command ran,
        // its reply was cleared just above, and its record is marked "gone".
        if (frame.empty()) {
            log("board gone after the whole frame of a command (scripted)");
        } else {
            log(fmt::format("board gone after {} bytes of a frame (scripted)", frame.size()));
        }
        if (!commands.empty() && frame.empty()) commands.back().fault = "gone";
    }
    rx_free = t;
    if (dropped > 0)
        log(fmt::format("{} bytes at {} baud dropped: the chip listens at {} baud", dropped, baud, uart_rate));
    // Once disconnected, feed and take_output do nothing until reconnect.
    if (drop_link) {
        disconnected = true;
        frame.clear();  // the rest of a frame cut off never comes
        discarding = false;
        log("link disconnected");
    }
}

void Board::Impl::sync_byte(std::uint32_t baud, TimePoint t) {
    // Further 0x55 bytes within kBurstGap of the previous one lengthen the same record instead of
    // adding records, so a burst gets one OK. The record is updated only while it is still in the
    // deque.
    if (in_burst && t - last_sync < kBurstGap) {
        last_sync = t;
        if (burst_record >= commands_dropped && burst_record - commands_dropped < commands.size())
            ++commands[burst_record - commands_dropped].length;
        return;
    }
    in_burst = true;
    last_sync = t;
    // The rate is taken from the first sync of a burst only.
    uart_rate = baud;  // the chip measures the rate from the 0x55 bits
    CommandRecord rec{0x55, 1, "OK", mode == Mode::BootRom ? "bootrom" : "eflash", ""};
    // A NoSync fault keeps the record with an empty reply and queues no OK.
    if (fault_for(0x55, true) != nullptr) {
        rec.reply.clear();
        rec.fault = "nosync";
    } else {
        queue(Bytes{'O', 'K'}, t, uart_rate, false);
    }
    burst_record = commands_dropped + commands.size();
    record(std::move(rec));
}

void Board::Impl::parse_byte(std::uint8_t b, std::uint32_t, TimePoint t) {
    // Any byte other than a sync ends a sync burst.
    in_burst = false;
    if (discarding) {
        // The rest of a refused frame is counted down, then a single length error answers it,
        // recorded with the header's id and length.
        if (--discard_left == 0) {
            discarding = false;
            const Reply r = fl_reply(kCmdLenError);
            queue(r.bytes, t, uart_rate, false);
            record({frame[0], read_u16_le(frame, 2), r.text, mode == Mode::BootRom ? "bootrom" : "eflash", ""});
            frame.clear();
        }
        return;
    }
    if (frame.empty() && b == 0x00) return;  // idle filler between frames
    frame.push_back(b);
    if (frame.size() < 4) return;
    const std::size_t n = read_u16_le(frame, 2);
    // The size check happens once the header is complete. For example, with max_frame 4096, a
    // length of 5000 makes 5004 too large and 5000 bytes are discarded. discard_left is never 0
    // here, because max_frame is at least 16.
    if (frame.size() == 4 && 4 + n > cfg.max_frame) {
        log(fmt::format("frame of {} bytes refused: larger than {}", 4 + n, cfg.max_frame));
        discarding = true;  // the header stays in `frame` for the record
        discard_left = n;
        return;
    }
    if (frame.size() == 4) frame.reserve(4 + n);
    if (frame.size() == 4 + n) dispatch(t);
}

void Board::Impl::dispatch(TimePoint t) {
    // The frame is moved out first, so the next byte starts a fresh frame whatever the handler
    // does.
    const Bytes f = std::move(frame);
    frame.clear();
    const std::string via = mode == Mode::BootRom ? "bootrom" : "eflash";
    const Reply r = run_frame(f, via);
    if (!r.silent) {
        const bool ack = r.after == Reply::After::ChangeRate;
        // A rate-change reply goes out at the new rate and is flagged, so take_output clears
        // rate_change_pending when its last byte leaves. The after-action runs only after queuing,
        // which is why reboot(true) keeps the reply.
        queue(r.bytes, t + r.busy, ack ? r.new_rate : uart_rate, ack);
    }
    switch (r.after) {
        case Reply::After::None: break;
        case Reply::After::Reboot: reboot(true); break;
        case Reply::After::StartLoader: start_loader(); break;
        case Reply::After::ChangeRate:
            uart_rate = r.new_rate;
            rate_change_pending = true;
            break;
    }
}

Reply Board::Impl::run_frame(ByteView f, const std::string& via) {
    const std::uint8_t id = f[0];
    const ByteView payload = f.subspan(4);
    CommandRecord rec{id, f.size() >= 4 ? static_cast<std::size_t>(read_u16_le(f, 2)) : 0, "", via, ""};
    Reply r;
    FaultState* fs = fault_for(id, false);
    const FaultKind kind = fs != nullptr ? fs->fault.kind : FaultKind::NoSync;
    // FailStatus, ChecksumError and Silence answer in place of the command, which is not run. The
    // remaining faults let the command run and then alter its reply.
    if (fs != nullptr && kind == FaultKind::FailStatus) {
        r = fl_reply(fs->fault.status);
    } else if (fs != nullptr && kind == FaultKind::ChecksumError) {
        r = fl_reply(kCmdCrcError);
    } else if (fs != nullptr && kind == FaultKind::Silence) {
        rec.fault = "silence";
        log(fmt::format("{}: no answer (scripted)", command_name(mode, id)));
        record(rec);
        Reply none;
        none.silent = true;
        // A silent reply is neither queued nor written to the mailbox; only the record shows it.
        return none;
    } else if (via == "mailbox" && id == 0x00) {
        r = ok_reply();  // the debug links' handshake frame
    } else if (mode == Mode::BootRom) {
        r = bootrom_command(id, payload);
    } else {
        // The eflash loader checks the frame's checksum, except in the rate
        // change frame whose checksum byte is always 0.
        unsigned sum = f[2] + f[3];
        for (const std::uint8_t b : payload) sum += b;
        if (id != 0x20 && static_cast<std::uint8_t>(sum) != f[1]) {
            log(fmt::format("{}: checksum mismatch", command_name(mode, id)));
            r = fl_reply(kCmdCrcError);
        } else {
            r = eflash_command(id, payload);
        }
    }
    if (fs != nullptr) {
        switch (kind) {
            case FaultKind::ShortReply:
                // Keeps only the first fault.keep bytes.
                r.bytes.resize(std::min(r.bytes.size(), fs->fault.keep));
                rec.fault = "short";
                break;
            case FaultKind::GarbledReply:
                for (auto& b : r.bytes) b = scramble(b);
                rec.fault = "garbled";
                break;
            case FaultKind::WrongDigest:
                if (r.text == "OK" && r.bytes.size() >= 5) {
                    // Flips the low bit of the first byte after "OK" and the length, only in an OK
                    // reply long enough to have one.
                    r.bytes[4] ^= 0x01;
                    rec.fault = "digest";
                }
                break;
            case FaultKind::BadMacCrc:
                // The CRC is the reply's last byte: "OK", length, MAC, CRC.
                if (id == kEfuseReadMac && r.text == "OK" && r.bytes.size() >= 4 + 10) {
                    r.bytes.back() ^= 0x01;
                    rec.fault = "badmac";
                }
                break;
            case FaultKind::LateReply:
                // Later commands queue their replies behind this one, as a chip
                // still busy with it would answer them.
                r.busy += fs->fault.delay;
                rec.fault = "late";
                log(fmt::format("{}: reply held back {} ms (scripted)", command_name(mode, id),
                                fs->fault.delay.count()));
                break;
            default: break;
        }
    }
    rec.reply = r.text;
    record(std::move(rec));
    return r;
}

// ---------------------------------------------------------------- RAM and mailbox

Bytes Board::Impl::ram_get(std::uint32_t address, std::size_t n) const {
    // RAM is sparse 4096-byte pages keyed by address >> 12, and unwritten pages read as zero.
    // Reads split at page edges: 4 bytes at 0x0FFE take 2 from page 0 at offset 0xFFE and 2 from
    // page 1 at offset 0. The 64-bit sum keeps page numbers past the top distinct from page 0.
    Bytes outb(n, 0);
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t a = std::uint64_t{address} + i;
        const auto page = static_cast<std::uint32_t>(a >> 12);
        const std::size_t off = a & 0xFFF;
        const std::size_t k = std::min(n - i, std::size_t{4096} - off);
        const auto it = ram.find(page);
        if (it != ram.end()) std::memcpy(outb.data() + i, it->second.data() + off, k);
        i += k;
    }
    return outb;
}

void Board::Impl::ram_put(std::uint32_t address, ByteView bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint64_t a = std::uint64_t{address} + i;
        const auto page = static_cast<std::uint32_t>(a >> 12);
        const std::size_t off = a & 0xFFF;
        const std::size_t k = std::min(bytes.size() - i, std::size_t{4096} - off);
        auto [it, fresh] = ram.try_emplace(page);
        // A new page is zeroed before the partial write, so its other bytes read as zero.
        if (fresh) it->second.fill(0);
        std::memcpy(it->second.data() + off, bytes.data() + i, k);
        i += k;
    }
}

void Board::Impl::serve_mailbox() {
    // Served only while the loader runs unhalted on a powered chip, and only once the host has set
    // the flag word to kHostReady.
    if (mode != Mode::EflashLoader || halted || !running()) return;
    if (read_u32_le(ram_get(facts.mailbox_flag, 4), 0) != kHostReady) return;
    const Bytes head = ram_get(facts.mailbox_data, 4);
    const std::size_t n = read_u16_le(head, 2);
    Reply r;
    // The length is checked from the header alone, so an oversized payload is never read. A
    // handshake (id 0x00) reads just the header.
    if (head[0] != 0x00 && 4 + n > cfg.max_frame) {
        r = fl_reply(kCmdLenError);
        record({head[0], n, r.text, "mailbox", ""});
    } else {
        const Bytes f = ram_get(facts.mailbox_data, head[0] == 0x00 ? 4 : 4 + n);
        r = run_frame(f, "mailbox");
        if (r.silent) return;
    }
    // The reply overwrites the frame area before the flag becomes kTargetAck, so a host that sees
    // the ack finds the whole reply. A silent reply leaves the flag at kHostReady.
    ram_put(facts.mailbox_data, r.bytes);
    Bytes ack;
    append_u32_le(ack, kTargetAck);
    ram_put(facts.mailbox_flag, ack);
    switch (r.after) {
        case Reply::After::Reboot: reboot(true); break;
        // Unlike the UART path, no rate change is marked pending here.
        case Reply::After::ChangeRate: uart_rate = r.new_rate; break;
        default: break;
    }
}

// ---------------------------------------------------------------- Board

Board::Board(BoardConfig config) : impl_(std::make_unique<Impl>(std::move(config))), faults_(*this) {}
// Defined here, where Impl is complete, as unique_ptr requires.
Board::~Board() = default;

const BoardConfig& Board::config() const { return impl_->cfg; }
const std::string& Board::family() const { return impl_->cfg.family; }

Mode Board::mode() const {
    std::lock_guard lock(impl_->mu);
    return impl_->mode;
}

Bytes Board::flash_read(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(impl_->mu);
    return impl_->flash.read(address, length);
}

std::vector<FlashRange> Board::written_ranges() const {
    std::lock_guard lock(impl_->mu);
    return impl_->flash.written_ranges();
}

void Board::flash_preload(std::uint32_t address, ByteView data) {
    std::lock_guard lock(impl_->mu);
    if (data.empty()) return;
    if (!impl_->flash.in_range(address, data.size())) throw Error("preload beyond the flash");
    // Keep the bytes of the touched sectors outside the range, as a programmer would.
    const std::uint32_t first = address / NorFlash::kSector * NorFlash::kSector;
    const auto end = static_cast<std::uint32_t>(address + data.size());
    const std::uint32_t last = (end + NorFlash::kSector - 1) / NorFlash::kSector * NorFlash::kSector;
    Bytes image = impl_->flash.read(first, last - first);
    std::copy(data.begin(), data.end(), image.begin() + (address - first));
    impl_->flash.erase_range(first, last - 1);
    impl_->flash.program(first, image);
}

std::size_t Board::nor_and_writes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->nor_and_writes;
}

FlashParams Board::flash_params() const {
    std::lock_guard lock(impl_->mu);
    return impl_->flash_params;
}

bool Board::xip_mode() const {
    std::lock_guard lock(impl_->mu);
    return impl_->xip;
}

std::array<std::uint8_t, 3> Board::jedec_id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->jedec;
}

Bytes Board::flash_status_registers() const {
    std::lock_guard lock(impl_->mu);
    return Bytes(impl_->status_regs.begin(), impl_->status_regs.end());
}

Bytes Board::efuse() const {
    std::lock_guard lock(impl_->mu);
    return impl_->efuse.raw();
}

std::array<std::uint8_t, 6> Board::mac() const { return impl_->cfg.mac; }

bool Board::secure_channel_ready() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ecdh_confirmed;
}

std::vector<LineEvent> Board::line_events() const {
    std::lock_guard lock(impl_->mu);
    return impl_->line_events;
}

void Board::clear_line_events() {
    std::lock_guard lock(impl_->mu);
    impl_->line_events.clear();
}

std::vector<CommandRecord> Board::command_log() const {
    std::lock_guard lock(impl_->mu);
    return std::vector<CommandRecord>(impl_->commands.begin(), impl_->commands.end());
}

std::size_t Board::command_log_dropped() const {
    std::lock_guard lock(impl_->mu);
    return impl_->commands_dropped;
}

void Board::clear_command_log() {
    std::lock_guard lock(impl_->mu);
    // Cleared records count as dropped, keeping the absolute indices used by sync_byte consistent.
    impl_->commands_dropped += impl_->commands.size();
    impl_->commands.clear();
}

std::string Board::log_text() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log_buffer;
}

std::uint32_t Board::uart_rate() const {
    std::lock_guard lock(impl_->mu);
    return impl_->uart_rate;
}

bool Board::running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->running();
}

Faults& Board::faults() { return faults_; }

void Board::reset() {
    std::lock_guard lock(impl_->mu);
    // Unlike a reboot caused by a command, pending output is dropped.
    impl_->reboot(false);
}

Bytes Board::ram_read(std::uint32_t address, std::size_t n) const {
    std::lock_guard lock(impl_->mu);
    return impl_->ram_get(address, n);
}

void Board::ram_write(std::uint32_t address, ByteView bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->ram_put(address, bytes);
    const std::uint64_t flag = impl_->facts.mailbox_flag;
    // The mailbox is served only when the write overlaps the 4-byte flag word, so a host writes
    // the frame first and the flag last; 64-bit sums avoid wrapping near the top.
    if (address < flag + 4 && flag < std::uint64_t{address} + bytes.size()) impl_->serve_mailbox();
}

std::uint32_t Board::mailbox_flag_address() const { return impl_->facts.mailbox_flag; }
std::uint32_t Board::mailbox_data_address() const { return impl_->facts.mailbox_data; }
std::uint32_t Board::ram_load_address() const { return impl_->facts.load_address; }

void Board::debug_halt() {
    std::lock_guard lock(impl_->mu);
    impl_->halted = true;
}

bool Board::debug_halted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->halted;
}

void Board::debug_reset(bool halt) {
    std::lock_guard lock(impl_->mu);
    impl_->reboot(false);
    impl_->halted = halt;
}

void Board::debug_write_register(int index, std::uint32_t value) {
    // Sixteen registers; index 15 is the PC that debug_resume reads.
    if (index < 0 || index >= 16) throw Error("register index out of range");
    std::lock_guard lock(impl_->mu);
    impl_->regs[static_cast<std::size_t>(index)] = value;
}

std::uint32_t Board::debug_read_register(int index) const {
    if (index < 0 || index >= 16) throw Error("register index out of range");
    std::lock_guard lock(impl_->mu);
    return impl_->regs[static_cast<std::size_t>(index)];
}

void Board::debug_resume() {
    std::lock_guard lock(impl_->mu);
    Impl& m = *impl_;
    m.halted = false;
    const std::uint32_t pc = m.regs[15];
    // A PC in [ram_start, ram_end) starts the loader; any other PC is only logged and leaves the
    // mode unchanged.
    if (pc >= m.facts.ram_start && pc < m.facts.ram_end) {
        m.start_loader();
        m.serve_mailbox();  // a frame may already wait
    } else {
        m.log(fmt::format("core resumed at 0x{:08x}, outside the loadable RAM", pc));
    }
}

void Board::feed(ByteView bytes, std::uint32_t baud, TimePoint now) {
    std::lock_guard lock(impl_->mu);
    impl_->feed(bytes, baud, now);
}

Bytes Board::take_output(std::size_t max, std::uint32_t host_baud, TimePoint now) {
    std::lock_guard lock(impl_->mu);
    Impl& m = *impl_;
    Bytes got;
    if (m.disconnected) return got;
    while (got.size() < max && !m.out.empty()) {
        OutChunk& c = m.out.front();
        // Delivery stops at the first byte whose ready time has not come, which keeps line pacing.
        if (c.ready(c.pos) > now) break;
        const std::uint8_t b = c.bytes[c.pos++];
        // A host listening at another rate gets 0x00 for each byte; a rate of 0 on either side
        // disables this.
        const bool garbled = host_baud != 0 && c.rate != 0 && c.rate != host_baud;
        got.push_back(garbled ? std::uint8_t{0x00} : b);
        if (c.pos == c.bytes.size()) {
            // The end of a rate-change ack clears the pending change and stamps the time
            // host_port_opened compares against.
            if (c.rate_ack) {
                m.rate_change_pending = false;
                m.last_rate_ack = now;
            }
            m.out.pop_front();
        }
    }
    return got;
}

std::size_t Board::output_pending() const {
    std::lock_guard lock(impl_->mu);
    std::size_t n = 0;
    for (const OutChunk& c : impl_->out) n += c.bytes.size() - c.pos;
    return n;
}

std::optional<Board::TimePoint> Board::output_ready_at(std::size_t n) const {
    std::lock_guard lock(impl_->mu);
    if (n == 0) return std::nullopt;
    for (const OutChunk& c : impl_->out) {
        const std::size_t left = c.bytes.size() - c.pos;
        // Walks pending bytes across chunks. With 2 and 5 bytes left and n = 4, it gives the
        // second chunk's byte at pos + 1. It returns nullopt for n = 0 or more bytes than are
        // pending.
        if (n <= left) return c.ready(c.pos + n - 1);
        n -= left;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Board::output_awaits_rate() const {
    std::lock_guard lock(impl_->mu);
    // Tells the host which rate it must switch to before it can read the front chunk.
    if (impl_->out.empty() || !impl_->out.front().rate_ack) return std::nullopt;
    return impl_->out.front().rate;
}

void Board::set_line(char line, bool on, TimePoint now) {
    std::lock_guard lock(impl_->mu);
    Impl& m = *impl_;
    m.line_events.push_back({now.time_since_epoch(), line, on});
    const bool was_running = m.running();
    if (line == 'D') {
        m.dtr = on;
    } else if (line == 'R') {
        m.rts = on;
    } else {
        throw Error("modem line must be 'D' or 'R'");
    }
    const bool now_running = m.running();
    // Stopping the chip loses queued output; starting it again reboots from the boot ROM. The log
    // names a power cut when DTR is at its cut level, and otherwise a held reset.
    if (was_running && !now_running) {
        m.out.clear();  // whatever was still on its way is lost
        m.rate_change_pending = false;
        m.log(m.dtr == m.cfg.power_cut_dtr_on ? "power off" : "reset held");
    } else if (!was_running && now_running) {
        m.reboot(false);
    }
}

void Board::host_port_opened(TimePoint now) {
    std::lock_guard lock(impl_->mu);
    Impl& m = *impl_;
    // A host follows a rate change by closing and reopening its port; the
    // chip keeps running then. Any other fresh open resets the board, as the
    // auto-reset wiring of a serial adapter does.
    if (m.rate_change_pending || (m.last_rate_ack != TimePoint{} && now - m.last_rate_ack < std::chrono::seconds(1)))
        return;
    m.reboot(false);
}

bool Board::disconnected() const {
    std::lock_guard lock(impl_->mu);
    return impl_->disconnected;
}

void Board::reconnect() {
    std::lock_guard lock(impl_->mu);
    // Only the flag is cleared; fired Disconnect and Gone faults keep their hits, so they do not
    // fire again.
    impl_->disconnected = false;
}

// ---------------------------------------------------------------- Faults

void Faults::add(const Fault& fault) {
    std::lock_guard lock(board_.impl_->mu);
    FaultState s{fault};
    // The countdown starts at after_bytes for Disconnect faults; a Gone fault reloads it when
    // armed.
    s.bytes_left = fault.after_bytes;
    board_.impl_->faults.push_back(s);
}

void Faults::clear() {
    std::lock_guard lock(board_.impl_->mu);
    board_.impl_->faults.clear();
}

std::vector<Fault> Faults::list() const {
    std::lock_guard lock(board_.impl_->mu);
    std::vector<Fault> out;
    for (const auto& f : board_.impl_->faults) out.push_back(f.fault);
    return out;
}

std::vector<int> Faults::hits() const {
    std::lock_guard lock(board_.impl_->mu);
    std::vector<int> out;
    // Same order as list, one entry per fault.
    for (const auto& f : board_.impl_->faults) out.push_back(f.hits);
    return out;
}

void Faults::set_jedec_id(std::array<std::uint8_t, 3> id) {
    std::lock_guard lock(board_.impl_->mu);
    board_.impl_->jedec = id;
}

void Faults::set_bad_mac_crc(bool bad) {
    std::lock_guard lock(board_.impl_->mu);
    board_.impl_->bad_mac_crc = bad;
}

void Faults::set_efuse_bits(std::size_t offset, ByteView bits) {
    std::lock_guard lock(board_.impl_->mu);
    board_.impl_->efuse.preset(offset, bits);
}

}  // namespace zvrk::sim
