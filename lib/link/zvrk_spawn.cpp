/*
 * Sets spawn attributes so the child starts with no blocked signals and with default handling of
 * INT, TERM, HUP, QUIT and PIPE.
 */
#include "link/zvrk_spawn.hpp"

#include <signal.h>

#include <initializer_list>

namespace zvrk {

void set_child_signal_defaults(posix_spawnattr_t& attr, short flags) {
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the defaults take effect only with their two flags, which are added here to the
    // caller's flags.
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace zvrk
