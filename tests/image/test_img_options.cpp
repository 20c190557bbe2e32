// Option words of the image builders.
#include <gtest/gtest.h>

#include "family/zvrk_img_common.hpp"

namespace zvrk {
namespace {

using Opts = std::vector<std::pair<std::string, std::string>>;

TEST(ImageOptions, ShortLongClusteredAndAbbreviated) {
    // Names ending in '=' take an argument, so "--cpu=cpu1" and "--cpu cpu1" parse alike, while
    // "help" takes none and rejects "--help=1" in the error test below.
    const std::vector<std::string> longs = {"cpu=", "img_type=", "signer=", "help"};
    // Each case has the input words, the expected (option, argument) pairs in input order, and the
    // words left over after option parsing stops.
    const struct {
        std::vector<std::string> words;
        Opts options;
        std::vector<std::string> rest;
    } cases[] = {
        {{"-c", "all", "-iif"}, {{"-c", "all"}, {"-i", "if"}}, {}},
        {{"--cpu=cpu1", "--img_type", "media", "--sig=cpu0"},
         {{"--cpu", "cpu1"}, {"--img_type", "media"}, {"--signer", "cpu0"}},
         {}},
        {{"-Hh", "-s", "cpu1", "extra", "-c", "x"}, {{"-H", ""}, {"-h", ""}, {"-s", "cpu1"}}, {"extra", "-c", "x"}},
        {{"--help", "--", "-c"}, {{"--help", ""}}, {"-c"}},
        {{}, {}, {}},
    };
    // In the rows: "-iif" clusters -i with the attached argument "if"; "--sig" widens to
    // "--signer" as its only prefix match; "-Hh" splits into two flags; parsing stops at "extra"
    // and keeps the later "-c"; "--" is dropped and ends parsing.
    for (const auto& c : cases) {
        const img::ParsedOptions p = img::parse_options(c.words, "c:i:s:Hh", longs);
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.options, c.options);
        EXPECT_EQ(p.rest, c.rest);
    }
}

// On any error the whole result is dropped: options comes back empty even when earlier words, such
// as "-i if", were valid.
TEST(ImageOptions, ErrorsDropEverythingParsed) {
    const std::vector<std::string> longs = {"img_type=", "signer=", "help"};
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"-i", "if", "-x"}, "option -x not recognized"},
        {{"-i"}, "option -i requires argument"},
        {{"--img_type"}, "option --img_type requires argument"},
        {{"--help=1"}, "option --help must not have an argument"},
        {{"--nope"}, "option --nope not recognized"},
        {{"-c", "all"}, "option -c not recognized"},
    };
    for (const auto& c : cases) {
        const img::ParsedOptions p = img::parse_options(c.words, "i:s:Hh", longs);
        EXPECT_EQ(p.error, c.error);
        EXPECT_TRUE(p.options.empty());
    }
    // "--s" is a prefix of both "signer=" and "sign=", so the abbreviation is refused rather than
    // resolved to either.
    EXPECT_EQ(img::parse_options({"--s=1"}, "", {"signer=", "sign="}).error, "option --s not a unique prefix");
}

}  // namespace
}  // namespace zvrk
