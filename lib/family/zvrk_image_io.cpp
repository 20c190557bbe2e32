#include "family/zvrk_image_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zvrk {

namespace fs = std::filesystem;

void write_file_whole(const fs::path& path, ByteView data) { write_file_whole(path, {data}); }

void write_file_whole(const fs::path& path, std::initializer_list<ByteView> pieces) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows in mkstemp below
    // Built by appends: g++ 12 at -O3 misreads `"." + std::string&&` as an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string tmp = (dir / name).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + std::strerror(err));
    };
    for (const ByteView data : pieces) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // mkstemp makes the file private; generated files are ordinary data files.
    if (::fchmod(fd, 0644) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + std::strerror(err));
    }
}

namespace {

// A directory opens like a file but reads as garbage (its "size" can be
// enormous): refuse it by name.
void refuse_directory(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw Error("cannot read " + path.string() + ": it is a directory");
}

}  // namespace

Bytes read_file_whole(const fs::path& path) {
    refuse_directory(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("cannot read " + path.string());
    return data;
}

Bytes read_file_padded(const fs::path& path, std::size_t block) {
    refuse_directory(path);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error("cannot read " + path.string());
    const std::streamoff size = in.tellg();
    if (size < 0) throw Error("cannot read " + path.string());
    const auto n = static_cast<std::size_t>(size);
    Bytes data((n + block - 1) / block * block, 0);
    in.seekg(0);
    if (n != 0 && !in.read(reinterpret_cast<char*>(data.data()), size)) throw Error("cannot read " + path.string());
    return data;
}

}  // namespace zvrk
