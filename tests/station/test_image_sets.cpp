// Every board gets the images built for the flash it reports: boards of other
// flashes in slots at once and board after board in auto mode, each board's
// flash compared with a reference set built for its own id; the shared set of
// the data tree stays as it was; and a build that fails leaves the data tree
// byte for byte as it was.
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "station/zvrk_image_set.hpp"
#include "station/zvrk_simple_flasher.hpp"
#include "station_fixture.hpp"

namespace zvrk::station::testing {
namespace {

using FlashId = std::array<std::uint8_t, 3>;

std::string id_text(const FlashId& id) { return bytes_to_hex(ByteView(id.data(), id.size())); }

// Every file and folder under `dir` with its content: what "as it was" means.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).generic_string();
        if (e.is_directory()) {
            out[rel] = "<folder>";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            out[rel] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
    }
    return out;
}

class ImageSets : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        for (const char* chip : {"zv320", "zv31x"}) {
            fs::remove_all(app_.path() / chip);
            fs::copy(bin_dir() / chip, app_.path() / chip, fs::copy_options::recursive);
        }
    }
    // The chip directory without the sets built for other flashes.
    static std::map<std::string, std::string> shared_tree(const fs::path& dir) {
        auto t = tree(dir);
        std::erase_if(t, [](const auto& e) { return e.first.rfind("image_sets", 0) == 0; });
        return t;
    }
    static StationSettings development(const std::string& chip) {
        Settings s;
        s.chip = chip == "zv320" ? "ZV320/322" : "ZV316/318";
        s.mode = 1;  // the loader configuration's own files: the built images
        return s.to_map();
    }
    FlowResult build(const std::string& chip, const std::string& family, const std::string& flash_id,
                     const StationSettings& settings) {
        return build(flasher_init(chip, family), flash_id, settings);
    }
    FlowResult build(SimpleFlasher f, const std::string& flash_id, const StationSettings& settings) {
        const std::string chip = f.chip_name;
        const std::string family = f.chip_type;
        auto cfg = config(chip, family, "unused");
        cfg.set("FLASH_CFG", "flash_id", flash_id);
        return f.flasher_download_thread(chip, family, "build", settings, cfg, nullptr, {});
    }
    // The files of the configuration's list, as a build for `flash_id` writes
    // them, with their addresses. The last build is left as the shared set.
    struct Listed {
        std::uint32_t address;
        Bytes data;
    };
    std::map<std::string, std::vector<Listed>> references(const std::string& chip, const std::string& family,
                                                          const std::vector<std::string>& ids) {
        std::map<std::string, std::vector<Listed>> refs;
        const auto cfg = config(chip, family, "unused");
        std::istringstream files(cfg.get("FLASH_CFG", "file"));
        std::istringstream addrs(cfg.get("FLASH_CFG", "address"));
        std::vector<std::pair<std::string, std::uint32_t>> list;
        for (std::string f, a; files >> f && addrs >> a;)
            list.emplace_back(f, static_cast<std::uint32_t>(std::stoul(a, nullptr, 16)));
        for (const auto& id : ids) {
            const auto r = build(chip, family, id, development(chip));
            EXPECT_TRUE(r.success) << r.error;
            for (const auto& [f, a] : list) refs[id].push_back({a, read_file_bytes(f)});
        }
        return refs;
    }
};

