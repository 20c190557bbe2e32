#pragma once
// Shared values carried between the station window, the production flow and the
// loader engine, and the per-family lists of the boot header's option names.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// One station setting: text, a whole number, a flag or a real number.
using SettingValue = std::variant<std::string, long long, bool, double>;
using SettingsTable = std::map<std::string, SettingValue>;
// The station settings: one table "param" whose keys begin with "mfg_".
using StationSettings = std::map<std::string, SettingsTable>;

// (chip_name, chip_type): the chip directory and the family code.
using ChipPair = std::pair<std::string, std::string>;

// The process-wide holder. Every field is read and replaced whole under one
// lock: the window thread and the workers use it at the same time.
class GlobalVar {
public:
    ChipPair type_chip() const;
    void set_type_chip(ChipPair pair);

    StationSettings values() const;
    void set_values(StationSettings values);

    // Empty when no configuration was stored.
    std::shared_ptr<QZConfigParser> cfg() const;
    void set_cfg(std::shared_ptr<QZConfigParser> cfg);

private:
    mutable std::mutex mutex_;
    ChipPair type_chip_{"zv320", "zv320"};
    StationSettings values_;
    std::shared_ptr<QZConfigParser> cfg_;
};

// The one holder of the process, created on first use.
GlobalVar& global_var();

// General name-to-value store.
void _init();  // empties the store
void set_value(const std::string& name, std::any value);
std::optional<std::any> get_value(const std::string& name);  // absent when unknown
std::any get_value(const std::string& name, std::any defValue);

// Per-family option lists: family code -> names of the codes in code order
// (the entry at position 0 names code 0).
using OptionLists = std::map<std::string, std::vector<std::string>, std::less<>>;

namespace family_options {
const OptionLists& xtal_type();
const OptionLists& xtal_type_();  // each xtal_type entry prefixed "XTAL_"
const OptionLists& pll_clk();
const OptionLists& encrypt_type();
const OptionLists& key_sel();
const OptionLists& sign_type();
const OptionLists& cache_way_disable();
const OptionLists& flash_clk_type();
const OptionLists& crc_ignore();
const OptionLists& hash_ignore();
const OptionLists& img_type();
const OptionLists& boot_src();
const OptionLists& cpu_type();  // only "zv31x", also the chip directory of that name
// Every list by its name ("xtal_type", ..., "cpu_type", "xtal_type_").
const std::map<std::string, const OptionLists*, std::less<>>& all();
}  // namespace family_options

// The list `list` of a family code or chip directory name; nullptr when that
// list or that name has none (cpu_type of "zv320", an unknown family).
const std::vector<std::string>* find_option_list(std::string_view list, std::string_view family) noexcept;

}  // namespace zvrk
