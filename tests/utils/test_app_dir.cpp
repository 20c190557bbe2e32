// Choosing the data tree's folder, and filling the per-user station folder
// from the installed template.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/zvrk_app_dir.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A folder that counts as a data tree.
void make_tree(const TempDir& t, const std::string& sub) {
    // Only the common/flash_config folder is created, with no files in it; the cases below use it
    // to tell a folder that holds a data tree from one that does not.
    fs::create_directories(t.path() / sub / "common" / "flash_config");
}

TEST(ChooseAppDir, OptionThenEnvironmentThenProgramFolderThenStationFolder) {
    TempDir t;
    make_tree(t, "build/bin");                      // a build tree: data beside the programs
    make_tree(t, "root/usr/share/zelvor-station");  // an unpacked package's template
    make_tree(t, "system/share/zelvor-station");    // the installed template
    // root/usr/bin gets no tree of its own, so a program there counts as installed, and its
    // template is found at ../share/zelvor-station beside it.
    fs::create_directories(t.path() / "root/usr/bin");
    fs::create_directories(t.path() / "bare/bin");  // a program with no template near it
    const fs::path build = t.path() / "build/bin";
    const fs::path unpacked = t.path() / "root/usr/bin";
    const fs::path bare = t.path() / "bare/bin";
    const fs::path home = t.path() / "home";
    const fs::path system = t.path() / "system/share/zelvor-station";
    const fs::path beside = t.path() / "root/usr/share/zelvor-station";
    const fs::path xdg = t.path() / "xdg";

    // An empty template_dir ({}) is expected for every option, environment and program-folder
    // choice.
    struct Case {
        const char* what;
        std::optional<std::string> option, env, xdg;
        fs::path program;
        fs::path dir;
        AppDirSource source;
        fs::path template_dir;
    };
    // Traced in order: an option beats the environment. An environment value of "" falls through
    // to the program folder, which wins for build/bin because that folder holds a tree. For the
    // unpacked program, the station folder is xdg/zelvor-station when XDG_DATA_HOME is absolute,
    // and home/.local/share/zelvor-station when it is unset, empty or relative, such as rel/data.
    // bare/bin has nothing beside it, so its template is the system one.
    const std::vector<Case> cases{
        {"option wins", "/opt/a", "/opt/b", std::nullopt, build, "/opt/a", AppDirSource::Option, {}},
        {"then the environment", std::nullopt, "/opt/b", std::nullopt, build, "/opt/b", AppDirSource::Environment, {}},
        {"empty environment is unset", std::nullopt, "", std::nullopt, build, build, AppDirSource::ProgramDir, {}},
        {"build tree", std::nullopt, std::nullopt, xdg.string(), build, build, AppDirSource::ProgramDir, {}},
        {"installed, XDG_DATA_HOME", std::nullopt, std::nullopt, xdg.string(), unpacked, xdg / "zelvor-station",
         AppDirSource::StationFolder, beside},
        {"installed, no XDG_DATA_HOME", std::nullopt, std::nullopt, std::nullopt, unpacked,
         home / ".local/share/zelvor-station", AppDirSource::StationFolder, beside},
        {"relative XDG_DATA_HOME ignored", std::nullopt, std::nullopt, "rel/data", unpacked,
         home / ".local/share/zelvor-station", AppDirSource::StationFolder, beside},
        {"template from the system", std::nullopt, std::nullopt, "", bare, home / ".local/share/zelvor-station",
         AppDirSource::StationFolder, system},
    };
    // home and the system template are the same in every case, so each difference in the choice
    // comes from the four inputs that the case sets.
    for (const auto& c : cases) {
        AppDirInputs in;
        in.option = c.option;
        in.env = c.env;
        in.xdg_data_home = c.xdg;
        in.program_dir = c.program;
        in.home = home;
        in.system_template = system;
        const AppDirChoice got = choose_app_dir(in);
        EXPECT_EQ(got.dir, c.dir) << c.what;
        EXPECT_EQ(got.source, c.source) << c.what;
        EXPECT_EQ(got.template_dir, c.template_dir) << c.what;
    }

    // There is no template beside the program, and the system template path does not exist: a
    // folder is still chosen, but template_dir comes back empty.
    AppDirInputs none;
    none.program_dir = bare;
    none.home = home;
    none.system_template = t.path() / "nowhere";
    EXPECT_TRUE(choose_app_dir(none).template_dir.empty()) << "no template anywhere";
}

