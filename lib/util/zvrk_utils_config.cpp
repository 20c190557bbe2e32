// The INI configuration class: our own reader and writer of the dialect the data
// files are written in. Comment lines, blank lines and the order of sections and
// keys are kept, so a file changed in one value and written back differs only there.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "util/zvrk_files.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBlanks = " \t";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// One line of a section body: a comment or blank line kept as written, or a key.
struct Line {
    bool is_entry = false;
    std::string raw;  // comment or blank line, as written
    std::string key;
    std::string value;                             // the value without its quotes; a list: its text as written
    std::optional<std::vector<std::string>> list;  // set when the value was written as a comma list
    std::string comment;                           // what followed the value: blanks and "# ..." (may be empty)
};

struct Section {
    std::string name;
    std::vector<std::string> leading;  // comment lines directly above the header
    std::string header_comment;        // after "]"
    std::vector<Line> body;

    Line* find(const std::string& key) {
        for (auto& l : body)
            if (l.is_entry && l.key == key) return &l;
        return nullptr;
    }
    const Line* find(const std::string& key) const { return const_cast<Section*>(this)->find(key); }
};

// The value as written, quoted where needed; empty when no quoting can hold it.
std::string quote_value(const std::string& value);

// Text of a value as written after "key = ".
std::string value_text(const Line& l) {
    if (l.list) return l.value;  // a list is written back exactly as it was read
    const std::string quoted = quote_value(l.value);
    // Named by its key only: the value may be key material.
    if (quoted.empty())
        throw Error("configuration value of \"" + l.key + "\" cannot be written: it mixes quote characters");
    return quoted;
}

bool needs_quotes(const std::string& v) {
    if (v.empty()) return true;
    if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return true;
    if (v.back() == '\r') return true;  // unquoted, it would read as the CR of a CR LF line end
    if (v.front() == '"' || v.front() == '\'') return true;
    return v.find_first_of("#,") != std::string::npos;
}

std::string quote_value(const std::string& v) {
    if (!needs_quotes(v)) return v;
    if (v.find('"') == std::string::npos) return "\"" + v + "\"";
    if (v.find('\'') == std::string::npos) return "'" + v + "'";
    // Both quote characters inside: triple quotes, which the reader also knows.
    if (v.find("\"\"\"") == std::string::npos && v.back() != '"') return "\"\"\"" + v + "\"\"\"";
    if (v.find("'''") == std::string::npos && v.back() != '\'') return "'''" + v + "'''";
    return {};  // no quoting holds it
}

class ParseError {
public:
    ParseError(const std::string& file, int line) : prefix_(file + ":" + std::to_string(line) + ": ") {}
    [[noreturn]] void raise(const std::string& what) const { throw Error(prefix_ + what); }

private:
    std::string prefix_;
};

// Reads the value part of "key = value # comment" into the line.
void parse_value(std::string_view text, Line& out, const ParseError& err) {
    std::size_t pos = 0;
    const auto skip_blanks = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    const auto at_end = [&] { return pos >= text.size() || text[pos] == '#'; };
    std::vector<std::string> items;
    bool comma = false;
    std::size_t value_end = 0;  // just past the last character of the value
    skip_blanks();
    const std::size_t value_begin = pos;
    while (!at_end()) {
        const char c = text[pos];
        if (c == '"' || c == '\'') {
            const std::string triple(3, c);
            const std::size_t qlen = text.substr(pos, 3) == triple ? 3 : 1;
            const auto close = text.find(text.substr(pos, qlen), pos + qlen);
            // File and line locate the fault; the value is not quoted, it may be a key.
            if (close == std::string_view::npos) err.raise("unbalanced quote in value");
            items.emplace_back(text.substr(pos + qlen, close - pos - qlen));
            pos = close + qlen;
            value_end = pos;
        } else {
            std::size_t end = pos;
            while (end < text.size() && text[end] != ',' && text[end] != '#') ++end;
            const auto item = trim(text.substr(pos, end - pos));
            items.emplace_back(item);
            if (!item.empty()) value_end = static_cast<std::size_t>(item.data() + item.size() - text.data());
            pos = end;
        }
        skip_blanks();
        if (at_end()) break;
        if (text[pos] != ',') err.raise("unexpected text after a quoted value");
        comma = true;
        ++pos;
        value_end = pos;
        skip_blanks();
    }
    if (pos < text.size()) out.comment = std::string(text.substr(value_end));  // the blanks before "#" too
    if (!comma) {
        out.value = items.empty() ? std::string() : items.front();
        return;
    }
    if (items.size() == 1 && items.front().empty() && value_end == value_begin + 1) items.clear();  // "key = ,"
    out.list = std::move(items);
    out.value = std::string(trim(text.substr(value_begin, value_end - value_begin)));
}

