#pragma once
// Looks for secret values in everything a run left behind: each canary in the
// forms a program could write it in (raw bytes, hex in either case, hex of
// little-endian words as efuse configurations write keys, base64 at every
// alignment, also broken into PEM lines). What a scan reports names the file,
// the canary and the form, never the bytes.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk::secrets {

namespace fs = std::filesystem;

struct Canary {
    std::string name;  // what a report calls it, e.g. "station AES key"
    Bytes bytes;
};

// Where a form is looked for: the file as it is, or a view of it with the
// separators a printout may put between digits taken out.
enum class View { Raw, Hex, Base64 };

// A form is found when every one of its needles is: the words of a key in an
// efuse configuration stand on lines of their own.
struct Form {
    std::string name;
    View view;
    std::vector<std::string> needles;
};

namespace detail {

inline std::string base64_core(ByteView bytes, std::size_t alignment, bool url) {
    static const char* const kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char* const kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = url ? kUrl : kStd;
    Bytes stream(alignment, 0);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    while (stream.size() % 3 != 0) stream.push_back(0);
    const std::size_t first_bit = 8 * alignment;
    const std::size_t end_bit = first_bit + 8 * bytes.size();
    std::string out;
    for (std::size_t bit = 0; bit + 6 <= 8 * stream.size(); bit += 6) {
        // Only the digits that depend on the canary's bytes alone.
        if (bit < first_bit || bit + 6 > end_bit) continue;
        unsigned v = 0;
        for (std::size_t k = 0; k < 6; ++k) {
            const std::size_t b = bit + k;
            v = (v << 1) | ((stream[b / 8] >> (7 - b % 8)) & 1u);
        }
        out += alphabet[v];
    }
    return out;
}

// Each 32-bit little-endian word of the bytes as 8 hex digits.
inline std::vector<std::string> word_hex(ByteView bytes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const Bytes word(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i) + 4);
        out.push_back(bytes_to_hex(bytearray_reverse(word)));
    }
    return out;
}

inline bool starts_at(const std::string& s, std::size_t i, const char* what) {
    return s.compare(i, std::char_traits<char>::length(what), what) == 0;
}

}  // namespace detail

// Every form of a canary the scan looks for.
inline std::vector<Form> forms_of(const Canary& c) {
    std::vector<Form> forms;
    forms.push_back({"raw bytes", View::Raw, {std::string(c.bytes.begin(), c.bytes.end())}});
    forms.push_back({"hex", View::Hex, {bytes_to_hex(c.bytes)}});
    if (c.bytes.size() % 4 == 0 && c.bytes.size() >= 16)
        forms.push_back({"hex of little-endian words", View::Hex, detail::word_hex(c.bytes)});
    for (std::size_t a = 0; a < 3; ++a) {
        const std::string n = std::to_string(a);
        forms.push_back({"base64 (alignment " + n + ")", View::Base64, {detail::base64_core(c.bytes, a, false)}});
        forms.push_back({"base64url (alignment " + n + ")", View::Base64, {detail::base64_core(c.bytes, a, true)}});
    }
    return forms;
}

// The views of a file's text. Hex: lower case, without white space, the
// separators of hex dumps (":", ",", "-") and "0x" prefixes. Base64: without
// white space (PEM lines) and escaped line breaks ("\n" in JSON).
inline std::string hex_view(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == ',' || c == '-') continue;
        if (c == '\\' && (detail::starts_at(text, i, "\\n") || detail::starts_at(text, i, "\\r"))) {
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;
            continue;
        }
        out += c;
    }
    return out;
}

inline std::string base64_view(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (c == '\\' && (detail::starts_at(text, i, "\\n") || detail::starts_at(text, i, "\\r"))) {
            ++i;
            continue;
        }
        out += c;
    }
    return out;
}

struct Hit {
    fs::path file;
    std::string canary;
    std::string form;
    bool allowed = false;
};

// A file whose job is to hold a canary (the efuse data file, the board's
// efuse, a key file the test wrote).
struct Allowed {
    fs::path file;
    std::string canary;
};

