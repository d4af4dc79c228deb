/*
 * Stands in for the I2C bus calls and the library's clock, so that chip code runs against a script
 * held in memory. Each replaced function describes the call it received as a Call and passes it to
 * take(), which compares it with the next entry and hands back the scripted answer. One static
 * Script and one clock are shared by all of this, without locking. A test arms it with expect(),
 * runs the code, then reads problems() before the next expect() discards them.
 */
#include "scripted_bus.h"

#include "ds3231_wait.h"
#include "i2c_bus.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace scripted {

namespace {

struct Script {
    std::vector<Call> calls;
    std::size_t next = 0;
    std::vector<std::string> problems;
    int cancel_at = -1;
    int cancel_fd = -1;
};

// Not reset by expect(), so time never runs backwards from one script to the next.
constexpr std::int64_t kNsPerMs = 1'000'000;
// The script's CLOCK_MONOTONIC: anywhere but 0, moved by sleeps and takes().
std::int64_t clock_ns = 123'456 * kNsPerMs;

Script &script() {
    static Script s;
    return s;
}

std::string show(const Call &c) {
    std::ostringstream os;
    os << c;
    return os.str();
}

// The expected call when `actual` matches it (the answer filled in), else
// nullptr with a problem recorded.
const Call *take(const Call &actual) {
    auto &s = script();
    if (s.next >= s.calls.size()) {
        s.problems.push_back("unexpected " + show(actual));
        return nullptr;
    }
    const Call &want = s.calls[s.next];
    // Only what the caller decides is compared. The answer, in, result and took_ms, exists in the
    // script alone and shows up in the message.
    if (want.kind != actual.kind || want.out != actual.out || want.read_len != actual.read_len ||
        want.ms != actual.ms) {
        s.problems.push_back("expected " + show(want) + ", got " + show(actual));
        // Skipping to the end also keeps problems() from listing the remaining entries as never
        // made; later calls are reported as unexpected.
        s.next = s.calls.size(); // the rest of the script no longer applies
        return nullptr;
    }
    ++s.next;
    clock_ns += std::int64_t{want.took_ms} * kNsPerMs;
    return &want;
}

} // namespace

Call Call::fails(int err) const {
    Call c = *this;
    c.result = -err;
    // read_len stays, so the entry still matches the same request, while the empty answer leaves
    // the caller's buffer untouched.
    c.in.clear();
    return c;
}

Call Call::takes(unsigned ms_) const {
    Call c = *this;
    c.took_ms = ms_;
    return c;
}

std::ostream &operator<<(std::ostream &os, const Call &c) {
    const auto flags = os.flags();
    os << static_cast<char>(c.kind);
    if (c.kind == Call::Kind::Sleep)
        os << ' ' << std::dec << c.ms << "ms";
    // The width lasts for one item only, so it is set per byte; unsigned keeps a byte from
    // printing as a character. A write of 0x0E, 0x00 shows as "W 0e 00".
    for (const auto b : c.out)
        os << ' ' << std::hex << std::setw(2) << std::setfill('0') << unsigned{b};
    if (c.kind == Call::Kind::WriteRead) {
        os << " ; R" << std::dec << c.read_len << ':';
        for (const auto b : c.in)
            os << ' ' << std::hex << std::setw(2) << std::setfill('0') << unsigned{b};
    }
    if (c.result != 0)
        os << " -> " << std::dec << c.result;
    if (c.took_ms != 0)
        os << " (" << std::dec << c.took_ms << "ms)";
    os.flags(flags);
    return os;
}

Call select(std::uint8_t address, std::uint32_t flags) {
    Call c;
    c.kind = Call::Kind::Select;
    c.out = {address, static_cast<std::uint8_t>(flags)};
    return c;
}

Call write(std::vector<std::uint8_t> bytes) {
    Call c;
    c.kind = Call::Kind::Write;
    c.out = std::move(bytes);
    return c;
}

Call read(std::uint8_t reg, std::vector<std::uint8_t> in, std::size_t read_len) {
    Call c;
    c.kind = Call::Kind::WriteRead;
    c.out = {reg};
    // Taken before in is moved from. Two bytes with read_len 7 make a short read; with read_len 0
    // the same two bytes are a complete one.
    c.read_len = read_len != 0 ? read_len : in.size();
    c.in = std::move(in);
    if (c.in.size() < c.read_len)
        c.result = -EIO; // what the bus handle makes of a short transfer
    return c;
}

