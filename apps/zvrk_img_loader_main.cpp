// zvrk_img_loader [--chip TYPE] PORT FILE1 [FILE2]: loads one or two interface
// images into a chip's RAM through its boot ROM at 115200 baud and runs them.
#include <filesystem>
#include <string>
#include <vector>

#include "bootrom/zvrk_img_loader.hpp"
#include "util/zvrk_app_dir.hpp"

namespace {

// Statuses 1 and 2 keep a failed load apart from a bad command line; success is 0.
constexpr int kExitLoadFailed = 1;
constexpr int kExitUsage = 2;

void print_usage() {
    zvrk::console_line("usage: zvrk_img_loader [--chip zv31x|zv320|zv330] PORT FILE1 [FILE2]");
    zvrk::console_line("  loads FILE1 (and FILE2) through the boot rom on serial port PORT at 115200 baud and runs it");
    zvrk::console_line(
        "  exit status: 0 when the image was loaded and runs, 1 when the load failed, 2 on a usage error");
    zvrk::console_line(zvrk::kAppDirHelp);
}

// A name typed on the command line means a file seen from the current directory
// when one is there; otherwise it is a data file under the program's directory.
std::string command_line_file(const std::string& name) {
    // An empty name comes back unchanged.
    if (name.empty()) return name;
    const std::filesystem::path p(name);
    std::error_code ec;
    // A relative name that exists from the current directory becomes absolute, so it still names
    // the same file wherever the loader looks later; an error while checking counts as not found,
    // and every other name, absolute ones included, goes on as typed.
    if (p.is_relative() && std::filesystem::exists(p, ec)) return std::filesystem::absolute(p, ec).string();
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = zvrk::setup_app_dir(argc, argv)) return rc;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string chip_type = "zv31x";
    std::vector<std::string> words;
    // --chip may stand anywhere and may repeat, the last one counting; every other word, an
    // unknown option like "--baud" included, is kept as a positional word.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help ends the run with status 0 wherever it stands, even after other words.
        if (a == "--help" || a == "-h") {
            print_usage();
            return 0;
        }
        if (a == "--chip") {
            if (i + 1 >= args.size()) {
                zvrk::console_line("zvrk_img_loader: --chip needs a chip type");
                print_usage();
                return kExitUsage;
            }
            chip_type = args[++i];
            if (chip_type != "zv31x" && chip_type != "zv320" && chip_type != "zv330") {
                zvrk::console_line("zvrk_img_loader: unknown chip type " + chip_type);
                print_usage();
                return kExitUsage;
            }
            continue;
        }
        words.push_back(a);
    }
    // The words are PORT, FILE1 and an optional FILE2; "ttyUSB0 a.bin" gives two, "ttyUSB0" alone
    // is a usage error.
    if (words.size() != 2 && words.size() != 3) {
        zvrk::console_line("zvrk_img_loader: expected PORT FILE1 [FILE2], got " + std::to_string(words.size()) +
                           " argument(s)");
        print_usage();
        return kExitUsage;
    }
    // The port, words[0], is passed as typed; only the file names go through command_line_file.
    const std::string file1 = command_line_file(words[1]);
    const std::string file2 = words.size() == 3 ? command_line_file(words[2]) : std::string();
    try {
        zvrk::ZVRK_Img_Loader loader(chip_type);
        // Both rates are fixed at 115200, and file2 is an empty string when only one image was
        // given.
        const bool ok = loader.img_load_process(words[0], 115200, 115200, file1, file2);
        if (!ok) {
            zvrk::printf("image load failed");
            return kExitLoadFailed;
        }
        zvrk::printf("image load success");
        return 0;
    } catch (const std::exception& e) {
        zvrk::printf("image load failed: ", e.what());
        return kExitLoadFailed;
    }
}
