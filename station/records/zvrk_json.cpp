// JSON for record lines: a recursive reader with a depth bound, and a writer.
#include "station/records/zvrk_json.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/zvrk_utils.hpp"

namespace zvrk::records {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";
// Each array or object passes depth + 1 to its items and value() refuses anything past this bound,
// so a deeply nested input fails instead of exhausting the stack.
constexpr int kMaxDepth = 64;

// Code points that cannot be stored as UTF-8 text (NUL, surrogate halves, anything past U+10FFFF)
// turn into kReplacement; all others are encoded by append_utf8.
void append_code_point(std::string& out, unsigned cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out += kReplacement;
    } else {
        zvrk::append_utf8(out, static_cast<char32_t>(cp));
    }
}

// Length of the valid UTF-8 sequence at s[i] (not NUL), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // The caller keeps i below s.size(); the lead byte is read without a bounds check.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned cp = 0;
    // Lead bytes C0 and C1 fall through to the refusal below, since they could only start overlong
    // two-byte forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so the caller replaces only its
    // lead byte and rescans what follows.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // The whole input must be one value with only whitespace after it; "1 2" or "{} x" yields
    // none.
    std::optional<JsonValue> document() {
        JsonValue v;
        if (!value(v, 0)) return std::nullopt;
        skip_space();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Matches only the exact lowercase words, so "True" falls through to number() and fails there.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool value(JsonValue& out, int depth) {
        if (depth > kMaxDepth) return false;
        skip_space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            std::string t;
            if (!string(t)) return false;
            out.v = std::move(t);
            return true;
        }
        if (literal("true")) {
            out.v = true;
            return true;
        }
        if (literal("false")) {
            out.v = false;
            return true;
        }
        if (literal("null")) {
            out.v = nullptr;
            return true;
        }
        return number(out);
    }
    // Keeps JSON's grammar: an optional minus, then either a lone 0 or digits without a leading
    // zero, then an optional fraction and exponent. For "012" only "0" is taken, and the leftover
    // "12" makes the enclosing array, object or document fail. A plus sign or a bare "." is
    // refused.
    bool number(JsonValue& out) {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        const auto digits = [&] {
            const std::size_t d = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ > d;
        };
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        JsonNumber n;
        n.text = std::string(s_.substr(start, i_ - start));
        // The text was already checked against the grammar, so strtod reads all of it; the exact
        // spelling is kept in text for json_text to write back.
        n.value = std::strtod(n.text.c_str(), nullptr);
        out.v = std::move(n);
        return true;
    }
    // Advances i_ past each digit it reads, so a failure leaves the position mid-escape; callers
    // then fail the whole parse.
    bool hex4(unsigned& cp) {
        if (i_ + 4 > s_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') {
                cp |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                cp |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                cp |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    bool string(std::string& out) {
        ++i_;  // the opening quote
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control characters must be escaped inside JSON strings, so an unescaped newline
            // or tab fails the parse.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                const std::size_t n = utf8_length(s_, i_);
                if (n == 0) {
                    out += kReplacement;
                    ++i_;
                } else {
                    out.append(s_.substr(i_, n));
                    i_ += n;
                }
                continue;
            }
            if (++i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        const std::size_t back = i_;
                        i_ += 2;
                        unsigned low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            i_ = back;  // a lone high half; the next escape stands alone
                        }
                    }
                    append_code_point(out, cp);
                    break;
                }
                default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    bool array(JsonValue& out, int depth) {
        ++i_;
        JsonArray a;
        skip_space();
        // An empty array returns without calling value(), so it needs no depth of its own.
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            out.v = std::move(a);
            return true;
        }
        for (;;) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            a.push_back(std::move(item));
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            // Anything other than a comma or the closing bracket fails, which also refuses a
            // trailing comma such as "[1,]", because value() then finds no value.
            if (s_[i_] != ']') return false;
            ++i_;
            out.v = std::move(a);
            return true;
        }
    }
    bool object(JsonValue& out, int depth) {
        ++i_;
        JsonObject o;
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            out.v = std::move(o);
            return true;
        }
        for (;;) {
            skip_space();
            if (i_ >= s_.size() || s_[i_] != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            // Members stay in input order and duplicate keys are all kept; find() returns the
            // first match.
            o.emplace_back(std::move(key), std::move(item));
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != '}') return false;
            ++i_;
            out.v = std::move(o);
            return true;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// A linear scan, which returns the first member with a matching key.
const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* o = object();
    if (o == nullptr) return nullptr;
    for (const auto& [k, v] : *o) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Each call builds a fresh Parser, so there is no state shared between calls.
std::optional<JsonValue> parse_json(std::string_view text) { return Parser(text).document(); }

// Used for text from outside JSON, such as a raw file name, to give it the same guarantee
// parse_json gives its strings. For the bytes 41 FF 42 the result is A, kReplacement, B.
std::string clean_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", u);
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

// Numbers are written from the text they were read with, so a large whole number survives a round
// trip without passing through double.
std::string json_text(const JsonValue& v) {
    if (v.is_null()) return "null";
    if (const auto* b = v.flag()) return *b ? "true" : "false";
    if (const auto* n = v.number()) return n->text;
    if (const auto* t = v.text()) return json_quote(*t);
    std::string out;
    if (const auto* a = v.array()) {
        out = "[";
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i != 0) out += ",";
            out += json_text((*a)[i]);
        }
        return out + "]";
    }
    // Every other variant alternative has returned above, so o is not null here.
    const auto* o = v.object();
    out = "{";
    for (std::size_t i = 0; i < o->size(); ++i) {
        if (i != 0) out += ",";
        out += json_quote((*o)[i].first) + ":" + json_text((*o)[i].second);
    }
    return out + "}";
}

}  // namespace zvrk::records
