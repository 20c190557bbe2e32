/*
 * Turns the simulator's command-line words into a SimOptions value, and the compact fault notation
 * into a ScriptedFault. parse_sim_options reads the arguments once, from left to right. It pulls
 * each option's value through a lambda that moves the shared index forward. It passes numeric, hex
 * and list fields to the small helpers in the anonymous namespace, which throw Error with the
 * option's name on malformed text. Checks that involve several options, such as a fault's board
 * index against the final --boards, run only after the whole list is read, so option order does
 * not matter for them. board_config_for derives each board's configuration from board 0's, and
 * sim_usage returns the help text.
 */
#include "sim_options.hpp"

#include <cctype>
#include <charconv>

#include "util/zvrk_error.hpp"

namespace zvrk::sim {

namespace {

// Accepts decimal, or hexadecimal after a 0x or 0X prefix, and the whole text must be used up:
// "0x1F" gives 31, "4096" gives 4096, and "" throws. A value too large for 64 bits also throws,
// through from_chars's error code.
std::uint64_t parse_number(const std::string& text, const std::string& what) {
    std::string_view t = text;
    int base = 10;
    // The size check keeps a bare "0x" in base 10, where it then fails because the x is left
    // unread.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    // Requiring end to reach the last character rejects trailing text, so "10ms" throws instead of
    // being read as 10.
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size())
        throw Error(what + ": \"" + text + "\" is not a number");
    return v;
}

// Plain hexadecimal with no prefix, used for status values and byte strings: "ffff" gives 65535,
// while "0xff" throws because from_chars stops at the x.
std::uint64_t parse_hex(const std::string& text, const std::string& what) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw Error(what + ": \"" + text + "\" is not hexadecimal");
    return v;
}

// Reads exactly n bytes from 2n hex digits, two at a time, in the order written: "ef4015" with n =
// 3 gives ef, 40, 15. Any other length throws before any byte is parsed.
Bytes parse_hex_bytes(const std::string& text, std::size_t n, const std::string& what) {
    if (text.size() != 2 * n) throw Error(what + ": expected " + std::to_string(2 * n) + " hex digits");
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<std::uint8_t>(parse_hex(text.substr(2 * i, 2), what)));
    return out;
}

// Splits at every separator and keeps empty fields: "a,,b" gives three fields and "" gives one
// empty field, so callers always see at least one field.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        // When at is npos, at - start wraps to a huge count, which substr cuts down to the rest of
        // the string, giving the last field.
        out.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

}  // namespace

