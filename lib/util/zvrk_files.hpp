#pragma once
// File helpers beyond read_file_bytes/write_file_bytes: a read bounded by size,
// and a write that only the owner may read back.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "util/zvrk_utils.hpp"

namespace zvrk {

// An open file descriptor, closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; the errno of a failed close, else 0.
    int close() {
        const int r = ::close(std::exchange(fd_, -1));
        return r == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// The whole file; Error for a directory, and for a file larger than `max_size`
// (checked before anything is read, so a wrong huge file costs no memory).
Bytes read_file_bytes_limited(const std::string& name, std::uint64_t max_size);

// As write_file_bytes, but the file is readable by its owner only (mode 0600, also
// when it existed before): for data that may hold key bytes.
void write_private_file_bytes(const std::string& name, ByteView data);

// Replaces the file `name` (resolved against app_path) as a whole: the data goes
// to a new file in the same folder, which is then renamed over the target, so a
// reader (another process too) sees the old content or the new one, never a
// part, and a failed write leaves the old file as it was. A target that exists
// and is no regular file (a device, a FIFO, a directory) is refused by name; a
// symbolic link is followed and its target replaced. `mode` is the new file's
// permission before the umask (0600 for data that may hold key bytes).
void replace_file_whole(const std::string& name, ByteView data, mode_t mode = 0644);

// copyfile through replace_file_whole: the copy appears whole or not at all.
// The source must be a regular file of at most `max_size` bytes.
void copy_file_whole(const std::string& src, const std::string& dst, std::uint64_t max_size = 64ull << 20);

}  // namespace zvrk
