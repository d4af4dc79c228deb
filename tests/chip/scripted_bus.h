// A scripted I2C bus for the chip handle: the test lists every call it
// expects (address selections, writes, combined write-then-read transfers
// and the library's sleeps) in order, with what each one answers. A call
// that is not the next one listed, or a call past the end, is recorded as
// a problem and answered with -EPROTO; entries left over are problems too.
//
// The library's clock is the script's: it stands still except in a sleep
// (which lasts exactly until the instant asked for) and in a call made
// with takes(ms). A sleep entry names its length in milliseconds.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace scripted {

struct Call {
    enum class Kind : char { Select = 'S', Write = 'W', WriteRead = 'X', Sleep = 'D' };
    Kind kind = Kind::Write;
    std::vector<std::uint8_t> out; // Select: address, flags; Write/WriteRead: bytes sent
    std::size_t read_len = 0;      // WriteRead: bytes asked for
    std::vector<std::uint8_t> in;  // WriteRead: bytes delivered (may be fewer: a short read)
    int result = 0;                // what the call returns
    unsigned ms = 0;               // Sleep
    unsigned took_ms = 0;          // how far the clock moves during the call

    bool operator==(const Call &) const = default;
    // The same call answered with err instead (ENXIO, EIO, ...).
    Call fails(int err) const;
    // The same call, during which the clock moves on by ms.
    Call takes(unsigned ms) const;
};

std::ostream &operator<<(std::ostream &os, const Call &c);

Call select(std::uint8_t address, std::uint32_t flags = 0);
Call write(std::vector<std::uint8_t> bytes);
// A register read: the pointer byte, then `in` delivered for a read of
// in.size() bytes (read_len overrides the size asked for).
Call read(std::uint8_t reg, std::vector<std::uint8_t> in, std::size_t read_len = 0);
Call sleep(unsigned ms);

// Starts a script (and forgets the previous one and its problems).
void expect(std::vector<Call> calls);
// The problems so far, with the entries never reached.
std::vector<std::string> problems();
// Makes the `sleeps`-th sleep from now write to the eventfd `fd` as it
// begins (a signal handler's write, say), so that a sleep polling it ends
// with -EINTR; -1: never.
void cancel_at_sleep(int sleeps, int fd = -1);

} // namespace scripted