// Takes the notation apart from the outside in: the board before '/', then =VALUE, *TIMES, @NTH
// and :CMD, until only the kind word is left. For example, "2/fail:0x13@3*always=0102" gives board
// 2, value "0102", times always, nth 3, command 0x13 and kind fail, with status 0x0102.
ScriptedFault parse_fault(const std::string& notation) {
    // Every error message repeats the whole notation, so the user can see which --fault argument
    // failed.
    const std::string what = "--fault " + notation;
    ScriptedFault sf;
    std::string rest = notation;
    // The board index is not range-checked here; parse_sim_options checks it once --boards is
    // final.
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        sf.board = static_cast<int>(parse_number(rest.substr(0, slash), what));
        rest = rest.substr(slash + 1);
    }
    std::optional<std::string> value;
    // Everything after the first '=' is kept as text until the kind is known, because kinds read
    // it differently: hex for fail, decimal or 0x for the others.
    if (const auto eq = rest.find('='); eq != std::string::npos) {
        value = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
    }
    if (const auto star = rest.find('*'); star != std::string::npos) {
        const std::string t = rest.substr(star + 1);
        // Without a '*' part, the count keeps the Fault's own default.
        sf.fault.times = t == "always" ? Fault::kAlways : static_cast<int>(parse_number(t, what));
        rest = rest.substr(0, star);
    }
    if (const auto at = rest.find('@'); at != std::string::npos) {
        // Without an '@' part, nth keeps the Fault's default.
        sf.fault.nth = static_cast<unsigned>(parse_number(rest.substr(at + 1), what));
        if (sf.fault.nth == 0) throw Error(what + ": occurrences count from 1");
        rest = rest.substr(0, at);
    }
    if (const auto colon = rest.find(':'); colon != std::string::npos) {
        const std::uint64_t id = parse_number(rest.substr(colon + 1), what);
        // The id must fit the one-byte field it is narrowed into, so 0x100 is refused instead of
        // becoming 0.
        if (id > 0xFF) throw Error(what + ": a command id is one byte");
        sf.fault.command = static_cast<std::uint8_t>(id);
        rest = rest.substr(0, colon);
    }
    // The remaining word picks the kind. Kinds that take no VALUE ignore one that was given, and a
    // leftover word such as an empty one (from "=5" alone) reaches the unknown-kind error.
    Fault& f = sf.fault;
    if (rest == "fail") {
        f.kind = FaultKind::FailStatus;
        // Status is hex without a prefix, so =0103 gives 0x0103; with no value, the Fault's
        // default status stays.
        if (value) f.status = static_cast<std::uint16_t>(parse_hex(*value, what));
    } else if (rest == "checksum") {
        f.kind = FaultKind::ChecksumError;
    } else if (rest == "silence") {
        f.kind = FaultKind::Silence;
    } else if (rest == "short") {
        f.kind = FaultKind::ShortReply;
        // The kept byte count is decimal or 0x; with no value, the Fault's default stays.
        if (value) f.keep = parse_number(*value, what);
    } else if (rest == "garble") {
        f.kind = FaultKind::GarbledReply;
    } else if (rest == "digest") {
        f.kind = FaultKind::WrongDigest;
    } else if (rest == "disconnect") {
        f.kind = FaultKind::Disconnect;
        // disconnect and gone have no default byte count, so a value is required.
        if (!value) throw Error(what + ": a disconnect needs =BYTES");
        f.after_bytes = parse_number(*value, what);
    } else if (rest == "gone") {
        f.kind = FaultKind::Gone;
        if (!value) throw Error(what + ": a board gone needs =BYTES (of the command's frame)");
        f.after_bytes = parse_number(*value, what);
    } else if (rest == "badmac") {
        f.kind = FaultKind::BadMacCrc;
    } else if (rest == "nosync") {
        f.kind = FaultKind::NoSync;
    } else if (rest == "late") {
        f.kind = FaultKind::LateReply;
        if (!value) throw Error(what + ": a late reply needs =MS");
        const std::uint64_t ms = parse_number(*value, what);
        // The bound is checked on the 64-bit value before it becomes a duration, so a huge number
        // is refused instead of stored.
        if (ms > 3'600'000) throw Error(what + ": at most 3600000 ms (one hour)");
        f.delay = std::chrono::milliseconds(ms);
    } else {
        throw Error(what + ": unknown fault kind \"" + rest + "\"");
    }
    return sf;
}

