#include "bus.h"

#include "board.h"
#include "fd_table.h"
#include "real.h"
#include "state_file.h"

#include "../model/ds3231_model.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emuboard::bus {

namespace {

// The kernel's limit on one read(), write() or I2C_RDWR message.
constexpr std::size_t max_message_len = 8192;
constexpr unsigned long max_7bit_address = 0x7F;

// What the adapter offers: plain I2C and everything the kernel emulates on
// top of it, except PEC and the block reads whose length the chip sends.
constexpr unsigned long adapter_functionality =
    I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
    I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA |
    I2C_FUNC_SMBUS_I2C_BLOCK;

struct Message {
    std::uint16_t addr = 0;
    bool read = false;
    std::vector<std::uint8_t> data; // bytes to send, or room for the bytes asked for
    std::size_t delivered = 0;      // bytes a read message received
};

// A fault applies to a window of its own events (opens, I2C_SLAVE requests
// or transfers): after `skip` of them, for `count` of them (or for ever).
class FaultWindow {
public:
    bool hit() {
        const auto &s = settings();
        long long i = seen_.fetch_add(1, std::memory_order_relaxed);
        return i >= s.fault_skip && (s.fault_count < 0 || i < s.fault_skip + s.fault_count);
    }

private:
    std::atomic<long long> seen_{0};
};

FaultWindow open_window, slave_window, transfer_window;

bool fault_active(Fault kind, FaultWindow &window) {
    return settings().fault == kind && window.hit();
}

std::mutex chip_mutex;
std::optional<Ds3231Model> chip; // created at the first bus open
thread_local bool in_transfer = false;

Ds3231Model &the_chip() {
    if (!chip)
        chip.emplace(settings().chip);
    return *chip;
}

std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The chip state shared through EMUBOARD_STATE: locked for one transaction,
// loaded at its start and saved at its end.
class SharedState {
public:
    // False when the file cannot be used; the transaction then fails.
    bool load(Ds3231Model &c) {
        const auto &path = settings().state_path;
        if (path.empty())
            return true;
        fd_ = real::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
            warn("cannot use the state file " + path + ": " + std::strerror(errno));
            return false;
        }
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = real::read(fd_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        if (text.empty())
            return true; // a new file: the chip as it powers up
        auto st = parse_state(text, Ds3231Model::monotonic_now(), clock_ns(CLOCK_REALTIME));
        if (st)
            c.restore(*st);
        else
            warn("state file " + path + " is not readable, the chip starts afresh");
        return true;
    }

    void save(Ds3231Model &c) const {
        if (fd_ < 0)
            return;
        std::string text =
            format_state(c.state(), Ds3231Model::monotonic_now(), clock_ns(CLOCK_REALTIME));
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0 ||
            !real::write_all(fd_, text.data(), text.size()))
            warn("cannot save the state file " + settings().state_path);
    }

    ~SharedState() {
        if (fd_ >= 0)
            real::close(fd_); // releases the lock
    }

private:
    int fd_ = -1;
};

const char *errno_name(int err) {
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : "E?";
}

void append_hex(std::string &line, std::uint8_t byte) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", byte);
    line += hex;
}

// `shown` messages of the transaction go into the line: a transaction
// that stopped at an address nobody acknowledged ends there.
void log_transaction(const std::vector<Message> &msgs, std::size_t shown, int err) {
    const auto &path = settings().transcript_path;
    if (path.empty())
        return;
    std::string line;
    for (std::size_t i = 0; i < shown && i < msgs.size(); ++i) {
        const Message &m = msgs[i];
        if (!line.empty())
            line += " ;";
        char head[32];
        if (m.read)
            std::snprintf(head, sizeof head, "%sR %02x %zu:", line.empty() ? "" : " ", m.addr,
                          m.data.size());
        else
            std::snprintf(head, sizeof head, "%sW %02x", line.empty() ? "" : " ", m.addr);
        line += head;
        if (m.read) {
            for (std::size_t b = 0; b < m.delivered; ++b)
                append_hex(line, m.data[b]);
        } else {
            for (auto b : m.data)
                append_hex(line, b);
        }
    }
    if (err != 0) {
        line += " !";
        line += errno_name(err);
    }
    line += '\n';
    int fd = real::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    real::write_all(fd, line.data(), line.size());
    real::close(fd);
}

