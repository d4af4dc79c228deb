// The GPIO character device /dev/gpiochip0 of the board: chip info, line
// info, line requests (a request descriptor of its own), values, config
// changes and edge events, as the kernel's line interface answers them;
// line info, line handles and line events (gpio_cdev_v1.h) of the
// interface's version 1 as well. The device shows as a character device to
// stat, with its number in /sys/bus/gpio/devices/gpiochip0/dev.
//
// A request descriptor is a real epoll instance; once it detects edges it
// holds an inotify instance, which watches the level files of its
// edge-detecting lines, and a timer, due when the chip's INT/SQW output
// next makes an edge event (both the board's own descriptors, placed high):
// so poll() and select() on it wake when something outside the program
// changes a level and when the chip's edge is due. read() on it is
// answered here with whole edge events.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace emuboard::cdev {

// The board's answer to an open of `path`, or false when it is not the
// board's chip (or GPIO is not emulated).
bool open(const char *path, int flags, int &result);

// Whether `path` is the board's chip device (and GPIO is emulated).
bool is_chip(const char *path);
// The chip device's number, as stat shows it.
dev_t device_number();

// Whether `path` is the sysfs file with the chip's device number, and opens
// it: a descriptor reading "MAJOR:MINOR\n", or -1 with errno (EACCES for
// writing).
bool is_device_file(const char *path);
int open_device_file(int flags);

// Whether fd is one of the board's chip or request descriptors.
bool owns(int fd);

int ioctl(int fd, unsigned long request, void *arg);
ssize_t read(int fd, void *buf, std::size_t count);

// Before the descriptor is closed: a request releases its lines.
void closing(int fd);

// After a transaction that wrote the chip: a request of this process that
// follows INT/SQW looks at the chip at once; one of another process is told
// through a file its request watches.
void chip_written();

// Whether this process's request descriptor fd holds line `offset`.
bool holds(int fd, std::uint32_t offset);

} // namespace emuboard::cdev
