/*
 * Drives a chip's boot ROM over UART. img_load_shake_hand opens the link, enables the
 * image-feeding commands and may switch the baud rate; img_load_main_process then opens an image
 * file and streams it block by block, each block read from the file in turn and sent as one frame
 * through boot_process_one_section. The boot header's segment count (segment_count_) and the boot
 * info's sign and encrypt types decide which blocks follow and how many segment chunks are sent.
 * img_load_process chains these for up to two files and ends with run_image. The calls depend on
 * this order, because the open image stream and the enabled command flags are shared state.
 */
#include "bootrom/zvrk_img_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "util/zvrk_clock.hpp"

namespace zvrk {

namespace {

// Most bytes sent per load_seg_data frame; a 10000-byte segment goes out as 4080, 4080 and 1840.
constexpr std::size_t kSegmentChunk = 4080;
constexpr std::size_t kMaxPayload = 0xFFFF;  // the frame's 16-bit length field

// True when status starts with "OK", so any suffix after it still passes; an empty status fails.
bool is_ok(const std::string& status) { return status.rfind("OK", 0) == 0; }

}  // namespace

ZVRK_Img_Loader::ZVRK_Img_Loader(std::string chip_type)
    : chip_type_(std::move(chip_type)), link_(std::make_shared<ZVRK_UART_Port>()) {
    // Maps each command name to its ROM id and default payload length. has_payload_routine starts
    // false for every entry, so boot_process_one_cmd refuses everything until
    // boot_install_cmds_callback runs.
    commands_ = {
        {"get_boot_info", {0x10, 0x0000}},
        {"load_boot_header", {0x11, 0x00b0}},
        {"load_publick_key", {0x12, 0x0044}},
        {"load_publick_key2", {0x13, 0x0044}},
        {"load_signature", {0x14, 0x0004}},
        {"load_signature2", {0x15, 0x0004}},
        {"load_aes_iv", {0x16, 0x0014}},
        {"load_seg_header", {0x17, 0x0010}},
        {"load_seg_data", {0x18, 0x0100}},
        {"check_image", {0x19, 0x0000}},
        {"run_image", {0x1a, 0x0000}},
        {"change_rate", {0x20, 0x0008}},
        {"reset", {0x21, 0x0000}},
        {"flash_erase", {0x30, 0x0000}},
        {"flash_write", {0x31, 0x0100}},
        {"flash_read", {0x32, 0x0100}},
        {"flash_boot", {0x33, 0x0000}},
        {"efuse_write", {0x40, 0x0080}},
        {"efuse_read", {0x41, 0x0000}},
    };
}

ZVRK_Img_Loader::~ZVRK_Img_Loader() = default;

// Enables only the image-feeding commands. Flash, efuse, rate and reset commands keep the flag
// off, so boot_process_one_cmd refuses them, and boot_inf_change_rate and efuse_read_process build
// their frames themselves.
void ZVRK_Img_Loader::boot_install_cmds_callback() {
    static const char* const fed[] = {"get_boot_info",  "load_boot_header", "load_publick_key", "load_publick_key2",
                                      "load_signature", "load_signature2",  "load_aes_iv",      "load_seg_header",
                                      "load_seg_data",  "check_image",      "run_image"};
    for (const char* name : fed) commands_.at(name).has_payload_routine = true;
}

// Throws zvrk::Error for a name that is not in the command table.
const ZVRK_Img_Loader::Command& ZVRK_Img_Loader::command(const std::string& name) const {
    const auto it = commands_.find(name);
    if (it == commands_.end()) throw Error("unknown boot rom command " + name);
    return it->second;
}

// Reads up to length bytes from the image's current position. Fewer bytes come back at end of
// file, and only a stream-level failure (bad) throws. With no image open, or a zero length, it
// returns no bytes.
Bytes ZVRK_Img_Loader::read_image(std::size_t length) {
    Bytes data(length);
    if (!image_ || length == 0) return {};
    image_->read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
    data.resize(static_cast<std::size_t>(image_->gcount()));
    if (image_->bad()) throw Error("cannot read image file " + image_name_);
    return data;
}

// Reads a command's payload from the image at its current position. A zero length (get_boot_info,
// check_image, run_image) needs no image. A short read logs the sizes and returns no bytes.
Bytes ZVRK_Img_Loader::boot_process_load_cmd(const std::string& name, std::size_t length) {
    if (length == 0) return {};
    if (!image_) throw Error("boot rom command " + name + " needs an image file, and none is open");
    Bytes payload = read_image(length);
    if (payload.size() < length) {
        printf("read error,expected len=", length);
        printf("read len=", payload.size());
        return {};
    }
    // A boot header of at least 124 bytes carries the segment count at offset 120, and
    // img_load_main_process feeds that many segments.
    if (name == "load_boot_header" && payload.size() >= 124) {
        segment_count_ = read_u32_le(payload, 120);
        printf("segcnt is ", segment_count_);
    } else if (name == "load_signature" || name == "load_signature2") {
        // A signature block is read in two steps: first its 4-byte default length, whose value is
        // the signature length, then sig_len + 4 more bytes. With sig_len 64 that is 68 more
        // bytes, 72 in all, which equals sig_len + 8.
        const std::uint64_t sig_len = read_u32_le(payload, 0);
        // A corrupt length must not make us read the disk dry: read at most one byte past what a
        // frame can carry, enough for the frame builder to refuse the block.
        const std::uint64_t wanted = sig_len + 4;
        // Caps the second read so the payload reaches at most kMaxPayload + 1 bytes. With 4 bytes
        // already read, room is 65532, and any larger total makes boot_process_one_cmd throw.
        const std::size_t room = kMaxPayload - payload.size() + 1;
        Bytes rest = read_image(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, room)));
        payload.insert(payload.end(), rest.begin(), rest.end());
        if (payload.size() != sig_len + 8) {
            printf("read signature error,expected len=", wanted);
            printf("read len=", payload.size());
        }
    }
    return payload;
}

