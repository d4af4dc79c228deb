// An I2C bus handle over i2c-dev: open, select, write and combined
// write-then-read transfers, each a checked system call.
#include "i2c_bus.h"

#include "dir_entries.h"
#include "fd_guard.h"
#include "sysfs_attribute.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A negative fd is what the functions below test for a closed handle. The address and funcs are
// reset along with it, so a handle that is opened again needs a new i2c_bus_select before its
// first transfer.
constexpr int kClosed = -1;
constexpr const char *kAdapterClassDir = "/sys/class/i2c-adapter";
constexpr const char *kAdapterPrefix = "i2c-";
constexpr std::size_t kPathMax = 256;
constexpr std::size_t kNameMax = 128; // adapter names are at most 48 bytes
// Reserved to mean that nothing was found. adapter_number refuses this value and anything above
// it, so a listed bus cannot be mistaken for no match.
constexpr uint32_t kNoMatch = UINT32_MAX;

void mark_closed(i2c_bus *bus) {
    bus->fd = kClosed;
    bus->address = I2C_BUS_NO_ADDRESS;
    bus->funcs = 0;
}

// The checks every transfer starts with; 0 when it may go ahead.
int transfer_check(const i2c_bus *bus, std::size_t len) {
    if (bus == nullptr)
        return -EINVAL;
    if (bus->fd < 0)
        return -EBADF;
    // The upper limit also keeps each length within the 16-bit len of an i2c_msg, so the casts in
    // i2c_bus_write_read lose nothing.
    if (len == 0 || len > I2C_BUS_MAX_MESSAGE)
        return -EINVAL;
    if (bus->address == I2C_BUS_NO_ADDRESS)
        return -EDESTADDRREQ;
    return 0;
}

// "i2c-<digits>" -> its number; false for any other directory entry.
bool adapter_number(const char *entry, uint32_t *number) {
    const std::size_t prefix = std::strlen(kAdapterPrefix);
    // A bare "i2c-" is refused here, because the digit loop would otherwise accept it as bus 0.
    if (std::strncmp(entry, kAdapterPrefix, prefix) != 0 || entry[prefix] == '\0')
        return false;
    uint64_t n = 0;
    for (const char *p = entry + prefix; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10U + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so n is below 2^32 before the next multiplication and cannot
        // wrap in 64 bits. "i2c-12" goes 0, 1, 12; "i2c-4294967295" is refused at its last digit.
        if (n >= kNoMatch)
            return false;
    }
    *number = static_cast<uint32_t>(n);
    return true;
}

// Whether <dir>/<entry>/name holds exactly `name` (one line end allowed).
bool adapter_named(const char *dir, const char *entry, const char *name) {
    std::array<char, kPathMax> path{};
    const int n = std::snprintf(path.data(), path.size(), "%s/%s/name", dir, entry);
    // A cut path could name a different file, so it counts as no match.
    if (n < 0 || static_cast<std::size_t>(n) >= path.size())
        return false;
    std::array<char, kNameMax> text{};
    const ssize_t got = devlayer::read_attribute(path.data(), text.data(), text.size());
    // An empty file ends here too, which keeps the index len - 1 below in range.
    if (got <= 0)
        return false;
    auto len = static_cast<std::size_t>(got);
    if (text[len - 1] == '\n')
        --len;
    // The lengths must agree before the bytes are compared, so a name that is only the beginning
    // of the adapter's name does not match.
    return std::strlen(name) == len && std::memcmp(text.data(), name, len) == 0;
}

} // namespace

