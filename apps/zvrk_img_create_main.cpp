// zvrk_img_create: builds firmware images of either chip family from an image
// configuration file. Its own long options come first; every word after them
// goes unchanged to the family's builder.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "image/zvrk_img_create.hpp"
#include "util/zvrk_app_dir.hpp"
#include "util/zvrk_utils.hpp"

namespace {

void help() {
    std::puts(
        "usage: zvrk_img_create [--chipname=NAME] [--chiptype=FAMILY] [--img_dir=DIR] [--config=FILE] "
        "[family options]\n"
        "\n"
        "  --chipname=NAME   chip directory under the program directory (default zv31x)\n"
        "  --chiptype=FAMILY chip family: zv320 (single CPU) or zv31x (dual CPU) (default zv31x)\n"
        "  --img_dir=DIR     image directory (default <program directory>/<chipname>/img_create)\n"
        "  --config=FILE     image configuration (default DIR/img_create_cfg.ini)\n"
        "  --app-dir DIR     data tree (also ZVRK_APP_DIR; default: beside the program, else the station folder)\n"
        "  --help            this text; nothing is built\n"
        "\n"
        "Family options, passed on unchanged:\n"
        "  -i/--img_type=TYPE  media (default): bootinfo and image file for flash; if: one interface image\n"
        "  -c/--cpu=CPU        zv31x only: cpu0, cpu1 or all; absent: the single image of [Img_Cfg]\n"
        "  -s/--signer=CPU     zv31x only: cpu0 countersigns the CPU1 image, cpu1 the CPU0 image\n"
        "  -h/--help           print the family's option summary, then build\n"
        "\n"
        "Exit status 0 when every image was built, 1 otherwise.");
}

}  // namespace

int main(int argc, char** argv) {
    // A nonzero status from setting up the data tree ends the program with that status before any
    // option is read.
    if (const int rc = zvrk::setup_app_dir(argc, argv)) return rc;
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string chipname = "zv31x";
    std::string chiptype = "zv31x";
    std::optional<std::string> img_dir;
    std::optional<std::string> config;
    std::size_t i = 0;
    // The loop stops at the first word that is none of the four long options, so i marks where the
    // family options begin; only the NAME=VALUE form is recognised, and "--chipname zv320" (with a
    // space) goes to the builder as two family words.
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Gives the text after "--NAME=" when w starts with it (rfind at position 0 is a prefix
        // test); "--chipname=" gives an empty value, which is taken as it is.
        auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string("--") + name + "=";
            if (w.rfind(prefix, 0) == 0) return w.substr(prefix.size());
            return std::nullopt;
        };
        if (w == "--help") {
            help();
            return 0;
        }
        // A repeated option replaces the earlier value, so the last one wins.
        if (auto v = value("chipname")) {
            chipname = *v;
        } else if (auto t = value("chiptype")) {
            chiptype = *t;
        } else if (auto d = value("img_dir")) {
            img_dir = *d;
        } else if (auto c = value("config")) {
            config = *c;
        } else {
            break;
        }
    }
    // For "--chiptype=zv320 -i if --chipname=x", i is 1, and the builder gets "-i if --chipname=x"
    // unchanged.
    const std::vector<std::string> family_options(words.begin() + static_cast<long>(i), words.end());
    try {
        // img_dir and config go as empty optionals when they were not given; a true result is
        // status 0, false is 1.
        return zvrk::img_create(family_options, chipname, chiptype, img_dir, config) ? 0 : 1;
    } catch (const std::exception& e) {
        // An exception from the builder also ends with status 1, after its message.
        zvrk::printf("Image build failed: ", e.what());
        return 1;
    }
}
