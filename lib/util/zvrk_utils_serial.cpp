// Serial port enumeration on Linux: the USB and platform serial links named under
// /dev/serial, the 8250-style /dev/ttyS* ports that are really present, and the
// names given in ZVRK_EXTRA_SERIAL_PORTS (simulated boards on pseudo-terminals).
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "util/zvrk_utils.hpp"

namespace zvrk {

namespace fs = std::filesystem;

namespace {

// Targets of the links in a /dev/serial/by-* directory, resolved against it.
void add_link_targets(const fs::path& dir, std::vector<std::string>& out) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    std::vector<std::string> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        if (!it->is_symlink(lec)) continue;
        const fs::path target = fs::read_symlink(it->path(), lec);
        if (lec) continue;
        found.push_back((dir / target).lexically_normal().string());
    }
    std::sort(found.begin(), found.end());  // stable output for the same tree
    out.insert(out.end(), found.begin(), found.end());
}

// Opens the device without waiting for carrier or becoming its controlling
// terminal, and asks whether a serial port answers there.
bool is_serial_port(const fs::path& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) == 0) {
        // The kernel lists every possible 8250 line; only those with a UART count.
        ok = info.type != PORT_UNKNOWN;
    } else {
        termios tio{};
        ok = ::tcgetattr(fd, &tio) == 0;
    }
    ::close(fd);
    return ok;
}

void add_tty_s(const fs::path& dev, std::vector<std::string>& out) {
    std::error_code ec;
    if (!fs::is_directory(dev, ec)) return;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ttyS")) candidates.push_back(it->path());
    }
    // ttyS2 before ttyS10.
    std::sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
        const auto an = a.filename().string();
        const auto bn = b.filename().string();
        return an.size() != bn.size() ? an.size() < bn.size() : an < bn;
    });
    for (const auto& c : candidates)
        if (is_serial_port(c)) out.push_back(c.string());
}

}  // namespace

std::vector<std::string> detail::serial_enumerate(const SerialRoots& roots) {
    std::vector<std::string> names;
    try {
        add_link_targets(roots.by_id, names);
        add_link_targets(roots.by_path, names);
        add_tty_s(roots.dev, names);
        std::size_t start = 0;
        while (start <= roots.extra.size()) {
            auto end = roots.extra.find(':', start);
            if (end == std::string::npos) end = roots.extra.size();
            if (end > start) names.push_back(roots.extra.substr(start, end - start));
            start = end + 1;
        }
    } catch (const std::exception&) {
        // Enumeration never fails: a tree that cannot be read gives fewer names.
    }
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& n : names)
        if (seen.insert(n).second) unique.push_back(std::move(n));
    return unique;
}

std::vector<std::string> serial_enumerate() {
    detail::SerialRoots roots;
    if (const char* extra = std::getenv("ZVRK_EXTRA_SERIAL_PORTS")) roots.extra = extra;
    return detail::serial_enumerate(roots);
}

}  // namespace zvrk
