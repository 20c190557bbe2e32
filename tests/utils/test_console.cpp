// The print routine and the tool error register, alone and under concurrent use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "console_capture.hpp"
#include "temp_dir.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs f on a fresh thread (no name unless f sets one) and waits for it.
template <class F>
void on_thread(F f) {
    // Joining before returning means everything f printed is already captured when the caller
    // checks the lines.
    std::thread t(f);
    t.join();
}

// One row of the print table: what labels a failure, print runs on a fresh thread, and line is the
// single captured line that print must produce.
struct PrintCase {
    const char* what;
    std::function<void()> print;
    const char* line;
};

// Every row expects exactly one line: the arguments joined with no separator, the whole text
// trimmed only at its two ends, lower-cased and prefixed; for example "Done " and "OK  " give
// "done ok", since the blank inside the first argument is not at an end.
TEST(Print, JoinsFoldsAndTrims) {
    const PrintCase cases[] = {
        {"join without separators", [] { printf("Retry", 3); }, "[Task] retry3"},
        {"number after a literal", [] { printf("Erase time cost(ms): ", 12.5); }, "[Task] erase time cost(ms): 12.5"},
        {"trailing blank of the last argument", [] { printf("Done ", "OK  "); }, "[Task] done ok"},
        {"leading and trailing white space", [] { printf(" \t Mixed CASE\tinner  \r\n"); }, "[Task] mixed case\tinner"},
        {"inner line breaks stay", [] { printf("Line1\nLine2"); }, "[Task] line1\nline2"},
        {"no case: digits and Chinese", [] { printf("成功 ABC 123"); }, "[Task] 成功 abc 123"},
        {"letters beyond ASCII", [] { printf("Größe ÄÖÜ ΩΜΕΓΑ ДАННЫЕ É"); }, "[Task] größe äöü ωμεγα данные é"},
        {"bytes that are not UTF-8 pass unchanged", [] { printf(std::string("A\xff\xc3(B\xe4")); },
         "[Task] a\xff\xc3(b\xe4"},
        {"bytes in hex",
         [] {
             printf("Data: ", Bytes{0xAB, 0x01, 0xFF});
         },
         "[Task] data: ab01ff"},
        {"list of texts",
         [] {
             printf(std::vector<std::string>{"A.bin", "b"});
         },
         "[Task] ['a.bin', 'b']"},
        {"error object", [] { printf("Failed: ", Error("Port Busy")); }, "[Task] failed: port busy"},
        {"boolean", [] { printf("Flag ", true); }, "[Task] flag true"},
        {"whole double keeps a decimal", [] { printf(2.0); }, "[Task] 2.0"},
        {"integers of every width", [] { printf(-1, ' ', 4294967296LL, ' ', 7U); }, "[Task] -1 4294967296 7"},
        {"characters", [] { printf('X', 'y'); }, "[Task] xy"},
    };
    // The capture is built inside the loop and each row expects exactly one line, so the test
    // relies on a new capture starting empty.
    for (const auto& c : cases) {
        ConsoleCapture console;
        // A fresh thread has no name set, which is why every expected line starts with the plain
        // [Task] prefix.
        on_thread(c.print);
        // The row's label is streamed with a failure, so the failing case can be told apart in the
        // loop.
        EXPECT_THAT(console.lines(), ElementsAre(c.line)) << c.what;
    }
}

// Each of the three calls has no text, and none of them may leave even a bare prefix line.
TEST(Print, EmptyTextPrintsNothingNotEvenThePrefix) {
    ConsoleCapture console;
    on_thread([] {
        printf("");
        printf();
        printf("", std::string(), std::string_view());
    });
    EXPECT_THAT(console.lines(), IsEmpty());
}

// The name "2" set on one thread gives the prefix [Task2]; the next thread sets no name and prints
// with plain [Task], so a name stays with the thread that set it.
TEST(Print, TaskPrefixIsTheThreadName) {
    ConsoleCapture console;
    on_thread([] {
        set_thread_name("2");
        printf("Retry");
    });
    on_thread([] { printf("Window"); });
    EXPECT_THAT(console.lines(), ElementsAre("[Task2] retry", "[Task] window"));
}

