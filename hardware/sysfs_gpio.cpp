// GPIO pins over the kernel's sysfs interface. Each operation opens the one
// file it needs, makes one transfer and closes it again; nothing is kept
// between calls and nothing is printed.
#include "sysfs_gpio.h"

#include "fd_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char *kExportPath = "/sys/class/gpio/export";
constexpr const char *kUnexportPath = "/sys/class/gpio/unexport";
// A pin's attribute files: "/sys/class/gpio/gpio<pin>/<attribute>".
constexpr const char *kDirection = "direction";
constexpr const char *kValue = "value";

// Characters of the decimal text of a 32-bit pin number, sign included.
constexpr std::size_t decimal_length(long long n) {
    std::size_t len = n < 0 ? 2 : 1;
    for (unsigned long long m = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                                      : static_cast<unsigned long long>(n);
         m >= 10; m /= 10)
        ++len;
    return len;
}
static_assert(decimal_length(0) == 1);
static_assert(decimal_length(999) == 3);
static_assert(decimal_length(-1) == 2);
static_assert(decimal_length(INT32_MAX) == 10);
static_assert(decimal_length(INT32_MIN) == 11);

constexpr std::size_t kMaxPinText = decimal_length(INT32_MIN);

// Export and unexport write the pin's whole decimal text: a text cut to fit a
// smaller buffer would name (and export) a different pin.
constexpr std::size_t kPinBufferSize = kMaxPinText + 1;

// Attribute paths are formatted with the bound 60; the longest one, the
// direction path of the most negative pin, has 41 characters.
constexpr std::size_t kPathBound = 60;
constexpr std::size_t kLongestPath =
    std::string_view("/sys/class/gpio/gpio/direction").size() + kMaxPinText;
static_assert(kLongestPath == 41);
static_assert(kLongestPath < kPathBound, "no 32-bit pin number may cut a path");

// The kernel's value file holds one digit and a line feed; read at most 3
// bytes and leave room for the terminator after them.
constexpr std::size_t kLevelBytes = 3;

using PathBuffer = std::array<char, kPathBound>;

// Formats a pin's attribute path; false when the text would not fit, which
// the static checks above rule out for every 32-bit pin.
bool format_path(PathBuffer &path, int32_t pin, const char *attribute) {
    const int n = std::snprintf(path.data(), path.size(), "/sys/class/gpio/gpio%d/%s",
                                static_cast<int>(pin), attribute);
    return n > 0 && static_cast<std::size_t>(n) < path.size();
}

// Export and unexport: open the control file, write the pin's decimal text,
// close. Only the open decides the result; whatever the kernel answers to
// the write (a pin already exported, a number it does not know) gives 0.
int32_t write_control(const char *control, int32_t pin) {
    std::array<char, kPinBufferSize> text{};
    const int len = std::snprintf(text.data(), text.size(), "%d", static_cast<int>(pin));
    if (len <= 0 || static_cast<std::size_t>(len) >= text.size())
        return -1; // never a cut text; cannot happen for a 32-bit number

    const devlayer::FdGuard fd(::open(control, O_WRONLY));
    if (!fd.valid())
        return -1;
    const ssize_t answer = ::write(fd.get(), text.data(), static_cast<std::size_t>(len));
    (void)answer;
    return 0;
}

// Opens an attribute file and writes one short text. A negative write result
// is a failure; any other, also a short count, is success.
int32_t write_attribute(int32_t pin, const char *attribute, std::string_view text) {
    PathBuffer path{};
    if (!format_path(path, pin, attribute))
        return -1;
    const devlayer::FdGuard fd(::open(path.data(), O_WRONLY));
    if (!fd.valid())
        return -1;
    if (::write(fd.get(), text.data(), text.size()) < 0)
        return -1;
    return 0;
}

} // namespace

extern "C" int32_t SYSFS_GPIO_Export(int32_t Pin) { return write_control(kExportPath, Pin); }

extern "C" int32_t SYSFS_GPIO_Unexport(int32_t Pin) { return write_control(kUnexportPath, Pin); }

extern "C" int32_t SYSFS_GPIO_Direction(int32_t Pin, int32_t Dir) {
    return write_attribute(Pin, kDirection, Dir == SYSFS_GPIO_IN ? "in" : "out");
}

extern "C" int32_t SYSFS_GPIO_Write(int32_t Pin, int32_t value) {
    return write_attribute(Pin, kValue, value == SYSFS_GPIO_LOW ? "0" : "1");
}

extern "C" int32_t SYSFS_GPIO_Read(int32_t Pin) {
    PathBuffer path{};
    if (!format_path(path, Pin, kValue))
        return -1;

    std::array<char, kLevelBytes + 1> level{};
    ssize_t got = 0;
    {
        const devlayer::FdGuard fd(::open(path.data(), O_RDONLY));
        if (!fd.valid())
            return -1;
        got = ::read(fd.get(), level.data(), kLevelBytes);
        if (got < 0)
            return -1;
    } // closed before the text is converted
    level[static_cast<std::size_t>(got)] = '\0';
    return static_cast<int32_t>(std::atoi(level.data()));
}
