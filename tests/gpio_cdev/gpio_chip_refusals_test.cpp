// The GPIO driver refuses what it can judge wrong by itself before it
// makes any ioctl: a bad request never reaches the device. The kernel
// would refuse most of these too, so a test on a chip could not tell a
// check that is missing; here the driver's handles hold a pipe, which
// answers every GPIO ioctl with ENOTTY, and this program's own ioctl
// counts the calls before it passes them on. One valid call of each kind
// shows that the count sees them.
#include "gpio_chip.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

int ioctl_calls = 0;

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction libc_ioctl() {
    // 32-bit builds with a 64-bit time_t call glibc's time64 entry point.
    const char *name = sizeof(time_t) > sizeof(long) ? "__ioctl_time64" : "ioctl";
    return reinterpret_cast<IoctlFunction>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// Every ioctl of this program, the driver's among them, comes here first.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    ++ioctl_calls;
    static const IoctlFunction next = libc_ioctl();
    return next(fd, request, arg);
}

namespace {

// A chip and a request of three lines (4, 5, 6) whose descriptors are the
// read end of a pipe: no device behind them.
class NoDevice : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(::pipe(pipe_), 0);
        chip_.fd = pipe_[0];
        lines_.fd = pipe_[0];
        lines_.num_lines = 3;
        lines_.offsets[0] = 4;
        lines_.offsets[1] = 5;
        lines_.offsets[2] = 6;
    }
    void TearDown() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // The result of `call` and the ioctls it made.
    std::pair<int, int> counted(const std::function<int()> &call) {
        ioctl_calls = 0;
        const int result = call();
        return {result, ioctl_calls};
    }

    int request(std::vector<uint32_t> offsets, uint64_t flags) {
        const gpio_lines_config config{"refusals", flags, 0, 0};
        gpio_lines out{};
        return gpio_lines_request(&chip_, offsets.data(), static_cast<uint32_t>(offsets.size()),
                                  &config, &out);
    }

    int pipe_[2] = {-1, -1};
    gpio_chip chip_{-1};
    gpio_lines lines_{};
};

struct Refusal {
    const char *what;
    int result;
    std::function<int(NoDevice &)> call;
};

