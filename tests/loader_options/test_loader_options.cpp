// The loader's option words: grouping, attached arguments, long-option
// prefixes, stopping at the first non-option and the parse errors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loader/zvrk_eflash_loader_options.hpp"

namespace zvrk {
namespace {

using Words = std::vector<std::string>;

// A compact view of what a parse gave, so one table row states it in one string.
std::string summary(const LoaderOptions& o) {
    std::string s = "op=";
    s += o.operation == 0 ? '-' : o.operation;
    s += " types=";
    // The comma goes before every type but the first. So ["flash", "efuse"] gives "flash,efuse",
    // and an empty list leaves "types=" with nothing after it, as in the "nothing" row.
    for (std::size_t i = 0; i < o.types.size(); ++i) s += (i ? "," : "") + o.types[i];
    // Only options that are set are printed. One set to an empty string still shows as "name=", so
    // "--file=" gives " file=", which tells it apart from an option never given.
    auto add = [&s](const char* name, const std::optional<std::string>& v) {
        if (v) s += std::string(" ") + name + "=" + *v;
    };
    // The fixed order here, not the order of the words, decides the string. That is why
    // "--end=0000FFFF --start 0" is expected as "start=0 end=0000FFFF".
    add("config", o.config);
    add("interface", o.interface);
    add("device", o.device);
    add("speed", o.speed);
    add("file", o.file);
    add("addr", o.addr);
    add("mass", o.mass);
    add("userarea", o.userarea);
    add("start", o.start);
    add("end", o.end);
    add("key", o.key);
    add("chip", o.chip);
    add("loadfile", o.loadfile);
    add("load_str", o.load_str);
    add("auto", o.auto_text);
    // print_usage adds one trailing word. The "-H -p" row expects "op=p types= usage": the flag
    // does not stop the parse.
    if (o.print_usage) s += " usage";
    return s;
}

// One row of the success table: `what` becomes the test's name, `words` are the argument words
// alone (no program name), and `expected` is the summary() string the parse must give.
struct GoodCase {
    const char* what;
    Words words;
    const char* expected;
};

class ParsesTo : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ParsesTo, Options) {
    const auto& c = GetParam();
    // The ASSERT stops the row on a failed parse and prints the parser's message, so summary()
    // never sees the options of a failed parse.
    const auto r = parse_loader_options(c.words);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(summary(r.options), c.expected);
}

// Rows with a non-option word ("foo", a lone "-", or "--") expect everything after it to be
// ignored. The "-rpnv" row expects only the last operation letter to remain.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsesTo,
    ::testing::Values(
        GoodCase{"nothing", {}, "op=- types="},
        GoodCase{"two targets in order", {"-p", "-t", "flash", "-t", "efuse"}, "op=p types=flash,efuse"},
        GoodCase{"grouped with attached argument", {"-ptflash"}, "op=p types=flash"},
        GoodCase{"grouped, argument as next word", {"-pt", "efuse"}, "op=p types=efuse"},
        GoodCase{"argument word may begin with a dash", {"-d", "-weird"}, "op=- types= device=-weird"},
        GoodCase{"last operation counts", {"-p", "-e"}, "op=e types="},
        GoodCase{"last operation counts in a group", {"-rpnv"}, "op=v types="},
        GoodCase{"unambiguous prefix with =", {"--conf=x.ini"}, "op=- types= config=x.ini"},
        GoodCase{"prefix, argument as next word", {"--inter", "jlink"}, "op=- types= interface=jlink"},
        GoodCase{"--e is only --end", {"--e=0"}, "op=- types= end=0"},
        GoodCase{
            "exact name beats longer ones", {"--end=0000FFFF", "--start", "0"}, "op=- types= start=0 end=0000FFFF"},
        GoodCase{"value may contain =", {"--load_str=[LOAD_CFG]*a%=%1"}, "op=- types= load_str=[LOAD_CFG]*a%=%1"},
        GoodCase{"empty attached value", {"--file="}, "op=- types= file="},
        GoodCase{"words after a non-option are ignored", {"-p", "foo", "-t", "flash"}, "op=p types="},
        GoodCase{"a lone dash is not an option", {"-e", "-", "-p"}, "op=e types="},
        GoodCase{"-- ends the options", {"-r", "--", "-p"}, "op=r types="},
        GoodCase{"-h and -H ask for the usage", {"-H", "-p"}, "op=p types= usage"},
        GoodCase{"--help is accepted without effect", {"--help", "--he", "-n"}, "op=n types="},
        GoodCase{"auto value kept as text", {"--auto=TRUE"}, "op=- types= auto=TRUE"},
        GoodCase{"every long option",
                 {"--type=flash", "--config=c", "--interface=uart", "--device=/dev/x", "--speed=2000000", "--file=a,b",
                  "--addr=0,1000", "--mass=m", "--userarea=u", "--start=10", "--end=20", "--key=00", "--chip=zv320",
                  "--loadfile=l", "--load_str=s", "--auto=yes"},
                 "op=- types=flash config=c interface=uart device=/dev/x speed=2000000 file=a,b addr=0,1000 "
                 "mass=m userarea=u start=10 end=20 key=00 chip=zv320 loadfile=l load_str=s auto=yes"}),
    [](const auto& info) {
        // gtest test names may hold only letters, digits and underscores, so every other character
        // becomes '_'. For example, "--e is only --end" becomes "__e_is_only___end". Two rows
        // whose texts differ only in such characters would get the same name.
        std::string n = info.param.what;
        for (auto& ch : n) {
            // The cast to unsigned char keeps isalnum defined for bytes above 127.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

struct BadCase {
    Words words;
    // Only a substring is required, so the wording around the option name may change freely.
    const char* option_named;  // the message must name the offending option
};

class FailsWith : public ::testing::TestWithParam<BadCase> {};

TEST_P(FailsWith, MessageNamesTheOption) {
    const auto& c = GetParam();
    const auto r = parse_loader_options(c.words);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.option_named), std::string::npos) << r.error;
}

// The "--hel=1" row expects "--help" in the message: the error names the option the prefix
// resolved to, not the prefix as typed.
INSTANTIATE_TEST_SUITE_P(Table, FailsWith,
                         ::testing::Values(BadCase{{"-x"}, "-x"},              // unknown short option
                                           BadCase{{"-px"}, "-x"},             // unknown inside a group
                                           BadCase{{"--bogus=1"}, "--bogus"},  // unknown long option
                                           BadCase{{"--s=1"}, "--s"},          // ambiguous: --start, --speed
                                           BadCase{{"--c", "x"}, "--c"},       // ambiguous: --config, --chip
                                           BadCase{{"--load=x"}, "--load"},    // ambiguous: --loadfile, --load_str
                                           BadCase{{"-p", "-t"}, "-t"},        // missing argument at the end
                                           BadCase{{"-pc"}, "-c"},          // missing argument of a group's last option
                                           BadCase{{"--file"}, "--file"},   // long option without its argument
                                           BadCase{{"--hel=1"}, "--help"},  // a flag given a value
                                           BadCase{{"-t", "flsh"}, "-t"},   // a target that is neither flash nor efuse
                                           BadCase{{"--=x"}, "--"}));

// Besides naming the prefix, an ambiguous prefix must list every option it could stand for: here
// "--s" matches both --start and --speed.
TEST(LoaderOptions, AmbiguousPrefixListsTheCandidates) {
    const auto r = parse_loader_options({"--s=0"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find("--start"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("--speed"), std::string::npos) << r.error;
}

TEST(LoaderOptions, KeyValueIsMaskedForPrinting) {
    const std::string key = "00112233445566778899aabbccddeeff";
    // The words are -p, -t, efuse, --key=K, --ke, K, --k, K, --keyx, k, -x, --key. The key K
    // appears attached, after the prefix "--ke" and after the prefix "--k". "--keyx" is no option,
    // so the "k" after it is not a key, and the trailing "--key" has no argument to mask.
    const Words words{"-p", "-t", "efuse", "--key=" + key, "--ke", key, "--k", key, "--keyx", "k", "-x", "--key"};
    const auto shown = redact_loader_options(words);
    // Redaction keeps one output word per input word, so positions in `shown` line up with
    // `words`.
    ASSERT_EQ(shown.size(), words.size());
    for (const auto& w : shown) EXPECT_EQ(w.find(key), std::string::npos) << w;
    // An attached key keeps its option text and only the value is replaced with six asterisks.
    EXPECT_EQ(shown[3], "--key=******");
    EXPECT_EQ(shown[0], "-p");
    EXPECT_EQ(shown[9], "k");  // --keyx is not --key: its word is left alone
}

// The mask goes where the parser takes the key from: a word that only looks
// like --key, being another option's argument, must not draw the mask away
// from the real key word after it.
TEST(LoaderOptions, KeyIsMaskedWhereTheParserTakesIt) {
    const std::string key = "00112233445566778899aabbccddeeff";
    // In each list a word resembling --key is first swallowed as the argument of --file, -d, -c or
    // --config. The real key is the later word, which the parser takes after a real --key, --key=
    // or --k.
    for (const Words& words :
         {Words{"--file", "--k", "--key", key}, Words{"-d", "--key", "--key", key},
          Words{"-c", "--key", "--key=" + key}, Words{"-t", "flash", "--config", "--ke", "--k", key}}) {
        // This first checks that the parser reads the true key from each list, so the mask's place
        // can be judged against it.
        ASSERT_EQ(parse_loader_options(words).options.key, key);
        const auto shown = redact_loader_options(words);
        ASSERT_EQ(shown.size(), words.size());
        for (const auto& w : shown) EXPECT_EQ(w.find(key), std::string::npos) << w;
        // Parsing the redacted words gives "******" as the key, which proves the mask sits on the
        // very word the parser takes the key from.
        EXPECT_EQ(parse_loader_options(shown).options.key, "******");
        EXPECT_EQ(shown[1], words[1]) << "another option's argument is printed as it is";
    }
}

// Eight runs parse at once in the station: the parser keeps no state between calls.
// Up to eight runs parse at once: a parser keeping state between calls (as
// libc getopt does, for grouped short options in particular) mixes their words
// up. Every result of every thread is checked, the threads start together.
TEST(LoaderOptions, ParsesConcurrently) {
    // There are 8 threads of 300 parses each, 2400 parses, all of which must match.
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> ready{0};
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own words. Threads with t divisible by 3 use grouped and attached
        // forms ("-ptflash", "-d/dev/pts/3", "--sta=3"); the others use separate words and the
        // prefix "--dev". For t = 3 both forms must summarise to "op=p types=flash
        // device=/dev/pts/3 start=3".
        threads.emplace_back([t, &ready, &wrong] {
            const std::string type = t % 2 ? "flash" : "efuse";
            const std::string dev = "/dev/pts/" + std::to_string(t);
            const std::vector<std::string> words =
                t % 3 == 0 ? std::vector<std::string>{"-pt" + type, "-d" + dev, "--sta=" + std::to_string(t)}
                           : std::vector<std::string>{"-p", "--type", type, "--dev", dev, "--start", std::to_string(t)};
            const std::string want = "op=p types=" + type + " device=" + dev + " start=" + std::to_string(t);
            // This is a start barrier: each thread counts itself in, then spins until all 8 have
            // arrived, so the parsing loops overlap in time.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int k = 0; k < kRounds; ++k) {
                // Each thread counts mismatches only in its own element of `wrong`, so no lock is
                // needed and the main thread reads the counts only after join.
                if (summary(parse_loader_options(words).options) != want) ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

struct RangeCase {
    const char* what;
    Words words;
    // Parts the message must hold (the values as given); none: the range is usable.
    std::vector<std::string> says;
};

class RangeCheck : public ::testing::TestWithParam<RangeCase> {};

// Range checking is a step separate from parsing: the words must parse first, then
// check_range_options returns "" for a usable range or a message otherwise.
TEST_P(RangeCheck, RefusesNamingTheValues) {
    const auto& c = GetParam();
    const auto parsed = parse_loader_options(c.words);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const std::string message = check_range_options(parsed.options);
    if (c.says.empty()) {
        EXPECT_EQ(message, "") << c.what;
        return;
    }
    EXPECT_FALSE(message.empty()) << c.what;
    // Every listed part must occur in the message. For reversed ranges these include the values as
    // typed ("--start 0x2000"), and for malformed ones the quoted value ("\"12zz\"").
    for (const auto& part : c.says) EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
}

// By the rows below: hex values are accepted with or without "0x", and start equal to end is one
// usable byte. An erase with --end=0 ignores a well-formed --start but still refuses a malformed
// one. 1..FFFFFFFF is accepted, but 0..FFFFFFFF is refused, since its length of 2^32 does not fit
// in 32 bits. An efuse read needs both bounds, while a flash read with none reads the JEDEC id.
INSTANTIATE_TEST_SUITE_P(
    Table, RangeCheck,
    ::testing::Values(
        RangeCase{"erase range", {"-e", "--start=00000000", "--end=0000FFFF"}, {}},
        RangeCase{"one byte", {"-e", "--start", "0x1000", "--end", "1000"}, {}},
        RangeCase{"chip erase ignores --start", {"-e", "--start=2000", "--end=0"}, {}},
        RangeCase{"read up to the top", {"-r", "-t", "flash", "--start=1", "--end=0xFFFFFFFF"}, {}},
        RangeCase{"flash read without a range is the JEDEC id", {"-r", "-t", "flash"}, {}},
        RangeCase{"program ignores the range", {"-p", "-t", "flash", "--start=zz"}, {}},
        RangeCase{"reversed erase", {"-e", "--start", "0x2000", "--end", "0x1000"}, {"--start 0x2000", "--end 0x1000"}},
        RangeCase{"reversed read", {"-r", "-t", "efuse", "--start=10", "--end=0f"}, {"--start 10", "--end 0f"}},
        RangeCase{"letters in --start", {"-e", "--start", "12zz", "--end", "2000"}, {"--start", "\"12zz\""}},
        RangeCase{"letters in --end", {"-e", "--start", "0", "--end", "0x1g"}, {"--end", "\"0x1g\""}},
        RangeCase{"past 32 bits", {"-e", "--start", "0", "--end", "0x100000000"}, {"--end", "\"0x100000000\""}},
        RangeCase{"far past 32 bits",
                  {"-r", "-t", "flash", "--start=1FFFFFFFFFFFFFFFFFFFF", "--end=1"},
                  {"\"1FFFFFFFFFFFFFFFFFFFF\""}},
        RangeCase{"negative", {"-r", "-t", "flash", "--start=-1", "--end=10"}, {"\"-1\""}},
        RangeCase{"only 0x", {"-e", "--start=0x", "--end=10"}, {"\"0x\""}},
        RangeCase{"bad --start beside a chip erase", {"-e", "--start=12zz", "--end=0"}, {"\"12zz\""}},
        RangeCase{"bad value of a JEDEC id read", {"-r", "-t", "flash", "--start=12zz"}, {"\"12zz\""}},
        RangeCase{"erase without --end", {"-e", "--start=0"}, {"needs --end"}},
        RangeCase{"erase without --start", {"-e", "--end=FFFF"}, {"needs --start"}},
        RangeCase{"efuse read without --end", {"-r", "-t", "efuse", "--start=0"}, {"--start and --end"}},
        RangeCase{"all 2^32 bytes", {"-r", "-t", "flash", "--start=0", "--end=FFFFFFFF"}, {"longer than 32 bits"}}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// The usage text is a fixed list of 13 lines; the type entry and the final example line are
// checked word for word, spacing included.
TEST(LoaderOptions, UsageLines) {
    const auto& lines = loader_usage_lines();
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[1], "-t/--type=       :program type: efuse or flash");
    EXPECT_EQ(lines.back(), "-r -t flash --start=00000000 --end=0000FFFF --file=flash.bin -c  config.ini");
}

}  // namespace
}  // namespace zvrk
