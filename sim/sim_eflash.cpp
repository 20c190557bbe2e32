// The simulated eflash loader: flash, efuse and secure-channel commands. The
// boot ROM shares the flash and efuse handlers for the ids the two have in
// common. Log lines never carry efuse contents or key material.
#include <fmt/format.h>

#include <algorithm>

#include "sim_board_impl.hpp"
#include "sim_crypto.hpp"

namespace zvrk::sim {

namespace {

const Bytes kZeroIv(16, 0);

// Counts the 256-byte pages touched, not the bytes: address 0x1F0 with length 0x20 spans pages 1
// and 2, so two page times. Zero length returns early because length - 1 would wrap; the 64-bit
// sum keeps address + length from overflowing.
Nanos program_time(std::uint32_t address, std::size_t length) {
    if (length == 0) return Nanos{0};
    const std::uint64_t first = address / 256;
    const std::uint64_t last = (std::uint64_t{address} + length - 1) / 256;
    return kPageProgramTime * static_cast<long>(last - first + 1);
}

}  // namespace

// Dispatches one eflash-loader command by id. Flash, efuse and secure-channel work goes to the
// handlers below. Every id not handled falls through to the log line and kCmdIdError.
Reply Board::Impl::eflash_command(std::uint8_t id, ByteView p) {
    switch (id) {
        case 0x20: return change_rate(p);
        case 0x21: {
            log("eflash loader: reset");
            return ok_reply_then(Reply::After::Reboot);
        }
        case 0x30: return flash_erase(p);
        case 0x31: return flash_write(p);
        case 0x32: return flash_read(p);
        case 0x36: {
            // The three JEDEC bytes followed by a zero byte, four bytes in all.
            const Bytes id_bytes{jedec[0], jedec[1], jedec[2], 0x00};
            return ok_payload(id_bytes);
        }
        // Status register read: the payload is the flash read command and a count of 1 to 3. 0x05,
        // 0x35 and 0x15 start at registers 0, 1 and 2, and the read runs on into the following
        // registers but stops after register 2. For example, 0x35 with count 3 gives register 1,
        // register 2, then 0xFF.
        case 0x37: {
            if (p.size() != 8) return fl_reply(kCmdLenError);
            const std::uint32_t cmd = read_u32_le(p, 0);
            const std::uint32_t count = read_u32_le(p, 4);
            if (count == 0 || count > 3) return fl_reply(kCmdLenError);
            int first = -1;
            if (cmd == 0x05) first = 0;
            if (cmd == 0x35) first = 1;
            if (cmd == 0x15) first = 2;
            Bytes regs(count, 0xFF);  // an unknown read command clocks out 0xFF
            for (std::uint32_t i = 0; first >= 0 && i < count && first + static_cast<int>(i) < 3; ++i)
                regs[i] = status_regs[static_cast<std::size_t>(first) + i];
            return ok_payload(regs);
        }
        // Status register write: the low byte of value goes to the first register, the next byte
        // to the one after. For example, 0x31, count 2, value 0x1234 sets register 1 to 0x34 and
        // register 2 to 0x12; bytes past register 2 are dropped.
        case 0x38: {
            if (p.size() != 12) return fl_reply(kCmdLenError);
            const std::uint32_t cmd = read_u32_le(p, 0);
            const std::uint32_t count = read_u32_le(p, 4);
            const std::uint32_t value = read_u32_le(p, 8);
            if (count == 0 || count > 3) return fl_reply(kCmdLenError);
            int first = -1;
            if (cmd == 0x01) first = 0;
            if (cmd == 0x31) first = 1;
            if (cmd == 0x11) first = 2;
            // An unknown write command is still answered OK, but no register changes.
            if (first < 0) {
                log(fmt::format("flash: status register write command 0x{:02x} has no effect", cmd));
                return ok_reply();
            }
            for (std::uint32_t i = 0; i < count && first + static_cast<int>(i) < 3; ++i)
                status_regs[static_cast<std::size_t>(first) + i] = static_cast<std::uint8_t>(value >> (8 * i));
            log(fmt::format("flash: status register write 0x{:02x}", cmd));
            return ok_reply();
        }
        // Accepted with any payload; nothing changes.
        case 0x3A: return ok_reply();
        // The first four bytes are the setting word, and the rest are kept as parameter bytes that
        // replace any earlier ones. Both appear in the board dump.
        case 0x3B: {
            if (p.size() < 4) return fl_reply(kCmdLenError);
            flash_params.received = true;
            flash_params.setting_word = read_u32_le(p, 0);
            flash_params.parameters.assign(p.begin() + 4, p.end());
            log(fmt::format("flash: parameters, setting word 0x{:x}, {} parameter bytes", flash_params.setting_word,
                            flash_params.parameters.size()));
            return ok_reply();
        }
        // Refused in XIP mode. erase_all also forgets the written ranges, so a dump after this
        // lists only later writes.
        case 0x3C: {
            if (xip) return fl_reply(kCmdSeqError);
            flash.erase_all();
            log("flash: chip erase");
            Reply r = ok_reply();
            if (cfg.flash_timing) r.busy = kChipEraseTime;
            return r;
        }
        // 0x3D and 0x3E share one body: 0x3D works in any mode, 0x3E only in XIP mode. Both return
        // the SHA-256 of the flash span, with unprogrammed sectors counted as 0xFF.
        case 0x3D:
        case 0x3E: {
            if (id == 0x3E && !xip) {
                log("flash: XIP digest outside XIP mode");
                return fl_reply(kCmdSeqError);
            }
            if (p.size() != 8) return fl_reply(kCmdLenError);
            const std::uint32_t start = read_u32_le(p, 0);
            const std::uint32_t len = read_u32_le(p, 4);
            if (!flash.in_range(start, len)) return fl_reply(kFlashWriteAddrError);
            return ok_payload(flash.sha256_of(start, len));
        }
        case 0x40: return efuse_write(p, false);
        case 0x41: return efuse_read(p, false);
        // MAC bytes followed by the little-endian CRC-32 of them. With bad_mac_crc set, the lowest
        // CRC bit is flipped so the CRC no longer matches.
        case 0x42: {
            Bytes mac(cfg.mac.begin(), cfg.mac.end());
            std::uint32_t crc = crc32(mac);
            if (bad_mac_crc) crc ^= 0x00000001;
            append_u32_le(mac, crc);
            return ok_payload(mac);
        }
        // The XIP flag set here gates chip erase, sector erase, flash write and the 0x3E digest.
        case 0x60: xip = true; return ok_reply();
        case 0x61: xip = false; return ok_reply();
        // At most the last 0xFFFF bytes of the log are returned, so a long log loses its oldest
        // text.
        case 0x71: {
            const std::string text =
                log_buffer.size() > 0xFFFF ? log_buffer.substr(log_buffer.size() - 0xFFFF) : log_buffer;
            return ok_payload(as_bytes(text));
        }
        case 0x80: return efuse_write(p, true);
        case 0x81: return efuse_read(p, true);
        case 0x90: return ecdh_get_pk(p);
        case 0x91: return ecdh_challenge(p);
        default: break;
    }
    log(fmt::format("eflash loader: unknown command 0x{:02x}", id));
    return fl_reply(kCmdIdError);
}

// Only checks and announces the new rate: the old rate in the payload is just logged, and the
// reply asks the caller to switch to new_rate after answering; uart_rate is not changed here.
Reply Board::Impl::change_rate(ByteView p) {
    if (p.size() != 8) return fl_reply(kIfRateLenError);
    const std::uint32_t old_rate = read_u32_le(p, 0);
    const std::uint32_t new_rate = read_u32_le(p, 4);
    if (new_rate < 300 || new_rate > 12'000'000) return fl_reply(kIfRateParaError);
    log(fmt::format("uart: rate {} -> {} (host said it was at {})", uart_rate, new_rate, old_rate));
    Reply r = ok_reply();
    r.after = Reply::After::ChangeRate;
    r.new_rate = new_rate;
    return r;
}

// start and end are both inclusive byte addresses; flash.erase_range clears every whole sector
// from the one holding start to the one holding end, so bytes outside the span but in those
// sectors are erased too.
Reply Board::Impl::flash_erase(ByteView p) {
    if (p.size() != 8) return fl_reply(kFlashEraseParaError);
    if (xip) return fl_reply(kCmdSeqError);
    const std::uint32_t start = read_u32_le(p, 0);
    const std::uint32_t end = read_u32_le(p, 4);
    if (end < start || end >= flash.size()) {
        log(fmt::format("flash: erase 0x{:08x}-0x{:08x} refused", start, end));
        return fl_reply(kFlashEraseParaError);
    }
    const std::size_t sectors = flash.erase_range(start, end);
    log(fmt::format("flash: erase 0x{:08x}-0x{:08x}, {} sectors", start, end, sectors));
    Reply r = ok_reply();
    // Busy time is the number of sectors cleared times the sector erase time, and is added only
    // when flash timing is configured.
    if (cfg.flash_timing) r.busy = kSectorEraseTime * static_cast<long>(sectors);
    return r;
}

Reply Board::Impl::flash_write(ByteView p) {
    if (p.size() < 4) return fl_reply(kFlashWriteParaError);
    if (xip) return fl_reply(kCmdSeqError);
    const std::uint32_t address = read_u32_le(p, 0);
    const ByteView data = p.subspan(4);
    if (!flash.in_range(address, data.size())) {
        log(fmt::format("flash: write of {} bytes at 0x{:08x} beyond the device", data.size(), address));
        return fl_reply(kFlashWriteAddrError);
    }
    // program stores old AND new, since NOR can only clear bits. A write that needed to raise a
    // bit is counted in nor_and_writes but still answered OK.
    if (flash.program(address, data)) {
        ++nor_and_writes;
        log(fmt::format("flash: write at 0x{:08x} over programmed bits (stored ANDed)", address));
    }
    Reply r = ok_reply();
    if (cfg.flash_timing) r.busy = program_time(address, data.size());
    return r;
}

Reply Board::Impl::flash_read(ByteView p) {
    if (p.size() != 8) return fl_reply(kCmdLenError);
    const std::uint32_t start = read_u32_le(p, 0);
    const std::uint32_t len = read_u32_le(p, 4);
    // A read returns at most 0xFFFF bytes.
    if (len > 0xFFFF) return fl_reply(kCmdLenError);
    if (!flash.in_range(start, len)) return fl_reply(kFlashWriteAddrError);
    return ok_payload(flash.read(start, len));
}

// Plain and secure writes share one layout: a little-endian offset and then the bytes to OR in. A
// secure payload is that layout AES-CBC-encrypted under the agreed key with a zero IV, so it must
// be whole 16-byte blocks, and decrypted padding bytes become part of the data. A refused write
// leaves the efuse unchanged and answers kFail. The log gives only offset and length.
Reply Board::Impl::efuse_write(ByteView p, bool secure) {
    Bytes plain;
    if (secure) {
        if (!ecdh_confirmed) {
            log("efuse: secure write before a key agreement");
            return fl_reply(kCmdSeqError);
        }
        if (p.empty() || p.size() % 16 != 0) return fl_reply(kCmdLenError);
        // Allowed only after the 0x91 challenge has set ecdh_confirmed.
        plain = aes_cbc_decrypt(ecdh_key, kZeroIv, p);
    } else {
        plain.assign(p.begin(), p.end());
    }
    if (plain.size() < 4) return fl_reply(kCmdLenError);
    const std::uint32_t offset = read_u32_le(plain, 0);
    const ByteView data = ByteView(plain).subspan(4);
    if (auto why = efuse.write(offset, data)) {
        log(fmt::format("efuse: {}write of {} bytes at {} refused: {}", secure ? "secure " : "", data.size(), offset,
                        *why));
        return fl_reply(kFail);
    }
    log(fmt::format("efuse: {}write of {} bytes at {}", secure ? "secure " : "", data.size(), offset));
    return ok_reply();
}

Reply Board::Impl::efuse_read(ByteView p, bool secure) {
    if (secure && !ecdh_confirmed) {
        log("efuse: secure read before a key agreement");
        return fl_reply(kCmdSeqError);
    }
    if (p.size() != 8) return fl_reply(kCmdLenError);
    const std::uint32_t offset = read_u32_le(p, 0);
    const std::uint32_t len = read_u32_le(p, 4);
    auto data = efuse.read(offset, len);
    if (!data) {
        log(fmt::format("efuse: read of {} bytes at {} beyond the efuse", len, offset));
        return fl_reply(kFail);
    }
    if (!secure) return ok_payload(*data);
    // The secure reply is padded to whole AES blocks; a 20-byte read comes back as 32 encrypted
    // bytes.
    data->resize((data->size() + 15) / 16 * 16, 0);  // whole AES blocks, zero-filled
    return ok_payload(aes_cbc_encrypt(ecdh_key, kZeroIv, *data));
}

// Starts a secure-channel session from the host's 64-byte raw public key. The old key and
// confirmation are cleared first, so a rejected attempt leaves no usable session. The chip key
// comes from the configured PEM, or is new on each call when none is configured. The 32-byte ECDH
// secret becomes the AES key (AES-256 by its length). The reply carries the chip's raw public key.
Reply Board::Impl::ecdh_get_pk(ByteView p) {
    ecdh_key.clear();
    ecdh_confirmed = false;
    if (p.size() != 64) return fl_reply(kCmdLenError);
    auto host = EcKey::from_raw_public(p);
    if (!host) {
        log("secure channel: host public key is not a P-256 point");
        return fl_reply(kFail);
    }
    const EcKey chip = cfg.ecdh_key_pem.empty() ? EcKey::generate() : EcKey::from_pem_private(cfg.ecdh_key_pem);
    ecdh_key = chip.derive(*host);
    log("secure channel: key agreed, awaiting the challenge");
    return ok_payload(chip.raw_public());
}

// Second step of the secure channel: it needs a key from 0x90, refuses an all-zero challenge,
// marks the session confirmed, and returns the 16-byte challenge encrypted as one AES block with a
// zero IV, which the host can compare with its own result.
Reply Board::Impl::ecdh_challenge(ByteView p) {
    if (ecdh_key.empty()) return fl_reply(kCmdSeqError);
    if (p.size() != 16) return fl_reply(kCmdLenError);
    if (std::all_of(p.begin(), p.end(), [](std::uint8_t b) { return b == 0; })) return fl_reply(kFail);
    ecdh_confirmed = true;
    log("secure channel: challenge answered");
    return ok_payload(aes_cbc_encrypt(ecdh_key, kZeroIv, p));
}

}  // namespace zvrk::sim
