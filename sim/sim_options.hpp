#pragma once
// Command line of zvrk_board_sim, parsed into plain settings (kept in the
// library so that tests can check the parsing and the fault notation).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_board.hpp"
#include "sim_console.hpp"
#include "sim_partition.hpp"

namespace zvrk::sim {

struct ScriptedFault {
    std::optional<int> board;  // none: every board
    Fault fault;
};

struct EfuseBits {
    std::size_t offset = 0;
    Bytes bits;
};

struct SimOptions {
    BoardConfig board;  // board 0; others differ in the MAC's last byte
    int boards = 1;
    std::string efuse_init_file;
    std::string ecdh_key_file;  // PEM private key of every key agreement (tests)
    std::vector<EfuseBits> efuse_bits;
    bool bad_mac_crc = false;
    std::vector<ScriptedFault> faults;
    std::vector<PartitionEntry> partitions;
    std::uint32_t partition_age[2] = {1, 1};
    std::string dump_dir;
    std::string ports_file;
    std::string write_loader_image;
    // Console boards: firmware printing on its console instead of a boot ROM.
    bool console = false;
    ConsoleScript console_script = default_console_script();
    // Simulated J-Link probes: board i is also reached through the probe with
    // serial number jlink_probes + i (0: no probes), on jlink_socket.
    std::uint32_t jlink_probes = 0;
    std::string jlink_socket;
    // Boards in turn on each port (0: one board for the whole run): once the
    // host's run on a board ended, a fresh board with the next MAC (after every
    // board made so far) takes its place; after the last one the port is empty.
    int replace = 0;
    // Stable device names: links_dir/board<index> points to the board's device.
    std::string links_dir;
    // Random faults of every board (see random_fault_plan): 1 in rate (0: none).
    unsigned random_fault_rate = 0;
    std::uint64_t random_fault_seed = 1;
    bool help = false;
};

// Parses the arguments after the program name; Error with a message naming
// the option on anything malformed.
SimOptions parse_sim_options(const std::vector<std::string>& args);

// One fault in the notation KIND[:CMD][@NTH][*TIMES|*always][=VALUE], with an
// optional "B/" prefix for board B. Kinds: fail (VALUE: status, hex; default
// ffff), checksum, silence, short (VALUE: bytes kept; default 1), garble,
// digest, disconnect (VALUE: host bytes still carried), nosync.
ScriptedFault parse_fault(const std::string& notation);

// The configuration of board `index`: the MAC's last byte goes up by the index.
BoardConfig board_config_for(const SimOptions& options, int index);

std::string sim_usage();

}  // namespace zvrk::sim
