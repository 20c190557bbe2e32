// The INI dialect of the configuration files: reading, writing, the operations
// the loader, the image builder and the station rely on, and malformed files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "console_capture.hpp"
#include "temp_dir.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Parses text under the name test.conf, which is the name any parse error would carry.
QZConfigParser parse(const std::string& text) {
    QZConfigParser cfg;
    cfg.read_string(text, "test.conf");
    return cfg;
}

// How a case shows in test names: letters and digits as they are, a blank as
// "_", every other byte as "x" and two hex digits, so that names stay distinct
// and safe in any shell or report.
std::string case_name(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : text) {
        // Widened to unsigned so that bytes above 0x7F shift to a high half of 8..15 and index
        // kHex correctly.
        const auto b = static_cast<unsigned char>(c);
        // Example: "k = x" becomes k_x3D_x, since '=' is neither a letter, a digit nor a blank.
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            name += c;
        } else if (c == ' ') {
            name += '_';
        } else {
            name += 'x';
            name += kHex[b >> 4];
            name += kHex[b & 0xF];
        }
    }
    return name;
}

// One reading case: the line placed after "[S]", the text get must return, and the items get_list
// must return.
struct ReadCase {
    const char* line;  // the value line in section [S], key "k"
    const char* get;
    std::vector<std::string> list;
};

// gtest uses this PrintTo when it prints the parameter, so the line appears in its escaped form.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << case_name(c.line); }

class ReadValue : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadValue, GetAndList) {
    const auto& c = GetParam();
    // Each line sits in a single section S, so only the value syntax varies between cases.
    const auto cfg = parse(std::string("[S]\n") + c.line + "\n");
    EXPECT_EQ(cfg.get("S", "k"), c.get) << c.line;
    EXPECT_EQ(cfg.get_list("S", "k"), c.list) << c.line;
}

// The rows trace the dialect. get trims blanks around the value and drops a trailing unquoted #
// comment or CR. It strips one pair of single, double or triple quotes around the whole value and
// splits at the first = only. get_list splits at commas outside quotes, then trims and unquotes
// each item and drops empty ones, so "x," gives {x} and "," gives nothing. With two quoted items,
// get keeps the quote marks.
INSTANTIATE_TEST_SUITE_P(
    Dialect, ReadValue,
    ::testing::Values(ReadCase{"k = \"\"", "", {}}, ReadCase{"k =", "", {}}, ReadCase{"k=", "", {}},
                      ReadCase{"k = # nothing", "", {}}, ReadCase{"k = plain", "plain", {"plain"}},
                      ReadCase{"  k   =   two words   ", "two words", {"two words"}},
                      ReadCase{"k = 'single quoted'", "single quoted", {"single quoted"}},
                      ReadCase{"k = \" keeps blanks \"", " keeps blanks ", {" keeps blanks "}},
                      ReadCase{"k = \"a # b\"  # real comment", "a # b", {"a # b"}},
                      ReadCase{"k = value # comment", "value", {"value"}},
                      ReadCase{"k = value#comment", "value", {"value"}}, ReadCase{"k = it's", "it's", {"it's"}},
                      ReadCase{"k = '\"x\"'", "\"x\"", {"\"x\""}},
                      ReadCase{"k = \"\"\"both ' and \" \"\"\"", "both ' and \" ", {"both ' and \" "}},
                      ReadCase{"k = a = b", "a = b", {"a = b"}},
                      ReadCase{"k = 0x2000 0x10000", "0x2000 0x10000", {"0x2000 0x10000"}},
                      ReadCase{"k = a, b ,c", "a, b ,c", {"a", "b", "c"}}, ReadCase{"k = \"a, b\"", "a, b", {"a, b"}},
                      ReadCase{"k = x,", "x,", {"x"}}, ReadCase{"k = ,", ",", {}},
                      ReadCase{"k = 'a', \"b\"  # two", "'a', \"b\"", {"a", "b"}},
                      ReadCase{"k = 中文 值", "中文 值", {"中文 值"}}, ReadCase{"k = crlf\r", "crlf", {"crlf"}}));