// One bus transaction: the messages in order, each to its own address, with
// a repeated START between them. 0 or the errno the kernel would give.
int transfer(std::vector<Message> &msgs) {
    if (in_transfer)
        return EAGAIN; // a signal handler interrupting a transfer of this thread
    const Fault fault = settings().fault;
    const bool hit =
        (fault == Fault::xfer_eio || fault == Fault::short_read) && transfer_window.hit();
    const bool eio = hit && fault == Fault::xfer_eio;
    const bool short_now = hit && fault == Fault::short_read;
    int err = 0;
    std::size_t shown = msgs.size();
    if (eio) {
        err = EIO;
    } else {
        in_transfer = true;
        std::lock_guard lock(chip_mutex);
        Ds3231Model &c = the_chip();
        SharedState shared;
        if (!shared.load(c)) {
            err = EIO;
        } else {
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                Message &m = msgs[i];
                if (m.addr != ds3231::BUS_ADDRESS) {
                    err = ENXIO; // nobody acknowledges the address
                    shown = i + 1;
                    break;
                }
                if (!m.read) {
                    c.write(m.data);
                } else if (!short_now) {
                    c.read(m.data);
                    m.delivered = m.data.size();
                }
            }
            shared.save(c);
        }
        in_transfer = false;
    }
    log_transaction(msgs, shown, err);
    return err;
}

int fail(int err) {
    errno = err;
    return -1;
}

int rdwr(void *arg) {
    i2c_rdwr_ioctl_data rdwr{};
    if (!copy_from_user(&rdwr, arg, sizeof rdwr))
        return fail(EFAULT);
    if (rdwr.msgs == nullptr || rdwr.nmsgs == 0 || rdwr.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return fail(EINVAL);
    std::vector<i2c_msg> user(rdwr.nmsgs);
    if (!copy_from_user(user.data(), rdwr.msgs, user.size() * sizeof(i2c_msg)))
        return fail(EFAULT);
    std::vector<Message> msgs(user.size());
    for (std::size_t i = 0; i < user.size(); ++i) {
        const i2c_msg &u = user[i];
        if (u.len > max_message_len)
            return fail(EINVAL);
        if ((u.flags & (I2C_M_TEN | I2C_M_RECV_LEN)) != 0)
            return fail(EOPNOTSUPP); // no 10-bit addresses, no SMBus block reads
        msgs[i].addr = u.addr;
        msgs[i].read = (u.flags & I2C_M_RD) != 0;
        msgs[i].data.resize(u.len);
        if (!copy_from_user(msgs[i].data.data(), u.buf, u.len))
            return fail(EFAULT);
    }
    if (int err = transfer(msgs); err != 0)
        return fail(err);
    for (std::size_t i = 0; i < msgs.size(); ++i)
        if (msgs[i].read && !copy_to_user(user[i].buf, msgs[i].data.data(), msgs[i].delivered))
            return fail(EFAULT);
    return static_cast<int>(rdwr.nmsgs);
}

int smbus(int fd, void *arg) {
    i2c_smbus_ioctl_data req{};
    if (!copy_from_user(&req, arg, sizeof req))
        return fail(EFAULT);
    const bool read = req.read_write == I2C_SMBUS_READ;
    if (req.read_write != I2C_SMBUS_READ && req.read_write != I2C_SMBUS_WRITE)
        return fail(EINVAL);
    std::uint32_t size = req.size;
    switch (size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        break;
    default:
        return fail(EINVAL);
    }
    const auto addr = static_cast<std::uint16_t>(fd_table().value(fd));
    i2c_smbus_data data{};
    const bool needs_data = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !read));
    std::size_t datasize = sizeof data.block;
    if (size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA)
        datasize = sizeof data.byte;
    else if (size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL)
        datasize = sizeof data.word;
    if (needs_data) {
        if (req.data == nullptr)
            return fail(EINVAL);
        const bool copy_in = !read || size == I2C_SMBUS_PROC_CALL ||
                             size == I2C_SMBUS_BLOCK_PROC_CALL || size == I2C_SMBUS_I2C_BLOCK_DATA;
        if (copy_in && !copy_from_user(&data, req.data, datasize))
            return fail(EFAULT);
    }
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (read)
            data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }

    auto w = [addr](std::initializer_list<std::uint8_t> bytes) {
        return Message{addr, false, std::vector<std::uint8_t>(bytes), 0};
    };
    auto r = [addr](std::size_t n) { return Message{addr, true, std::vector<std::uint8_t>(n), 0}; };
    std::vector<Message> msgs;
    switch (size) {
    case I2C_SMBUS_QUICK:
        msgs.push_back(read ? r(0) : w({}));
        break;
    case I2C_SMBUS_BYTE:
        msgs.push_back(read ? r(1) : w({req.command}));
        break;
    case I2C_SMBUS_BYTE_DATA:
        msgs.push_back(read ? w({req.command}) : w({req.command, data.byte}));
        if (read)
            msgs.push_back(r(1));
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (read && size == I2C_SMBUS_WORD_DATA) {
            msgs.push_back(w({req.command}));
        } else {
            msgs.push_back(w({req.command, static_cast<std::uint8_t>(data.word & 0xFF),
                              static_cast<std::uint8_t>(data.word >> 8)}));
        }
        if (read || size == I2C_SMBUS_PROC_CALL)
            msgs.push_back(r(2));
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read)
            return fail(EOPNOTSUPP); // the length would come from the chip
        if (data.block[0] > I2C_SMBUS_BLOCK_MAX)
            return fail(EINVAL);
        msgs.push_back(w({req.command}));
        msgs[0].data.insert(msgs[0].data.end(), data.block, data.block + 1 + data.block[0]);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data.block[0] > I2C_SMBUS_BLOCK_MAX)
            return fail(EINVAL);
        msgs.push_back(w({req.command}));
        if (read)
            msgs.push_back(r(data.block[0]));
        else
            msgs[0].data.insert(msgs[0].data.end(), data.block + 1, data.block + 1 + data.block[0]);
        break;
    default: // I2C_SMBUS_BLOCK_PROC_CALL
        return fail(EOPNOTSUPP);
    }

    if (int err = transfer(msgs); err != 0)
        return fail(err);

    const Message &last = msgs.back();
    const bool copy_out = read || size == I2C_SMBUS_PROC_CALL;
    if (!copy_out || !needs_data)
        return 0;
    // Bytes a short read did not deliver read as 0.
    auto byte_at = [&last](std::size_t i) -> std::uint8_t {
        return i < last.delivered ? last.data[i] : 0;
    };
    switch (size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        data.byte = byte_at(0);
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        data.word = static_cast<std::uint16_t>(byte_at(0) | (byte_at(1) << 8));
        break;
    default: // I2C block read: block[0] is the count received
        data.block[0] = static_cast<std::uint8_t>(last.delivered);
        // An empty read has no buffer to copy from (memcpy wants one even
        // for no bytes).
        if (last.delivered > 0)
            std::memcpy(data.block + 1, last.data.data(), last.delivered);
        break;
    }
    if (!copy_to_user(req.data, &data, datasize))
        return fail(EFAULT);
    return 0;
}

} // namespace