struct SetCase {
    const char* name;
    const char* chip;
    const char* family;
    const char* action;
    // The flash of each board a slot meets, slot by slot. Slot 0 leads: the
    // other slots begin their n-th board only after slot 0 ended its n-th.
    std::vector<std::vector<FlashId>> slots;
    // Before the run: the shared set's bootinfo replaced by hand with one built
    // for another flash, or the shared set's manifest removed.
    bool bootinfo_by_hand = false;
    bool no_manifest = false;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

const FlashId kW25Q16{0xEF, 0x40, 0x15};  // the configured flash
const FlashId kGD25Q16{0xC8, 0x40, 0x15};
const FlashId kMX25L32{0xC2, 0x20, 0x16};

class ImageSetCases : public ImageSets, public ::testing::WithParamInterface<SetCase> {};

TEST_P(ImageSetCases, EachBoardHoldsTheImagesBuiltForItsFlash) {
    const SetCase& c = GetParam();
    const auto refs = references(c.chip, c.family, {"c84015", "c22016", "ef4015"});
    ASSERT_NE(refs.at("c84015")[0].data, refs.at("ef4015")[0].data);  // the boot headers tell the flashes apart
    ASSERT_NE(refs.at("c22016")[0].data, refs.at("ef4015")[0].data);
    const fs::path chip_dir = app_.path() / c.chip;
    if (c.bootinfo_by_hand) {
        const auto cfg = config(c.chip, c.family, "unused");
        std::istringstream files(cfg.get("FLASH_CFG", "file"));
        std::string first;
        files >> first;
        write_file_bytes(first, refs.at("c84015")[0].data);
    }
    if (c.no_manifest) {
        ASSERT_TRUE(fs::remove(chip_dir / "image_set.ini"));
    }
    (void)flasher_init(c.chip, c.family);  // every start resets the boot header working copy
    const auto shared_before = shared_tree(chip_dir);

    std::mutex m;
    std::condition_variable cv;
    std::vector<int> done(c.slots.size(), 0);
    std::vector<std::vector<std::string>> outcomes(c.slots.size());  // per board: id, and whether it holds its set
    std::vector<std::unique_ptr<SimBoard>> boards;
    for (std::size_t s = 0; s < c.slots.size(); ++s) {
        boards.push_back(
            std::make_unique<SimBoard>(c.family, std::string("sets-") + c.name + "-" + std::to_string(s), c.slots[s][0],
                                       std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(s)}));
    }
    const auto board_ended = [&](std::size_t s) {
        SimBoard& b = *boards[s];
        const auto n = static_cast<std::size_t>(done[s]);
        const std::string id = id_text(c.slots[s][n]);
        bool holds = true;
        for (const auto& l : refs.at(id)) holds = holds && b.flash_holds(l.address, l.data);
        outcomes[s].push_back(id + (holds ? " holds its set" : " holds another set"));
        ++done[s];
        if (static_cast<std::size_t>(done[s]) < c.slots[s].size()) b.board->faults().set_jedec_id(c.slots[s][done[s]]);
        cv.notify_all();
    };
    std::vector<std::thread> threads;
    std::vector<FlowResult> results(c.slots.size());
    for (std::size_t s = 0; s < c.slots.size(); ++s) {
        threads.emplace_back([&, s] {
            ScopedClock scoped(clock_);
            set_thread_name(std::to_string(s + 1));
            SimpleFlasher f = flasher_init(c.chip, c.family);
            ZVRK_Eflash_Loader loader(c.family);
            auto cfg = config(c.chip, c.family, boards[s]->name);
            StopFlag stop;
            const auto progress = [&](long long cur, long long tot, const std::string& status, const std::string&) {
                std::unique_lock lock(m);
                if (status == "进行" && s > 0) {
                    const int board = done[s];
                    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done[0] > board; });
                }
                if (cur == 100 && tot == 100) {
                    if (status == "成功") board_ended(s);
                    if (static_cast<std::size_t>(done[s]) == c.slots[s].size()) stop.request();
                }
            };
            results[s] = f.flasher_download_thread(c.chip, c.family, c.action, development(c.chip), cfg, &loader,
                                                   progress, &stop);
            std::lock_guard lock(m);
            if (std::string(c.action) == "download" && results[s].success) board_ended(s);
        });
    }
    for (auto& t : threads) t.join();

    for (std::size_t s = 0; s < c.slots.size(); ++s) {
        SCOPED_TRACE("slot " + std::to_string(s + 1));
        if (std::string(c.action) == "download") {
            EXPECT_TRUE(results[s].success) << results[s].error << text();
        }
        std::vector<std::string> expected;
        for (const auto& id : c.slots[s]) expected.push_back(id_text(id) + " holds its set");
        EXPECT_EQ(outcomes[s], expected);
    }
    EXPECT_TRUE(shared_tree(chip_dir) == shared_before) << "the shared set of the data tree changed";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ImageSetCases,
    ::testing::Values(SetCase{"two_flashes_at_once", "zv320", "zv320", "download", {{kGD25Q16}, {kW25Q16}}},
                      SetCase{"two_flashes_at_once_dual", "zv31x", "zv31x", "download", {{kGD25Q16}, {kW25Q16}}},
                      SetCase{"auto_one_odd_board",
                              "zv320",
                              "zv320",
                              "auto",
                              {{kW25Q16, kMX25L32, kW25Q16, kW25Q16}, {kW25Q16, kW25Q16, kW25Q16, kW25Q16}}},
                      SetCase{"shared_bootinfo_changed_by_hand", "zv320", "zv320", "download", {{kW25Q16}}, true},
                      SetCase{"shared_set_without_manifest", "zv320", "zv320", "download", {{kW25Q16}}, false, true}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// A board whose images cannot be built for its flash fails before anything is
// written; it is not programmed with the shared set built for another flash.
TEST_F(ImageSets, ABoardWhoseImagesCannotBeBuiltFails) {
    ASSERT_TRUE(build("zv320", "zv320", "ef4015", development("zv320")).success);
    ASSERT_TRUE(fs::remove(app_.path() / "zv320" / "firmware.bin"));
    SimBoard b("zv320", "sets-unbuildable", kGD25Q16);
    SimpleFlasher f = flasher_init("zv320", "zv320");
    ZVRK_Eflash_Loader loader("zv320");
    auto cfg = config("zv320", "zv320", b.name);
    const auto r = f.flasher_download_thread("zv320", "zv320", "download", development("zv320"), cfg, &loader, {});
    EXPECT_EQ(r, (FlowResult{false, "0060"})) << text();
    EXPECT_GT(count("no images for flash c84015"), 0) << text();
    EXPECT_TRUE(b.flash_erased(0, 0x4000));
}

// A build that fails leaves the data tree byte for byte as it was: one whose
// image file cannot be put in place (a folder stands there), and one whose key
// check fails after the boot2 pass wrote its boot header and efuse files.
TEST_F(ImageSets, AFailedBuildLeavesTheDataTreeAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& chip_dir)> prepare;
        long long encrypt;
        const char* key;
    };
    const std::vector<Case> cases{
        {"image file cannot be written",
         [](const fs::path& dir) {
             fs::remove(dir / "img_create" / "img.bin");
             fs::create_directories(dir / "img_create" / "img.bin" / "inside");
         },
         0, ""},
        {"key check fails", [](const fs::path&) {}, 1, "00112233"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = app_.path() / "zv320";
        // A whole build for another flash first, so that every output exists and
        // differs from what the failing build would write.
        ASSERT_TRUE(build("zv320", "zv320", "c84015", development("zv320")).success);
        c.prepare(dir);
        const SimpleFlasher f = flasher_init("zv320", "zv320");
        const auto before = tree(dir);
        Settings s;
        s.mode = 1;
        s.encrypt = c.encrypt;
        s.key = c.key;
        s.iv = c.encrypt != 0 ? "a0a1a2a3a4a5a6a7a8a9aaab00000000" : "";
        const auto r = build(f, "ef4015", s.to_map());
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(tree(dir) == before) << "the data tree changed";
        fs::remove_all(dir / "img_create" / "img.bin");
    }
}