void check_utf8(std::string_view text, const std::string& file) {
    int line = 1;
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n') ++line;
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) throw Error(file + ":" + std::to_string(line) + ": the text is not valid UTF-8");
        i += len;
    }
}

bool valid_name(const std::string& name) {
    return !name.empty() && name.find_first_of("\r\n") == std::string::npos && trim(name) == name;
}

// Secrets (AES keys and IVs, efuse key slots) never reach the console.
bool is_secret_key(const std::string& key) {
    std::string k;
    std::transform(key.begin(), key.end(), std::back_inserter(k),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (k.find("file") != std::string::npos) return false;  // a key file's name, not the key itself
    return k.find("key") != std::string::npos || k.find("secret") != std::string::npos || k == "iv" ||
           k.ends_with("_iv") || k.starts_with("iv_") || k.find("_iv_") != std::string::npos;
}

}  // namespace

struct QZConfigParser::Impl {
    std::string file_name;
    Section top;  // keys and comments before the first section
    std::vector<Section> sections;
    // Position of each section by name: a file of many sections reads in linear time.
    std::unordered_map<std::string, std::size_t> index;

    Section* find(const std::string& name) {
        const auto it = index.find(name);
        return it == index.end() ? nullptr : &sections[it->second];
    }
    void add(Section s) {
        index.emplace(s.name, sections.size());
        sections.push_back(std::move(s));
    }
    void reindex() {
        index.clear();
        for (std::size_t i = 0; i < sections.size(); ++i) index.emplace(sections[i].name, i);
    }
    const Section* find(const std::string& name) const { return const_cast<Impl*>(this)->find(name); }
    std::string where() const { return file_name.empty() ? std::string() : " in " + file_name; }
    Section& need(const std::string& name) {
        Section* s = find(name);
        if (s == nullptr) throw Error("no section [" + name + "]" + where());
        return *s;
    }
    const Section& need(const std::string& name) const { return const_cast<Impl*>(this)->need(name); }

    void parse(std::string_view text, const std::string& name);
    std::string render() const;
};

void QZConfigParser::Impl::parse(std::string_view text, const std::string& name) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark is not content
    check_utf8(text, name);
    top = Section{};
    sections.clear();
    index.clear();
    Section* current = &top;
    // Keys of the current section, for the duplicate check in constant time.
    std::unordered_set<std::string> current_keys;
    int line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view raw = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const ParseError err(name, line_no);
        const auto t = trim(raw);
        if (t.empty() || t.front() == '#') {
            Line l;
            l.raw = std::string(raw);
            current->body.push_back(std::move(l));
            continue;
        }
        if (t.front() == '[') {
            const auto close = t.find(']');
            if (close == std::string_view::npos) err.raise("section header without \"]\": " + std::string(t));
            const std::string sname(trim(t.substr(1, close - 1)));
            if (sname.empty() || sname.find('[') != std::string::npos) err.raise("bad section name: " + std::string(t));
            const auto rest = t.substr(close + 1);
            if (!trim(rest).empty() && trim(rest).front() != '#')
                err.raise("unexpected text after section header: " + std::string(t));
            if (find(sname) != nullptr) err.raise("section [" + sname + "] given twice");
            if (top.find(sname) != nullptr) err.raise("section [" + sname + "] has the name of a top-level key");
            Section s;
            s.name = sname;
            s.header_comment = std::string(rest);
            // Comment lines directly above the header belong to the section.
            auto& prev = current->body;
            auto first = prev.end();
            while (first != prev.begin() && !std::prev(first)->is_entry && !trim(std::prev(first)->raw).empty())
                --first;
            for (auto it = first; it != prev.end(); ++it) s.leading.push_back(it->raw);
            prev.erase(first, prev.end());
            add(std::move(s));
            current = &sections.back();
            current_keys.clear();
            continue;
        }
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) err.raise("expected \"key = value\": " + std::string(t));
        Line l;
        l.is_entry = true;
        l.key = std::string(trim(t.substr(0, eq)));
        if (l.key.empty()) err.raise("a value without a key: " + std::string(t));
        if (!current_keys.insert(l.key).second) {
            err.raise("key \"" + l.key + "\" given twice" +
                      (current == &top ? std::string(" at the top level") : " in section [" + current->name + "]"));
        }
        if (current == &top && find(l.key) != nullptr) err.raise("key \"" + l.key + "\" has the name of a section");
        parse_value(t.substr(eq + 1), l, err);
        current->body.push_back(std::move(l));
    }
}