TEST(Config, SectionsOptionsAndTopLevelKeys) {
    // A comment after a section header is allowed, unlike other text after it, which the Malformed
    // rows refuse.
    const auto cfg = parse(
        "# header\n"
        "top = 1\n"
        "\n"
        "[LOAD_CFG]\n"
        "interface = uart\n"
        "device = /dev/ttyUSB0\n"
        "[FLASH_CFG] # flash\n"
        "file = a.bin\n"
        "[EFUSE_CFG]\n");
    // sections() lists top-level keys together with section names in file order, which is why
    // "top" comes first, while has_section and has_option do not treat it as a section.
    EXPECT_THAT(cfg.sections(), ElementsAre("top", "LOAD_CFG", "FLASH_CFG", "EFUSE_CFG"));
    EXPECT_THAT(cfg.options("LOAD_CFG"), ElementsAre("interface", "device"));
    EXPECT_THAT(cfg.options("EFUSE_CFG"), IsEmpty());
    EXPECT_TRUE(cfg.has_option("FLASH_CFG", "file"));
    // Names are compared exactly.
    EXPECT_FALSE(cfg.has_option("flash_cfg", "file"));
    EXPECT_FALSE(cfg.has_option("FLASH_CFG", "File"));
    EXPECT_FALSE(cfg.has_option("NOPE", "file"));
    EXPECT_FALSE(cfg.has_option("top", "x"));  // a top-level key is not a section
    EXPECT_FALSE(cfg.has_section("top"));
}

TEST(Config, MissingSectionOrKeyRaisesNamingIt) {
    auto cfg = parse("[A]\nk = v\n");
    // raises passes only if f throws Error with text in its message, and records a failure if f
    // returns normally.
    const auto raises = [](auto&& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no error for " << text;
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(text));
        }
    };
    raises([&] { (void)cfg.get("B", "k"); }, "[B]");
    raises([&] { (void)cfg.get("A", "x"); }, "\"x\"");
    raises([&] { (void)cfg.get_list("A", "x"); }, "\"x\"");
    raises([&] { (void)cfg.options("B"); }, "[B]");
    // set and Update_Cfg do not create a missing section; they raise and name it.
    raises([&] { cfg.set("B", "k", "v"); }, "[B]");
    raises([&] { Update_Cfg(cfg, "B", "k", "v"); }, "[B]");
    raises([&] { cfg.delete_section("B"); }, "[B]");
    // The failed calls leave the existing section and its key untouched.
    EXPECT_EQ(cfg.get("A", "k"), "v");
}

TEST(Config, SetStoresTextFormsAndAppendsNewKeysAtTheEndOfTheSection) {
    // The comments after A's last key are written before B's header, so new keys of A land after
    // first and before those comments, as the written text below shows.
    auto cfg = parse("[A]\nfirst = 1\n# about A's keys\n\n# about B\n[B]\nb = 2\n");
    cfg.set("A", "count", 5);
    cfg.set("A", "ratio", 2.5);
    // A whole double keeps its fraction and is written as 3.0 rather than 3.
    cfg.set("A", "whole", 3.0);
    cfg.set("A", "enabled", true);
    cfg.set("A", "first", "one");
    // Update_Cfg replaces an existing key and, like set, appends a new one at the end of its
    // section.
    Update_Cfg(cfg, "B", "b", 7);
    Update_Cfg(cfg, "B", "c", "new");
    EXPECT_EQ(cfg.get("A", "count"), "5");
    EXPECT_EQ(cfg.get("A", "ratio"), "2.5");
    EXPECT_EQ(cfg.get("A", "whole"), "3.0");
    // Boolean keys are true only for the exact text "true".
    EXPECT_EQ(cfg.get("A", "enabled"), "true");
    EXPECT_THAT(cfg.options("A"), ElementsAre("first", "count", "ratio", "whole", "enabled"));
    EXPECT_THAT(cfg.options("B"), ElementsAre("b", "c"));
    EXPECT_EQ(cfg.get("B", "b"), "7");

    TempDir dir;
    const auto path = dir.file("out.conf");
    // Reading the written file back through the path constructor proves that the output parses as
    // input.
    cfg.write(path);
    EXPECT_EQ(dir.read("out.conf"),
              "[A]\nfirst = one\ncount = 5\nratio = 2.5\nwhole = 3.0\nenabled = true\n"
              "# about A's keys\n\n# about B\n[B]\nb = 7\nc = new\n");
    EXPECT_EQ(QZConfigParser(path).get("A", "count"), "5");
}

