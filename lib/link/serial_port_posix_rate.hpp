#pragma once
// Any baud rate on a POSIX serial device through termios2 (BOTHER). Kept apart
// because <asm/termbits.h> and <termios.h> cannot share a translation unit.
#include <cstdint>

namespace zvrk::posix_serial {

// Sets input and output rate; false with errno set on failure.
bool set_any_baud_rate(int fd, std::uint32_t baud);

}  // namespace zvrk::posix_serial
