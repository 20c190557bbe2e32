// Board record lines: the fields the sink and the report use, with the station
// and id of old records derived from where the line sits.
#include "station/records/zvrk_record_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "station/records/zvrk_pg.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk::records {

namespace {

// A missing member and a member of another kind both give empty text, which callers treat as
// absent.
std::string text_of(const JsonValue& obj, std::string_view key) {
    const JsonValue* v = obj.find(key);
    if (v == nullptr) return {};
    if (const auto* t = v->text()) return *t;
    return {};
}

std::optional<long long> whole_of(const JsonValue& obj, std::string_view key) {
    const JsonValue* v = obj.find(key);
    if (v == nullptr || v->number() == nullptr) return std::nullopt;
    const double d = v->number()->value;
    // Only finite whole numbers are taken: 3.0 gives 3, while 3.5, a string or a huge value gives
    // none.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<long long>(d);
}

// Only the members named, each only with the kind of value it has in a record.
JsonValue pick(const JsonValue& from, const std::vector<std::string_view>& texts,
               const std::vector<std::string_view>& numbers, const std::vector<std::string_view>& flags) {
    // Every named key is emitted, texts first, then numbers, then flags, with JSON null where the
    // source lacks the key or holds another kind: {"size":"12"} yields size null.
    JsonObject out;
    for (const auto k : texts) {
        const JsonValue* v = from.find(k);
        out.emplace_back(std::string(k), v != nullptr && v->text() != nullptr ? *v : JsonValue{});
    }
    for (const auto k : numbers) {
        const JsonValue* v = from.find(k);
        out.emplace_back(std::string(k), v != nullptr && v->number() != nullptr ? *v : JsonValue{});
    }
    for (const auto k : flags) {
        const JsonValue* v = from.find(k);
        out.emplace_back(std::string(k), v != nullptr && v->flag() != nullptr ? *v : JsonValue{});
    }
    return JsonValue{std::move(out)};
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February, and with them the leap day, fall at
    // the end of the previous year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1: March 1 gives (0 + 2) / 5 + 1 - 1 = 0, and January 1
    // gives (153 * 10 + 2) / 5 + 0 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Day within the 400-year era: 365 per year plus one day per fourth year, minus one per
    // hundredth; days_from_civil(1970, 1, 1) traces to 4 * 146097 + 135080 - 719468 = 0.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month;
    unsigned day;
};
// The civil date of a day since 1970-01-01 (proleptic Gregorian).
Civil civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The subtracted and added quotients remove the era's leap days before dividing by 365, so the
    // last day of a leap year still maps to its own year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // `mp` counts months from March, so mp 10 and 11 are January and February, which belong to the
    // following year; hence the + (m <= 2) in the year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<long long>(yoe) + era * 400 + (m <= 2), m, d};
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    // Fails when the field would run past the end of `s`; `out` may hold a partial value after a
    // failure.
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::vector<std::string> LineRecord::digests() const {
    std::vector<std::string> out;
    if (const auto* a = files.array()) {
        for (const auto& f : *a) {
            const JsonValue* s = f.find("sha256");
            out.push_back(s != nullptr && s->text() != nullptr ? *s->text() : std::string());
        }
    }
    return out;
}

std::optional<long long> parse_iso_time(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // Fields are checked only against fixed ranges; a second of 60 is admitted for a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t i = 19;
    int ms = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // Only the first three fraction digits count: ".5" gives 500 ms and ".1234" gives 123,
        // since `scale` reaches 0 after the third digit.
        int scale = 100;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ms += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    int offset_min = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(s, i + 1, 2, oh)) return std::nullopt;
        std::size_t j = i + 3;
        // The colon in the offset is optional, so "+05:30" and "+0530" read the same.
        if (j < s.size() && s[j] == ':') ++j;
        if (!digits(s, j, 2, om)) return std::nullopt;
        i = j + 2;
        if (oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted below: "12:00:00+02:00" gives 120 minutes, that is 10:00:00
        // UTC.
        offset_min = sign * (oh * 60 + om);
    } else {
        return std::nullopt;  // a time without its offset is no point in time
    }
    // Any text after the offset makes the whole string unreadable.
    if (i != s.size()) return std::nullopt;
    const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const long long secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_min * 60LL;
    return secs * 1000 + ms;
}