TEST(Config, SetRefusesWhatCannotBeWrittenBack) {
    auto cfg = parse("[A]\n");
    // Each refused key or value would read back differently: a newline ends the line, an empty key
    // or one holding = cannot be split, and leading blanks are trimmed. The failed calls add
    // nothing.
    EXPECT_THROW(cfg.set("A", "k", "two\nlines"), Error);
    EXPECT_THROW(cfg.set("A", "", "v"), Error);
    EXPECT_THROW(cfg.set("A", "a=b", "v"), Error);
    EXPECT_THROW(cfg.set("A", " padded", "v"), Error);
    EXPECT_THAT(cfg.options("A"), IsEmpty());
}

// Values are quoted only where they would otherwise read back differently.
struct QuoteCase {
    // value is what set stores; line is the exact line write must produce for it.
    std::string value;
    std::string line;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << case_name(c.line); }

class WriteValue : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(WriteValue, QuotedOnlyWhereNeededAndReadsBackTheSame) {
    const auto& c = GetParam();
    auto cfg = parse("[S]\n");
    cfg.set("S", "k", c.value);
    TempDir dir;
    cfg.write(dir.file("q.conf"));
    EXPECT_EQ(dir.read("q.conf"), "[S]\n" + c.line + "\n");
    const QZConfigParser back(dir.file("q.conf"));
    EXPECT_EQ(back.get("S", "k"), c.value);
    // An empty value reads back as an empty list; every other value here is one item, because any
    // comma in it was quoted.
    EXPECT_EQ(back.get_list("S", "k").size(), c.value.empty() ? 0U : 1U);
}

// Quoting follows the content. Double quotes cover edge blanks, commas, # and the empty value.
// Single quotes cover a value holding a double quote, and values holding both quote kinds go in
// triple quotes. An apostrophe, = or non-ASCII text alone needs none.
INSTANTIATE_TEST_SUITE_P(Dialect, WriteValue,
                         ::testing::Values(QuoteCase{"", "k = \"\""}, QuoteCase{"plain", "k = plain"},
                                           QuoteCase{"two words", "k = two words"},
                                           QuoteCase{"0x2000 0x10000", "k = 0x2000 0x10000"},
                                           QuoteCase{" lead", "k = \" lead\""}, QuoteCase{"tail\t", "k = \"tail\t\""},
                                           QuoteCase{"a,b", "k = \"a,b\""}, QuoteCase{"a#b", "k = \"a#b\""},
                                           QuoteCase{"it's", "k = it's"}, QuoteCase{"\"q\"", "k = '\"q\"'"},
                                           QuoteCase{"'x\"", "k = '''\'x\"'''"},
                                           QuoteCase{"\"a, 'b'", "k = \"\"\"\"a, 'b'\"\"\""},
                                           QuoteCase{"a = b", "k = a = b"}, QuoteCase{"名称", "k = 名称"}));