TEST_F(NoDevice, BadCallsAreRefusedWithoutAnIoctl) {
    const gpio_chip closed_chip{-1};
    const Refusal refusals[] = {
        // Requests.
        {"no lines", -EINVAL, [](NoDevice &t) { return t.request({}, GPIO_LINE_INPUT); }},
        {"more lines than a request holds", -E2BIG,
         [](NoDevice &t) {
             std::vector<uint32_t> many(GPIO_CHIP_LINES_MAX + 1);
             for (uint32_t i = 0; i < many.size(); ++i)
                 many[i] = i;
             return t.request(many, GPIO_LINE_INPUT);
         }},
        {"a line twice", -EINVAL,
         [](NoDevice &t) {
             return t.request({6, 7, 6}, GPIO_LINE_INPUT);
         }},
        {"in and out", -EINVAL,
         [](NoDevice &t) { return t.request({6}, GPIO_LINE_INPUT | GPIO_LINE_OUTPUT); }},
        {"no direction", -EINVAL, [](NoDevice &t) { return t.request({6}, 0); }},
        {"edges on an output", -EINVAL,
         [](NoDevice &t) { return t.request({6}, GPIO_LINE_OUTPUT | GPIO_LINE_EDGE_FALLING); }},
        {"drive on an input", -EINVAL,
         [](NoDevice &t) { return t.request({6}, GPIO_LINE_INPUT | GPIO_LINE_OPEN_DRAIN); }},
        {"both drives", -EINVAL,
         [](NoDevice &t) {
             return t.request({6}, GPIO_LINE_OUTPUT | GPIO_LINE_OPEN_DRAIN | GPIO_LINE_OPEN_SOURCE);
         }},
        {"two biases", -EINVAL,
         [](NoDevice &t) {
             return t.request({6},
                              GPIO_LINE_INPUT | GPIO_LINE_BIAS_PULL_UP | GPIO_LINE_BIAS_PULL_DOWN);
         }},
        {"USED is not a request flag", -EINVAL,
         [](NoDevice &t) { return t.request({6}, GPIO_LINE_INPUT | GPIO_LINE_USED); }},
        {"unknown flag", -EINVAL,
         [](NoDevice &t) { return t.request({6}, GPIO_LINE_INPUT | (1ULL << 40)); }},
        {"no config", -EINVAL,
         [](NoDevice &t) {
             const uint32_t line = 6;
             gpio_lines out{};
             return gpio_lines_request(&t.chip_, &line, 1, nullptr, &out);
         }},
        {"a closed chip", -EINVAL,
         [&closed_chip](NoDevice &) {
             const uint32_t line = 6;
             const gpio_lines_config config{"refusals", GPIO_LINE_INPUT, 0, 0};
             gpio_lines out{};
             return gpio_lines_request(&closed_chip, &line, 1, &config, &out);
         }},
        // Values and reconfiguration of a request.
        {"set no line", -EINVAL, [](NoDevice &t) { return gpio_lines_set(&t.lines_, 0, 0); }},
        {"set a line past the request", -EINVAL,
         [](NoDevice &t) { return gpio_lines_set(&t.lines_, 0b1000, 0b1000); }},
        {"get no line", -EINVAL,
         [](NoDevice &t) {
             uint64_t bits = 0;
             return gpio_lines_get(&t.lines_, 0, &bits);
         }},
        {"get a line past the request", -EINVAL,
         [](NoDevice &t) {
             uint64_t bits = 0;
             return gpio_lines_get(&t.lines_, 0b1001, &bits);
         }},
        {"get without a place for the levels", -EINVAL,
         [](NoDevice &t) { return gpio_lines_get(&t.lines_, 1, nullptr); }},
        {"reconfigure to in and out", -EINVAL,
         [](NoDevice &t) {
             return gpio_lines_reconfigure(&t.lines_, GPIO_LINE_INPUT | GPIO_LINE_OUTPUT, 0);
         }},
        {"reconfigure an input with a drive", -EINVAL,
         [](NoDevice &t) {
             return gpio_lines_reconfigure(&t.lines_, GPIO_LINE_INPUT | GPIO_LINE_OPEN_SOURCE, 0);
         }},
        {"a request of more lines than it can hold", -EINVAL,
         [](NoDevice &t) {
             gpio_lines bad = t.lines_;
             bad.num_lines = GPIO_CHIP_LINES_MAX + 1;
             return gpio_lines_set(&bad, 1, 1);
         }},
        // Chip queries.
        {"chip info without a place for it", -EINVAL,
         [](NoDevice &t) { return gpio_chip_get_info(&t.chip_, nullptr); }},
        {"line info without a place for it", -EINVAL,
         [](NoDevice &t) { return gpio_chip_line_info(&t.chip_, 0, nullptr); }},
        {"a line looked up by an empty name", -EINVAL,
         [](NoDevice &t) {
             uint32_t offset = 0;
             return gpio_chip_find_line(&t.chip_, "", &offset);
         }},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        const auto [result, ioctls] = counted([&] { return r.call(*this); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(ioctls, 0);
    }
}

// The same calls with good arguments reach the descriptor: one ioctl each,
// and the pipe's refusal comes back (ENOTTY from the kernel; qemu-user
// answers an ioctl it does not know with ENOSYS).
struct Good {
    const char *what;
    std::function<int(NoDevice &)> call;
};

TEST_F(NoDevice, GoodCallsMakeTheirIoctl) {
    const Good calls[] = {
        {"request",
         [](NoDevice &t) {
             return t.request({6, 7}, GPIO_LINE_INPUT);
         }},
        {"set", [](NoDevice &t) { return gpio_lines_set(&t.lines_, 0b100, 0b100); }},
        {"get",
         [](NoDevice &t) {
             uint64_t bits = 0;
             return gpio_lines_get(&t.lines_, 0b111, &bits);
         }},
        {"reconfigure",
         [](NoDevice &t) { return gpio_lines_reconfigure(&t.lines_, GPIO_LINE_OUTPUT, 0); }},
        {"line info",
         [](NoDevice &t) {
             gpio_line_info info{};
             return gpio_chip_line_info(&t.chip_, 0, &info);
         }},
    };
    for (const Good &c : calls) {
        SCOPED_TRACE(c.what);
        const auto [result, ioctls] = counted([&] { return c.call(*this); });
        EXPECT_TRUE(result == -ENOTTY || result == -ENOSYS) << result;
        EXPECT_EQ(ioctls, 1);
    }
}

} // namespace
