#pragma once
#include <cstdint>

namespace zvrk::test {
// The output baud rate a tty is set to, read through termios2 (any rate); 0 on failure.
std::uint32_t tty_output_rate(int fd);
}  // namespace zvrk::test