// A carriage return that a quoted value carries at its end survives a write:
// unquoted it would end the line and be taken for a CR LF line end.
TEST(Config, QuotedCarriageReturnAtTheEndReadsBackAfterAWrite) {
    // k ends with a CR inside single quotes and m holds one in the middle; both must keep it after
    // a write and a fresh read.
    const auto cfg = parse("[S]\nk = 'say \"hi\r'\nm = \"a\rb\"\n");
    ASSERT_EQ(cfg.get("S", "k"), "say \"hi\r");
    TempDir dir;
    cfg.write(dir.file("cr.conf"));
    const QZConfigParser back(dir.file("cr.conf"));
    EXPECT_EQ(back.get("S", "k"), "say \"hi\r");
    EXPECT_EQ(back.get("S", "m"), "a\rb");
}

// A value no quoting can hold is refused by key name: the value may be key
// material and never reaches the error text.
TEST(Config, UnwritableValueIsNamedByItsKeyOnly) {
    auto cfg = parse("[S]\n");
    // The value holds both a triple double quote and a triple single quote, so no quoting form can
    // enclose it.
    cfg.set("S", "aes_key_org", "\"\"\"00112233'''");
    TempDir dir;
    try {
        cfg.write(dir.file("q.conf"));
        FAIL() << "written";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "configuration value of \"aes_key_org\" cannot be written: it mixes quote characters");
    }
    // A refused write leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("q.conf")));
}

TEST(Config, RoundTripKeepsCommentsOrderAndListsAndNormalisesKeyLines) {
    // The input mixes a CRLF line end, a key with no blanks around =, an empty value, an unquoted
    // list and comments after values and headers.
    const std::string text =
        "# Image configuration\r\n"
        "\n"
        "[Img_Cfg]\n"
        "# where the image goes\n"
        "flash_addr = 0x2000    # hex\n"
        "file=\"firmware.bin\"\n"
        "flash_para =\n"
        "parts = a,b , c\n"
        "\n"
        "# boot header\n"
        "[BOOTHEADER_CFG]   # header\n"
        "xtal_type = 2\n"
        "# trailing comment\n";
    TempDir dir;
    dir.write("img.conf", text);
    QZConfigParser cfg(dir.file("img.conf"));
    cfg.set("BOOTHEADER_CFG", "xtal_type", "4");
    // write() without a name rewrites the file the configuration was read from.
    cfg.write();
    // flash_addr with its comment and parts stay byte for byte. file and flash_para are rewritten
    // as key = value, with quotes only where needed, and the CRLF end becomes LF.
    EXPECT_EQ(dir.read("img.conf"),
              "# Image configuration\n"
              "\n"
              "[Img_Cfg]\n"
              "# where the image goes\n"
              "flash_addr = 0x2000    # hex\n"
              "file = firmware.bin\n"
              "flash_para = \"\"\n"
              "parts = a,b , c\n"
              "\n"
              "# boot header\n"
              "[BOOTHEADER_CFG]   # header\n"
              "xtal_type = 4\n"
              "# trailing comment\n");
    const QZConfigParser back(dir.file("img.conf"));
    EXPECT_EQ(back.get("Img_Cfg", "flash_para"), "");
    EXPECT_THAT(back.get_list("Img_Cfg", "parts"), ElementsAre("a", "b", "c"));
    EXPECT_EQ(back.get("BOOTHEADER_CFG", "xtal_type"), "4");
}

TEST(Config, WriteWithoutNameRewritesTheFileReadAndWithANameWritesThere) {
    TempDir dir;
    dir.write("in.conf", "[A]\nk = old\n");
    QZConfigParser cfg(dir.file("in.conf"));
    cfg.set("A", "k", "new");
    // Writing to another path leaves in.conf and file_name() as they were.
    cfg.write(dir.file("other.conf"), "w+");
    EXPECT_EQ(dir.read("in.conf"), "[A]\nk = old\n");
    EXPECT_EQ(dir.read("other.conf"), "[A]\nk = new\n");
    EXPECT_EQ(cfg.file_name(), dir.file("in.conf"));  // writing elsewhere does not change what was read
    cfg.write();
    EXPECT_EQ(dir.read("in.conf"), "[A]\nk = new\n");

    // Nothing read, no name: nothing is written.
    QZConfigParser empty;
    // A parser built empty or filled by read_string has no file name, so write() without a name
    // creates no file and does not raise.
    empty.add_section("A");
    EXPECT_NO_THROW(empty.write());
    QZConfigParser from_text;
    from_text.read_string("[A]\n");
    EXPECT_NO_THROW(from_text.write());
    // The directory still holds only the two files written above.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.conf", "other.conf"}));
}

