// libFuzzer target: arbitrary bytes from a host, split into writes at changing
// rates, against a board in each mode, plus the same bytes as a mailbox frame.
// The simulator must answer as a chip would and never crash.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/sim_frame.
#include <cstddef>
#include <cstdint>

#include "sim_board.hpp"
#include "sim_image.hpp"

using namespace zvrk;
using namespace zvrk::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    VirtualClock clock;
    ScopedClock scoped(clock);
    BoardConfig cfg;
    cfg.family = (data[0] & 1) != 0 ? "zv31x" : "zv320";
    cfg.max_frame = 64 + (data[0] >> 1) * 64;
    cfg.line_timing = (data[1] & 1) != 0;
    cfg.boot_sign = (data[1] >> 1) & 1;
    cfg.boot_encrypt = (data[1] >> 2) & 3;
    Board board(cfg);
    const bool loader = (data[1] & 0x10) != 0;
    if (loader) {
        board.debug_reset(true);
        const Bytes file = build_eflash_loader_image(cfg.family);
        board.ram_write(board.ram_load_address(), ByteView(file).subspan(192));
        board.debug_write_register(15, board.ram_load_address());
        board.debug_resume();
    }
    const std::uint32_t rates[] = {115200, 2000000};
    board.feed(Bytes(69, 0x55), rates[0], clock.now());
    ByteView rest(data + 2, size - 2);
    std::size_t chunk = 1 + (data[1] >> 5) * 37;
    int r = 0;
    while (!rest.empty()) {
        const std::size_t n = std::min(chunk, rest.size());
        board.feed(rest.first(n), rates[r], clock.now());
        board.take_output(SIZE_MAX, rates[r], Clock::time_point::max());
        clock.advance(std::chrono::milliseconds(rest[0] & 0x7F));
        if ((rest[0] & 0x80) != 0) r ^= 1;
        rest = rest.subspan(n);
        chunk = chunk * 3 % 257 + 1;
    }
    // The same bytes as one mailbox frame.
    board.ram_write(board.mailbox_data_address(), ByteView(data + 2, size - 2));
    Bytes ready;
    append_u32_le(ready, Board::kHostReady);
    board.ram_write(board.mailbox_flag_address(), ready);
    return 0;
}
