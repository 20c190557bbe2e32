// The partition-table lookup that finds the firmware slot, programming the
// firmware there, and reading the eflash loader's log buffer.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "family/zvrk_family.hpp"
#include "loader/zvrk_eflash_loader.hpp"

namespace zvrk {

namespace {

// Each partition table copy is read as 1024 bytes. Entries start at byte 16 and take 36 bytes
// each, so one copy holds at most (1024 - 16) / 36 = 28 entries.
constexpr std::uint32_t kTableCopyBytes = 1024;
constexpr std::size_t kEntriesOffset = 16;
constexpr std::size_t kEntrySize = 36;
// These are byte offsets inside one 36-byte entry: the active flag at 2, then the name field of 9
// bytes at 3, then slot 0's address at 12. Slot 1's address is at 16, chosen at the slot selection
// below.
constexpr std::size_t kEntryActive = 2;
constexpr std::size_t kEntryName = 3;
constexpr std::size_t kEntryNameSize = 9;
constexpr std::size_t kEntrySlot0Addr = 12;
constexpr std::size_t kSlotMaxLenAfterAddr = 8;  // a slot's maximum length lies 8 bytes after its address
// print shows at most this many of the most recent steps.
constexpr std::size_t kTraceLevels = 5;

// Where an error arose: the operations it passed, outermost first. C++ has no
// interpreter traceback; the operation names serve the operator the same way.
class Trace {
public:
    explicit Trace(std::string root) { steps_.push_back(std::move(root)); }
    void enter(std::string step) { steps_.push_back(std::move(step)); }
    // Prints the last few operations passed, innermost last.
    void print() const {
        std::string where = "trace:";
        // Steps are only ever appended, never removed. With 7 steps, first is 2, so steps 2 to 6
        // are printed.
        const std::size_t first = steps_.size() > kTraceLevels ? steps_.size() - kTraceLevels : 0;
        for (std::size_t i = first; i < steps_.size(); ++i) where += (i == first ? " " : " > ") + steps_[i];
        printf(where);
    }

private:
    std::vector<std::string> steps_;
};

// The bytes are copied into a string unchanged and then checked. An Error naming `what` is thrown
// when they are not valid UTF-8.
std::string decode_utf8(ByteView s, const char* what) {
    std::string text(reinterpret_cast<const char*>(s.data()), s.size());
    if (!is_valid_utf8(text)) throw Error(std::string(what) + " is not valid UTF-8 text");
    return text;
}

std::uint32_t parse_table_addr(const std::string& text) {
    // Only 1 to 8 bare hex digits are accepted, so the value always fits 32 bits. A "0x" prefix is
    // refused because 'x' is not a hex digit.
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Error("partition table address \"" + text + "\" is not hex text");
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

}  // namespace

std::tuple<bool, std::uint32_t, std::uint32_t> ZVRK_Eflash_Loader::get_active_fwbin_addr(
    const std::string& ptaddr1, const std::string& ptaddr2, const std::string& entry_name, int shakehand,
    const ProgressCallback& callback) {
    // When a handshake is asked for and fails, nothing is read and the result is not found.
    if (shakehand != 0) {
        printf("Flash load shake hand");
        if (!img_load_shake_hand()) return {false, 0, 0};
    }
    Trace trace("get_active_fwbin_addr");
    try {
        const auto& partition = family_package(_chip_type).partition_cfg_do();
        const std::string addrs[2] = {ptaddr1, ptaddr2};
        PtCheck checks[2];
        Bytes tables[2];
        // Both copies are read before either is judged.
        for (int copy = 0; copy < 2; ++copy) {
            const std::string n = std::to_string(copy + 1);
            printf("read partition ", n, " 0x", addrs[copy]);
            trace.enter("flash_read_main_process(pt " + n + ")");
            auto [read_ok, data] =
                flash_read_main_process(parse_table_addr(addrs[copy]), kTableCopyBytes, 0, std::nullopt, callback);
            // A failed read leaves that copy's table empty rather than ending the lookup.
            if (!read_ok || !data)
                printf("read pt ", n, " data fail");
            else
                tables[copy] = std::move(*data);
        }
        for (int copy = 0; copy < 2; ++copy) {
            const std::string n = std::to_string(copy + 1);
            // A copy that could not be read is simply invalid; the other may still serve.
            trace.enter("check_pt_data(pt " + n + ")");
            checks[copy] = partition.check_pt_data(tables[copy]);
            if (!checks[copy].valid) printf("pt table ", n, " check fail");
        }

        int chosen = -1;
        // When both copies are valid, the greater age wins and a tie keeps copy 1. For example,
        // ages 5 and 7 choose copy 2.
        if (checks[0].valid && checks[1].valid)
            chosen = checks[1].age > checks[0].age ? 1 : 0;
        else if (checks[0].valid)
            chosen = 0;
        else if (checks[1].valid)
            chosen = 1;
        if (chosen < 0) {
            printf("pt table all check fail");
            return {false, 0, 0};
        }

        const Bytes& table = tables[chosen];
        const std::uint32_t entries = checks[chosen].entries;
        // This guards the entry loop against reading past the table. With 1024 bytes, 29 entries
        // would need 16 + 29 * 36 = 1060 bytes and are refused.
        if (kEntriesOffset + std::size_t{entries} * kEntrySize > table.size())
            throw Error("partition table " + std::to_string(chosen + 1) + " claims " + std::to_string(entries) +
                        " entries, more than 1024 bytes hold");
        // If no entry matches, the result is still found, with address 0 and max_len 0.
        // load_firmware_bin then refuses any file larger than 0 bytes.
        std::uint32_t address = 0;
        std::uint32_t max_len = 0;
        for (std::uint32_t e = 0; e < entries; ++e) {
            trace.enter("entry " + std::to_string(e));
            const ByteView entry = ByteView(table).subspan(kEntriesOffset + e * kEntrySize, kEntrySize);
            // The whole name, up to its first zero byte: a wanted "FW" must not
            // take the slot of an entry named "FWDATA".
            ByteView name = entry.subspan(kEntryName, kEntryNameSize);
            // The name ends at its first zero byte. If the field has no zero byte, all 9 bytes
            // form the name.
            name = name.first(std::find(name.begin(), name.end(), 0) - name.begin());
            if (decode_utf8(name, "partition entry name") != entry_name) continue;
            // Later entries of the same name replace earlier ones: the last one wins.
            const std::size_t slot_addr = kEntrySlot0Addr + (entry[kEntryActive] == 0 ? 0 : 4);
            address = read_u32_le(entry, slot_addr);
            max_len = read_u32_le(entry, slot_addr + kSlotMaxLenAfterAddr);
        }
        return {true, address, max_len};
    } catch (const std::exception& e) {
        printf(e.what());
        trace.print();
        return {false, 0, 0};
    }
}

bool ZVRK_Eflash_Loader::load_firmware_bin(const std::string& file, int verify, int shakehand,
                                           const ProgressCallback& callback) {
    const auto& partition = family_package(_chip_type).partition_cfg_do();
    const auto [found, address, max_len] = get_active_fwbin_addr(partition.partition1_addr, partition.partition2_addr,
                                                                 partition.fireware_name, shakehand, callback);
    if (!found) {
        printf("get active fwbin addr fail");
        return false;
    }
    std::error_code ec;
    // A file that cannot be sized throws rather than returning false.
    const auto size = std::filesystem::file_size(resolve_app_path(file), ec);
    if (ec) throw Error("cannot read firmware file " + resolve_app_path(file).string() + ": " + ec.message());
    // A file exactly max_len bytes long is accepted.
    if (size > max_len) {
        printf("fwbin size > max len ", size);
        return false;
    }
    printf("========= programming firmare ", file, " to ", fmt::format("0x{:08x}", address));
    // The erase flag is 1 and the handshake flag 0, because any handshake asked for was already
    // done by get_active_fwbin_addr.
    return flash_load_specified(file, address, 1, verify, 0, callback);
}

std::pair<bool, std::optional<Bytes>> ZVRK_Eflash_Loader::log_read_process(int shakehand, const ProgressCallback&) {
    if (shakehand != 0) {
        printf("Flash load shake hand");
        // Unlike the partition lookup, a failed handshake here is only reported, and the log read
        // is tried anyway.
        if (!img_load_shake_hand()) printf("Shake hand redo");
    }
    Trace trace("log_read_process");
    try {
        trace.enter("log_read");
        // at throws when no "log_read" command is known. That throw ends in the catch below with
        // error code 0006.
        const auto [status, payload] = com_process_one_cmd("log_read", _com_cmds.at("log_read").id, {});
        printf("Read log ");
        // The status must begin with "OK" and a payload must be present.
        if (!status.starts_with("OK") || !payload) {
            printf("Read Fail");
            return {false, std::nullopt};
        }
        trace.enter("decode log as UTF-8");
        // A payload that is not valid UTF-8 fails the whole read with code 0006, even though it
        // arrived.
        const std::string text = decode_utf8(*payload, "eflash loader log");
        const std::string rule(56, '=');
        printf("log: ");
        printf(rule);
        printf(text);
        printf(rule);
        printf("Finished");
        // The raw payload bytes are returned, not the decoded text.
        return {true, *payload};
    } catch (const std::exception& e) {
        printf(e.what());
        error_code_print("0006");
        trace.print();
        return {false, std::nullopt};
    }
}

}  // namespace zvrk