// Options are handled in the order given. A repeated single-valued option overwrites the earlier
// value, while --fault, --partition, --efuse-set and --banner add to lists; a repeated --reply
// line replaces its earlier answer.
SimOptions parse_sim_options(const std::vector<std::string>& args) {
    SimOptions o;
    std::vector<std::uint32_t> ages;
    bool banner_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // value() moves i past the option's argument, so the loop's ++i then reaches the next
        // option. It throws when the option is the last word, as in a trailing --boards.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw Error("option " + a + " needs a value");
            return args[++i];
        };
        // --help only sets a flag and parsing goes on, so a later bad option still throws.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--family") {
            o.board.family = value();
            // Only these two family names are accepted; the check runs on the stored value, so a
            // bad name never stays in o.
            if (o.board.family != "zv320" && o.board.family != "zv31x")
                throw Error("--family: \"" + o.board.family + "\" is neither zv320 nor zv31x");
        } else if (a == "--boards") {
            o.boards = static_cast<int>(parse_number(value(), a));
            // The range matches the usage text, and fault board indices are checked against this
            // count after the loop.
            if (o.boards < 1 || o.boards > 64) throw Error("--boards: 1 to 64");
        } else if (a == "--jedec-id") {
            const Bytes id = parse_hex_bytes(value(), 3, a);
            // The three bytes are stored in the order written: ef4015 becomes ef, 40, 15.
            o.board.jedec_id = {id[0], id[1], id[2]};
        } else if (a == "--flash-size") {
            o.board.flash_size = parse_number(value(), a);
            // The size must be a nonzero multiple of 4096 up to 1 GiB: 4194304 (1024 sectors)
            // passes, while 4095 or 0x1001 (4097) fails.
            if (o.board.flash_size == 0 || o.board.flash_size % 4096 != 0 || o.board.flash_size > (1U << 30))
                throw Error("--flash-size: a whole number of 4096-byte sectors, at most 1 GiB");
        } else if (a == "--mac") {
            const Bytes mac = parse_hex_bytes(value(), 6, a);
            // The six bytes go into the MAC in the order written; board_config_for later raises
            // the last one for each board.
            std::copy(mac.begin(), mac.end(), o.board.mac.begin());
        } else if (a == "--efuse-init") {
            o.efuse_init_file = value();
        } else if (a == "--ecdh-key") {
            o.ecdh_key_file = value();
        } else if (a == "--efuse-set") {
            // OFFSET is decimal or 0x hex, and the bytes after the colon are hex without a prefix:
            // "0x10:ff00" records bytes ff and 00 at offset 16.
            const std::string v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) throw Error("--efuse-set: OFFSET:HEXBYTES");
            EfuseBits b;
            b.offset = parse_number(v.substr(0, colon), a);
            const std::string hex = v.substr(colon + 1);
            // This check gives a clearer message for an empty or odd-length byte string than
            // parse_hex_bytes' length check would.
            if (hex.empty() || hex.size() % 2 != 0) throw Error("--efuse-set: whole hex bytes");
            b.bits = parse_hex_bytes(hex, hex.size() / 2, a);
            o.efuse_bits.push_back(b);
        } else if (a == "--boot-sign") {
            o.board.boot_sign = static_cast<std::uint8_t>(parse_number(value(), a));
        } else if (a == "--boot-encrypt") {
            o.board.boot_encrypt = static_cast<std::uint8_t>(parse_number(value(), a));
        } else if (a == "--max-frame") {
            o.board.max_frame = parse_number(value(), a);
            if (o.board.max_frame < 16 || o.board.max_frame > 65539) throw Error("--max-frame: 16 to 65539");
        } else if (a == "--line-timing") {
            o.board.line_timing = true;
        } else if (a == "--flash-timing") {
            o.board.flash_timing = true;
        } else if (a == "--bad-mac-crc") {
            o.bad_mac_crc = true;
        } else if (a == "--fault") {
            // Each fault is parsed at once, so notation errors show right away; only its board
            // index waits for the final check.
            o.faults.push_back(parse_fault(value()));
        } else if (a == "--partition") {
            const auto f = split(value(), ',');
            // Exactly six comma fields are needed. Because split keeps empty fields,
            // "FW,0,0x10000,0x80000,,0" has six fields and then fails in parse_number on the empty
            // one.
            if (f.size() != 6) throw Error("--partition: NAME,ACTIVE,ADDR0,LEN0,ADDR1,LEN1");
            PartitionEntry e;
            e.name = f[0];
            // Nine bytes is the name field's size in a table entry, the same limit
            // build_partition_table enforces.
            if (e.name.empty() || e.name.size() > 9) throw Error("--partition: a name of 1 to 9 bytes");
            // Per PartitionEntry, 0 makes slot 0 active and any other value makes slot 1 active.
            e.active = static_cast<std::uint8_t>(parse_number(f[1], a));
            e.address[0] = static_cast<std::uint32_t>(parse_number(f[2], a));
            e.length[0] = static_cast<std::uint32_t>(parse_number(f[3], a));
            e.address[1] = static_cast<std::uint32_t>(parse_number(f[4], a));
            e.length[1] = static_cast<std::uint32_t>(parse_number(f[5], a));
            o.partitions.push_back(e);
        } else if (a == "--partition-age") {
            const auto f = split(value(), ',');
            // One age applies to both table copies, and two give each copy its own: "3" gives 3,3
            // and "3,4" gives 3,4. An empty value becomes one empty field, which parse_number
            // rejects.
            if (f.empty() || f.size() > 2) throw Error("--partition-age: AGE or AGE1,AGE2");
            o.partition_age[0] = static_cast<std::uint32_t>(parse_number(f[0], a));
            o.partition_age[1] = f.size() == 2 ? static_cast<std::uint32_t>(parse_number(f[1], a)) : o.partition_age[0];
        } else if (a == "--dump") {
            o.dump_dir = value();
        } else if (a == "--ports-file") {
            o.ports_file = value();
        } else if (a == "--write-loader-image") {
            o.write_loader_image = value();
        } else if (a == "--console") {
            o.console = true;
        } else if (a == "--jlink-probes") {
            const std::uint64_t sn = parse_number(value(), a);
            // 0 means no probes, so it is refused. The upper bound 0xFFFFFF00 leaves 255 values
            // below 2^32, so SN + i still fits 32 bits for every board index up to 63.
            if (sn == 0 || sn > 0xFFFFFF00ull) throw Error("--jlink-probes: a serial number of 1 to 4294967040");
            o.jlink_probes = static_cast<std::uint32_t>(sn);
        } else if (a == "--jlink-socket") {
            o.jlink_socket = value();
        } else if (a == "--replace") {
            const std::uint64_t n = parse_number(value(), a);
            // 0 is the "one board for the whole run" setting, so an explicit count starts at 1.
            if (n < 1 || n > 1'000'000) throw Error("--replace: 1 to 1000000 boards per port");
            o.replace = static_cast<int>(n);
        } else if (a == "--links") {
            o.links_dir = value();
            if (o.links_dir.empty()) throw Error("--links: a directory");
        } else if (a == "--random-faults") {
            // RATE alone keeps the default seed 1, and RATE:SEED sets both: "100:7" gives a
            // 1-in-100 rate and seed 7.
            const auto f = split(value(), ':');
            if (f.size() > 2) throw Error("--random-faults: RATE or RATE:SEED");
            const std::uint64_t rate = parse_number(f[0], a);
            if (rate < 1 || rate > 1'000'000) throw Error("--random-faults: a rate of 1 to 1000000");
            o.random_fault_rate = static_cast<unsigned>(rate);
            if (f.size() == 2) o.random_fault_seed = parse_number(f[1], a);
        } else if (a == "--banner") {
            // The first --banner replaces the built-in banner, later ones add lines.
            if (!banner_given) o.console_script.banner.clear();
            banner_given = true;
            o.console_script.banner.push_back(value());
        } else if (a == "--reply") {
            const std::string v = value();
            const auto eq = v.find('=');
            // The line is everything before the first '=', so the answer may itself contain '='.
            // An empty line (a leading '=') is refused, while an empty answer is allowed.
            if (eq == std::string::npos || eq == 0) throw Error("--reply: LINE=ANSWER");
            o.console_script.replies[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (a == "--boot-time") {
            const std::uint64_t ms = parse_number(value(), a);
            // The delay is checked as a 64-bit count before it becomes a duration.
            if (ms > 60000) throw Error("--boot-time: at most 60000 ms");
            o.console_script.boot_time = std::chrono::milliseconds(ms);
        } else {
            // Any word that is not a known option, including a stray positional argument, stops
            // parsing here.
            throw Error("unknown option \"" + a + "\" (see --help)");
        }
    }
    // Checked only after the loop, against the final count, so "--fault 3/silence" may come before
    // "--boards 4".
    for (const ScriptedFault& f : o.faults)
        if (f.board && (*f.board < 0 || *f.board >= o.boards))
            throw Error("--fault: board " + std::to_string(*f.board) + " does not exist");
    // The limit is kPartitionMaxEntries, (1024 − 16) / 36 = 28 entries of one table copy, reported
    // here as a usage error.
    if (o.partitions.size() > kPartitionMaxEntries) throw Error("--partition: at most 28 entries");
    // Probes and consoles stay with the boards they were made for.
    if (o.replace != 0 && (o.console || o.jlink_probes != 0))
        throw Error("--replace: boards behind pseudo-terminals only (not with --console or --jlink-probes)");
    return o;
}