extern "C" {

int i2c_bus_open_path(i2c_bus *bus, const char *path) {
    if (bus == nullptr || path == nullptr)
        return -EINVAL;
    // Done before anything can fail, so the error returns below all leave a closed handle.
    mark_closed(bus);
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return devlayer::negative_errno();
    unsigned long funcs = 0;
    if (::ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        // Taken before close, which may overwrite errno.
        const int err = devlayer::negative_errno();
        (void)::close(fd);
        return err;
    }
    // Combined transfers need an adapter that speaks plain I2C; one that
    // only does SMBus cannot read seven registers with a repeated START.
    if ((funcs & I2C_FUNC_I2C) == 0) {
        (void)::close(fd);
        return -EOPNOTSUPP;
    }
    // The handle receives the descriptor only after both adapter checks have passed.
    bus->fd = fd;
    bus->funcs = static_cast<uint32_t>(funcs);
    return 0;
}

int i2c_bus_open(i2c_bus *bus, uint32_t number) {
    std::array<char, kPathMax> path{};
    (void)std::snprintf(path.data(), path.size(), "/dev/i2c-%u", static_cast<unsigned>(number));
    return i2c_bus_open_path(bus, path.data());
}

int i2c_bus_find(const char *class_dir, const char *name, uint32_t *number) {
    if (name == nullptr || number == nullptr)
        return -EINVAL;
    const char *dir = class_dir != nullptr ? class_dir : kAdapterClassDir;
    const devlayer::FdGuard fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return devlayer::negative_errno();
    uint32_t found = kNoMatch;
    bool ambiguous = false;
    // A failed read of the listing ends it, as at its end. The walk stops
    // at a second adapter of the name: that answer stands whatever follows.
    (void)devlayer::for_each_entry(fd.get(), [&](const char *entry) {
        uint32_t n = 0;
        if (!adapter_number(entry, &n) || !adapter_named(dir, entry, name))
            return false;
        // Must come before found is overwritten, as it asks whether an earlier entry matched. With
        // matches on buses 1 and 4, the first leaves ambiguous false and found 1; the second makes
        // it true and stops the walk.
        ambiguous = found != kNoMatch;
        found = n;
        return ambiguous;
    });
    // Tested first, because found also holds a number in this case.
    if (ambiguous)
        return -ENOTUNIQ;
    if (found == kNoMatch)
        return -ENOENT;
    *number = found;
    return 0;
}

int i2c_bus_close(i2c_bus *bus) {
    if (bus == nullptr)
        return -EINVAL;
    if (bus->fd < 0)
        return 0;
    // Kept aside because mark_closed overwrites the field. Linux releases the descriptor even when
    // close reports an error, so a retry could close an unrelated file that has since received the
    // same number.
    const int fd = bus->fd;
    mark_closed(bus);
    return ::close(fd) == 0 ? 0 : devlayer::negative_errno();
}

int i2c_bus_select(i2c_bus *bus, uint8_t address, uint32_t flags) {
    if (bus == nullptr || address > I2C_BUS_MAX_ADDRESS || (flags & ~I2C_BUS_FORCE) != 0)
        return -EINVAL;
    if (bus->fd < 0)
        return -EBADF;
    const unsigned long request = (flags & I2C_BUS_FORCE) != 0 ? I2C_SLAVE_FORCE : I2C_SLAVE;
    // This sets the address the kernel uses for plain write calls on this descriptor.
    if (::ioctl(bus->fd, request, static_cast<unsigned long>(address)) < 0)
        return devlayer::negative_errno();
    // Stored only once the kernel has accepted it, so i2c_bus_write, which relies on the kernel's
    // setting, and i2c_bus_write_read, which uses this field, address the same chip.
    bus->address = address;
    return 0;
}

int i2c_bus_write(i2c_bus *bus, const uint8_t *data, size_t len) {
    if (data == nullptr)
        return -EINVAL;
    if (const int err = transfer_check(bus, len); err != 0)
        return err;
    const ssize_t n = ::write(bus->fd, data, len);
    if (n < 0)
        return devlayer::negative_errno();
    return static_cast<size_t>(n) == len ? 0 : -EIO;
}

int i2c_bus_write_read(i2c_bus *bus, const uint8_t *wr, size_t wlen, uint8_t *rd, size_t rlen) {
    if (wr == nullptr || rd == nullptr)
        return -EINVAL;
    if (const int err = transfer_check(bus, wlen); err != 0)
        return err;
    if (const int err = transfer_check(bus, rlen); err != 0)
        return err;
    // Both messages go down in one ioctl, which is what joins them without a STOP. Each carries
    // its own address, taken from the handle.
    std::array<i2c_msg, 2> msgs{};
    msgs[0].addr = bus->address;
    msgs[0].flags = 0;
    msgs[0].len = static_cast<uint16_t>(wlen);
    msgs[0].buf = const_cast<uint8_t *>(wr); // the kernel only reads a write message
    msgs[1].addr = bus->address;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = static_cast<uint16_t>(rlen);
    msgs[1].buf = rd;
    i2c_rdwr_ioctl_data data{msgs.data(), static_cast<uint32_t>(msgs.size())};
    const int n = ::ioctl(bus->fd, I2C_RDWR, &data);
    if (n < 0)
        return devlayer::negative_errno();
    // I2C_RDWR returns the number of messages completed, not bytes: 2 is success, and 1 would mean
    // only the write part was done.
    return static_cast<std::size_t>(n) == msgs.size() ? 0 : -EIO;
}

} // extern "C"
