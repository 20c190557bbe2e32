// The host's baud rate on a pseudo-terminal, read through its master. Kept
// apart because <asm/termbits.h> and <termios.h> cannot share a translation unit.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace zvrk::sim {

std::uint32_t pty_host_baud(int master_fd) {
    struct termios2 tio {};
    if (::ioctl(master_fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace zvrk::sim
