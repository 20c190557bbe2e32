// libFuzzer target: arbitrary console bytes through the listener's line rules
// and listen-mode chunks. Whatever a board (or line noise at a wrong rate)
// sends, every line handed on is non-empty UTF-8 without CR or LF and at most
// the line cap long, and every logged chunk is UTF-8 without 0xFF.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/console_lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/cli_inf_uart.hpp"

using namespace zvrk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CliLineSplitter lines;
    for (std::size_t i = 0; i < size; ++i) {
        for (const auto& line : lines.feed(ByteView(data + i, 1))) {
            const std::string& t = line.text;
            if (t.empty() || t.size() > CliLineSplitter::kMaxLine || !is_valid_utf8(t) ||
                t.find('\r') != std::string::npos || t.find('\n') != std::string::npos)
                std::abort();
            if (line.boot && !lines.boot_flag()) std::abort();
        }
    }
    // The same bytes as listen-mode chunks, cut where the first byte says.
    CliChunkDecoder chunks;
    const std::size_t step = size > 0 ? 1 + data[0] % 16 : 1;
    for (std::size_t at = 0; at < size; at += step) {
        const auto text = chunks.feed(ByteView(data + at, std::min(step, size - at)));
        if (text && (text->empty() || !is_valid_utf8(*text) || text->find('\xff') != std::string::npos)) std::abort();
    }
    return 0;
}
