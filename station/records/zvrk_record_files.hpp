#pragma once
// The record files of a station's log directory, read a piece at a time from a
// byte offset, and the sink's cursor: how far each file is in the database.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zvrk::records {

// The record files (records-YYYYMMDD.jsonl) in `dir`, oldest first; none when
// the directory is missing.
std::vector<std::filesystem::path> record_files(const std::filesystem::path& dir);

struct Line {
    std::uint64_t offset = 0;  // of its first byte in the file
    std::string text;          // without its line break
};

struct LineChunk {
    std::vector<Line> lines;
    std::uint64_t end = 0;  // offset after the last whole line taken
};

// Whole lines from `offset` on, at most `max_lines`. A last line without its
// line break is left for later: the writer may still be at it. A line longer
// than `max_line` is no record; it is skipped (not returned, but passed).
LineChunk read_lines(const std::filesystem::path& file, std::uint64_t offset, std::size_t max_lines,
                     std::size_t max_line = 16u << 20);

// How far the database has confirmed each record file. `target` names the
// database the offsets belong to: another database starts from the beginning.
struct Cursor {
    std::string target;
    std::map<std::string, std::uint64_t> offsets;  // file name -> offset

    // The cursor in `file`; an empty cursor when it is missing or unreadable
    // (delivery then starts over, and the database ignores what it has).
    static Cursor load(const std::filesystem::path& file);
    // Written whole (a new file renamed over the old one).
    void save(const std::filesystem::path& file) const;
};

}  // namespace zvrk::records
