#pragma once
// A small JSON reader and writer for board record lines. Every text it hands
// out is valid UTF-8 without NUL: bytes that are no UTF-8 and the escape
// \u0000 become U+FFFD, so a record with a raw file name can still be stored
// and shown (the database refuses both).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zvrk::records {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonNumber {
    double value = 0;
    std::string text;  // as written, so whole numbers keep every digit
};

struct JsonValue {
    std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> v = nullptr;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const JsonNumber* number() const { return std::get_if<JsonNumber>(&v); }
    const bool* flag() const { return std::get_if<bool>(&v); }
    const JsonArray* array() const { return std::get_if<JsonArray>(&v); }
    const JsonObject* object() const { return std::get_if<JsonObject>(&v); }
    // The member `key` of an object; none for another value or a missing key.
    const JsonValue* find(std::string_view key) const;
};

// The value of one JSON text; none when it is no valid JSON (or has more than
// one value, or nests deeper than 64 levels).
std::optional<JsonValue> parse_json(std::string_view text);

// `s` as a JSON string literal; `s` must be valid UTF-8 (parse_json's texts are).
std::string json_quote(std::string_view s);
// A value as compact JSON text.
std::string json_text(const JsonValue& v);
// `s` with every byte sequence that is no UTF-8, and NUL, replaced by U+FFFD.
std::string clean_utf8(std::string_view s);

}  // namespace zvrk::records
