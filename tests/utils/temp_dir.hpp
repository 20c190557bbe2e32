/*
 * Creates a unique folder under the system temporary directory with mkdtemp and removes it with
 * all its contents on destruction, ignoring any error. The helpers work on paths relative to that
 * folder: write() first creates missing parent folders, then truncates; read() throws when the
 * file cannot be opened; entries() lists only the top level, sorted by name.
 */
#pragma once
// A temporary directory for one test, removed with everything in it afterwards.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace zvrk {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zvrk_test_XXXXXX").string();
        // mkdtemp fills the six X characters in place in the string's buffer, so pattern then
        // holds the real path of the new folder.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when the removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(path_ / name, std::ios::binary);
        if (!f) throw std::runtime_error("cannot read " + file(name));
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // Names in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

}  // namespace zvrk
