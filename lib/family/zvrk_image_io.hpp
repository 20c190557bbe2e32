#pragma once
// File output of the image builders: generated files are written whole or not
// at all, so a failed or interrupted build never leaves half a boot header or
// image that a later download would program.
#include <filesystem>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// Writes `data` to a temporary file beside `path`, then renames it over
// `path`, creating its directory when missing. On failure `path` keeps its old content (or stays absent) and
// zvrk::Error names the file.
void write_file_whole(const std::filesystem::path& path, ByteView data);

// Reads a file whole; zvrk::Error naming the file when it cannot be read.
Bytes read_file_whole(const std::filesystem::path& path);

}  // namespace zvrk
