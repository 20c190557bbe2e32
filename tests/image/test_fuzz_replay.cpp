// Replays a fuzz target's seed corpus (ZVRK_FUZZ_CORPUS), so the cases that
// once mattered keep running in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/zvrk_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zvrk {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, SeedCorpus) {
    const fs::path dir = fs::path(ZVRK_FUZZ_CORPUS);
    std::size_t n = 0;
    const fs::path saved = app_path();
    for (const auto& e : fs::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
        ++n;
    }
    set_console_sink({});
    set_app_path(saved);
    EXPECT_GE(n, 5u);
}

}  // namespace
}  // namespace zvrk
