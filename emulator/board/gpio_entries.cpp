// The interposed entry points that let programs find the board's GPIO chip
// before they open it, as they find a kernel's: stat and lstat show
// /dev/gpiochip0 as a character device with the chip's device number,
// access finds it and its sysfs file /sys/bus/gpio/devices/gpiochip0/dev,
// and a scandir of /dev lists it. Every other path goes to the C library
// untouched. (The stat names of 32-bit targets with 64-bit time are in
// gpio_entries_time64.cpp.)

// The interposed names must be the plain ones, whatever the build asks for.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "gpio_entries.h"
#include "board.h"
#include "gpio_cdev.h"
#include "real.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace emuboard {

namespace {

constexpr const char *kChipEntry = "gpiochip0";

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Paths are looked at only when they may be the board's (they start with
// `prefix`), so calls from the C library starting up stay plain.
bool board_path(const char *path, const char *prefix, bool (*is)(const char *)) {
    if (path == nullptr || real::resolving() || !starts_with(path, prefix))
        return false;
    try {
        return is(path);
    } catch (...) {
        return false;
    }
}

bool is_device_file(const char *path) {
    return board_path(path, "/sys/bus/gpio/", cdev::is_device_file);
}

bool lists_chip(const char *dir) {
    return dir != nullptr && (std::strcmp(dir, "/dev") == 0 || std::strcmp(dir, "/dev/") == 0) &&
           gpio_entries::is_chip("/dev/gpiochip0");
}

// The C library's list, with the chip's entry added in its place when the
// selector keeps it. The list and its entries are malloc'ed, as the caller
// frees them.
template <typename Entry, typename Fn>
int scandir_entry(std::atomic<Fn> &slot, const char *name, const char *dir, Entry ***list,
                  int (*selector)(const Entry *), int (*cmp)(const Entry **, const Entry **)) {
    const Fn fn = real::next_fn(slot, name);
    if (fn == nullptr)
        return fail(ENOSYS);
    const int n = fn(dir, list, selector, cmp);
    if (n < 0 || !lists_chip(dir))
        return n;
    const auto count = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp((*list)[i]->d_name, kChipEntry) == 0)
            return n;
    }
    auto *entry = static_cast<Entry *>(std::calloc(1, sizeof(Entry)));
    if (entry == nullptr)
        return n;
    entry->d_ino = 1;
    entry->d_reclen = sizeof(Entry);
    entry->d_type = DT_CHR;
    std::strncpy(entry->d_name, kChipEntry, sizeof entry->d_name - 1);
    if (selector != nullptr && selector(entry) == 0) {
        std::free(entry);
        return n;
    }
    auto **grown = static_cast<Entry **>(std::realloc(*list, (count + 1) * sizeof(Entry *)));
    if (grown == nullptr) {
        std::free(entry);
        return n;
    }
    grown[count] = entry;
    *list = grown;
    if (cmp != nullptr)
        std::sort(grown, grown + count + 1,
                  [cmp](const Entry *a, const Entry *b) { return cmp(&a, &b) < 0; });
    return n + 1;
}

using stat_fn = int (*)(const char *, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using access_fn = int (*)(const char *, int);
using scandir_fn = int (*)(const char *, dirent ***, int (*)(const dirent *),
                           int (*)(const dirent **, const dirent **));
using scandir64_fn = int (*)(const char *, dirent64 ***, int (*)(const dirent64 *),
                             int (*)(const dirent64 **, const dirent64 **));

std::atomic<stat_fn> next_stat{nullptr}, next_lstat{nullptr};
std::atomic<stat64_fn> next_stat64{nullptr}, next_lstat64{nullptr};
std::atomic<access_fn> next_access{nullptr};
std::atomic<scandir_fn> next_scandir{nullptr};
std::atomic<scandir64_fn> next_scandir64{nullptr};

} // namespace

bool gpio_entries::is_chip(const char *path) {
    return board_path(path, "/dev/gpiochip", cdev::is_chip);
}

} // namespace emuboard

extern "C" {

__attribute__((visibility("default"))) int stat(const char *path, struct stat *st) noexcept {
    return emuboard::gpio_entries::stat_entry(emuboard::next_stat, "stat", path, st);
}

__attribute__((visibility("default"))) int lstat(const char *path, struct stat *st) noexcept {
    return emuboard::gpio_entries::stat_entry(emuboard::next_lstat, "lstat", path, st);
}

__attribute__((visibility("default"))) int stat64(const char *path, struct stat64 *st) noexcept {
    return emuboard::gpio_entries::stat_entry(emuboard::next_stat64, "stat64", path, st);
}

__attribute__((visibility("default"))) int lstat64(const char *path, struct stat64 *st) noexcept {
    return emuboard::gpio_entries::stat_entry(emuboard::next_lstat64, "lstat64", path, st);
}

// access finds the chip and its device file; neither is executable.
__attribute__((visibility("default"))) int access(const char *path, int mode) noexcept {
    if (emuboard::gpio_entries::is_chip(path) || emuboard::is_device_file(path))
        return (mode & X_OK) != 0 ? emuboard::fail(EACCES) : 0;
    const auto fn = emuboard::real::next_fn(emuboard::next_access, "access");
    return fn != nullptr ? fn(path, mode) : emuboard::fail(ENOSYS);
}

__attribute__((visibility("default"))) int scandir(const char *dir, dirent ***list,
                                                   int (*selector)(const dirent *),
                                                   int (*cmp)(const dirent **, const dirent **)) {
    return emuboard::scandir_entry(emuboard::next_scandir, "scandir", dir, list, selector, cmp);
}

__attribute__((visibility("default"))) int
scandir64(const char *dir, dirent64 ***list, int (*selector)(const dirent64 *),
          int (*cmp)(const dirent64 **, const dirent64 **)) {
    return emuboard::scandir_entry(emuboard::next_scandir64, "scandir64", dir, list, selector, cmp);
}

} // extern "C"