// The option leaves the argument list, in both spellings, and the other words
// keep their order; a missing or wrong folder is a usage error.
TEST(SetupAppDir, TakesTheOptionOutOfTheArguments) {
    TempDir t;
    const std::string dir = t.path().string();
    // rc 2 marks a usage error: no folder after the option, a folder that does not exist, or
    // nothing after the =. rest is compared only when rc is 0.
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> rest;
    };
    const std::vector<Case> cases{
        {{"prog", "--build", "--app-dir", dir, "--settings", "a.toml"}, 0, {"prog", "--build", "--settings", "a.toml"}},
        {{"prog", "--app-dir=" + dir, "PORT"}, 0, {"prog", "PORT"}},
        {{"prog", "PORT", "--app-dir"}, 2, {}},
        {{"prog", "--app-dir", (t.path() / "missing").string()}, 2, {}},
        {{"prog", "--app-dir="}, 2, {}},
    };
    // setup_app_dir changes the process-wide app path, so the old path is saved here and put back
    // after the loop for the tests that follow.
    const fs::path saved = app_path();
    for (const auto& c : cases) {
        std::vector<std::string> words = c.args;
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        // The list ends in a null pointer, as main's argv does, so the check below can see that
        // the shortened list still ends in one.
        argv.push_back(nullptr);
        // setup_app_dir is expected to lower argc by the number of words it removes: the first
        // case goes from 6 to 4, the second from 3 to 2.
        int argc = static_cast<int>(words.size());
        const int rc = setup_app_dir(argc, argv.data());
        EXPECT_EQ(rc, c.rc) << c.args[1];
        // After a usage error, neither the argument list nor the app path is checked.
        if (rc != 0) continue;
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc), c.rest);
        EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
        EXPECT_EQ(app_path(), t.path());
        EXPECT_EQ(app_dir_source(), AppDirSource::Option);
    }
    set_app_path(saved);
}

