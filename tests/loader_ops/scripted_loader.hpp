#pragma once
// A loader engine whose link is a UART port to a scripted peer, for replies
// the board simulator never sends.
#include <memory>
#include <string>

#include "link/scripted_port.hpp"
#include "link/zvrk_com_if_uart.hpp"
#include "loader/zvrk_eflash_loader.hpp"
#include "loader_bench.hpp"

namespace zvrk::test {

struct ScriptedLoader {
    explicit ScriptedLoader(const std::string& family = "zv320")
        : script(std::make_shared<Script>()), name(unique_device_name()), loader(family) {
        register_serial_device(
            name, [s = script](const SerialSettings& settings) { return std::make_unique<ScriptedPort>(s, settings); });
        port->if_init(name, 2000000);
        loader._zvrk_com_if = port;
    }
    ~ScriptedLoader() {
        port->if_close();
        unregister_serial_device(name);
    }
    ScriptedLoader(const ScriptedLoader&) = delete;
    ScriptedLoader& operator=(const ScriptedLoader&) = delete;

    std::shared_ptr<Script> script;
    std::string name;
    std::shared_ptr<ZVRK_UART_Port> port = std::make_shared<ZVRK_UART_Port>();
    ZVRK_Eflash_Loader loader;
};

}  // namespace zvrk::test
