#include "adapters.h"

#include "board.h"
#include "real.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace emuboard::adapters {

namespace {

constexpr std::string_view kClassRoot = "/sys/class/";
constexpr std::string_view kBusDevices = "/sys/bus/i2c/devices/";
constexpr std::array<std::string_view, 2> kClasses{"i2c-adapter", "i2c-dev"};
constexpr long long kMaxBusNumber = 1'048'575; // the kernel's limit on adapter numbers

std::string entry(int index) { return "i2c-" + std::to_string(settings().bus + index); }

// How many of the board's buses have numbers the kernel could give.
int bus_count() {
    const auto &s = settings();
    // With bus 1048574 and buses 4, min(4, 1048575 - 1048574 + 1) gives 2: the indexes past the
    // limit get no folder and no device.
    return static_cast<int>(std::min<long long>(s.buses, kMaxBusNumber - s.bus + 1));
}

std::string root() { return settings().gpio_dir + "/.i2c"; }

// Writes `text` as `path` in one step (another process of the board may
// read it meanwhile).
bool replace(const std::string &path, const std::string &text) {
    // The pid keeps two processes from writing the same temporary file; rename() then swaps it in
    // whole, even over an existing read-only file.
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    const int fd = real::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0)
        return false;
    const bool ok = real::write_all(fd, text.data(), text.size());
    real::close(fd);
    return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The device tree's node of the chip's adapter, `of_node` in its folder,
// with the bus's clock as the kernel shows a property: `clock-frequency`,
// the Hz as a big-endian 32-bit number. An instantaneous bus (--bus-khz 0)
// has no clock: no node.
bool make_clock_node(const std::filesystem::path &adapter) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path node = adapter / "of_node";
    const auto hz = static_cast<std::uint32_t>(settings().bus_khz) * 1000U;
    if (hz == 0) {
        fs::remove_all(node, ec); // a folder another board's run left
        return !ec;
    }
    fs::create_directories(node, ec);
    const std::string be{static_cast<char>(hz >> 24U), static_cast<char>((hz >> 16U) & 0xFFU),
                         static_cast<char>((hz >> 8U) & 0xFFU), static_cast<char>(hz & 0xFFU)};
    return !ec && replace(node / "clock-frequency", be);
}

// Both class folders with the board's buses and nothing else (a folder
// given with --gpio-dir may hold those of a board with other buses).
bool make_folders() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const std::string_view cls : kClasses) {
        const fs::path dir = fs::path(root()) / cls;
        fs::create_directories(dir, ec);
        if (ec)
            return false;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            bool ours = false;
            for (int i = 0; i < bus_count(); ++i)
                ours = ours || e.path().filename() == entry(i);
            if (!ours)
                fs::remove_all(e.path(), ec);
        }
        for (int i = 0; i < bus_count(); ++i) {
            const fs::path bus = dir / entry(i);
            fs::create_directories(bus, ec);
            if (ec || !replace(bus / "name", name(i) + "\n"))
                return false;
        }
    }
    return make_clock_node(fs::path(root()) / kClasses[0] / entry(0));
}

bool folders_made() {
    static std::once_flag once;
    static bool made = false;
    // Concurrent first callers wait here until the tree is complete. A failure is kept too: it is
    // not retried in this process.
    std::call_once(once, [] { made = make_folders(); });
    return made;
}

} // namespace

std::string name(int index) { return "emuboard-i2c." + std::to_string(index); }

std::optional<int> bus_index(const char *path) {
    constexpr std::string_view prefix = "/dev/i2c-";
    if (path == nullptr || std::strncmp(path, prefix.data(), prefix.size()) != 0)
        return std::nullopt;
    const std::string_view number(path + prefix.size());
    // Compared as text, so "/dev/i2c-01" or a trailing character does not match bus 1.
    for (int i = 0; i < bus_count(); ++i)
        if (number == std::to_string(settings().bus + i))
            return i;
    return std::nullopt;
}

std::optional<std::string> redirect(const char *path) {
    if (path == nullptr || settings().gpio_dir.empty())
        return std::nullopt;
    const std::string_view p(path);
    // The bus's own view of an adapter is the class's: the same folder.
    if (p.substr(0, kBusDevices.size()) == kBusDevices) {
        const std::string_view rest = p.substr(kBusDevices.size());
        for (int i = 0; i < bus_count(); ++i) {
            const std::string e = entry(i);
            if (rest.substr(0, e.size()) == e && (rest.size() == e.size() || rest[e.size()] == '/'))
                return folders_made() ? std::optional(root() + "/" + std::string(kClasses[0]) +
                                                      "/" + std::string(rest))
                                      : std::nullopt;
        }
        return std::nullopt;
    }
    if (p.substr(0, kClassRoot.size()) != kClassRoot)
        return std::nullopt;
    const std::string_view rest = p.substr(kClassRoot.size());
    for (const std::string_view cls : kClasses) {
        if (rest.substr(0, cls.size()) == cls &&
            (rest.size() == cls.size() || rest[cls.size()] == '/')) {
            if (!folders_made())
                return std::nullopt;
            return root() + "/" + std::string(rest);
        }
    }
    return std::nullopt;
}

int open(const std::string &target, int flags) {
    // Mode 0444 alone would not stop root from writing, so the flags are checked; O_TRUNC would
    // empty the file even with O_RDONLY.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0)
        return fail(EACCES);
    return real::open(target.c_str(), flags);
}

} // namespace emuboard::adapters
