// stat and lstat of 32-bit targets whose programs use 64-bit time
// (__stat64_time64, __lstat64_time64), for the chip device as in
// gpio_entries.cpp. Built with 64-bit time and file offsets, so that
// struct stat here is the one those names fill; on other targets there is
// nothing to add.
#undef _FORTIFY_SOURCE
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif

#include "gpio_entries.h"

#include <sys/stat.h>

#if __TIMESIZE == 32

namespace emuboard {

namespace {

using stat_fn = int (*)(const char *, struct stat *);

std::atomic<stat_fn> next_stat_time64{nullptr}, next_lstat_time64{nullptr};

} // namespace

} // namespace emuboard

extern "C" {

__attribute__((visibility("default"))) int __stat64_time64(const char *path,
                                                           struct stat *st) noexcept {
    return emuboard::gpio_entries::stat_entry(emuboard::next_stat_time64, "__stat64_time64", path,
                                              st);
}

__attribute__((visibility("default"))) int __lstat64_time64(const char *path,
                                                            struct stat *st) noexcept {
    return emuboard::gpio_entries::stat_entry(emuboard::next_lstat_time64, "__lstat64_time64", path,
                                              st);
}

} // extern "C"

#endif
