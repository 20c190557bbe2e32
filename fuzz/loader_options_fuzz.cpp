// libFuzzer target: arbitrary option words (split at line breaks) through the
// loader's option parser and the redaction that prints them. The parser never
// throws and either succeeds or names an option; parsing is a pure function of
// the words; and the words as printed never carry the --key value in the place
// the parser took it from: the printed words, parsed again, give "******" as
// the key and otherwise the same options.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/loader_options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "loader/zvrk_eflash_loader_options.hpp"

using namespace zvrk;
using zvrk::fuzz::check;

namespace {

bool same(const LoaderOptions& a, const LoaderOptions& b) {
    return a.operation == b.operation && a.types == b.types && a.print_usage == b.print_usage && a.config == b.config &&
           a.interface == b.interface && a.device == b.device && a.speed == b.speed && a.file == b.file &&
           a.addr == b.addr && a.mass == b.mass && a.userarea == b.userarea && a.start == b.start && a.end == b.end &&
           a.key == b.key && a.chip == b.chip && a.loadfile == b.loadfile && a.load_str == b.load_str &&
           a.auto_text == b.auto_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    const LoaderOptionsParse first = parse_loader_options(words);
    const LoaderOptionsParse second = parse_loader_options(words);
    check(same(first.options, second.options) && first.error == second.error);
    check(first.ok() || first.error.find("option") != std::string::npos);

    const std::vector<std::string> printed = redact_loader_options(words);
    check(printed.size() == words.size());
    const LoaderOptionsParse shown = parse_loader_options(printed);
    LoaderOptions expected = first.options;
    if (expected.key) expected.key = "******";
    check(same(shown.options, expected) && shown.ok() == first.ok());
    return 0;
}