// console_line is checked against its input unchanged: no prefix, no trimming, no lower-casing.
TEST(Print, ConsoleLineIsPlain) {
    ConsoleCapture console;
    console_line("  As Is  ");
    EXPECT_THAT(console.lines(), ElementsAre("  As Is  "));
}

// 8 threads of 300 lines each, so 2400 lines are expected in all.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 300;
// Long enough that a line cannot go out in one small write by accident.
const std::string kPadding(400, 'x');

// Each thread names itself by its number 1 to 8, so the prefix tells whose line it is, and the
// line carries its index so order can be checked.
void print_from_threads() {
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([t] {
            set_thread_name(std::to_string(t));
            for (int i = 0; i < kLinesPerThread; ++i) printf("Thread ", t, " line ", i, " ", kPadding);
        });
    }
    // All threads are joined before the caller reads the lines.
    for (auto& th : threads) th.join();
}

// Every line is whole, and each thread's lines arrive complete and in its order.
void expect_whole_lines(const std::vector<std::string>& lines) {
    // A lost line, or two lines run together into one, changes this count from 2400.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    // Indexed by thread number 1 to 8, slot 0 unused; each entry is the index of the next line
    // expected from that thread.
    std::vector<int> next(kThreads + 1, 0);
    for (const auto& line : lines) {
        // The thread's number sits right after "[Task"; the whole line must be that thread's next one.
        ASSERT_TRUE(line.size() > 5 && line.starts_with("[Task") && line[5] >= '1' && line[5] <= '0' + kThreads)
            << "mixed line: " << line.substr(0, 80);
        const int t = line[5] - '0';
        const std::string n = std::to_string(t);
        // The expectation has "thread" in lower case because the print routine lower-cases the
        // printed "Thread "; the all-x padding is unchanged.
        ASSERT_EQ(line, "[Task" + n + "] thread " + n + " line " + std::to_string(next[t]) + " " + kPadding)
            << "thread " << t;
        ++next[t];
    }
}

TEST(PrintConcurrency, LinesFromEightThreadsNeverMixInTheSink) {
    ConsoleCapture console;
    print_from_threads();
    expect_whole_lines(console.lines());
}

