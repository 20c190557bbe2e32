#pragma once
// File input and output of the image builders. Generated files are written
// whole or not at all, so a failed or interrupted build never leaves half a
// boot header or image that a later download would program; an output that
// exists and is no regular file (a device, a FIFO, a directory) is refused.
// Inputs must be regular files no larger than the largest flash, checked
// before anything is read, so a FIFO cannot block a build and a huge file
// cannot exhaust memory.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// The largest input an image can be built from: the largest serial NOR flash
// made (2 Gbit).
inline constexpr std::uint64_t kMaxImageInput = 256ull << 20;

// Efuse data and mask files: readable by their owner only, since the data
// holds AES keys in the clear.
inline constexpr mode_t kEfuseFileMode = 0600;

// Writes `data` to a temporary file beside `path`, then renames it over
// `path`, creating its directory when missing. On failure `path` keeps its
// old content (or stays absent) and zvrk::Error names the file. `mode` is the
// new file's permission before the umask: 0600 for files holding key bytes.
void write_file_whole(const std::filesystem::path& path, ByteView data, mode_t mode = 0644);

// The same for data given in pieces, written one after the other.
void write_file_whole(const std::filesystem::path& path, std::initializer_list<ByteView> pieces, mode_t mode = 0644);

// zvrk::Error naming `path` when it exists and is no regular file: lets a
// build refuse a bad output before it writes anything.
void require_output_file(const std::filesystem::path& path);

// Reads a regular file whole; zvrk::Error naming the file when it cannot be
// read, is no regular file or is larger than kMaxImageInput.
Bytes read_file_whole(const std::filesystem::path& path);
// Reads a file into a buffer already zero-filled up to a multiple of `block`,
// so a large image is read once and never copied to grow it. The same checks.
Bytes read_file_padded(const std::filesystem::path& path, std::size_t block);

}  // namespace zvrk
