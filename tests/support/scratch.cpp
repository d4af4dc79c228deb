/*
 * Makes scratch directories that go away with their owner, and fills a directory with the two
 * empty GPIO control files.
 */
#include "scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view stem) {
    std::string pattern = (fs::temp_directory_path() / stem).string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    // mkdtemp has written the real name over the X's, and canonical needs a path that exists.
    path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (fs::path(path_) / name).string(); }

std::string make_gpio_dir(const std::string &dir) {
    fs::create_directories(dir);
    for (const char *control : {"export", "unexport"}) {
        const fs::path file = fs::path(dir) / control;
        // Opening for output would truncate an existing file, and ofstream does not throw on
        // failure, hence a check before and after.
        if (!fs::exists(file))
            std::ofstream(file).close();
        if (!fs::exists(file))
            throw fs::filesystem_error("cannot make the GPIO control file", file,
                                       std::make_error_code(std::errc::io_error));
    }
    return dir;
}

} // namespace testsupport