std::string QZConfigParser::Impl::render() const {
    std::string out;
    const auto emit_body = [&out](const Section& s) {
        for (const auto& l : s.body) {
            if (l.is_entry)
                out += l.key + " = " + value_text(l) + l.comment + "\n";
            else
                out += l.raw + "\n";
        }
    };
    emit_body(top);
    for (const auto& s : sections) {
        for (const auto& c : s.leading) out += c + "\n";
        out += "[" + s.name + "]" + s.header_comment + "\n";
        emit_body(s);
    }
    return out;
}

QZConfigParser::QZConfigParser() : impl_(std::make_unique<Impl>()) {}

QZConfigParser::QZConfigParser(const std::string& file_name) : QZConfigParser() { read(file_name); }

QZConfigParser::QZConfigParser(const QZConfigParser& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

QZConfigParser& QZConfigParser::operator=(const QZConfigParser& other) {
    if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
    return *this;
}

QZConfigParser::QZConfigParser(QZConfigParser&& other) noexcept : impl_(std::move(other.impl_)) {
    other.impl_ = std::make_unique<Impl>();
}

QZConfigParser& QZConfigParser::operator=(QZConfigParser&& other) noexcept {
    if (this != &other) {
        impl_ = std::move(other.impl_);
        other.impl_ = std::make_unique<Impl>();
    }
    return *this;
}

QZConfigParser::~QZConfigParser() = default;

QZConfigParser& QZConfigParser::read(const std::string& file_name) {
    const fs::path path(file_name);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // A missing file is an empty configuration; the first get reports what is missing.
        impl_ = std::make_unique<Impl>();
        impl_->file_name = file_name;
        return *this;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f.is_open() || fs::is_directory(path, ec))
        throw Error("cannot read configuration file " + file_name + ": " + std::strerror(errno != 0 ? errno : EIO));
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw Error("cannot read configuration file " + file_name);
    auto fresh = std::make_unique<Impl>();
    fresh->parse(text, file_name);  // the old content stays when the file is malformed
    fresh->file_name = file_name;
    impl_ = std::move(fresh);
    return *this;
}

QZConfigParser& QZConfigParser::read_string(const std::string& text, const std::string& name_for_errors) {
    auto fresh = std::make_unique<Impl>();
    fresh->parse(text, name_for_errors);
    impl_ = std::move(fresh);
    return *this;
}

std::string QZConfigParser::get(const std::string& section, const std::string& key) const {
    const Line* l = impl_->need(section).find(key);
    if (l == nullptr) throw Error("no key \"" + key + "\" in section [" + section + "]" + impl_->where());
    if (l->value == "\"\"") return {};
    return l->value;
}

std::vector<std::string> QZConfigParser::get_list(const std::string& section, const std::string& key) const {
    const Line* l = impl_->need(section).find(key);
    if (l == nullptr) throw Error("no key \"" + key + "\" in section [" + section + "]" + impl_->where());
    if (l->list) return *l->list;
    if (l->value.empty() || l->value == "\"\"") return {};
    return {l->value};
}

void QZConfigParser::set(const std::string& section, const std::string& key, const std::string& value) {
    Section& s = impl_->need(section);
    if (!valid_name(key) || key.find_first_of("=#") != std::string::npos || key.front() == '[')
        throw Error("not a usable configuration key: \"" + key + "\"");
    if (value.find_first_of("\r\n") != std::string::npos)
        throw Error("configuration value of \"" + key + "\" contains a line break");
    if (Line* l = s.find(key)) {
        l->value = value;
        l->list.reset();
        return;
    }
    Line l;
    l.is_entry = true;
    l.key = key;
    l.value = value;
    // After the last key (or right below the header), so comment lines at the end
    // of the section stay below it.
    const auto last = std::find_if(s.body.rbegin(), s.body.rend(), [](const Line& x) { return x.is_entry; });
    s.body.insert(last.base(), std::move(l));
}

