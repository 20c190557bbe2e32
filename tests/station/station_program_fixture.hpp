#pragma once
// The station program without a window, on boards of zvrk_board_sim, with a
// data tree of its own: the chip's images built once, an efuse image with a
// lock word, and what each board holds afterwards compared with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "station/zvrk_station_settings.hpp"
#include "util/zvrk_utils.hpp"
#include "utils/child_process.hpp"
#include "utils/temp_dir.hpp"

namespace zvrk::station::testing {

namespace fs = std::filesystem;

inline std::vector<std::string> text_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A text or null field of one board record line ("" for null or absent).
inline std::string record_field(const std::string& line, const std::string& key) {
    const std::string quoted = "\"" + key + "\":\"";
    auto at = line.find(quoted);
    if (at == std::string::npos) return "";
    at += quoted.size();
    return line.substr(at, line.find('"', at) - at);
}
inline int record_slot(const std::string& line) {
    const auto at = line.find("\"slot\":");
    return at == std::string::npos ? 0 : std::stoi(line.substr(at + 7));
}

// The board records a station run left in its working directory's log/.
inline std::vector<std::string> station_records(const fs::path& work) {
    std::vector<std::string> out;
    if (!fs::exists(work / "log")) return out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(work / "log"))
        if (e.path().extension() == ".jsonl") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        for (auto& l : text_lines(f))
            if (!l.empty()) out.push_back(std::move(l));
    return out;
}

// What the station is to put on every board: the chip's built firmware image
// at 0x2000, and an efuse image whose lock word locks the field it writes.
class StationProgram {
public:
    static constexpr std::uint32_t kImageAddress = 0x2000;

    StationProgram() {
        const fs::path bin = test::bin_dir();
        fs::create_directories(app());
        fs::copy(bin / "zv320", app() / "zv320", fs::copy_options::recursive);
        fs::copy(bin / "common", app() / "common", fs::copy_options::recursive);
        fs::create_directories(work());
        efuse_.assign(128, 0);
        mask_.assign(128, 0);
        const Bytes field{0xA5, 0x5A, 0x3C, 0xC3};  // sw_usage_0, bytes 16-19
        for (std::size_t i = 0; i < field.size(); ++i) {
            efuse_[16 + i] = field[i];
            mask_[16 + i] = 0xFF;
        }
        efuse_[126] = mask_[126] = 0x02;  // its write lock: bit 17 of the lock word
        write_file_bytes(dir_.file("efuse.bin"), efuse_);
        write_file_bytes(dir_.file("efuse_mask.bin"), mask_);
    }

    fs::path app() const { return dir_.path() / "app"; }
    fs::path work() const { return dir_.path() / "work"; }
    const TempDir& dir() const { return dir_; }
    fs::path loader_config() const { return app() / "zv320" / "eflash_loader" / "eflash_loader_cfg.conf"; }

    // Sets a key of the chip's loader configuration file.
    void set_loader_key(const std::string& key, const std::string& value) const {
        std::vector<std::string> lines = text_lines(loader_config());
        bool done = false;
        for (auto& l : lines) {
            if (l.rfind(key + " =", 0) == 0) {
                l = key + " = " + value;
                done = true;
            }
        }
        ASSERT_TRUE(done) << key;
        std::ofstream out(loader_config(), std::ios::trunc);
        for (const auto& l : lines) out << l << '\n';
    }

    Settings settings(const std::vector<std::string>& ports, bool autoburn) const {
        Settings s;
        s.chip = "ZV320/322";
        s.mode = 0;
        s.flash = true;
        s.efuse = true;
        s.uartspeed = 4;  // 2,000,000 baud
        s.autoburn = autoburn;
        s.address = "0x2000";
        s.imgpath_flash = (app() / "zv320" / "img_create" / "img.bin").string();
        s.imgpath_efuse = dir_.file("efuse.bin");
        for (std::size_t i = 0; i < ports.size(); ++i) s.slots[i] = {true, ports[i], ""};
        return s;
    }

    // The chip's images, built by the station program itself.
    void build() {
        save_settings(settings({}, false), (work() / "config.toml").string());
        test::ChildProcess p(test::bin_dir() / "zelvor_mass_production_tool", {"--build", "--app-dir", app().string()},
                             work(), dir_.path() / "build.out");
        ASSERT_EQ(p.wait(std::chrono::seconds(120)), 0) << p.output();
        image_ = read_file_bytes((app() / "zv320" / "img_create" / "img.bin").string());
        ASSERT_FALSE(image_.empty());
    }

    test::ChildProcess station(const std::vector<std::string>& ports, bool autoburn, const std::string& out) const {
        save_settings(settings(ports, autoburn), (work() / "config.toml").string());
        return test::ChildProcess(test::bin_dir() / "zelvor_mass_production_tool",
                                  {"--headless", "--app-dir", app().string()}, work(), dir_.path() / out);
    }

    // A board's dump holds exactly the image at its address (nothing else
    // written) and the efuse data under its mask (no other bit set).
    bool holds_image(const fs::path& dump) const {
        const auto ranges = text_lines(dump / "flash_ranges.txt");
        if (ranges.size() != 1) return false;
        std::istringstream in(ranges[0]);
        std::string start_text, length_text;
        in >> start_text >> length_text;
        const auto start = static_cast<std::uint32_t>(std::stoul(start_text, nullptr, 16));
        const auto length = static_cast<std::uint32_t>(std::stoul(length_text, nullptr, 16));
        if (start > kImageAddress || kImageAddress + image_.size() > std::uint64_t{start} + length) return false;
        const Bytes flash = read_file_bytes((dump / ("flash_" + start_text.substr(2) + ".bin")).string());
        const auto at = kImageAddress - start;
        if (!std::equal(image_.begin(), image_.end(), flash.begin() + at)) return false;
        const Bytes efuse = read_file_bytes((dump / "efuse.bin").string());
        for (std::size_t i = 0; i < efuse.size(); ++i) {
            const std::uint8_t want = i < efuse_.size() ? efuse_[i] & mask_[i] : 0;
            if (efuse[i] != want) return false;
        }
        return true;
    }
    const Bytes& image() const { return image_; }

private:
    TempDir dir_;
    Bytes image_;
    Bytes efuse_;
    Bytes mask_;
};

// The simulator program with `n` boards, its ports file and dump in `dir`.
struct SimProgram {
    SimProgram(const fs::path& dir, int n, std::vector<std::string> extra) {
        fs::create_directories(dir);
        std::vector<std::string> args{"--family",     "zv320",
                                      "--boards",     std::to_string(n),
                                      "--ports-file", (dir / "ports.txt").string(),
                                      "--dump",       (dir / "dump").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process.emplace(test::bin_dir() / "zvrk_board_sim", args, dir, dir / "sim.out");
        ports = test::read_ports_file(dir / "ports.txt");
    }
    // Ends it; its dump is then written.
    int stop() {
        process->signal(SIGTERM);
        return process->wait(std::chrono::seconds(60));
    }
    std::optional<test::ChildProcess> process;
    std::vector<std::string> ports;
};

}  // namespace zvrk::station::testing
