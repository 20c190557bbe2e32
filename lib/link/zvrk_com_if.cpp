/*
 * Supplies the status-code name tables, the text form of a status code, and the base Link's
 * debug-only operations. Both tables are built once, on first call, from the same common rows and
 * differ only in the 021x rows each adds. The debug-only operations each throw an Error naming
 * themselves, so a link overrides only the ones it supports.
 */
#include "link/zvrk_com_if.hpp"

#include <fmt/format.h>

namespace zvrk {

namespace {

// Rows shared by both tables; keys are four lower-case hex digits, as status_code_text produces
// them.
std::map<std::string, std::string> common_codes() {
    return {
        {"0000", "ZVRK_SUCCESS"},
        {"0001", "ZVRK_FLASH_INIT_ERROR"},
        {"0002", "ZVRK_FLASH_ERASE_PARA_ERROR"},
        {"0003", "ZVRK_FLASH_ERASE_ERROR"},
        {"0004", "ZVRK_FLASH_WRITE_PARA_ERROR"},
        {"0005", "ZVRK_FLASH_WRITE_ADDR_ERROR"},
        {"0006", "ZVRK_FLASH_WRITE_ERROR"},
        {"0007", "ZVRK_FLASH_BOOT_PARA"},
        {"0101", "ZVRK_CMD_ID_ERROR"},
        {"0102", "ZVRK_CMD_LEN_ERROR"},
        {"0103", "ZVRK_CMD_CRC_ERROR"},
        {"0104", "ZVRK_CMD_SEQ_ERROR"},
        {"0201", "ZVRK_IMG_BOOTHEADER_LEN_ERROR"},
        {"0202", "ZVRK_IMG_BOOTHEADER_NOT_LOAD_ERROR"},
        {"0203", "ZVRK_IMG_BOOTHEADER_MAGIC_ERROR"},
        {"0204", "ZVRK_IMG_BOOTHEADER_CRC_ERROR"},
        {"0205", "ZVRK_IMG_BOOTHEADER_ENCRYPT_NOTFIT"},
        {"0206", "ZVRK_IMG_BOOTHEADER_SIGN_NOTFIT"},
        {"0207", "ZVRK_IMG_SEGMENT_CNT_ERROR"},
        {"0208", "ZVRK_IMG_AES_IV_LEN_ERROR"},
        {"0209", "ZVRK_IMG_AES_IV_CRC_ERROR"},
        {"020a", "ZVRK_IMG_PK_LEN_ERROR"},
        {"020b", "ZVRK_IMG_PK_CRC_ERROR"},
        {"020c", "ZVRK_IMG_PK_HASH_ERROR"},
        {"020d", "ZVRK_IMG_SIGNATURE_LEN_ERROR"},
        {"020e", "ZVRK_IMG_SIGNATURE_CRC_ERROR"},
        {"020f", "ZVRK_IMG_SECTIONHEADER_LEN_ERROR"},
        {"0210", "ZVRK_IMG_SECTIONHEADER_CRC_ERROR"},
        {"0211", "ZVRK_IMG_SECTIONHEADER_DST_ERROR"},
        {"0212", "ZVRK_IMG_SECTIONDATA_LEN_ERROR"},
        {"0213", "ZVRK_IMG_SECTIONDATA_DEC_ERROR"},
        {"0214", "ZVRK_IMG_SECTIONDATA_TLEN_ERROR"},
        {"0215", "ZVRK_IMG_SECTIONDATA_CRC_ERROR"},
        {"0216", "ZVRK_IMG_HALFBAKED_ERROR"},
        {"0301", "ZVRK_IF_RATE_LEN_ERROR"},
        {"0302", "ZVRK_IF_RATE_PARA_ERROR"},
        {"0303", "ZVRK_IF_PASSWORDERROR"},
        {"0304", "ZVRK_IF_PASSWORDCLOSE"},
        {"fffc", "ZVRK_PLL_ERROR"},
        {"fffd", "ZVRK_INVASION_ERROR"},
        {"fffe", "ZVRK_POLLING"},
        {"ffff", "ZVRK_FAIL"},
    };
}

}  // namespace

// Adds 0217 to 021b to the common rows; the function-local static makes the copy once and hands
// every caller the same map.
const std::map<std::string, std::string>& zvrk_error_code() {
    static const auto table = [] {
        auto t = common_codes();
        t["0217"] = "ZVRK_IMG_HASH_ERROR";
        t["0218"] = "ZVRK_IMG_SIGN_PARSE_ERROR";
        t["0219"] = "ZVRK_IMG_SIGN_ERROR";
        t["021a"] = "ZVRK_IMG_DEC_ERROR";
        t["021b"] = "ZVRK_IMG_ALL_INVALID_ERROR";
        return t;
    }();
    return table;
}

// Adds only 0218 to 021a, each with the name the other table gives the code one below it, so for
// example "0218" maps to ZVRK_IMG_HASH_ERROR here but to ZVRK_IMG_SIGN_PARSE_ERROR in
// zvrk_error_code.
const std::map<std::string, std::string>& zvrk_error_code_debug() {
    static const auto table = [] {
        auto t = common_codes();
        t["0218"] = "ZVRK_IMG_HASH_ERROR";
        t["0219"] = "ZVRK_IMG_SIGN_PARSE_ERROR";
        t["021a"] = "ZVRK_IMG_DEC_ERROR";
        return t;
    }();
    return table;
}

// The high byte is printed first: low 0x03 and high 0x01 give "0103", and low 0x0a, high 0x02 give
// "020a".
std::string status_code_text(std::uint8_t low, std::uint8_t high) { return fmt::format("{:02x}{:02x}", high, low); }

// Gives every unsupported operation the same message, such as "halt_cpu is not available on this
// link".
void Link::not_on_this_link(const char* operation) {
    throw Error(std::string(operation) + " is not available on this link");
}

// Because the helper is [[noreturn]], these bodies need no return statement even where a value is
// declared.
Bytes Link::if_raw_read(const std::string& /*address*/, std::size_t /*n*/) { not_on_this_link("if_raw_read"); }
bool Link::halt_cpu() { not_on_this_link("halt_cpu"); }
void Link::reset_cpu(int /*ms*/, bool /*halt*/) { not_on_this_link("reset_cpu"); }
void Link::set_pc_msp(const std::string& /*pc*/, const std::string& /*msp*/) { not_on_this_link("set_pc_msp"); }
void Link::if_raw_write(const std::string& /*address*/, ByteView /*data*/) { not_on_this_link("if_raw_write"); }

}  // namespace zvrk