TEST(Config, MissingFileIsAnEmptyConfigurationThatCanBeWritten) {
    TempDir dir;
    // A missing file reads as an empty configuration without raising and keeps its path, so a
    // later write() creates it.
    QZConfigParser cfg(dir.file("absent.conf"));
    EXPECT_THAT(cfg.sections(), IsEmpty());
    EXPECT_FALSE(cfg.has_option("LOAD_CFG", "interface"));
    EXPECT_THROW((void)cfg.get("LOAD_CFG", "interface"), Error);
    cfg.add_section("LOAD_CFG");
    // Adding an existing section changes nothing, so the file gets a single header.
    cfg.add_section("LOAD_CFG");  // once only
    cfg.set("LOAD_CFG", "interface", "uart");
    cfg.write();
    EXPECT_EQ(dir.read("absent.conf"), "[LOAD_CFG]\ninterface = uart\n");
}

TEST(Config, ReadReplacesTheContent) {
    TempDir dir;
    dir.write("a.conf", "[A]\nk = 1\n");
    dir.write("b.conf", "[B]\nk = 2\n");
    QZConfigParser cfg(dir.file("a.conf"));
    // read replaces the sections instead of merging them; a missing file empties the configuration
    // and becomes the new file name.
    cfg.read(dir.file("b.conf"));
    EXPECT_THAT(cfg.sections(), ElementsAre("B"));
    cfg.read(dir.file("missing.conf"));
    EXPECT_THAT(cfg.sections(), IsEmpty());
    EXPECT_EQ(cfg.file_name(), dir.file("missing.conf"));
}

TEST(Config, WriteReplacesTheFileWholeByRename) {
    TempDir dir;
    dir.write("cfg.conf", "[A]\nk = old value\n");
    ::chmod(dir.file("cfg.conf").c_str(), 0640);
    QZConfigParser cfg(dir.file("cfg.conf"));
    // A reader that opened the file before the write keeps seeing the whole old file.
    std::ifstream before(dir.file("cfg.conf"));
    cfg.set("A", "k", "new");
    cfg.write();
    // The stream opened before the write still reads the complete old text, which holds only if
    // write puts a new file in place instead of truncating the old one.
    const std::string old_text((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old_text, "[A]\nk = old value\n");
    EXPECT_EQ(dir.read("cfg.conf"), "[A]\nk = new\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cfg.conf"}));  // no temporary file left
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("cfg.conf").c_str(), &st), 0);
    // Only the permission bits are compared: 0640 must survive the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0640U);
}

TEST(Config, WriteToAPathThatCannotBeWrittenRaises) {
    TempDir dir;
    auto cfg = parse("[A]\n");
    // A path in a missing directory and a path that names a directory both raise Error.
    EXPECT_THROW(cfg.write(dir.file("no/such/dir/x.conf")), Error);
    EXPECT_THROW(cfg.write(dir.path().string()), Error);  // a directory
}

TEST(Config, CopiesAreIndependent) {
    auto a = parse("[A]\nk = 1\n");
    // Each copy owns its sections, so setting a key in b leaves a unchanged, and the moved-to c
    // keeps b's value.
    QZConfigParser b = a;
    b.set("A", "k", "2");
    EXPECT_EQ(a.get("A", "k"), "1");
    QZConfigParser c = std::move(b);
    EXPECT_EQ(c.get("A", "k"), "2");
}