// Sends the command under the id from its own table entry.
std::pair<std::string, Bytes> ZVRK_Img_Loader::boot_process_one_section(const std::string& name, std::size_t length) {
    return boot_process_one_cmd(name, command(name).id, length);
}

// Builds and sends one frame: the id, a zero byte, the payload length as 16-bit little endian,
// then the payload. A length of 0 means the command's default length. Only get_boot_info and
// load_seg_header wait for a reply with data; every other command waits for an ack and returns
// empty data.
std::pair<std::string, Bytes> ZVRK_Img_Loader::boot_process_one_cmd(const std::string& name, std::uint8_t id,
                                                                    std::size_t length) {
    const Command& cmd = command(name);
    const std::size_t requested = length == 0 ? cmd.default_length : length;
    if (!cmd.has_payload_routine)
        throw Error("boot rom command " + name + " has no payload routine: shake hands with the rom first");
    Bytes payload = boot_process_load_cmd(name, requested);
    if (payload.size() > kMaxPayload)
        throw Error("boot rom command " + name + ": a payload of " + std::to_string(payload.size()) +
                    " bytes does not fit in one frame (image file " + image_name_ + " is corrupt)");
    Bytes frame{id, 0x00};
    append_u16_le(frame, static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    link_->if_write(frame);

    std::string status;
    Bytes data;
    if (name == "get_boot_info" || name == "load_seg_header") {
        auto [text, reply] = link_->if_deal_response();
        status = std::move(text);
        if (reply) data = std::move(*reply);
    } else {
        status = link_->if_deal_ack();
    }
    if (!is_ok(status)) printf("result: ", status);
    return {status, std::move(data)};
}

// Sends change_rate with an 8-byte payload holding the current rate, then the new rate, both as
// 32-bit little endian. It then reopens the port at the new rate and reads the ack there.
std::string ZVRK_Img_Loader::boot_inf_change_rate(const std::string& port, const std::string& name, int new_rate) {
    const Command& cmd = command(name);
    printf("process", name, ",cmd=", fmt::format("{:02x}", cmd.id),
           ",data len=", fmt::format("{:04x}", cmd.default_length));
    const int old_rate = link_->if_get_rate();
    Bytes frame{cmd.id, 0x00};
    append_u16_le(frame, 8);
    append_u32_le(frame, static_cast<std::uint32_t>(old_rate));
    append_u32_le(frame, static_cast<std::uint32_t>(new_rate));
    link_->if_write(frame);
    // Let the frame leave the wire at the old rate before the port changes.
    sleep_seconds(std::max(2.0 * 110.0 / old_rate, 0.003));
    link_->if_close();
    link_->if_init(port, new_rate, chip_type_);
    return link_->if_deal_ack();
}

// Opens the link at the handshake rate and enables the feed commands before the handshake. A
// failed handshake also sets error code 0050.
std::string ZVRK_Img_Loader::img_load_shake_hand(const std::string& port, int handshake_rate, int working_rate,
                                                 const HandshakeSettings& hs) {
    link_->if_init(port, handshake_rate, chip_type_);
    boot_install_cmds_callback();
    if (chip_type_ == "zv320") link_->if_set_320a0_download_fix(false);
    const std::string result = link_->if_shakehand(hs.do_reset, hs.reset_hold_time, hs.shake_hand_delay,
                                                   hs.reset_revert, hs.cutoff_time, hs.shake_hand_retry);
    if (chip_type_ == "zv320") link_->if_set_320a0_download_fix(false);
    if (result != "OK") {
        printf("shake hand fail");
        set_error_code("0050");
        return "shake hand fail";
    }
    // A working rate equal to the handshake rate skips change_rate entirely.
    if (working_rate != handshake_rate) {
        if (!is_ok(boot_inf_change_rate(port, "change_rate", working_rate))) {
            printf("change rate fail");
            return "change rate fail";
        }
    }
    printf("shake hand success");
    return {};
}

// zv31x packs both types into byte 4, with bits 0-1 as sign and bits 2-3 as encrypt, so 0x06 gives
// (2, 1). zv320 and zv330 use the whole of bytes 4 and 5.
std::optional<std::pair<int, int>> ZVRK_Img_Loader::decode_boot_info(ByteView info) const {
    if (chip_type_ == "zv31x") {
        if (info.size() < 5) return std::nullopt;
        return std::pair<int, int>{info[4] & 0x3, (info[4] >> 2) & 0x3};
    }
    if (chip_type_ == "zv320" || chip_type_ == "zv330") {
        if (info.size() < 6) return std::nullopt;
        return std::pair<int, int>{info[4], info[5]};
    }
    return std::nullopt;
}

// Opens the image and feeds it in file order. Each block read advances the shared stream, so the
// order of blocks sent here must match the file's layout. segment_count_ is reset, so a boot
// header shorter than 124 bytes leaves zero segments.
std::string ZVRK_Img_Loader::img_load_main_process(const std::string& file, const ProgressCallback& callback) {
    image_.reset();
    image_ = std::make_unique<std::fstream>(open_file(file, "rb"));
    image_name_ = file;
    segment_count_ = 0;

    printf("get_boot_info");
    auto [info_status, info] = boot_process_one_section("get_boot_info");
    if (!is_ok(info_status)) {
        printf("fail");
        return info_status;
    }
    printf("data read is ", info);
    const auto types = decode_boot_info(info);
    if (!types) {
        // Tells a known chip with a short reply apart from a chip type that has no decoding.
        const std::string status = chip_type_ == "zv31x" || chip_type_ == "zv320" || chip_type_ == "zv330"
                                       ? "boot info too short: " + std::to_string(info.size()) + " bytes"
                                       : "no boot info decoding for chip type " + chip_type_;
        printf(status);
        return status;
    }
    const auto [sign, encrypt] = *types;
    printf("sign is ", sign, " encrypt is ", encrypt);

    // Only zv31x sends a second public key and a second signature, and only when signing is on.
    const bool dual = chip_type_ == "zv31x";
    std::vector<std::string> blocks{"load_boot_header"};
    if (sign != 0) {
        blocks.push_back("load_publick_key");
        if (dual) blocks.push_back("load_publick_key2");
        blocks.push_back("load_signature");
        if (dual) blocks.push_back("load_signature2");
    }
    if (encrypt != 0) blocks.push_back("load_aes_iv");
    for (const auto& name : blocks) {
        auto [status, reply] = boot_process_one_section(name);
        if (!is_ok(status)) return status;
    }

    for (std::uint32_t seg = 0; seg < segment_count_; ++seg) {
        auto [status, header_reply] = boot_process_one_section("load_seg_header");
        if (!is_ok(status)) return status;
        if (header_reply.size() < 8) {
            const std::string bad = "segment header reply too short: " + std::to_string(header_reply.size()) + " bytes";
            printf(bad);
            return bad;
        }
        // The segment length sits at offset 4 of the ROM's header reply; the 8-byte size check
        // above makes sure it is present.
        std::size_t seg_len = read_u32_le(header_reply, 4);
        printf("segdata_len is ", seg_len);
        // With encrypt type 1, the length is rounded up to a multiple of 16, so 1000 becomes 1008.
        if (encrypt == 1 && seg_len % 16 != 0) seg_len += 16 - seg_len % 16;
        std::size_t sent = 0;
        while (sent < seg_len) {
            const std::size_t chunk = std::min(kSegmentChunk, seg_len - sent);
            auto [chunk_status, unused] = boot_process_one_section("load_seg_data", chunk);
            if (!is_ok(chunk_status)) return chunk_status;
            sent += chunk;
            printf(sent, "/", seg_len);
            // Progress is reported per segment, with the count starting again from zero for each
            // one.
            if (callback)
                callback(static_cast<long long>(sent), static_cast<long long>(seg_len), "img_load_main_process", "");
        }
    }
    // check_image has no payload, so nothing more is read from the file.
    return boot_process_one_section("check_image").first;
}

// Loads file1 and then file2, skipping either one when it is empty, and then runs the image. On
// failure the link is closed; on success it stays open for the users of link().
bool ZVRK_Img_Loader::img_load_process(const std::string& port, int handshake_rate, int working_rate,
                                       const std::string& file1, const std::string& file2,
                                       const ProgressCallback& callback, const HandshakeSettings& hs) {
    printf("========= image load =========");
    const std::string hs_result = img_load_shake_hand(port, handshake_rate, working_rate, hs);
    if (hs_result == "shake hand fail" || hs_result == "change rate fail") {
        printf("shake hand fail");
        close_if();
        return false;
    }
    sleep_seconds(0.5);
    for (const std::string* file : {&file1, &file2}) {
        if (file->empty()) continue;
        if (!is_ok(img_load_main_process(*file, callback))) {
            printf("Img load fail");
            close_if();
            return false;
        }
    }
    printf("Run img");
    // Closes the image file before run_image, which needs no payload.
    image_.reset();
    bool result = true;
    if (!is_ok(boot_process_one_section("run_image").first)) {
        printf("Img run fail");
        result = false;
    }
    sleep_seconds(0.1);
    return result;
}

// Reads 256 efuse bytes from offset 0, using a frame built here, since efuse_read has no payload
// routine. The bytes are stored in efuse_data_ even when the status is not OK.
bool ZVRK_Img_Loader::efuse_read_process(const std::string& port, int handshake_rate, int working_rate,
                                         const ProgressCallback& /*callback*/, const HandshakeSettings& hs) {
    printf("efuse_read_process");
    efuse_data_.clear();
    if (!img_load_shake_hand(port, handshake_rate, working_rate, hs).empty()) {
        printf("shake hand fail");
        return false;
    }
    sleep_seconds(0.5);
    printf("efuse_read: ");
    Bytes frame{command("efuse_read").id, 0x00};
    append_u16_le(frame, 8);
    append_u32_le(frame, 0);
    append_u32_le(frame, 256);
    link_->if_write(frame);
    auto [status, data] = link_->if_deal_response();
    // Efuse contents hold key material: the log shows how much was read, never the bytes.
    printf("data_read: ", data ? std::to_string(data->size()) + " bytes" : std::string("none"));
    printf("Finished");
    if (data) efuse_data_ = std::move(*data);
    if (!is_ok(status)) {
        printf("fail");
        return false;
    }
    return true;
}

// Compares byte 4 of the open image's first 8 bytes with the device's security value and returns
// "OK", or "FL" with error code 0051. The stream is rewound before and after the read, with
// clear() first so a stream at end of file can seek. With no image open, the header comes back
// empty and the result is "FL".
std::string ZVRK_Img_Loader::boot_check_encrpt_sign(int security) {
    Bytes head;
    if (image_) {
        image_->clear();
        image_->seekg(0);
        head = read_image(8);
        image_->clear();
        image_->seekg(0);
    }
    if (head.size() < 8) {
        printf("get image file boot header info fail");
        set_error_code("0051");
        return "FL";
    }
    if (head[4] != security) {
        printf("imge file encrypt information doesn't match device");
        printf("imge file: ", static_cast<int>(head[4]), " device:", security);
        set_error_code("0051");
        return "FL";
    }
    return "OK";
}

void ZVRK_Img_Loader::close_if() { link_->if_close(); }

}  // namespace zvrk