// A template, a station folder, and the one line a start prints.
class StationFolderTest : public ::testing::Test {
protected:
    fs::path tmpl() const { return t_.path() / "template"; }
    // The station folder sits where choose_app_dir puts it for a home with no XDG_DATA_HOME,
    // inside this test's temporary root.
    fs::path folder() const { return t_.path() / "home/.local/share/zelvor-station"; }
    void put(const fs::path& root, const std::string& rel, const std::string& text) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << text;
    }
    // A file missing from the folder reads as an empty string, because the stream that failed to
    // open yields no characters.
    std::string get(const std::string& rel) const {
        std::ifstream f(folder() / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // Each test gets its own temporary root, removed with the fixture, which holds both the
    // template and the station folder.
    TempDir t_;
};

TEST_F(StationFolderTest, FirstStartCopiesTheWholeTemplateIntoAPrivateFolder) {
    put(tmpl(), "common/flash_config/zv320/W25Q16_ef4015.conf", "[FLASH_CFG]\n");
    put(tmpl(), "zv320/eflash_loader/eflash_loader_cfg.conf", "[LOAD_CFG]\n");
    put(tmpl(), "zv320/firmware.bin", std::string("\x00\x01\x02", 3));
    // The template's copy is made read-only, so the check below shows that the folder's copy still
    // gets owner write permission.
    fs::permissions(tmpl() / "zv320/firmware.bin", fs::perms::owner_read | fs::perms::group_read);

    const TemplateSync s = sync_from_template(tmpl(), folder());
    // Paths come back relative to the template and in byte order.
    EXPECT_THAT(s.added, ElementsAre("common/flash_config/zv320/W25Q16_ef4015.conf",
                                     "zv320/eflash_loader/eflash_loader_cfg.conf", "zv320/firmware.bin"));
    EXPECT_THAT(s.kept, IsEmpty());
    EXPECT_THAT(s.failed, IsEmpty());
    EXPECT_EQ(get("zv320/firmware.bin"), std::string("\x00\x01\x02", 3));
    // A read-only template gives files the user may change.
    EXPECT_NE(fs::status(folder() / "zv320/firmware.bin").permissions() & fs::perms::owner_write, fs::perms::none);
    // The folder itself is owner-only (0700), with no group or other bits set.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(holds_data_tree(folder()));
    // With nothing kept there is nothing to report, so the line is empty.
    EXPECT_EQ(kept_files_line(s, folder()), "");
    // Nothing new: nothing to do.
    const TemplateSync again = sync_from_template(tmpl(), folder());
    EXPECT_THAT(again.added, IsEmpty());
    EXPECT_THAT(again.updated, IsEmpty());
    EXPECT_THAT(again.kept, IsEmpty());
}

// After an upgrade: new files are added, files the user never changed follow
// the template, changed ones are kept and named once; a deleted file comes back;
// files that are not the template's (a build's outputs) are left alone.
TEST_F(StationFolderTest, UpgradeAddsAndUpdatesButKeepsWhatTheUserChanged) {
    put(tmpl(), "zv320/eflash_loader/eflash_loader_cfg.conf", "v1 loader\n");
    put(tmpl(), "zv320/img_create/img_create_cfg.conf", "v1 image\n");
    put(tmpl(), "zv31x/img_create/img_create_cfg.conf", "v1 dual\n");
    put(tmpl(), "zv320/firmware.bin", "v1 firmware");
    // This sync sets the baseline: a folder file that later differs from what it copied counts as
    // changed by the user, and one that does not differ follows the template.
    sync_from_template(tmpl(), folder());

    put(folder(), "zv320/eflash_loader/eflash_loader_cfg.conf", "v1 loader, tuned on the line\n");
    put(folder(), "zv31x/img_create/img_create_cfg.conf", "v1 dual, tuned\n");
    // This file is made before the template has an .ini, so it is the user's own; once the
    // template ships a different one below, the folder's copy is kept.
    put(folder(), "zv320/img_create/img_create_cfg.ini", "working copy\n");
    // The deleted file, still v1 in the new template, is added back rather than updated.
    fs::remove(folder() / "zv320/firmware.bin");
    // The new package.
    put(tmpl(), "zv320/eflash_loader/eflash_loader_cfg.conf", "v2 loader\n");
    put(tmpl(), "zv320/img_create/img_create_cfg.conf", "v2 image\n");
    put(tmpl(), "zv31x/img_create/img_create_cfg.conf", "v2 dual\n");
    put(tmpl(), "common/flash_config/zv320/NEW_c84019.conf", "new flash\n");
    put(tmpl(), "zv320/img_create/img_create_cfg.ini", "a template's own working copy\n");

    const TemplateSync s = sync_from_template(tmpl(), folder());
    EXPECT_THAT(s.added, ElementsAre("common/flash_config/zv320/NEW_c84019.conf", "zv320/firmware.bin"));
    // img_create_cfg.conf was never edited in the folder, so it is replaced with v2 and reported
    // as updated.
    EXPECT_THAT(s.updated, ElementsAre("zv320/img_create/img_create_cfg.conf"));
    // Byte order again: zv31x sorts before zv320 because '1' (0x31) is below '2' (0x32).
    EXPECT_THAT(s.kept,
                ElementsAre("zv31x/img_create/img_create_cfg.conf", "zv320/eflash_loader/eflash_loader_cfg.conf",
                            "zv320/img_create/img_create_cfg.ini"));
    EXPECT_EQ(get("common/flash_config/zv320/NEW_c84019.conf"), "new flash\n");
    EXPECT_EQ(get("zv320/img_create/img_create_cfg.conf"), "v2 image\n");
    EXPECT_EQ(get("zv320/eflash_loader/eflash_loader_cfg.conf"), "v1 loader, tuned on the line\n");
    EXPECT_EQ(get("zv31x/img_create/img_create_cfg.conf"), "v1 dual, tuned\n");
    EXPECT_EQ(get("zv320/img_create/img_create_cfg.ini"), "working copy\n");
    EXPECT_EQ(get("zv320/firmware.bin"), "v1 firmware");

    // The report is a single line naming the folder, followed by a colon and the kept paths joined
    // by ", " in the same order as s.kept.
    const std::string line = kept_files_line(s, folder());
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_THAT(line, HasSubstr(folder().string()));
    EXPECT_THAT(line, HasSubstr(": zv31x/img_create/img_create_cfg.conf, zv320/eflash_loader/eflash_loader_cfg.conf, "
                                "zv320/img_create/img_create_cfg.ini"));

    // Named at the start after the upgrade, not at every start after it.
    EXPECT_THAT(sync_from_template(tmpl(), folder()).kept, IsEmpty());
    // A further template change meets the user's file again: still kept.
    put(tmpl(), "zv320/eflash_loader/eflash_loader_cfg.conf", "v3 loader\n");
    EXPECT_THAT(sync_from_template(tmpl(), folder()).kept, ElementsAre("zv320/eflash_loader/eflash_loader_cfg.conf"));
    EXPECT_EQ(get("zv320/eflash_loader/eflash_loader_cfg.conf"), "v1 loader, tuned on the line\n");
}

// A folder made before any record (or by hand) is not overwritten either.
TEST_F(StationFolderTest, FolderWithoutARecordKeepsWhatDiffers) {
    put(tmpl(), "a.conf", "template\n");
    put(tmpl(), "b.conf", "same\n");
    put(folder(), "a.conf", "mine\n");
    put(folder(), "b.conf", "same\n");
    // b.conf equals the template's copy, so it is neither added nor kept; a.conf differs and there
    // is no baseline to compare it against, so it is kept as the user's.
    const TemplateSync s = sync_from_template(tmpl(), folder());
    EXPECT_THAT(s.kept, ElementsAre("a.conf"));
    EXPECT_THAT(s.added, IsEmpty());
    EXPECT_EQ(get("a.conf"), "mine\n");
}

TEST(WindowWorkingDir, StationFolderOnlyForAnInstalledStartFromHome) {
    TempDir t;
    const fs::path home = t.path() / "home";
    const fs::path work = t.path() / "work";
    const fs::path station = home / ".local/share/zelvor-station";
    fs::create_directories(station);
    fs::create_directories(work);
    // With home as the start directory, an installed start is given the station folder; a start in
    // work, or with any other source, gets none.
    EXPECT_EQ(window_working_dir(AppDirSource::StationFolder, station, home, home), station);
    EXPECT_EQ(window_working_dir(AppDirSource::StationFolder, station, work, home), std::nullopt);
    for (const auto source : {AppDirSource::Option, AppDirSource::Environment, AppDirSource::ProgramDir})
        EXPECT_EQ(window_working_dir(source, station, home, home), std::nullopt);
    // Once work is made read-only it is no longer a place to write, so a start from there also
    // gets the station folder.
    if (::geteuid() != 0) {  // root may write anywhere
        fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(window_working_dir(AppDirSource::StationFolder, station, work, home), station);
        // Write permission is restored so the temporary tree can be cleaned up.
        fs::permissions(work, fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace zvrk