std::vector<std::string> QZConfigParser::sections() const {
    std::vector<std::string> names;
    for (const auto& l : impl_->top.body)
        if (l.is_entry) names.push_back(l.key);
    for (const auto& s : impl_->sections) names.push_back(s.name);
    return names;
}

std::vector<std::string> QZConfigParser::options(const std::string& section) const {
    std::vector<std::string> keys;
    for (const auto& l : impl_->need(section).body)
        if (l.is_entry) keys.push_back(l.key);
    return keys;
}

bool QZConfigParser::has_option(const std::string& section, const std::string& key) const noexcept {
    const Section* s = impl_->find(section);
    return s != nullptr && s->find(key) != nullptr;
}

bool QZConfigParser::has_section(const std::string& section) const noexcept { return impl_->find(section) != nullptr; }

void QZConfigParser::add_section(const std::string& section) {
    if (impl_->find(section) != nullptr) return;
    if (!valid_name(section) || section.find_first_of("[]#") != std::string::npos)
        throw Error("not a usable section name: \"" + section + "\"");
    if (impl_->top.find(section) != nullptr)
        throw Error("section [" + section + "] would have the name of a top-level key");
    Section s;
    s.name = section;
    impl_->add(std::move(s));
}

void QZConfigParser::delete_section(const std::string& section) {
    auto& v = impl_->sections;
    const auto it = std::find_if(v.begin(), v.end(), [&](const Section& s) { return s.name == section; });
    if (it == v.end()) throw Error("no section [" + section + "]" + impl_->where());
    v.erase(it);
    impl_->reindex();
}

void QZConfigParser::update_section_name(const std::string& old_name, const std::string& new_name) {
    const auto names = sections();
    for (const auto& name : names) {
        console_line(name);
        if (name != old_name) continue;
        const Section* old_section = impl_->find(old_name);
        if (old_section == nullptr) continue;  // a top-level key of that name is not a section
        std::string content = "{";
        bool first = true;
        for (const auto& l : old_section->body) {
            if (!l.is_entry) continue;
            content += (first ? "'" : ", '") + l.key + "': '" + (is_secret_key(l.key) ? "****" : l.value) + "'";
            first = false;
        }
        console_line(content + "}");
    }
    Section* old_section = impl_->find(old_name);
    if (old_section == nullptr) throw Error("no section [" + old_name + "] to rename" + impl_->where());
    if (old_name == new_name) return;  // renaming to itself must not delete the section
    if (Section* existing = impl_->find(new_name)) {
        existing->body = old_section->body;
        existing->header_comment = old_section->header_comment;
    } else {
        if (!valid_name(new_name) || new_name.find_first_of("[]#") != std::string::npos)
            throw Error("not a usable section name: \"" + new_name + "\"");
        if (impl_->top.find(new_name) != nullptr)
            throw Error("section [" + new_name + "] would have the name of a top-level key");
        Section moved = *old_section;
        moved.name = new_name;
        impl_->add(std::move(moved));
    }
    delete_section(old_name);
}

void QZConfigParser::write(const std::string& file_name, const std::string& /*mode*/) const {
    const std::string& target = file_name.empty() ? impl_->file_name : file_name;
    if (target.empty()) return;  // nothing was read and no name given
    // Whole or not at all (a reader, another process too, sees the old file or
    // the new one), never onto a device or a FIFO; the file keeps its mode.
    const fs::path path = fs::absolute(target);
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec))  // a configuration never makes folders
        throw Error("cannot write configuration file " + path.string() + ": " + std::strerror(ENOENT));
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    const std::string text = impl_->render();
    replace_file_whole(path.string(), as_bytes(text), mode);
}

const std::string& QZConfigParser::file_name() const { return impl_->file_name; }

std::string config_value_text(double value) { return print_text(value); }

void Update_Cfg(QZConfigParser& cfg, const std::string& section, const std::string& key, const std::string& value) {
    cfg.set(section, key, value);
}

}  // namespace zvrk
