#pragma once
// File output of the image builders: generated files are written whole or not
// at all, so a failed or interrupted build never leaves half a boot header or
// image that a later download would program.
#include <filesystem>
#include <initializer_list>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// Writes `data` to a temporary file beside `path`, then renames it over
// `path`, creating its directory when missing. On failure `path` keeps its old content (or stays absent) and
// zvrk::Error names the file.
void write_file_whole(const std::filesystem::path& path, ByteView data);

// The same for data given in pieces, written one after the other.
void write_file_whole(const std::filesystem::path& path, std::initializer_list<ByteView> pieces);

// Reads a file whole; zvrk::Error naming the file when it cannot be read.
Bytes read_file_whole(const std::filesystem::path& path);
// Reads a file into a buffer already zero-filled up to a multiple of `block`,
// so a large image is read once and never copied to grow it.
Bytes read_file_padded(const std::filesystem::path& path, std::size_t block);

}  // namespace zvrk
