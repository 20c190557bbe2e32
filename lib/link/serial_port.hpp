#pragma once
// The byte-level serial port under the UART link. Real ports use the POSIX
// layer; simulated boards register in-process devices by name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/zvrk_utils.hpp"

namespace zvrk {

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Changes the rate of the open port.
    virtual void set_baud_rate(std::uint32_t baud) = 0;
    virtual std::uint32_t baud_rate() const = 0;
    // How long read() waits.
    virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
    virtual std::chrono::milliseconds read_timeout() const = 0;
    // Modem lines; on = the serial interface's logical "on" state.
    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;
    // Waits until `count` bytes arrived or the read time-out passed since the
    // call began; returns what arrived (possibly fewer, possibly none). After
    // cancel() or close() it returns at once with what it has.
    virtual Bytes read(std::size_t count) = 0;
    // Bytes received and not yet read.
    virtual std::size_t bytes_waiting() = 0;
    // Hands every byte to the port, in order, before returning.
    virtual void write(ByteView data) = 0;
    // Releases the device. Safe to call more than once.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Wakes a read blocked in another thread; that read returns what it has
    // and later reads fail at once. Safe from any thread while the port lives.
    virtual void cancel() = 0;
};

struct SerialSettings {
    std::uint32_t baud = 115200;
    std::chrono::milliseconds read_timeout{2000};
};

// Opens a port by name: a registered in-process device when one has that
// name, otherwise the system device. Error when it cannot be opened.
std::unique_ptr<SerialPort> open_serial_port(const std::string& name, const SerialSettings& settings);

// The system device (POSIX termios).
std::unique_ptr<SerialPort> open_posix_serial_port(const std::string& name, const SerialSettings& settings);

using SerialDeviceOpener = std::function<std::unique_ptr<SerialPort>(const SerialSettings& settings)>;
void register_serial_device(const std::string& name, SerialDeviceOpener opener);
void unregister_serial_device(const std::string& name);
// The opener registered under that name, or an empty function.
SerialDeviceOpener find_serial_device(const std::string& name);

}  // namespace zvrk
