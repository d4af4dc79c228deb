#include "bus.h"

#include "board.h"
#include "fd_table.h"
#include "message.h"
#include "real.h"
#include "transfer.h"
#include "user_memory.h"

#include "../model/ds3231_model.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace emuboard::bus {

namespace {

// The kernel's limit on one read(), write() or I2C_RDWR message.
constexpr std::size_t kMaxMessageLen = 8192;
constexpr unsigned long kMax7bitAddress = 0x7F;

// What the adapter offers: plain I2C and everything the kernel emulates on
// top of it, except PEC and the block reads whose length the chip sends.
constexpr unsigned long kAdapterFunctionality =
    I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
    I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA |
    I2C_FUNC_SMBUS_I2C_BLOCK;

// An adapter that speaks only SMBus has no plain I2C transfers: the kernel
// answers read, write and I2C_RDWR with EOPNOTSUPP once it has the
// caller's data, before anything reaches the bus.
bool plain_i2c_refused() { return settings().smbus_only; }

// A bus descriptor's value: the selected address in the low 16 bits and,
// above them, its adapter's index on the board (0: the chip's bus; the
// others hold no device).
constexpr int kIndexShift = 16;
constexpr std::int32_t kAddressMask = 0xFFFF;

std::uint16_t address_of(int fd) {
    return static_cast<std::uint16_t>(fd_table().value(fd) & kAddressMask);
}

int index_of(int fd) { return fd_table().value(fd) >> kIndexShift; }

// The transaction on the descriptor's adapter. On a bus without a device
// nothing acknowledges the first address: ENXIO, before anything of the
// chip's bus (its faults, its transcript) is involved.
// `called`: the moment the program made the call (call_moment()).
int run(int fd, std::vector<Message> &msgs, std::int64_t called) {
    return index_of(fd) == 0 ? transfer(msgs, called) : ENXIO;
}

// ---- I2C_RDWR ---------------------------------------------------------------

// Why the kernel refuses message `u` before it copies its buffer; 0 when it
// does not.
int message_error(const i2c_msg &u) {
    if (u.len > kMaxMessageLen)
        return EINVAL;
    if ((u.flags & (I2C_M_TEN | I2C_M_RECV_LEN)) != 0)
        return EOPNOTSUPP; // no 10-bit addresses, no SMBus block reads
    return 0;
}

int rdwr(int fd, void *arg) {
    const auto called = call_moment();
    i2c_rdwr_ioctl_data rdwr{};
    if (!copy_from_user(&rdwr, arg, sizeof rdwr))
        return fail(EFAULT);
    if (rdwr.msgs == nullptr || rdwr.nmsgs == 0 || rdwr.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return fail(EINVAL);
    std::array<i2c_msg, I2C_RDWR_IOCTL_MAX_MSGS> user{};
    if (!copy_from_user(user.data(), rdwr.msgs, rdwr.nmsgs * sizeof(i2c_msg)))
        return fail(EFAULT);
    // The kernel takes the messages in order, each checked and then its
    // buffer copied (for reads too): the buffers before the first refused
    // message are copied in one call, and a fault there comes first.
    std::size_t valid = 0;
    int refused = 0;
    while (valid < rdwr.nmsgs && (refused = message_error(user[valid])) == 0)
        ++valid;
    std::vector<Message> msgs(valid);
    std::array<iovec, I2C_RDWR_IOCTL_MAX_MSGS> local{};
    std::array<iovec, I2C_RDWR_IOCTL_MAX_MSGS> remote{};
    for (std::size_t i = 0; i < valid; ++i) {
        msgs[i].addr = user[i].addr;
        msgs[i].read = (user[i].flags & I2C_M_RD) != 0;
        msgs[i].data.resize(user[i].len);
        local[i] = {msgs[i].data.data(), user[i].len};
        remote[i] = {user[i].buf, user[i].len};
    }
    if (!copy_from_user(std::span(local.data(), valid), std::span(remote.data(), valid)))
        return fail(EFAULT);
    if (refused != 0)
        return fail(refused);
    if (plain_i2c_refused())
        return fail(EOPNOTSUPP);
    if (int err = run(fd, msgs, called); err != 0)
        return fail(err);
    std::size_t reads = 0;
    for (std::size_t i = 0; i < valid; ++i)
        if (msgs[i].read && msgs[i].delivered > 0) {
            local[reads] = {msgs[i].data.data(), msgs[i].delivered};
            remote[reads] = {user[i].buf, msgs[i].delivered};
            ++reads;
        }
    if (!copy_to_user(std::span(local.data(), reads), std::span(remote.data(), reads)))
        return fail(EFAULT);
    // The messages the adapter completed: one whose read came back short
    // (the short-read fault) and those after it do not count.
    std::size_t done = 0;
    while (done < msgs.size() &&
           !(msgs[done].read && msgs[done].delivered < msgs[done].data.size()))
        ++done;
    return static_cast<int>(done);
}

// ---- I2C_SMBUS: one request, decoded into the messages the kernel's
// SMBus emulation sends over plain I2C -------------------------------------

struct SmbusCall {
    std::uint16_t addr = 0;
    bool read = false;
    std::uint32_t size = 0; // I2C_SMBUS_I2C_BLOCK_BROKEN already read as I2C_SMBUS_I2C_BLOCK_DATA
    std::uint8_t command = 0;
    i2c_smbus_data data{};
    std::size_t datasize = 0; // bytes of `data` the caller's buffer holds
    bool needs_data = false;  // the request carries a data buffer
    i2c_smbus_data *user = nullptr;
};

bool known_size(std::uint32_t size) {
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
        return true;
    default:
        return false;
    }
}

// Checks the request and copies in what the caller's buffer sends; 0 or
// the errno.
int decode_smbus(const i2c_smbus_ioctl_data &req, std::uint16_t addr, SmbusCall &call) {
    call.read = req.read_write == I2C_SMBUS_READ;
    if (req.read_write != I2C_SMBUS_READ && req.read_write != I2C_SMBUS_WRITE)
        return EINVAL;
    if (!known_size(req.size))
        return EINVAL;
    call.addr = addr;
    call.size = req.size;
    call.command = req.command;
    call.user = req.data;
    call.needs_data = !(req.size == I2C_SMBUS_QUICK || (req.size == I2C_SMBUS_BYTE && !call.read));
    call.datasize = sizeof call.data.block;
    if (req.size == I2C_SMBUS_BYTE || req.size == I2C_SMBUS_BYTE_DATA)
        call.datasize = sizeof call.data.byte;
    else if (req.size == I2C_SMBUS_WORD_DATA || req.size == I2C_SMBUS_PROC_CALL)
        call.datasize = sizeof call.data.word;
    if (call.needs_data) {
        if (req.data == nullptr)
            return EINVAL;
        const bool copy_in = !call.read || req.size == I2C_SMBUS_PROC_CALL ||
                             req.size == I2C_SMBUS_BLOCK_PROC_CALL ||
                             req.size == I2C_SMBUS_I2C_BLOCK_DATA;
        if (copy_in && !copy_from_user(&call.data, req.data, call.datasize))
            return EFAULT;
    }
    if (call.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        call.size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (call.read)
            call.data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    return 0;
}

Message write_of(const SmbusCall &call, std::initializer_list<std::uint8_t> bytes) {
    return Message{call.addr, false, std::vector<std::uint8_t>(bytes), 0};
}

Message read_of(const SmbusCall &call, std::size_t n) {
    return Message{call.addr, true, std::vector<std::uint8_t>(n), 0};
}

void quick_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    msgs.push_back(call.read ? read_of(call, 0) : write_of(call, {}));
}

void byte_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    msgs.push_back(call.read ? read_of(call, 1) : write_of(call, {call.command}));
}

