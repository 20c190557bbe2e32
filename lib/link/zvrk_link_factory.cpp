/*
 * Maps each of the three interface names to a fresh, unopened link object.
 */
#include "link/zvrk_link_factory.hpp"

#include "link/zvrk_com_if_jlink.hpp"
#include "link/zvrk_com_if_openocd.hpp"
#include "link/zvrk_com_if_uart.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk {

std::shared_ptr<Link> make_link(const std::string& interface) {
    if (interface == "uart") return std::make_shared<ZVRK_UART_Port>();
    if (interface == "jlink") return std::make_shared<ZVRK_JLink_Port>();
    if (interface == "openocd") return std::make_shared<ZVRK_Openocd_Port>();
    // Names match exactly, so "UART" or "JLink" end up here.
    throw Error("the " + interface + " link is not available in this build");
}

}  // namespace zvrk