// what labels the case, text is the file content, and line is the 1-based line the error must name
// after the path and a colon.
struct MalformedCase {
    const char* what;
    std::string text;
    int line;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << case_name(c.what); }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, RaisesWithFileAndLine) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("bad.conf", c.text);
    const std::string where = dir.file("bad.conf") + ":" + std::to_string(c.line) + ":";
    try {
        QZConfigParser cfg(dir.file("bad.conf"));
        ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr(where)) << c.what;
    }
    // The content read before a failed read stays.
    QZConfigParser cfg;
    cfg.read_string("[Keep]\n");
    // A failed read raises and leaves the earlier content in place, so content is replaced only
    // after a whole file parses.
    EXPECT_THROW(cfg.read(dir.file("bad.conf")), Error);
    EXPECT_THAT(cfg.sections(), ElementsAre("Keep"));
}

// A quote fault is reported at the line where the quote opens and a duplicate at its second
// occurrence. Top-level keys and section names share one name space, and invalid UTF-8 is refused
// at its line.
INSTANTIATE_TEST_SUITE_P(Dialect, Malformed,
                         ::testing::Values(MalformedCase{"unbalanced double quote", "[A]\n\nk = \"open\n", 3},
                                           MalformedCase{"unbalanced single quote", "[A]\nk = 'open # x\n", 2},
                                           MalformedCase{"unbalanced triple quote", "[A]\nk = \"\"\"open\"\"\n", 2},
                                           MalformedCase{"duplicate key", "[A]\nk = 1\n# c\nk = 2\n", 4},
                                           MalformedCase{"duplicate top-level key", "k = 1\nk = 2\n[A]\n", 2},
                                           MalformedCase{"duplicate section", "[A]\nk = 1\n[B]\n[A]\nj = 2\n", 4},
                                           MalformedCase{"section named like a top-level key", "A = 1\n[A]\n", 2},
                                           MalformedCase{"no equals sign", "[A]\njust text\n", 2},
                                           MalformedCase{"unclosed header", "[A\n", 1},
                                           MalformedCase{"empty header", "[]\n", 1},
                                           MalformedCase{"text after header", "[A] x\n", 1},
                                           MalformedCase{"text after quoted value", "[A]\nk = \"a\" b\n", 2},
                                           MalformedCase{"no key", "[A]\n = v\n", 2},
                                           MalformedCase{"invalid UTF-8", "[A]\nk = ok\nk2 = \xC3\x28\n", 3}));

TEST(Config, SameKeyInDifferentSectionsIsFine) {
    // Keys need to be unique only within their own section or within the top level.
    const auto cfg = parse("k = top\n[A]\nk = a\n[B]\nk = b\n");
    EXPECT_EQ(cfg.get("A", "k"), "a");
    EXPECT_EQ(cfg.get("B", "k"), "b");
}

TEST(Config, ReadStringErrorsNameTheGivenName) {
    QZConfigParser cfg;
    try {
        cfg.read_string("[A]\n[A]\n", "--load_str");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("--load_str:2:"));
    }
}

TEST(Config, ByteOrderMarkIsNotPartOfTheFirstName) {
    // A UTF-8 byte order mark before the first header is skipped and not taken as part of the
    // name.
    const auto cfg = parse("\xEF\xBB\xBF[A]\nk = v\n");
    EXPECT_THAT(cfg.sections(), ElementsAre("A"));
}

