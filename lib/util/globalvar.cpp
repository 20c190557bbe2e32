/*
 * Holds the state shared across the process: a GlobalVar whose three fields are each copied in or
 * replaced whole under one mutex, a separate name-to-std::any store behind its own lock, and fixed
 * per-family tables of option names. Each table is a function-local static built on its first
 * call, so no setup order is needed. all() maps each list name to a pointer at one of these
 * statics, and find_option_list resolves the list name and then the family, returning nullptr on
 * either miss. Getters return copies, so a caller never holds a reference into guarded state.
 */
#include "util/globalvar.hpp"

namespace zvrk {

// The copy is taken under the lock, so a concurrent set_type_chip cannot leave a half-replaced
// pair in the result.
ChipPair GlobalVar::type_chip() const {
    std::lock_guard lock(mutex_);
    return type_chip_;
}

void GlobalVar::set_type_chip(ChipPair pair) {
    std::lock_guard lock(mutex_);
    type_chip_ = std::move(pair);
}

// The whole settings map is copied out; the caller works on its own copy.
StationSettings GlobalVar::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void GlobalVar::set_values(StationSettings values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
}

// Copies the shared_ptr, so the parser stays alive for this caller even if set_cfg replaces it
// afterwards.
std::shared_ptr<QZConfigParser> GlobalVar::cfg() const {
    std::lock_guard lock(mutex_);
    return cfg_;
}

void GlobalVar::set_cfg(std::shared_ptr<QZConfigParser> cfg) {
    std::lock_guard lock(mutex_);
    cfg_ = std::move(cfg);
}

// A function-local static is built once on first call, thread-safely, and lives until exit.
GlobalVar& global_var() {
    static GlobalVar holder;
    return holder;
}

namespace {

// The store has its own mutex, independent of GlobalVar's, so locking one never waits on the
// other.
struct Store {
    std::mutex mutex;
    std::map<std::string, std::any> values;
};
Store& store() {
    static Store s;
    return s;
}

// Lists that are the same for all three families.
OptionLists same_for_all(const std::vector<std::string>& names) {
    // Each family gets its own copy of the same names, e.g. key_sel gives "zv31x", "zv320" and
    // "zv330" each {"0","1","2","3"}.
    return {{"zv31x", names}, {"zv320", names}, {"zv330", names}};
}

}  // namespace

// Drops every stored name and value.
void _init() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.values.clear();
}

// A second set under the same name replaces the first; a name is never held twice.
void set_value(const std::string& name, std::any value) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.values[name] = std::move(value);
}

std::optional<std::any> get_value(const std::string& name) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    const auto it = s.values.find(name);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
}

// The default is used only when the name is absent: a stored empty std::any is returned as it is.
std::any get_value(const std::string& name, std::any defValue) {
    auto v = get_value(name);
    return v ? std::move(*v) : std::move(defValue);
}

namespace family_options {

// The position is the code, and it differs by family: code 1 is "32M" for "zv31x" but "24M" for
// "zv320".
const OptionLists& xtal_type() {
    static const OptionLists lists = {
        {"zv31x", {"None", "32M", "38.4M", "40M", "26M", "52M"}},
        {"zv320", {"None", "24M", "32M", "38.4M", "40M", "26M", "RC32M"}},
        {"zv330", {"None", "32M", "RC32M"}},
    };
    return lists;
}

// Built once from xtal_type, keeping its order: "zv330" gives {"XTAL_None", "XTAL_32M",
// "XTAL_RC32M"}.
const OptionLists& xtal_type_() {
    static const OptionLists lists = [] {
        OptionLists out;
        for (const auto& [family, names] : xtal_type()) {
            auto& prefixed = out[family];
            for (const auto& n : names) prefixed.push_back("XTAL_" + n);
        }
        return out;
    }();
    return lists;
}

const OptionLists& pll_clk() {
    static const OptionLists lists = {
        {"zv31x", {"50M", "120M", "160M", "192M"}},
        {"zv320", {"RC32M", "XTAL", "48M", "120M", "160M", "192M"}},
        {"zv330", {"RC32M", "XTAL", "57P6M", "96M", "144M"}},
    };
    return lists;
}

const OptionLists& encrypt_type() {
    static const OptionLists lists = same_for_all({"None", "AES128", "AES256", "AES192"});
    return lists;
}

const OptionLists& key_sel() {
    static const OptionLists lists = same_for_all({"0", "1", "2", "3"});
    return lists;
}

const OptionLists& sign_type() {
    static const OptionLists lists = same_for_all({"None", "ECC"});
    return lists;
}

const OptionLists& cache_way_disable() {
    static const OptionLists lists = same_for_all({"None", "OneWay", "TwoWay", "ThreeWay", "FourWay"});
    return lists;
}

const OptionLists& flash_clk_type() {
    static const OptionLists lists = {
        {"zv31x", {"120M", "80M", "FDIV2", "96M", "XTAL", "50M"}},
        {"zv320", {"120M", "XTAL", "48M", "80M", "BCLK", "96M"}},
        {"zv330", {"144M", "XCLK", "57P6M", "72M", "BCLK", "96M"}},
    };
    return lists;
}

const OptionLists& crc_ignore() {
    static const OptionLists lists = same_for_all({"False", "True"});
    return lists;
}

const OptionLists& hash_ignore() {
    static const OptionLists lists = same_for_all({"False", "True"});
    return lists;
}

const OptionLists& img_type() {
    static const OptionLists lists = {
        {"zv31x", {"CPU0", "CPU1", "SingleCPU", "ZVSP_Boot2", "RAW"}},
        {"zv320", {"SingleCPU", "ZVSP_Boot2", "RAW"}},
        {"zv330", {"SingleCPU", "ZVSP_Boot2", "RAW"}},
    };
    return lists;
}

const OptionLists& boot_src() {
    static const OptionLists lists = {
        {"zv31x", {"Flash", "UART/SDIO"}},
        {"zv320", {"Flash", "UART/SDIO"}},
        {"zv330", {"Flash", "UART/USB"}},
    };
    return lists;
}

const OptionLists& cpu_type() {
    static const OptionLists lists = {{"zv31x", {"CPU0", "CPU1"}}};
    return lists;
}

// std::less<> lets find take a string_view without building a std::string; the pointers stay valid
// because they point at function statics.
const std::map<std::string, const OptionLists*, std::less<>>& all() {
    static const std::map<std::string, const OptionLists*, std::less<>> lists = {
        {"xtal_type", &xtal_type()},
        {"xtal_type_", &xtal_type_()},
        {"pll_clk", &pll_clk()},
        {"encrypt_type", &encrypt_type()},
        {"key_sel", &key_sel()},
        {"sign_type", &sign_type()},
        {"cache_way_disable", &cache_way_disable()},
        {"flash_clk_type", &flash_clk_type()},
        {"crc_ignore", &crc_ignore()},
        {"hash_ignore", &hash_ignore()},
        {"img_type", &img_type()},
        {"boot_src", &boot_src()},
        {"cpu_type", &cpu_type()},
    };
    return lists;
}

}  // namespace family_options

// Example: ("cpu_type", "zv320") finds the list but not the family, so the result is nullptr.
const std::vector<std::string>* find_option_list(std::string_view list, std::string_view family) noexcept {
    const auto& lists = family_options::all();
    const auto l = lists.find(list);
    if (l == lists.end()) return nullptr;
    const auto f = l->second->find(family);
    return f == l->second->end() ? nullptr : &f->second;
}

}  // namespace zvrk