// A build never replaces the shared set under a board being programmed from it
// (a slot of this or another station holds the set from the board's flash id
// until its run ends): it waits for the board and then moves its files in;
// when the board does not end in time it gives up and nothing is replaced.
TEST_F(ImageSets, ABuildNeverReplacesTheSharedSetUnderABoardBeingProgrammed) {
    const fs::path dir = app_.path() / "zv320";
    ASSERT_TRUE(build("zv320", "zv320", "ef4015", development("zv320")).success);
    const auto first = read_image_set_manifest(dir);
    ASSERT_TRUE(first.has_value());
    // What a run's flash-id hook holds while its board is programmed.
    auto held = flasher_init("zv320", "zv320")
                    .image_set_for("ef4015", development("zv320"), config("zv320", "zv320", "unused"));
    ASSERT_TRUE(held->shared());
    SimpleFlasher impatient = flasher_init("zv320", "zv320");
    impatient.shared_set_wait = std::chrono::milliseconds(100);
    // As a slot start leaves it (the boot header working copy back from its
    // template); a waiting build's staging folder is not part of it.
    const auto set_now = [&] {
        auto t = shared_tree(dir);
        std::erase_if(t, [](const auto& e) { return e.first.rfind(".build-", 0) == 0; });
        return t;
    };
    const auto before = set_now();
    const auto gave_up = build(impatient, "ef4015", development("zv320"));
    EXPECT_FALSE(gave_up.success);
    EXPECT_NE(gave_up.error.find("still being programmed into boards"), std::string::npos) << gave_up.error;
    EXPECT_TRUE(set_now() == before) << "the shared set changed under the board";

    clear_lines();
    FlowResult waited;
    std::thread builder([&] { waited = build("zv320", "zv320", "ef4015", development("zv320")); });
    // The build is ready and waits; the set stays as the board's run found it.
    for (int i = 0; i < 3000 && count("waiting for the boards being programmed from") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count("waiting for the boards being programmed from"), 1) << text();
    EXPECT_TRUE(set_now() == before) << "the shared set changed under the board";
    held.reset();  // the board's run ends
    builder.join();
    EXPECT_TRUE(waited.success) << waited.error;
    const auto second = read_image_set_manifest(dir);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->build, first->build);
    EXPECT_TRUE(image_set_files_match(dir, *second));
}

}  // namespace
}  // namespace zvrk::station::testing
