// What the interposed stat-family entry points of gpio_entries.cpp and
// gpio_entries_time64.cpp share: the chip device's answer.
#pragma once

#include "board.h"
#include "gpio_cdev.h"
#include "real.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace emuboard::gpio_entries {

// Whether `path` is the board's chip device; false for every other path
// without looking at the settings.
bool is_chip(const char *path);

// The chip device as stat shows it: a character device, mode 0660, with the
// chip's device number, changed now.
template <typename Stat> void fill_chip_stat(Stat *st) {
    *st = Stat{};
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_rdev = cdev::device_number();
    st->st_blksize = 4096;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    st->st_atim.tv_sec = now.tv_sec;
    st->st_atim.tv_nsec = now.tv_nsec;
    st->st_mtim = st->st_atim;
    st->st_ctim = st->st_atim;
}

// A stat-family call: the chip's answer for the chip, the C library's
// `name` for every other path.
template <typename Stat, typename Fn>
int stat_entry(std::atomic<Fn> &slot, const char *name, const char *path, Stat *st) {
    if (is_chip(path)) {
        fill_chip_stat(st);
        return 0;
    }
    const Fn fn = real::next_fn(slot, name);
    return fn != nullptr ? fn(path, st) : fail(ENOSYS);
}

} // namespace emuboard::gpio_entries
