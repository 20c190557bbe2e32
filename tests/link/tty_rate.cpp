// Apart from the tests: <asm/termbits.h> cannot share a translation unit with <termios.h>.
#include "tty_rate.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zvrk::test {

std::uint32_t tty_output_rate(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace zvrk::test