Call sleep(unsigned ms) {
    Call c;
    c.kind = Call::Kind::Sleep;
    c.ms = ms;
    return c;
}

void expect(std::vector<Call> calls) {
    // Carried over the reset, so a cancellation armed before expect() still applies to the new
    // script.
    const int cancel_at = script().cancel_at;
    const int cancel_fd = script().cancel_fd;
    script() = Script{};
    script().calls = std::move(calls);
    script().cancel_at = cancel_at;
    script().cancel_fd = cancel_fd;
}

std::vector<std::string> problems() {
    auto &s = script();
    std::vector<std::string> out = s.problems;
    for (std::size_t i = s.next; i < s.calls.size(); ++i)
        out.push_back("never made: " + show(s.calls[i]));
    return out;
}

void cancel_at_sleep(int sleeps, int fd) {
    script().cancel_at = sleeps;
    script().cancel_fd = fd;
}

} // namespace scripted

// ---- The seam: the bus handle and the library's clock ------------------------

using scripted::Call;

extern "C" int i2c_bus_select(i2c_bus *bus, uint8_t address, uint32_t flags) {
    Call actual;
    actual.kind = Call::Kind::Select;
    actual.out = {address, static_cast<std::uint8_t>(flags)};
    const Call *want = scripted::take(actual);
    if (want == nullptr)
        return -EPROTO;
    // A refused selection leaves the handle's address as it was.
    if (want->result == 0)
        bus->address = address;
    return want->result;
}

extern "C" int i2c_bus_write(i2c_bus * /*bus*/, const uint8_t *data, size_t len) {
    Call actual;
    actual.kind = Call::Kind::Write;
    actual.out.assign(data, data + len);
    const Call *want = scripted::take(actual);
    return want == nullptr ? -EPROTO : want->result;
}

extern "C" int i2c_bus_write_read(i2c_bus * /*bus*/, const uint8_t *wr, size_t wlen, uint8_t *rd,
                                  size_t rlen) {
    Call actual;
    actual.kind = Call::Kind::WriteRead;
    actual.out.assign(wr, wr + wlen);
    actual.read_len = rlen;
    const Call *want = scripted::take(actual);
    if (want == nullptr)
        return -EPROTO;
    // A failed or short transfer still leaves what arrived in the buffer, as
    // the kernel does; the caller must not use it.
    if (!want->in.empty())
        std::memcpy(rd, want->in.data(), std::min(rlen, want->in.size()));
    return want->result;
}

namespace ds3231_wait {

std::int64_t now_ns() { return scripted::clock_ns; }

int sleep_until(std::int64_t until_ns, int cancel_fd) {
    auto &s = scripted::script();
    // An instant already past, say after takes(), counts as a sleep of 0 ms and must still be
    // scripted.
    const std::int64_t left = until_ns > scripted::clock_ns ? until_ns - scripted::clock_ns : 0;
    Call actual = scripted::sleep(static_cast<unsigned>(left / scripted::kNsPerMs));
    if (left % scripted::kNsPerMs != 0)
        s.problems.push_back("a sleep of a fraction of a millisecond: " + std::to_string(left) +
                             " ns");
    if (scripted::take(actual) == nullptr)
        return -EPROTO;
    // Counts down only on sleeps that matched. From 2, the first leaves 1 and the second reaches 0
    // and fires; at 0 or -1 nothing fires again.
    if (s.cancel_at > 0 && --s.cancel_at == 0 && s.cancel_fd >= 0)
        (void)eventfd_write(s.cancel_fd, 1);
    if (cancel_fd >= 0) {
        pollfd fd{cancel_fd, POLLIN, 0};
        // Looks without blocking and without draining the descriptor, so later sleeps are
        // interrupted too. Returning here leaves the clock short of until_ns.
        if (poll(&fd, 1, 0) == 1)
            return (fd.revents & POLLNVAL) != 0 ? -EBADF : -EINTR;
    }
    scripted::clock_ns = until_ns > scripted::clock_ns ? until_ns : scripted::clock_ns;
    return 0;
}

} // namespace ds3231_wait
