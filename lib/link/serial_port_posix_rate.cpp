/*
 * Sets one custom baud rate for both directions: the standard rate codes for output and input are
 * cleared, both are marked BOTHER, and the numeric speeds are written through termios2.
 */
#include "link/serial_port_posix_rate.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zvrk::posix_serial {

bool set_any_baud_rate(int fd, std::uint32_t baud) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace zvrk::posix_serial