TEST(Config, RenameTheOnlySectionKeepsItsKeysAndPrintsNamesWithoutSecrets) {
    TempDir dir;
    dir.write("img.conf",
              "[Img_Cfg]\n"
              "# cpu0 image\n"
              "img_file = fw.bin\n"
              "aes_key_org = 009e604a6e419cd6a010ed980eea3d8a\n"
              "aes_iv = 11223344556677889900aabbccddeeff\n"
              "privatekey_file_uecc = key.pem\n");
    QZConfigParser cfg(dir.file("img.conf"));
    ConsoleCapture console;
    // update_section_name prints the old name, then the section as a dict-like line in which
    // aes_key_org and aes_iv show as ****; the other keys, file names included, print as they are.
    cfg.update_section_name("Img_Cfg", "Img_CPU0_Cfg");
    EXPECT_THAT(cfg.sections(), ElementsAre("Img_CPU0_Cfg"));
    EXPECT_THAT(cfg.options("Img_CPU0_Cfg"), ElementsAre("img_file", "aes_key_org", "aes_iv", "privatekey_file_uecc"));
    EXPECT_EQ(cfg.get("Img_CPU0_Cfg", "img_file"), "fw.bin");
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "Img_Cfg");  // plain console output, no task prefix
    EXPECT_EQ(lines[1],
              "{'img_file': 'fw.bin', 'aes_key_org': '****', 'aes_iv': '****', 'privatekey_file_uecc': 'key.pem'}");
    // The masking affects only the printed line; the written file keeps the real values and the
    // comment under the header.
    cfg.write();
    EXPECT_EQ(dir.read("img.conf"),
              "[Img_CPU0_Cfg]\n# cpu0 image\nimg_file = fw.bin\naes_key_org = 009e604a6e419cd6a010ed980eea3d8a\n"
              "aes_iv = 11223344556677889900aabbccddeeff\nprivatekey_file_uecc = key.pem\n");
}

TEST(Config, RenameOntoAnExistingSectionReplacesItInPlace) {
    auto cfg = parse("[Old]\na = 1\n[Mid]\nm = 0\n[New]\nb = 2\n[Last]\n");
    ConsoleCapture console;
    // When the target name exists, the remaining section names are also printed, one per line,
    // after the section's keys.
    cfg.update_section_name("Old", "New");
    // The old New is dropped and its slot between Mid and Last now holds Old's keys, so Old's own
    // slot disappears.
    EXPECT_THAT(cfg.sections(), ElementsAre("Mid", "New", "Last"));
    EXPECT_THAT(cfg.options("New"), ElementsAre("a"));
    EXPECT_THAT(console.lines(), ElementsAre("Old", "{'a': '1'}", "Mid", "New", "Last"));
}

TEST(Config, RenameToANewNameMovesTheSectionToTheEnd) {
    auto cfg = parse("[Old]\na = 1\n[Other]\n");
    ConsoleCapture console;
    // With a new name, the section is removed from its place and appended at the end.
    cfg.update_section_name("Old", "New");
    EXPECT_THAT(cfg.sections(), ElementsAre("Other", "New"));
}

TEST(Config, RenameOfAMissingSectionRaisesAfterPrintingTheNames) {
    auto cfg = parse("top = 1\n[A]\n[B]\n");
    ConsoleCapture console;
    // A missing source raises only after every section name and top-level key has been printed,
    // and the sections stay unchanged.
    EXPECT_THROW(cfg.update_section_name("Missing", "X"), Error);
    EXPECT_THAT(console.lines(), ElementsAre("top", "A", "B"));
    EXPECT_THAT(cfg.sections(), ElementsAre("top", "A", "B"));
}

TEST(Config, RenameToItselfKeepsTheSection) {
    auto cfg = parse("[A]\nk = v\n");
    ConsoleCapture console;
    // Renaming to the same name must not drop the section through the replacing path.
    cfg.update_section_name("A", "A");
    EXPECT_EQ(cfg.get("A", "k"), "v");
}

TEST(Config, DeleteSectionRemovesItsKeysAndItsOwnComments) {
    auto cfg = parse("[A]\na = 1\n\n# about B\n[B]\nb = 2\n[C]\n");
    // Deleting B also removes the comment before its header, while the blank line after A's keys
    // stays.
    cfg.delete_section("B");
    EXPECT_THAT(cfg.sections(), ElementsAre("A", "C"));
    EXPECT_FALSE(cfg.has_option("B", "b"));
    TempDir dir;
    cfg.write(dir.file("d.conf"));
    EXPECT_EQ(dir.read("d.conf"), "[A]\na = 1\n\n[C]\n");
}

}  // namespace
}  // namespace zvrk
