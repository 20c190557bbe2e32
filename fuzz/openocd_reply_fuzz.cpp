// libFuzzer target: arbitrary server output, cut into chunks, through the
// OpenOCD link's telnet filter, end-marker splitter and memory-value parser.
// Nothing may crash, no filtered byte may be lost or duplicated between the
// segments, every segment ends with the quoted marker, and parsed words come
// in whole groups of four bytes.
//
// Built by scripts/fuzz; tests/openocd replays fuzz/corpus/openocd_reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/zvrk_com_if_openocd.hpp"
#include "link/zvrk_openocd_telnet.hpp"

using namespace zvrk;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte sets the chunk length, so markers and IAC sequences fall across chunk edges.
    const std::size_t chunk = 1 + data[0] % 64;
    ByteView rest(data + 1, size - 1);

    openocd::TelnetFilter filter;
    openocd::TelnetFilter whole_filter;
    openocd::MarkerSplitter splitter;
    std::string filtered;
    std::string rebuilt;
    while (!rest.empty()) {
        const ByteView piece = rest.first(std::min(chunk, rest.size()));
        rest = rest.subspan(piece.size());
        std::string text;
        filter.feed(piece, text);
        check(text.find('\0') == std::string::npos);
        filtered += text;
        splitter.feed(text);
        while (splitter.complete() > 0) {
            const std::string segment = splitter.pop();
            check(segment.ends_with(openocd::kQuotedEndMarker));
            // The marker ends the segment: it appears nowhere before its end.
            check(segment.find(openocd::kQuotedEndMarker) == segment.size() - openocd::kQuotedEndMarker.size());
            rebuilt += segment;
            check(ZVRK_Openocd_Port::read_data_parse(segment, true).size() % 4 == 0);
            ZVRK_Openocd_Port::read_data_parse(segment, false);
        }
    }
    rebuilt += splitter.take_partial();
    check(rebuilt == filtered);
    // Chunking does not change what the filter gives.
    std::string at_once;
    whole_filter.feed(ByteView(data + 1, size - 1), at_once);
    check(at_once == filtered);
    // The raw reply, unfiltered, parses too.
    const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
    check(ZVRK_Openocd_Port::read_data_parse(raw, true).size() % 4 == 0);
    ZVRK_Openocd_Port::read_data_parse(raw, false);
    return 0;
}