// Every form of every canary in `text`, the contents of `file`.
inline std::vector<Hit> scan_text(const fs::path& file, const std::string& text, const std::vector<Canary>& canaries,
                                  const std::vector<Allowed>& allowed) {
    const std::string hex = hex_view(text);
    const std::string b64 = base64_view(text);
    std::vector<Hit> hits;
    for (const Canary& c : canaries) {
        for (const Form& f : forms_of(c)) {
            const std::string& where = f.view == View::Raw ? text : f.view == View::Hex ? hex : b64;
            const bool found = std::all_of(f.needles.begin(), f.needles.end(), [&](const std::string& n) {
                return !n.empty() && where.find(n) != std::string::npos;
            });
            if (!found) continue;
            const bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const Allowed& a) {
                return a.canary == c.name && fs::weakly_canonical(a.file) == fs::weakly_canonical(file);
            });
            hits.push_back({file, c.name, f.name, ok});
        }
    }
    return hits;
}

// In one bulk copy: a character iterator costs minutes over flash dumps in an
// unoptimised sanitizer build.
inline std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return std::move(out).str();
}

// Regular files under `root`, relative to it, sorted. Links are not followed:
// whatever they point at inside the tree is scanned as itself.
inline std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (e.is_regular_file() && !e.is_symlink()) out.push_back(fs::relative(e.path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every hit in every regular file under each root.
inline std::vector<Hit> scan_trees(const std::vector<fs::path>& roots, const std::vector<Canary>& canaries,
                                   const std::vector<Allowed>& allowed) {
    std::vector<Hit> hits;
    for (const fs::path& root : roots) {
        for (const fs::path& rel : files_under(root)) {
            auto h = scan_text(root / rel, read_whole(root / rel), canaries, allowed);
            hits.insert(hits.end(), h.begin(), h.end());
        }
    }
    return hits;
}

inline std::vector<Hit> forbidden(const std::vector<Hit>& hits) {
    std::vector<Hit> out;
    std::copy_if(hits.begin(), hits.end(), std::back_inserter(out), [](const Hit& h) { return !h.allowed; });
    return out;
}

// One line per hit: file, canary, form.
inline std::string describe(const std::vector<Hit>& hits) {
    std::string out;
    for (const Hit& h : hits) out += "  " + h.file.string() + ": " + h.canary + " as " + h.form + "\n";
    return out;
}

inline bool holds(const std::vector<Hit>& hits, const fs::path& file, const std::string& canary) {
    return std::any_of(hits.begin(), hits.end(), [&](const Hit& h) {
        return h.canary == canary && fs::weakly_canonical(h.file) == fs::weakly_canonical(file);
    });
}

// `text` with every form of every canary replaced by its name: program output
// shown when a step fails must not carry a key into the test's output either.
inline std::string redacted(std::string text, const std::vector<Canary>& canaries) {
    for (const Canary& c : canaries) {
        for (const Form& f : forms_of(c)) {
            for (const std::string& n : f.needles) {
                if (n.size() < 8) continue;
                for (const bool upper : {false, true}) {
                    std::string needle = n;
                    if (f.view == View::Hex && upper)
                        std::transform(needle.begin(), needle.end(), needle.begin(), [](char ch) {
                            return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                        });
                    else if (upper)
                        continue;
                    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
                        text.replace(at, needle.size(), "<" + c.name + ">");
                }
            }
        }
    }
    return text;
}

// Files under `root` (relative) that are not in `before` and match none of
// the patterns (ECMAScript regular expressions over the relative path).
inline std::vector<std::string> unexpected_files(const fs::path& root, const std::vector<fs::path>& before,
                                                 const std::vector<std::string>& patterns) {
    const std::set<fs::path> old(before.begin(), before.end());
    std::vector<std::regex> res;
    for (const auto& p : patterns) res.emplace_back(p);
    std::vector<std::string> out;
    for (const fs::path& rel : files_under(root)) {
        if (old.count(rel) != 0) continue;
        const std::string s = rel.generic_string();
        if (std::none_of(res.begin(), res.end(), [&](const std::regex& r) { return std::regex_match(s, r); }))
            out.push_back(s);
    }
    return out;
}

}  // namespace zvrk::secrets
