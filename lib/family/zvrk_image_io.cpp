/*
 * Wraps whole-file writes and checked whole-file reads for the image builders. Writes go through
 * replace_file_whole, and a filesystem exception raised while making the folder becomes an Error
 * naming the file. The pieces form joins its pieces into one buffer, so the file is still replaced
 * in a single write. Reads go through InputFile, which checks the file by name, opens it without
 * blocking, checks the open descriptor again and then reads exactly the size it recorded.
 * read_file_padded differs only in the size of the buffer it allocates.
 */
#include "family/zvrk_image_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/zvrk_files.hpp"

namespace zvrk {

namespace fs = std::filesystem;

void write_file_whole(const fs::path& path, ByteView data, mode_t mode) {
    try {
        replace_file_whole(path.string(), data, mode);
    } catch (const fs::filesystem_error& e) {  // the folder could not be made
        throw Error("cannot write " + path.string() + ": " + e.code().message());
    }
}

void write_file_whole(const fs::path& path, std::initializer_list<ByteView> pieces, mode_t mode) {
    // A single piece is written straight from its view, with no joining copy.
    if (pieces.size() == 1) return write_file_whole(path, *pieces.begin(), mode);
    std::size_t total = 0;
    for (const ByteView p : pieces) total += p.size();
    Bytes whole;
    whole.reserve(total);
    // The reserve makes the joined buffer a single allocation of the total size.
    for (const ByteView p : pieces) whole.insert(whole.end(), p.begin(), p.end());
    write_file_whole(path, whole, mode);
}

void require_output_file(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // A missing path passes, since it is created on write; only an existing non-regular entry is
    // refused.
    if (fs::exists(st) && !fs::is_regular_file(st))
        throw Error("output " + path.string() + " exists and is not a regular file");
}

namespace {

// What keeps a file from being an image input; empty when it can be one.
std::string input_fault(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is no regular file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageInput)
        return "it is " + std::to_string(st.st_size) + " bytes, more than the largest flash holds (" +
               std::to_string(kMaxImageInput) + " bytes)";
    return {};
}

class InputFile {
public:
    // Looked at before it is opened: opening a FIFO would wait for a writer,
    // opening a serial device would change its modem lines. Opened without
    // waiting and looked at again, in case the name was replaced meanwhile.
    explicit InputFile(const fs::path& path) : path_(path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) fail(std::strerror(errno));
        if (const std::string fault = input_fault(st); !fault.empty()) fail(fault);
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail(std::strerror(errno));
        if (::fstat(fd_, &st) != 0) fail(std::strerror(errno));
        // The second check judges the file that was actually opened, so a name swapped for a FIFO,
        // a device or a larger file between stat and open is still refused.
        if (const std::string fault = input_fault(st); !fault.empty()) fail(fault);
        // size_ comes from fstat on the open descriptor, and read_into then expects exactly this
        // many bytes.
        size_ = static_cast<std::size_t>(st.st_size);
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::size_t size() const { return size_; }
    void read_into(std::uint8_t* out) {
        for (std::size_t done = 0; done < size_;) {
            // A short read continues from where it stopped and EINTR is retried. A return of zero
            // before size_ bytes means the file shrank. Bytes added after fstat are not read,
            // because reading stops at size_.
            const ssize_t n = ::read(fd_, out + done, size_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(std::strerror(errno));
            if (n == 0) fail("it became shorter while it was read");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // Every failure, including those from the constructor, becomes one Error carrying the path and
    // the reason.
    [[noreturn]] void fail(const std::string& why) const { throw Error("cannot read " + path_.string() + ": " + why); }

    fs::path path_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace

Bytes read_file_whole(const fs::path& path) {
    InputFile in(path);
    Bytes data(in.size(), 0);
    in.read_into(data.data());
    return data;
}

Bytes read_file_padded(const fs::path& path, std::size_t block) {
    InputFile in(path);
    // The size is rounded up to a multiple of block, and the bytes past the file stay zero.
    // Example: a 33-byte file with block 16 gives 48 bytes, 15 of them zero; an empty file gives 0
    // bytes.
    Bytes data((in.size() + block - 1) / block * block, 0);
    in.read_into(data.data());
    return data;
}

}  // namespace zvrk
