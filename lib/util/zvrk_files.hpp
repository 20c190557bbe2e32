#pragma once
// File helpers beyond read_file_bytes/write_file_bytes: a read bounded by size,
// and a write that only the owner may read back.
#include <cstdint>
#include <string>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// The whole file; Error for a directory, and for a file larger than `max_size`
// (checked before anything is read, so a wrong huge file costs no memory).
Bytes read_file_bytes_limited(const std::string& name, std::uint64_t max_size);

// As write_file_bytes, but the file is readable by its owner only (mode 0600, also
// when it existed before): for data that may hold key bytes.
void write_private_file_bytes(const std::string& name, ByteView data);

}  // namespace zvrk
