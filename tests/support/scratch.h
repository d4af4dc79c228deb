// Files the tests and the benchmark make for a run: a scratch directory,
// and the directory that stands in for /sys/class/gpio on the emulated
// board.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A directory of its own under the system's temporary directory ($TMPDIR or
// /tmp), named after `stem`, removed with everything in it. The path is
// canonical, as programs see it through /proc.
class TempDir {
public:
    explicit TempDir(std::string_view stem = "clockdemo-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// Makes `dir` (and its parents) the backing directory of /sys/class/gpio
// as the kernel offers it before any pin is exported: the export and
// unexport files, empty. What is there already is kept. Returns dir; throws
// std::filesystem::filesystem_error when it cannot be made.
std::string make_gpio_dir(const std::string &dir);

} // namespace testsupport