void byte_data_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    if (call.read) {
        msgs.push_back(write_of(call, {call.command}));
        msgs.push_back(read_of(call, 1));
    } else {
        msgs.push_back(write_of(call, {call.command, call.data.byte}));
    }
}

// Word data and the process call (a word written, a word read back).
void word_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    const bool proc_call = call.size == I2C_SMBUS_PROC_CALL;
    if (call.read && !proc_call)
        msgs.push_back(write_of(call, {call.command}));
    else
        msgs.push_back(
            write_of(call, {call.command, static_cast<std::uint8_t>(call.data.word & 0xFF),
                            static_cast<std::uint8_t>(call.data.word >> 8)}));
    if (call.read || proc_call)
        msgs.push_back(read_of(call, 2));
}

// SMBus block write: the count byte goes on the bus before the bytes.
int block_data_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    if (call.read)
        return EOPNOTSUPP; // the length would come from the chip
    if (call.data.block[0] > I2C_SMBUS_BLOCK_MAX)
        return EINVAL;
    msgs.push_back(write_of(call, {call.command}));
    msgs[0].data.insert(msgs[0].data.end(), call.data.block,
                        call.data.block + 1 + call.data.block[0]);
    return 0;
}

// I2C block read or write: block[0] is the count, not sent.
int i2c_block_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    if (call.data.block[0] > I2C_SMBUS_BLOCK_MAX)
        return EINVAL;
    msgs.push_back(write_of(call, {call.command}));
    if (call.read)
        msgs.push_back(read_of(call, call.data.block[0]));
    else
        msgs[0].data.insert(msgs[0].data.end(), call.data.block + 1,
                            call.data.block + 1 + call.data.block[0]);
    return 0;
}

int smbus_messages(const SmbusCall &call, std::vector<Message> &msgs) {
    switch (call.size) {
    case I2C_SMBUS_QUICK:
        quick_messages(call, msgs);
        return 0;
    case I2C_SMBUS_BYTE:
        byte_messages(call, msgs);
        return 0;
    case I2C_SMBUS_BYTE_DATA:
        byte_data_messages(call, msgs);
        return 0;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        word_messages(call, msgs);
        return 0;
    case I2C_SMBUS_BLOCK_DATA:
        return block_data_messages(call, msgs);
    case I2C_SMBUS_I2C_BLOCK_DATA:
        return i2c_block_messages(call, msgs);
    default: // I2C_SMBUS_BLOCK_PROC_CALL
        return EOPNOTSUPP;
    }
}