std::optional<LineRecord> read_record_line(std::string_view line, const LineOrigin& origin) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto doc = parse_json(line);
    if (!doc || doc->object() == nullptr) return std::nullopt;
    const JsonValue& o = *doc;
    LineRecord r;
    const auto time = parse_iso_time(text_of(o, "time"));
    const auto slot = whole_of(o, "slot");
    r.result = text_of(o, "result");
    // A record needs a valid time, a slot from 0 to INT_MAX and a non-empty result; anything less
    // is no record.
    if (!time || !slot || *slot < 0 || *slot > INT_MAX || r.result.empty()) return std::nullopt;
    r.time_ms = *time;
    r.slot = static_cast<int>(*slot);
    r.station = text_of(o, "station");
    if (r.station.empty()) r.station = clean_utf8(origin.station);
    r.id = text_of(o, "id");
    if (r.id.empty()) {
        // The line's own hash too: two working directories of one station
        // (or two stations of one name) have files of the same name.
        std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
        // The hash covers the line after its line breaks are stripped, so the same line read with
        // or without "\r" gets the same id.
        for (const char c : line) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        char hash[24];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
        r.id = r.station + "/" + clean_utf8(origin.file_name) + "/" + std::to_string(origin.offset) + "/" + hash;
    }
    r.interface = text_of(o, "interface");
    r.device = text_of(o, "device");
    r.chip = text_of(o, "chip");
    r.family = text_of(o, "family");
    r.mac = text_of(o, "mac");
    r.jedec_id = text_of(o, "jedec_id");
    JsonArray files;
    if (const JsonValue* f = o.find("files"); f != nullptr && f->array() != nullptr) {
        for (const auto& item : *f->array()) {
            // Array items that are not objects are dropped rather than kept as nulls.
            if (item.object() == nullptr) continue;
            files.push_back(pick(item, {"file", "address", "sha256"}, {"size"}, {"digest_matched"}));
        }
    }
    r.files = JsonValue{std::move(files)};
    if (const JsonValue* e = o.find("efuse"); e != nullptr && e->object() != nullptr)
        r.efuse = pick(*e, {"file", "data_sha256", "mask_sha256"}, {}, {"written"});
    // A missing attempts count gives 0; a negative one is raised to 0, a larger one capped at
    // INT_MAX.
    r.attempts = static_cast<int>(std::clamp<long long>(whole_of(o, "attempts").value_or(0), 0, INT_MAX));
    r.duration_ms = whole_of(o, "duration_ms").value_or(0);
    r.status = text_of(o, "status");
    r.error_code = text_of(o, "error_code");
    r.error_message = text_of(o, "error_message");
    // A known error code with no message of its own takes its text from the
    // eflash_loader_error_code table.
    if (r.error_message.empty() && !r.error_code.empty()) {
        const auto& table = eflash_loader_error_code();
        if (const auto it = table.find(r.error_code); it != table.end()) r.error_message = it->second;
    }
    return r;
}

void append_copy_row(std::string& out, const LineRecord& r) {
    const auto text = [&](const std::string& v) {
        append_copy_text(out, v);
        out += '\t';
    };
    const auto text_or_null = [&](const std::string& v) {
        if (v.empty()) {
            // "\N" is COPY's NULL; text() escapes backslashes, so a value that literally reads
            // "\N" is never taken for NULL.
            out += "\\N\t";
        } else {
            text(v);
        }
    };
    const auto whole = [&](long long v) {
        out += std::to_string(v);
        out += '\t';
    };
    // This order must match kCopyColumns field for field: 18 values, each but the last followed by
    // a tab.
    text(r.id);
    text(r.station);
    text(timestamp_text(r.time_ms));
    whole(r.slot);
    text(r.interface);
    text(r.device);
    text(r.chip);
    text(r.family);
    text_or_null(r.mac);
    text_or_null(r.jedec_id);
    text(json_text(r.files));
    if (r.efuse.is_null()) {
        out += "\\N\t";
    } else {
        text(json_text(r.efuse));
    }
    whole(r.attempts);
    whole(r.duration_ms);
    text(r.result);
    text(r.status);
    text(r.error_code);
    // The last field gets no tab; the line feed ends the row.
    append_copy_text(out, r.error_message);
    out += '\n';
}

std::string timestamp_text(long long ms) {
    const long long day_ms = 86400000;
    // Floor division: ms = -1 gives days = -1 and in_day = 86399999, that is 1969-12-31
    // 23:59:59.999.
    const long long days = ms / day_ms - (ms % day_ms < 0);
    const long long in_day = ms - days * day_ms;
    const Civil c = civil_from_days(days);
    // The year before 1 is 1 BC: the database counts no year 0.
    const bool bc = c.year <= 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld+00%s", bc ? 1 - c.year : c.year,
                  c.month, c.day, in_day / 3600000, in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000,
                  bc ? " BC" : "");
    return buf;
}

std::string host_station_name() {
    // The zero-filled buffer and a length one short leave a terminating zero even when the name is
    // cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return clean_utf8(name);
}

}  // namespace zvrk::records