// Copies board 0's configuration and adds the index to the last MAC byte, wrapping modulo 256.
// With the default last byte 0x66, board 3 gets 0x69, and a last byte 0xFF plus 1 becomes 0x00
// without carrying into byte 4.
BoardConfig board_config_for(const SimOptions& options, int index) {
    BoardConfig c = options.board;
    c.mac[5] = static_cast<std::uint8_t>(c.mac[5] + index);
    return c;
}

// Returns the fixed help text as one raw string. The ranges and defaults it states mirror the
// checks in parse_sim_options and must be changed along with them.
std::string sim_usage() {
    return R"(zvrk_board_sim: simulated boards of one chip family, each on its own pseudo-terminal.

Usage: zvrk_board_sim --family zv320|zv31x --boards N [options] [--dump DIR]
       zvrk_board_sim --write-loader-image FILE --family zv320|zv31x

Prints "board <index> <device path>" for every board once all are up, then runs
until SIGINT or SIGTERM. Each board resets to its boot ROM whenever a host opens
its device afresh, except when the host reopens it to follow a rate change.

Boards
  --family F             chip family: zv320 (single CPU, 128-byte efuse; default)
                         or zv31x (dual CPU, 256-byte efuse)
  --boards N             number of boards, 1 to 64 (default 1)
  --jedec-id HEX         flash JEDEC id, 6 hex digits (default ef4015)
  --flash-size N         flash size in bytes, decimal or 0x hex, whole 4 KiB
                         sectors (default 4194304)
  --mac HEX              MAC of board 0, 12 hex digits (default 112233445566);
                         board i has the last byte raised by i
  --efuse-init FILE      initial efuse contents: a raw file of at most 128
                         (zv320) or 256 (zv31x) bytes
  --efuse-set OFF:HEX    efuse bits already set at byte offset OFF (repeatable)
  --ecdh-key FILE        PEM private key (P-256) of every secure-channel key
                         agreement instead of a fresh pair (tests derive the
                         shared secret from it)
  --boot-sign N          sign value the boot ROM reports and enforces (default 0)
  --boot-encrypt N       encrypt value the boot ROM reports and enforces (default 0)
  --max-frame N          largest frame accepted, in bytes (default 8192)
  --partition NAME,ACTIVE,ADDR0,LEN0,ADDR1,LEN1
                         an entry of the partition table written into both
                         table copies of every board (repeatable)
  --partition-age A[,B]  ages of the two table copies (default 1,1)

Realism (off by default)
  --line-timing          10 bits per byte at the host's baud rate, both ways
  --flash-timing         4 KiB sector erase 25 ms, 256-byte page program 0.5 ms,
                         chip erase 2 s

Faults (repeatable; "B/" before a fault limits it to board B, with --replace
        to every board of port B)
  --fault KIND[:CMD][@NTH][*TIMES|*always][=VALUE]
                         from the NTH command with id CMD (any command when
                         omitted; default 1st), TIMES times (default 1):
                           fail       answer FL with status VALUE (hex, default ffff)
                           checksum   answer FL 0103
                           silence    no answer
                           short      only VALUE reply bytes (default 1)
                           garble     scrambled reply bytes
                           digest     one bit of a SHA-256 reply flipped
                           nosync     no answer to the NTH sync burst
                           late       the reply goes out VALUE ms later than it
                                      would (later replies queue behind it)
                           disconnect the link drops after VALUE more host bytes;
                                      the board then appears on a new device
                           gone       as disconnect, after VALUE bytes of the
                                      NTH command's frame (the whole frame:
                                      the command runs, no answer comes)
                           badmac     the MAC reply carries a wrong CRC
  --bad-mac-crc          the MAC reply carries a wrong CRC
  --random-faults RATE[:SEED]
                         random faults on every board, drawn from SEED (default 1),
                         the port and the board's number on it: each command is hit
                         with a chance of 1 in RATE by an error reply, no reply or
                         the board going away; each digest reply is also wrong with
                         a chance of 1 in RATE. Each board's faults are printed.