int open_device(int flags) {
    if (fault_active(Fault::open_enoent, open_window))
        return fail(ENOENT);
    if (fault_active(Fault::open_eacces, open_window))
        return fail(EACCES);
    // A real descriptor of its own, so numbers are unique and close() works.
    int fd = real::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return -1;
    if (!FdTable::in_range(fd)) {
        real::close(fd);
        return fail(EMFILE);
    }
    {
        std::lock_guard lock(chip_mutex);
        the_chip();
    }
    fd_table().track(fd, FdKind::bus, 0);
    return fd;
}

ssize_t read(int fd, void *buf, std::size_t count) {
    std::vector<Message> msgs(1);
    msgs[0].addr = static_cast<std::uint16_t>(fd_table().value(fd));
    msgs[0].read = true;
    msgs[0].data.resize(std::min(count, max_message_len));
    if (int err = transfer(msgs); err != 0)
        return fail(err);
    if (!copy_to_user(buf, msgs[0].data.data(), msgs[0].delivered))
        return fail(EFAULT);
    return static_cast<ssize_t>(msgs[0].delivered);
}

ssize_t write(int fd, const void *buf, std::size_t count) {
    std::vector<Message> msgs(1);
    msgs[0].addr = static_cast<std::uint16_t>(fd_table().value(fd));
    msgs[0].data.resize(std::min(count, max_message_len));
    if (!copy_from_user(msgs[0].data.data(), buf, msgs[0].data.size()))
        return fail(EFAULT);
    if (int err = transfer(msgs); err != 0)
        return fail(err);
    return static_cast<ssize_t>(msgs[0].data.size());
}

int ioctl(int fd, unsigned long request, void *arg) {
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        // The address is the argument's value itself.
        const auto address = reinterpret_cast<std::uintptr_t>(arg);
        if (address > max_7bit_address)
            return fail(EINVAL);
        // Only I2C_SLAVE asks whether a driver holds the address.
        if (request == I2C_SLAVE && fault_active(Fault::slave_ebusy, slave_window))
            return fail(EBUSY);
        fd_table().set_value(fd, static_cast<std::int32_t>(address));
        return 0;
    }
    case I2C_TENBIT:
        return arg == nullptr ? 0 : fail(EINVAL); // 7-bit addresses only
    case I2C_PEC:
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        return 0; // accepted; nothing on this bus depends on them
    case I2C_FUNCS: {
        const unsigned long funcs = adapter_functionality;
        return copy_to_user(arg, &funcs, sizeof funcs) ? 0 : fail(EFAULT);
    }
    case I2C_RDWR:
        return rdwr(arg);
    case I2C_SMBUS:
        return smbus(fd, arg);
    default:
        return fail(ENOTTY);
    }
}

} // namespace emuboard::bus