// What a read (or a process call) hands back in the caller's buffer, from
// the last message. Bytes a short read did not deliver read as 0.
int smbus_answer(SmbusCall &call, const Message &last) {
    const bool copy_out = call.read || call.size == I2C_SMBUS_PROC_CALL;
    if (!copy_out || !call.needs_data)
        return 0;
    auto byte_at = [&last](std::size_t i) -> std::uint8_t {
        return i < last.delivered ? last.data[i] : 0;
    };
    switch (call.size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        call.data.byte = byte_at(0);
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        call.data.word = static_cast<std::uint16_t>(byte_at(0) | (byte_at(1) << 8));
        break;
    default: // I2C block read: block[0] is the count received
        call.data.block[0] = static_cast<std::uint8_t>(last.delivered);
        // An empty read has no buffer to copy from (memcpy wants one even
        // for no bytes).
        if (last.delivered > 0)
            std::memcpy(call.data.block + 1, last.data.data(), last.delivered);
        break;
    }
    return copy_to_user(call.user, &call.data, call.datasize) ? 0 : EFAULT;
}

int smbus(int fd, void *arg) {
    const auto called = call_moment();
    i2c_smbus_ioctl_data req{};
    if (!copy_from_user(&req, arg, sizeof req))
        return fail(EFAULT);
    SmbusCall call;
    if (int err = decode_smbus(req, address_of(fd), call))
        return fail(err);
    std::vector<Message> msgs;
    if (int err = smbus_messages(call, msgs))
        return fail(err);
    if (int err = run(fd, msgs, called))
        return fail(err);
    if (int err = smbus_answer(call, msgs.back()))
        return fail(err);
    return 0;
}

} // namespace

int open_device(int index, int flags) {
    if (index != 0) {
        const int fd = open_emulated(FdKind::bus, flags);
        if (fd >= 0)
            fd_table().set_value(fd, index << kIndexShift);
        return fd;
    }
    if (fault_active(Fault::open_enoent, FaultEvent::open))
        return fail(ENOENT);
    if (fault_active(Fault::open_eacces, FaultEvent::open))
        return fail(EACCES);
    const int fd = open_emulated(FdKind::bus, flags);
    if (fd >= 0)
        power_up_chip();
    return fd;
}

ssize_t read(int fd, void *buf, std::size_t count) {
    const auto called = call_moment();
    std::vector<Message> msgs(1);
    msgs[0].addr = address_of(fd);
    msgs[0].read = true;
    msgs[0].data.resize(std::min(count, kMaxMessageLen));
    if (plain_i2c_refused())
        return fail(EOPNOTSUPP);
    if (int err = run(fd, msgs, called); err != 0)
        return fail(err);
    if (!copy_to_user(buf, msgs[0].data.data(), msgs[0].delivered))
        return fail(EFAULT);
    return static_cast<ssize_t>(msgs[0].delivered);
}

ssize_t write(int fd, const void *buf, std::size_t count) {
    const auto called = call_moment();
    std::vector<Message> msgs(1);
    msgs[0].addr = address_of(fd);
    msgs[0].data.resize(std::min(count, kMaxMessageLen));
    if (!copy_from_user(msgs[0].data.data(), buf, msgs[0].data.size()))
        return fail(EFAULT);
    if (plain_i2c_refused())
        return fail(EOPNOTSUPP);
    if (int err = run(fd, msgs, called); err != 0)
        return fail(err);
    return static_cast<ssize_t>(msgs[0].data.size());
}

int ioctl(int fd, unsigned long request, void *arg) {
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        // The address is the argument's value itself.
        const auto address = reinterpret_cast<std::uintptr_t>(arg);
        if (address > kMax7bitAddress)
            return fail(EINVAL);
        // Only I2C_SLAVE asks whether a driver holds the address; drivers
        // are bound on the chip's bus only.
        const int index = index_of(fd);
        if (request == I2C_SLAVE && index == 0 &&
            fault_active(Fault::slave_ebusy, FaultEvent::slave))
            return fail(EBUSY);
        if (request == I2C_SLAVE && index == 0 && address == ds3231::BUS_ADDRESS &&
            settings().kernel_driver)
            return fail(EBUSY); // the kernel's RTC driver is bound to the chip
        fd_table().set_value(fd, (index << kIndexShift) | static_cast<std::int32_t>(address));
        return 0;
    }
    case I2C_TENBIT:
        return arg == nullptr ? 0 : fail(EINVAL); // 7-bit addresses only
    case I2C_PEC:
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        return 0; // accepted; nothing on this bus depends on them
    case I2C_FUNCS: {
        const unsigned long funcs =
            settings().smbus_only ? kAdapterFunctionality & ~I2C_FUNC_I2C : kAdapterFunctionality;
        return copy_to_user(arg, &funcs, sizeof funcs) ? 0 : fail(EFAULT);
    }
    case I2C_RDWR:
        return rdwr(fd, arg);
    case I2C_SMBUS:
        return smbus(fd, arg);
    default:
        return fail(ENOTTY);
    }
}

} // namespace emuboard::bus