Boards in turn (a line fixture)
  --replace N            each port presents N boards in turn: once the host's run
                         on a board ended (its last close, or its link dropped,
                         after the board's eflash loader ran), a fresh board with
                         blank flash and efuse and the next MAC takes its place;
                         with --dump the finished board's dump goes at once to
                         DIR/board<index>-<n>/ (n from 0). After the Nth board the
                         port stays empty. Each new board is printed as
                         "next <index>-<n> mac <MAC> faults <...>".
  --links DIR            DIR/board<index> links to board <index>'s device, and
                         follows it when the device is replaced (a board gone)

Console boards
  --console              the boards run their firmware and print on a console
                         instead of answering as a boot ROM; a host opening the
                         device resets the board, which prints its banner; typed
                         lines are echoed; SIGUSR1 unplugs every console
  --banner TEXT          a banner line (repeatable; the first replaces the
                         built-in zv31x start-up lines)
  --reply LINE=ANSWER    the board's answer to a typed LINE (repeatable)
  --boot-time MS         from reset to banner, in ms (default 50)

Simulated J-Link probes
  --jlink-probes SN      board i is also reached through a simulated J-Link probe
                         with serial number SN + i (libzvrk_sim_jlinkarm.so and
                         zvrk_sim_jlink_commander, through ZVRK_SIM_JLINK_SERVER)
  --jlink-socket PATH    the probes' socket (default: a private temporary one);
                         printed as "jlink <path>" once the boards are up

Output
  --ports-file FILE      also write the "board <index> <path>" lines to FILE,
                         atomically, once every board is up
  --dump DIR             at exit write per board into DIR/board<index>/ its flash
                         (flash_ranges.txt and flash_<start>.bin per written
                         range), efuse.bin, commands.log, log.txt and board.txt
  --write-loader-image FILE
                         write the eflash loader file that the simulated boot ROM
                         accepts for --family and exit
  --app-dir DIR          data tree (also ZVRK_APP_DIR; the simulator reads none)
  --help                 this text

Exit status: 0 after SIGINT or SIGTERM (the dump written), 2 for a usage error.
)";
}

}  // namespace zvrk::sim