// Through the real standard output, redirected to a file for the test.
TEST(PrintConcurrency, LinesFromEightThreadsNeverMixOnStandardOutput) {
    TempDir dir;
    const std::string out = dir.file("stdout.txt");
    // With no sink set, the lines are expected on the process's standard output, which this test
    // redirects and reads back.
    set_console_sink(nullptr);
    // Pending output is flushed first so nothing buffered earlier ends up in the file.
    std::fflush(stdout);
    // The original descriptor is kept so standard output can be put back afterwards.
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    std::FILE* file = std::fopen(out.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Descriptor 1 now refers to the file; closing the FILE next only closes its own descriptor,
    // and descriptor 1 stays open on the file.
    ASSERT_GE(::dup2(::fileno(file), STDOUT_FILENO), 0);
    std::fclose(file);
    print_from_threads();
    // Flushing before the original descriptor is restored makes every buffered line reach the
    // file.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    const std::string text = dir.read("stdout.txt");
    ASSERT_FALSE(text.empty());
    // With the text ending in a newline, the split below yields each line without its newline and
    // no empty piece at the end.
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Splits on newlines; for example "a\nb\n" gives "a" and "b".
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    expect_whole_lines(lines);
}

// ---------------------------------------------------------------- error register

class Register : public ::testing::Test {
protected:
    // Writing FFFF resets the register, so each test starts from the reset state and leaves it
    // there.
    void SetUp() override { set_error_code("FFFF"); }
    void TearDown() override { set_error_code("FFFF"); }
};

// After a reset only the first code is taken: 0003 stays and the later 0030 is ignored, until FFFF
// resets again and 000A is then taken.
TEST_F(Register, FirstFailureAfterAResetStays) {
    EXPECT_EQ(get_error_code(), "FFFF");
    set_error_code("0003");
    set_error_code("0030");
    EXPECT_EQ(get_error_code(), "0003");
    set_error_code("FFFF");
    EXPECT_EQ(get_error_code(), "FFFF");
    set_error_code("000A");
    EXPECT_EQ(get_error_code(), "000A");
}

// The JSON text pairs the current code with its message from the table, FFFF included.
TEST_F(Register, JsonText) {
    EXPECT_EQ(errorcode_msg(), R"({"ErrorCode": "FFFF", "ErrorMsg":"ZVRK BURN RETRY FAIL"})");
    set_error_code("0030");
    EXPECT_EQ(errorcode_msg(), R"({"ErrorCode": "0030", "ErrorMsg":"ZVRK READ FLASH JEDEC ID FAIL"})");
}

// set_error_code takes the unknown code 1234 without raising; only turning it into a message
// raises.
TEST_F(Register, UnknownCodeRaises) {
    EXPECT_THROW((void)error_code_message("000a"), Error);  // codes are compared exactly
    EXPECT_THROW((void)error_code_message("1234"), Error);
    set_error_code("1234");
    EXPECT_THROW((void)errorcode_msg(), Error);
}

// The table holds 60 codes, each four upper-case hex digits with a message starting "ZVRK ", and
// the lookup returns that same message.
TEST(ErrorTable, EveryCodeIsFourUpperCaseHexDigitsWithAMessage) {
    const auto& table = eflash_loader_error_code();
    EXPECT_EQ(table.size(), 60U);
    for (const auto& [c, message] : table) {
        EXPECT_TRUE(c.size() == 4 && c.find_first_not_of("0123456789ABCDEF") == std::string::npos) << c;
        EXPECT_TRUE(message.starts_with("ZVRK ")) << c << " " << message;
        EXPECT_EQ(error_code_message(c), message);
    }
    // Two different codes may share one message.
    EXPECT_EQ(error_code_message("0005"), error_code_message("FFFF"));
    EXPECT_EQ(error_code_message("0000"), "ZVRK SUCCESS");
    EXPECT_EQ(error_code_message("000A"), "ZVRK REPEAT BURN");
    EXPECT_EQ(error_code_message("0073"), "ZVRK AES IV SHOULD END WITH 00000000");
    EXPECT_EQ(error_code_message("0081"), "ZVRK MFG BIN DO NOT SET");
}

// Eight writers race to set different codes while a reader polls; after the reset only one of them
// may ever be seen.
TEST_F(Register, ConcurrentSetAndGetKeepTheFirstCode) {
    const std::vector<std::string> codes = {"0001", "0003", "0004", "0007", "0020", "0030", "0034", "0050"};
    // go holds every thread back until all are created, so writers and reader start together.
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    // Written only by the reader thread and read only after it is joined.
    std::vector<std::string> seen_by_reader;
    std::thread reader([&] {
        while (!go.load()) std::this_thread::yield();
        while (!done.load()) {
            const auto c = get_error_code();
            // Only changes are recorded, so the list holds each distinct value in the order it was
            // seen.
            if (seen_by_reader.empty() || seen_by_reader.back() != c) seen_by_reader.push_back(c);
        }
        // One last read after done catches a code set after the reader's final poll.
        const auto last = get_error_code();
        if (seen_by_reader.empty() || seen_by_reader.back() != last) seen_by_reader.push_back(last);
    });
    std::vector<std::thread> writers;
    for (const auto& c : codes) {
        writers.emplace_back([&, c] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                set_error_code(c);
                (void)get_error_code();
            }
        });
    }
    go = true;
    for (auto& w : writers) w.join();
    // done is raised only after every writer has joined, so the reader's last read sees the final
    // code.
    done = true;
    reader.join();
    const std::string final_code = get_error_code();
    EXPECT_NE(std::find(codes.begin(), codes.end(), final_code), codes.end()) << final_code;
    // The reader saw the reset value, then at most the one first code, never a change after it.
    ASSERT_FALSE(seen_by_reader.empty());
    // At most two entries: the reset value FFFF, then the first code set; a third would mean the
    // code changed after it was first set.
    EXPECT_LE(seen_by_reader.size(), 2U);
    EXPECT_EQ(seen_by_reader.back(), final_code);
    if (seen_by_reader.size() == 2) {
        EXPECT_EQ(seen_by_reader.front(), "FFFF");
    }
}

}  // namespace
}  // namespace zvrk
