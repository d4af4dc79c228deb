// Which descriptors of the process are emulated files, indexed by number.
// Lock-free on purpose: a signal handler may close a bus descriptor while the
// main thread is inside a transfer on it.
#pragma once

#include <atomic>
#include <cstdint>

namespace emuboard {

enum class FdKind : std::uint8_t {
    none = 0,
    bus,            // the emulated i2c-dev device
    gpio_export,    // /sys/class/gpio/export
    gpio_unexport,  // /sys/class/gpio/unexport
    gpio_direction, // /sys/class/gpio/gpioN/direction
    gpio_value,     // /sys/class/gpio/gpioN/value
    board_own,      // a file the board keeps open for itself (state file, transcript)
    rtc,            // the kernel RTC driver's /dev/rtc0 (--kernel-driver)
    timer,          // a timerfd on a board clock (value: the clock), while the board's time runs
};

// Descriptors the program's reads and writes are answered on by the board.
constexpr bool is_gpio(FdKind kind) {
    return kind == FdKind::gpio_export || kind == FdKind::gpio_unexport ||
           kind == FdKind::gpio_direction || kind == FdKind::gpio_value;
}

class FdTable {
public:
    static constexpr int kMaxFd = 65536; // descriptors above this are never emulated

    static bool in_range(int fd) { return fd >= 0 && fd < kMaxFd; }

    FdKind kind(int fd) const {
        return in_range(fd) ? kinds_[fd].load(std::memory_order_acquire) : FdKind::none;
    }
    // For bus descriptors the selected address, for GPIO attributes the pin.
    std::int32_t value(int fd) const {
        return in_range(fd) ? values_[fd].load(std::memory_order_acquire) : 0;
    }
    void set_value(int fd, std::int32_t v) {
        if (in_range(fd))
            values_[fd].store(v, std::memory_order_release);
    }
    void track(int fd, FdKind kind, std::int32_t v) {
        if (!in_range(fd))
            return;
        values_[fd].store(v, std::memory_order_release);
        kinds_[fd].store(kind, std::memory_order_release);
    }
    void forget(int fd) {
        if (in_range(fd))
            kinds_[fd].store(FdKind::none, std::memory_order_release);
    }

private:
    std::atomic<FdKind> kinds_[kMaxFd]{};
    std::atomic<std::int32_t> values_[kMaxFd]{};
};

FdTable &fd_table();

// A descriptor of its own for an emulated file, so numbers are unique and
// close() works: /dev/null opened with the O_CLOEXEC of `flags`. -1 with
// errno on failure (EMFILE when above the table's range).
int open_placeholder(int flags);

// open_placeholder's descriptor, tracked as `kind`.
int open_emulated(FdKind kind, int flags);

} // namespace emuboard
