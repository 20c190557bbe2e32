#pragma once
// Spawn attributes for the programs the links start (OpenOCD, J-Link Commander).
#include <spawn.h>

namespace zvrk {

// Clears the signal mask and restores the default handling of the stop signals
// (INT, TERM, HUP, QUIT, PIPE) in the child: the station blocks the stop
// signals in its workers, and a child that inherited that would ignore the
// link's SIGTERM. `flags` are further POSIX_SPAWN_* flags to set (a process group).
void set_child_signal_defaults(posix_spawnattr_t& attr, short flags = 0);

}  // namespace zvrk
