// Replays the OpenOCD reply fuzz target's seed corpus, each seed cut into
// chunks of every length the target knows; the target aborts on a broken rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(OpenocdReplyFuzzCorpus, EverySeedAtEveryChunkLength) {
    const std::filesystem::path corpus = ZVRK_OPENOCD_FUZZ_CORPUS;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(data.empty()) << entry.path();
        for (int chunk = 0; chunk < 64; ++chunk) {
            data[0] = static_cast<std::uint8_t>(chunk);
            LLVMFuzzerTestOneInput(data.data(), data.size());
        }
        ++seeds;
    }
    EXPECT_GE(seeds, 8) << "seed corpus missing in " << corpus;
}

}  // namespace
