// Record files and the cursor.
#include "station/records/zvrk_record_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/zvrk_error.hpp"
#include "util/zvrk_files.hpp"

namespace zvrk::records {

namespace fs = std::filesystem;

namespace {

// Accepts only "records-" followed by exactly eight ASCII digits and ".jsonl": 8 + 8 + 6 = 22
// characters, so a name with seven digits fails on its size alone.
bool is_record_file_name(const std::string& n) {
    return n.size() == 22 && n.rfind("records-", 0) == 0 && n.substr(16) == ".jsonl" &&
           std::all_of(n.begin() + 8, n.begin() + 16, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<fs::path> record_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // An error opening or advancing the iterator ends the loop and keeps what was found so far; a
    // missing directory therefore gives an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_record_file_name(it->path().filename().string()) && it->is_regular_file(ec)) out.push_back(it->path());
    }
    // All matching names share one length and prefix, so path order is the order of their digits.
    std::sort(out.begin(), out.end());
    return out;
}

LineChunk read_lines(const fs::path& file, std::uint64_t offset, std::size_t max_lines, std::size_t max_line) {
    LineChunk chunk;
    chunk.end = offset;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw Error("cannot read " + file.string() + ": " + std::strerror(errno));
    std::string buf;
    std::size_t want = 1u << 20;
    std::uint64_t pos = offset;  // file offset of buf[0]
    bool skipping = false;       // inside a line too long to be a record
    while (chunk.lines.size() < max_lines) {
        const std::size_t have = buf.size();
        buf.resize(have + want);
        // pread reads at an absolute offset, so buf always mirrors the file from `pos` on and the
        // descriptor's own position is never used.
        const ssize_t n = ::pread(fd.get(), buf.data() + have, want, static_cast<off_t>(pos + have));
        if (n < 0) throw Error("cannot read " + file.string() + ": " + std::strerror(errno));
        buf.resize(have + static_cast<std::size_t>(n));
        if (n == 0) break;  // the end; a line without its break waits
        std::size_t start = 0;
        for (std::size_t nl; chunk.lines.size() < max_lines && (nl = buf.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            // While `skipping`, the first line break found ends the tail of an over-long line:
            // that line is passed over, but chunk.end still moves past it so the next call starts
            // after it.
            if (!skipping && nl - start <= max_line)
                chunk.lines.push_back({pos + start, buf.substr(start, nl - start)});
            skipping = false;
            chunk.end = pos + nl + 1;
        }
        // Keep the unfinished line for the next read; drop it when it grew too long.
        buf.erase(0, start);
        pos += start;
        // An unfinished line already longer than max_line can never be a record, so its bytes are
        // dropped and `pos` jumps past them instead of buffering up to 16 MiB more.
        if (buf.size() > max_line) {
            skipping = true;
            pos += buf.size();
            buf.clear();
        }
    }
    return chunk;
}

Cursor Cursor::load(const fs::path& file) {
    Cursor c;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // A missing file or a missing "target " line gives the empty cursor; any malformed later line
    // discards the whole cursor, so delivery starts over rather than trusting partial offsets.
    if (!in || !std::getline(in, line) || line.rfind("target ", 0) != 0) return c;
    c.target = line.substr(7);
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        if (blank == std::string::npos) return Cursor{};
        char* end = nullptr;
        const auto off = std::strtoull(line.c_str(), &end, 10);
        // The number must fill exactly the text before the first blank; everything after that
        // blank, blanks included, is the file name.
        if (end != line.c_str() + blank) return Cursor{};
        c.offsets[line.substr(blank + 1)] = off;
    }
    return c;
}

void Cursor::save(const fs::path& file) const {
    std::string text = "target " + target + "\n";
    // The map is iterated in file-name order, one "offset name" line per file, the format load
    // reads back.
    for (const auto& [name, off] : offsets) text += std::to_string(off) + " " + name + "\n";
    replace_file_whole(fs::absolute(file).string(),
                       ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace zvrk::records
