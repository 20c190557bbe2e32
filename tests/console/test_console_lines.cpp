// The console's line rules byte by byte: where lines end, which bytes show as
// U+FFFD, how a line without an end is handed on in parts, which lines count
// as the board coming up; and listen mode's chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/cli_inf_uart.hpp"

namespace zvrk {
namespace {

// One line as the splitter hands it on: its text, and whether that line counted as the board
// coming up. The defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Seen {
    std::string text;
    bool boot;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen in failure messages: quoted text, with " boot" added when the flag is
// set.
void PrintTo(const Seen& s, std::ostream* os) { *os << '"' << s.text << '"' << (s.boot ? " boot" : ""); }

// Fed one byte at a time, as a slow line delivers them.
std::vector<Seen> split(CliLineSplitter& s, std::string_view bytes) {
    std::vector<Seen> out;
    // One byte per feed call makes the splitter keep its state between calls, so a "\r\n" or a
    // multi-byte character spread over several feeds must still give the same lines.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        for (auto& line : s.feed(bytes.substr(i, 1))) out.push_back({line.text, line.boot});
    return out;
}

// U+FFFD encoded in UTF-8: what the splitter puts in place of bytes that are not text.
const std::string kFffd = "\xEF\xBF\xBD";

struct LinesCase {
    const char* name;
    std::string bytes;
    std::vector<Seen> lines;
};

// Lives in zvrk's unnamed namespace, so it does not clash with zvrk::test::ConsoleLines.
class ConsoleLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ConsoleLines, SplitsAndJudges) {
    CliLineSplitter s;
    EXPECT_EQ(split(s, GetParam().bytes), GetParam().lines);
}

// A fifty-character line: long enough to boot if it came first, so it shows that a long line after
// the flag is set does not count again.
const std::string k50(50, 'x');

// The cases fix the rules. "\r" or "\r\n" ends a line. A lone "\n" is dropped, and "\r" with
// nothing before it gives no line. The first line longer than ten characters boots, and after that
// no ordinary line boots: 10 gives false, 11 gives true, then 50 gives false. Lines starting
// "Compile Date Time" or "rf init" never boot, while every "[RX] Statitics" line does. Length is
// counted in characters, so ten Chinese characters (30 bytes) do not boot.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleLines,
    ::testing::Values(
        LinesCase{"CompileDateTimeNeverBoots",
                  "Compile Date Time: Jan 12 2024 10:21:07 and a good deal more text\r\nshort\r\n",
                  {{"Compile Date Time: Jan 12 2024 10:21:07 and a good deal more text", false}, {"short", false}}},
        LinesCase{"RfInitNeverBoots",
                  "rf init done, calibration table loaded\r",
                  {{"rf init done, calibration table loaded", false}}},
        LinesCase{"FilterFirstThenLongLineBoots",
                  "Compile Date Time: x\rhello world\r",
                  {{"Compile Date Time: x", false}, {"hello world", true}}},
        LinesCase{"TenThenElevenThenFifty",
                  "0123456789\r0123456789A\r" + k50 + "\r",
                  {{"0123456789", false}, {"0123456789A", true}, {k50, false}}},
        LinesCase{"StatisticsBootsEveryTime",
                  "[RX] Statitics 1\r" + k50 + "\r[RX] Statitics 2\r",
                  {{"[RX] Statitics 1", true}, {k50, false}, {"[RX] Statitics 2", true}}},
        LinesCase{"StatisticsAfterTheFlagIsSet",
                  "the board is up now\r[RX] Statitics\r[RX] Statitics\r",
                  {{"the board is up now", true}, {"[RX] Statitics", true}, {"[RX] Statitics", true}}},
        LinesCase{"CrLfAndCrAloneEndLines", "ab\r\ncd\ref\r", {{"ab", false}, {"cd", false}, {"ef", false}}},
        LinesCase{"LfAloneNeverEndsALine", "ab\ncd\n\ref", {{"abcd", false}}},
        LinesCase{"TwoCrsGiveOnlyTheLineBefore", "ab\r\r\r\ncd\r", {{"ab", false}, {"cd", false}}},
        LinesCase{"NoLineEndNoLine", "pending text", {}},
        LinesCase{"StrayBytesShowAsReplacement",
                  "a\xff"
                  "b\x80"
                  "c\xc0\xaf"
                  "d\r",
                  {{"a" + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d", false}}},
        LinesCase{"BrokenCharacterShowsAsOneReplacement",
                  "\xe6\x97"
                  "a\r\xe6\r",
                  {{kFffd + "a", false}, {kFffd, false}}},
        LinesCase{"SurrogateIsNotText", "x\xed\xa0\x80y\r", {{"x" + kFffd + "y", false}}},
        LinesCase{"InvalidByteInTheMiddleOfThreeLines",
                  "one\r\ntw\xfeo\r\nthree\r\n",
                  {{"one", false}, {"tw" + kFffd + "o", false}, {"three", false}}},
        // Multi-byte text is kept, and the boot rule counts characters, not bytes.
        LinesCase{"ChineseTextKept", "温度正常\r", {{"温度正常", false}}},
        LinesCase{"ElevenCharactersOfChineseBoot", "一二三四五六七八九十百\r", {{"一二三四五六七八九十百", true}}},
        LinesCase{"TenCharactersOfChineseDoNot", "一二三四五六七八九十\r", {{"一二三四五六七八九十", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleLineSplitter, ResetForgetsTheBootFlagAndAHalfLine) {
    CliLineSplitter s;
    // "first long line" has 15 characters and boots, and "half" stays pending. After reset the
    // next line boots again and comes out without "half" in front of it.
    EXPECT_EQ(split(s, "first long line\rhalf"), (std::vector<Seen>{{"first long line", true}}));
    EXPECT_TRUE(s.boot_flag());
    s.reset();
    EXPECT_FALSE(s.boot_flag());
    EXPECT_EQ(split(s, "another long line\r"), (std::vector<Seen>{{"another long line", true}}));
}

// The three cases send 1 MiB of ASCII, 600000 bytes of three-byte characters and 400000 bytes of
// four-byte characters.
struct FloodCase {
    const char* name;
    std::string unit;  // repeated without a line end
    std::size_t units;
};

// A board that never ends a line: each part handed on is at most kMaxLine
// bytes and whole characters, and the parts together are exactly what came.
TEST(ConsoleLineSplitter, FloodWithoutLineEndIsHandedOnInParts) {
    for (const auto& c : {FloodCase{"ascii", "x", 1U << 20}, FloodCase{"three-byte characters", "温", 200000},
                          FloodCase{"four-byte characters", "\xF0\x9F\x98\x80", 100000}}) {
        CliLineSplitter s;
        std::string sent;
        for (std::size_t i = 0; i < c.units; ++i) sent += c.unit;
        std::vector<CliLineSplitter::Line> lines;
        // In reads of 4 KiB, as the reader gets them; the last read ends the line.
        for (std::size_t at = 0; at < sent.size(); at += 4096) {
            for (auto& l : s.feed(std::string_view(sent).substr(at, 4096))) lines.push_back(std::move(l));
        }
        // This "\r\n" ends the last part, which is the only part not marked cut.
        for (auto& l : s.feed("\r\n")) lines.push_back(std::move(l));
        ASSERT_GT(lines.size(), 1U) << c.name;
        std::size_t longest = 0;
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            longest = std::max(longest, lines[i].text.size());
            // cut is true for every part but the last, which the line end closed.
            EXPECT_EQ(lines[i].cut, i + 1 < lines.size()) << c.name << " part " << i;
            EXPECT_TRUE(is_valid_utf8(lines[i].text)) << c.name << " part " << i;
            joined += lines[i].text;
        }
        EXPECT_LE(longest, CliLineSplitter::kMaxLine) << c.name;
        // Each cut part fills up to the cap with whole characters, so it falls at most unit.size()
        // - 1 bytes short. For three-byte characters the longest part is at least kMaxLine - 2.
        EXPECT_GT(longest, CliLineSplitter::kMaxLine - c.unit.size()) << c.name;
        // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte strings, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(joined == sent) << c.name << ": the parts differ from what came";
    }
}

// Calls the boot check directly. A filtered line returns false and leaves the flag unchanged even
// after it was set, and a Statitics line sets it.
TEST(ConsoleLineSplitter, FilteredLinesLeaveTheFlagAlone) {
    CliLineSplitter s;
    EXPECT_FALSE(s._check_boot_cond("Compile Date Time 2024"));
    EXPECT_FALSE(s.boot_flag());
    EXPECT_TRUE(s._check_boot_cond("[RX] Statitics"));
    EXPECT_TRUE(s.boot_flag());
    EXPECT_FALSE(s._check_boot_cond("rf init is a long line"));
    EXPECT_TRUE(s.boot_flag());
}

struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    // Holds the decoder's output for each chunk, one entry per chunk.
    std::vector<std::string> logged;  // one entry per chunk; "-" for nothing
};

class ConsoleChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ConsoleChunks, DecodesEachChunk) {
    CliChunkDecoder d;
    std::vector<std::string> logged;
    // feed gives no value when there is nothing to log for a chunk, and that shows here as "-".
    for (const auto& c : GetParam().chunks) logged.push_back(d.feed(as_bytes(c)).value_or("-"));
    EXPECT_EQ(logged, GetParam().logged);
}

// 0xFF bytes are removed, and a chunk of only 0xFF logs nothing. Other bytes that are not text
// become U+FFFD, and line ends stay inside the chunk. A character cut at the end of a chunk is
// held back and finished by the next chunk. If the next chunk does not finish it, the held bytes
// become one U+FFFD in front of that chunk's text: "x\xe6" then "plain" logs "x", then U+FFFD
// followed by "plain".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleChunks,
    ::testing::Values(ChunkCase{"FfRemoved", {"\xff\x41\xff"}, {"A"}},
                      ChunkCase{"OnlyFfGivesNothing", {"\xff\xff", "ok"}, {"-", "ok"}},
                      ChunkCase{"NotTextShowsAsReplacement",
                                {"ab\xfe"
                                 "cd",
                                 "next\r\n"},
                                {"ab\xEF\xBF\xBD"
                                 "cd",
                                 "next\r\n"}},
                      ChunkCase{"InvalidByteInTheMiddleOfThreeLines",
                                {"one\r\ntw\xfeo\r\nthree\r\n"},
                                {"one\r\ntw\xEF\xBF\xBDo\r\nthree\r\n"}},
                      ChunkCase{"LinesStayInOneChunk", {"one\r\ntwo\r\n"}, {"one\r\ntwo\r\n"}},
                      // "温" is E6 B8 A9: a cut between chunks is completed, not lost.
                      ChunkCase{"CharacterCutBetweenChunks", {"temp \xe6\xb8", "\xa9 ok"}, {"temp ", "温 ok"}},
                      ChunkCase{"CharacterCutTwice", {"\xe6", "\xb8", "\xa9!"}, {"-", "-", "温!"}},
                      ChunkCase{"HeldBackNoiseShowsBeforeTheNextChunk",
                                {"x\xe6", "plain"},
                                {"x",
                                 "\xEF\xBF\xBD"
                                 "plain"}},
                      ChunkCase{"HeldBackStartThenOneByte",
                                {"\xe6", "A"},
                                {"-",
                                 "\xEF\xBF\xBD"
                                 "A"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvrk
