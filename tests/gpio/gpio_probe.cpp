// Runs GPIO operations of the layer given on the command line, in order.
// Started by gpio_test with the emulated board preloaded, so /sys/class/gpio
// is the test's own directory.
//
//   gpio_probe OP ARGS... [OP ARGS...]
//     export P | unexport P | direction P D | write P V | read P
//     mode P M | dwrite P V | dread P        (the public DEV_ operations)
//
// For each operation it prints
//   RESULT FDS_BEFORE FDS_AFTER
//   > FILE HEXBYTES             one line per write() the operation made
// where RESULT is "-" for the void operations and FILE is what the
// descriptor written to leads to (a file of the backing directory). The
// writes are seen on their way from the layer to the board and handed on
// unchanged. Bad usage exits 2.
#include "DEV_Config.h"
#include "subprocess.h"
#include "sysfs_gpio.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

struct Written {
    std::string file;
    std::string bytes;
};

bool recording = false;
std::vector<Written> &writes() {
    static std::vector<Written> w;
    return w;
}

std::string target_of(int fd) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "?";
}

} // namespace

// Seen before the board's own write: the layer's calls resolve to this one.
extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static const auto next = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    if (recording)
        writes().push_back({target_of(fd), std::string(static_cast<const char *>(buf), count)});
    return next(fd, buf, count);
}

namespace {

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr, "gpio_probe: %s\n", why);
    std::exit(2);
}

long long number(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        usage("bad number");
    return n;
}

struct Op {
    int arity;
    std::function<std::string(long long, long long)> call;
};

std::string num(int32_t r) { return std::to_string(r); }

int32_t i32(long long n) { return static_cast<int32_t>(n); }
uint16_t u16(long long n) { return static_cast<uint16_t>(n); }
uint8_t u8(long long n) { return static_cast<uint8_t>(n); }

const std::map<std::string, Op> &ops() {
    static const std::map<std::string, Op> table{
        {"export", {1, [](long long p, long long) { return num(SYSFS_GPIO_Export(i32(p))); }}},
        {"unexport", {1, [](long long p, long long) { return num(SYSFS_GPIO_Unexport(i32(p))); }}},
        {"direction",
         {2, [](long long p, long long d) { return num(SYSFS_GPIO_Direction(i32(p), i32(d))); }}},
        {"write",
         {2, [](long long p, long long v) { return num(SYSFS_GPIO_Write(i32(p), i32(v))); }}},
        {"read", {1, [](long long p, long long) { return num(SYSFS_GPIO_Read(i32(p))); }}},
        {"mode",
         {2,
          [](long long p, long long m) {
              DEV_GPIO_Mode(u16(p), u16(m));
              return std::string("-");
          }}},
        {"dwrite",
         {2,
          [](long long p, long long v) {
              DEV_Digital_Write(u16(p), u8(v));
              return std::string("-");
          }}},
        {"dread", {1, [](long long p, long long) { return num(DEV_Digital_Read(u16(p))); }}},
    };
    return table;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc;) {
        const auto op = ops().find(argv[i]);
        if (op == ops().end())
            usage("unknown operation");
        if (i + op->second.arity >= argc)
            usage("missing argument");
        const long long a = number(argv[i + 1]);
        const long long b = op->second.arity > 1 ? number(argv[i + 2]) : 0;
        const int before = testsupport::open_fd_count();
        writes().clear();
        recording = true;
        const std::string result = op->second.call(a, b);
        recording = false;
        const int after = testsupport::open_fd_count();
        std::printf("%s %d %d\n", result.c_str(), before, after);
        for (const auto &w : writes()) {
            std::printf("> %s ", w.file.c_str());
            for (const unsigned char ch : w.bytes)
                std::printf("%02x", ch);
            std::printf("\n");
        }
        i += 1 + op->second.arity;
    }
    return 0;
}
