// libFuzzer target: arbitrary text through the INI reader (loader, boot header
// and image configurations, flash parameter files). The reader may refuse the
// text with zvrk::Error. What it accepts it must hand out consistently, and it
// must write it back so that reading the written file gives the same sections,
// keys, values and lists; a value set anew must read back the same too.
//
// Built by scripts/fuzz; tests/fuzz replays fuzz/corpus/ini_reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

using namespace zvrk;
using zvrk::fuzz::check;

namespace {

struct Entry {
    std::string section;
    std::string key;
    std::string value;
    std::vector<std::string> list;
    bool operator==(const Entry&) const = default;
};

// Every key of every section, in order, through get and get_list.
std::vector<Entry> entries(const QZConfigParser& cfg) {
    std::vector<Entry> out;
    for (const auto& section : cfg.sections()) {
        if (!cfg.has_section(section)) continue;  // a top-level key is listed among the sections
        for (const auto& key : cfg.options(section)) {
            check(cfg.has_option(section, key));
            out.push_back({section, key, cfg.get(section, key), cfg.get_list(section, key)});
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = fuzz::scratch("zvrk_ini_fuzz");
    const std::string text(reinterpret_cast<const char*>(data), size);
    QZConfigParser cfg;
    try {
        cfg.read_string(text, "fuzz.ini");
    } catch (const Error&) {
        return 0;
    }
    const std::vector<Entry> read = entries(cfg);

    // Written and read back: the same content.
    const std::string file = (dir / "round.ini").string();
    try {
        cfg.write(file);
    } catch (const Error&) {
        return 0;  // a value no quoting can hold is refused, not written wrong
    }
    QZConfigParser again(file);
    check(entries(again) == read);

    // Each value set anew (as the loader and the station do) reads back the same.
    for (const Entry& e : read) {
        try {
            again.set(e.section, e.key, e.value);
        } catch (const Error&) {
            continue;
        }
        check(again.get(e.section, e.key) == e.value);
    }
    try {
        again.write(file);
    } catch (const Error&) {
        return 0;
    }
    QZConfigParser third(file);
    for (const Entry& e : read) {
        if (third.has_option(e.section, e.key)) check(third.get(e.section, e.key) == again.get(e.section, e.key));
    }
    return 0;
}
