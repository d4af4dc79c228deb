// The square-wave session on a scripted bus and a fake line: the request's
// descriptor is the read end of a pipe that the test fills with the
// kernel's edge records. The control register goes to 1 Hz and back
// exactly as found, an alarm interrupt is never switched off, edges from
// before the session's writes are no seconds, and a failure at any step
// leaves stop able to put the register back.
#include "ds3231_sqw.h"
#include "scripted_bus.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using scripted::Call;
using scripted::read;
using scripted::write;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kControl = 0x0E;
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSecond = 1000 * kMs;
// 2026-12-25 (a Friday) 03:04:05, as the chip holds it.
const Call kTimeRead = read(0x00, {0x05, 0x04, 0x03, 0x05, 0x25, 0x12, 0x26});
constexpr ds3231_datetime kTime{2026, 12, 25, 5, 3, 4, 5};
// The second before it (the one a switch or a write fell in), and after.
const Call kBeforeRead = read(0x00, {0x04, 0x04, 0x03, 0x05, 0x25, 0x12, 0x26});
constexpr ds3231_datetime kBefore{2026, 12, 25, 5, 3, 4, 4};
const Call kAfterRead = read(0x00, {0x06, 0x04, 0x03, 0x05, 0x25, 0x12, 0x26});

uint64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kSecond + static_cast<uint64_t>(ts.tv_nsec);
}

// A pipe with both ends non-blocking and close-on-exec, closed at the end.
struct Pipe {
    std::array<int, 2> fd{-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        for (const int f : fd)
            if (f >= 0)
                close(f);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int read_end() const { return fd[0]; }
    int write_end() const { return fd[1]; }
};

class Sqw : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::cancel_at_sleep(-1);
        scripted::expect({scripted::select(0x68)});
        ASSERT_EQ(ds3231_open(&chip, &bus, 0, 0), 0);
        line.fd = edges.read_end();
        line.num_lines = 1;
        check();
    }
    void TearDown() override { check(); }
    static void check() {
        for (const std::string &p : scripted::problems())
            ADD_FAILURE() << p;
        scripted::expect({});
    }
    // One edge record as the kernel hands it out.
    void feed(uint32_t kind, uint64_t stamp_ns) {
        gpio_v2_line_event ev{};
        ev.timestamp_ns = stamp_ns;
        ev.id = kind;
        ev.seqno = ++seqno;
        ev.line_seqno = seqno;
        ASSERT_EQ(::write(edges.write_end(), &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }
    // A session on a chip whose control register reads `found`, with the
    // writes that implies scripted.
    void start(uint8_t found, int cancel_fd = -1) {
        std::vector<Call> calls{read(kControl, {found})};
        if ((found & 0x1C) != 0)
            calls.push_back(write({kControl, static_cast<uint8_t>(found & ~0x3C)}));
        scripted::expect(calls);
        before_start = realtime_ns();
        ASSERT_EQ(ds3231_sqw_start(&sqw, &chip, &line, cancel_fd), 0);
        check();
    }

    i2c_bus bus = I2C_BUS_CLOSED;
    ds3231_chip chip{};
    Pipe edges;
    gpio_lines line{};
    ds3231_sqw sqw{};
    uint32_t seqno = 0;
    uint64_t before_start = 0;
};

bool same_time(const ds3231_datetime &a, const ds3231_datetime &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.weekday == b.weekday &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// ---- The control register ---------------------------------------------------

struct ControlCase {
    const char *what;
    uint8_t found;
    int written; // what start writes, -1: nothing
};

const ControlCase kControlCases[] = {
    {"power-up value: alarm pin at 8 kHz", 0x1C, 0x00},
    {"already 1 Hz", 0x00, -1},
    {"INTCN without an alarm enabled", 0x04, 0x00},
    {"square wave at 1 kHz", 0x08, 0x00},
    {"square wave at 4 kHz", 0x10, 0x00},
    {"EOSC and BBSQW kept", 0xDC, 0xC0},
    {"a running conversion is not restarted", 0x24, 0x00},
    {"alarm enables without INTCN do not own the pin", 0x1B, 0x03},
    {"1 Hz with alarm enables, INTCN 0", 0x03, -1},
};

TEST_F(Sqw, StartSwitchesToOneHertzAndStopWritesBackWhatItFound) {
    for (const ControlCase &c : kControlCases) {
        SCOPED_TRACE(c.what);
        std::vector<Call> calls{read(kControl, {c.found})};
        if (c.written >= 0)
            calls.push_back(write({kControl, static_cast<uint8_t>(c.written)}));
        scripted::expect(calls);
        ASSERT_EQ(ds3231_sqw_start(&sqw, &chip, &line, -1), 0);
        EXPECT_EQ(sqw.found_control, c.found);
        check();
        // Back as found, CONV written 0; nothing to undo when nothing changed.
        if (c.written >= 0)
            scripted::expect({write({kControl, static_cast<uint8_t>(c.found & ~0x20)})});
        EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
        EXPECT_EQ(ds3231_sqw_stop(&sqw), 0) << "a second stop writes nothing more";
        check();
    }
}

TEST_F(Sqw, AnEnabledAlarmInterruptIsRefusedAndNothingWritten) {
    for (const uint8_t found : {0x05, 0x06, 0x07, 0x1D, 0xC6}) {
        SCOPED_TRACE(testing::Message() << "control 0x" << std::hex << unsigned{found});
        scripted::expect({read(kControl, {found})});
        EXPECT_EQ(ds3231_sqw_start(&sqw, &chip, &line, -1), -DS3231_SQW_ALARM_OWNS_PIN);
        EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
        check(); // a write anywhere here is a problem of the script
    }
}

TEST_F(Sqw, StartEdgeAndStopTakeFiveTransactions) {
    // The second the switch fell in, read as the wait begins; the edge's.
    const std::vector<Call> run{read(kControl, {0x1C}), write({kControl, 0x00}), kBeforeRead,
                                kTimeRead, write({kControl, 0x1C})};
    ASSERT_LE(run.size(), 6U);
    scripted::expect(run);
    ASSERT_EQ(ds3231_sqw_start(&sqw, &chip, &line, -1), 0);
    feed(GPIO_V2_LINE_EVENT_FALLING_EDGE, sqw.edges_from_ns + 10 * kMs);
    ds3231_sqw_edge edge{};
    ASSERT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
    EXPECT_EQ(edge.realtime_ns, sqw.edges_from_ns + 10 * kMs);
    EXPECT_TRUE(same_time(edge.time, kTime));
    EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
}

// ---- Failed transfers -------------------------------------------------------

struct FailureCase {
    const char *what;
    std::vector<Call> calls; // start, one edge, stop and a retried stop
    int start, wait, stop, retry;
};

TEST_F(Sqw, AFailedTransferAtEachStepLosesNothing) {
    const Call found = read(kControl, {0x9C});
    const Call to_1hz = write({kControl, 0x80});
    const Call back = write({kControl, 0x9C});
    const std::vector<FailureCase> cases{
        {"control read", {found.fails(ENXIO)}, -ENXIO, 0, 0, 0},
        {"control write: it may have landed", {found, to_1hz.fails(EIO), back}, -EIO, 0, 0, 0},
        {"the second before the edge",
         {found, to_1hz, kBeforeRead.fails(EIO), back},
         0,
         -EIO,
         0,
         0},
        {"the edge's time read",
         {found, to_1hz, kBeforeRead, kTimeRead.fails(EIO), back},
         0,
         -EIO,
         0,
         0},
        {"stop's write, then its retry",
         {found, to_1hz, kBeforeRead, kTimeRead, back.fails(EIO), back},
         0,
         0,
         -EIO,
         0},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        scripted::expect(c.calls);
        const int started = ds3231_sqw_start(&sqw, &chip, &line, -1);
        EXPECT_EQ(started, c.start);
        if (started == 0) {
            feed(GPIO_V2_LINE_EVENT_FALLING_EDGE, realtime_ns() + 10 * kMs);
            ds3231_sqw_edge edge{};
            edge.realtime_ns = 1;
            EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), c.wait);
            if (c.wait != 0) {
                EXPECT_EQ(edge.realtime_ns, 1U) << "a failed wait fills nothing";
            }
        }
        EXPECT_EQ(ds3231_sqw_stop(&sqw), c.stop);
        EXPECT_EQ(ds3231_sqw_stop(&sqw), c.retry);
        check();
    }
}

TEST_F(Sqw, BadArgumentsMakeNoTransfer) {
    gpio_lines released{};
    released.fd = -1;
    EXPECT_EQ(ds3231_sqw_start(nullptr, &chip, &line, -1), -EINVAL);
    EXPECT_EQ(ds3231_sqw_start(&sqw, nullptr, &line, -1), -EINVAL);
    EXPECT_EQ(ds3231_sqw_start(&sqw, &chip, nullptr, -1), -EINVAL);
    EXPECT_EQ(ds3231_sqw_start(&sqw, &chip, &released, -1), -EINVAL);
    EXPECT_EQ(ds3231_sqw_wait(nullptr, 0, nullptr), -EINVAL);
    EXPECT_EQ(ds3231_sqw_time_written(nullptr, &kTime), -EINVAL);
    EXPECT_EQ(ds3231_sqw_stop(nullptr), -EINVAL);
}

// ---- Edges ------------------------------------------------------------------

struct EdgeCase {
    const char *what;
    std::vector<std::pair<uint32_t, uint64_t>> fed; // kind, stamp after the control write
    int result;
    uint64_t taken; // the stamp taken, after the control write
};

constexpr uint32_t kFall = GPIO_V2_LINE_EVENT_FALLING_EDGE;
constexpr uint32_t kRise = GPIO_V2_LINE_EVENT_RISING_EDGE;

TEST_F(Sqw, EdgesBeforeTheWriteSettledAndRisingEdgesAreSkipped) {
    const std::vector<EdgeCase> cases{
        {"3 ms after the write", {{kFall, 3 * kMs}}, -ETIMEDOUT, 0},
        {"3 ms, then a second later", {{kFall, 3 * kMs}, {kFall, kSecond}}, 0, kSecond},
        {"5 ms after the write", {{kFall, 5 * kMs}}, 0, 5 * kMs},
        {"a rising edge", {{kRise, 500 * kMs}}, -ETIMEDOUT, 0},
        {"a fall, then its rise", {{kFall, kSecond}, {kRise, kSecond + 500 * kMs}}, 0, kSecond},
        {"of two falls queued, the later",
         {{kFall, kSecond}, {kFall, 2 * kSecond}},
         0,
         2 * kSecond},
        {"nothing", {}, -ETIMEDOUT, 0},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        start(0x1C);
        // The write completed between the two: stamps meant to come too
        // early count from the first, those meant to be taken from the last.
        const uint64_t after_start = realtime_ns();
        const auto base = [&](uint64_t after) {
            return (after < DS3231_SQW_SETTLE_NS ? before_start : after_start) + after;
        };
        for (const auto &[kind, after] : c.fed)
            feed(kind, base(after));
        std::vector<Call> calls{kBeforeRead};
        if (c.result == 0)
            calls.push_back(kTimeRead);
        calls.push_back(write({kControl, 0x1C}));
        scripted::expect(calls);
        ds3231_sqw_edge edge{};
        const auto t0 = Clock::now();
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 100, &edge), c.result);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
        if (c.result == 0) {
            EXPECT_EQ(edge.realtime_ns, base(c.taken));
            EXPECT_TRUE(same_time(edge.time, kTime));
        }
        EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
        check();
    }
}

TEST_F(Sqw, TheWriteIsNotedWhenItCompletedAndEdgesBeforeTheStartAreSkipped) {
    start(0x1C);
    const uint64_t after_start = realtime_ns();
    EXPECT_GE(sqw.edges_from_ns, before_start + DS3231_SQW_SETTLE_NS);
    EXPECT_LE(sqw.edges_from_ns, after_start + DS3231_SQW_SETTLE_NS);
    scripted::expect({write({kControl, 0x1C})});
    EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
    check();

    // Nothing to write: an edge queued before the session is no boundary of
    // the second the chip will show.
    start(0x00);
    feed(kFall, before_start - 200 * kMs);
    ds3231_sqw_edge edge{};
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 50, &edge), -ETIMEDOUT);
    feed(kFall, realtime_ns());
    scripted::expect({kTimeRead});
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
}

TEST_F(Sqw, ASecondsWriteRestartsTheSettling) {
    start(0x00);
    const uint64_t before = realtime_ns();
    ASSERT_EQ(ds3231_sqw_time_written(&sqw, &kBefore), 0);
    feed(kFall, before + 2 * kMs); // the old phase's edge, just after the write
    ds3231_sqw_edge edge{};
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 50, &edge), -ETIMEDOUT);
    feed(kFall, before + kSecond);
    scripted::expect({kTimeRead});
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
    EXPECT_EQ(edge.realtime_ns, before + kSecond);
}

// However late a stamp comes after its edge, the fall that switching
// INTCN off makes in a second's low half shows the second already running
// (read as the wait began): it is no second edge. The next fall, whose
// time shows a new second, is. The latencies: an interrupt in a thread, a
// GPIO expander on a slow I2C bus, one near the late read's limit.
TEST_F(Sqw, TheSwitchsFallIsNeverTakenHoweverLateItsStamp) {
    for (const uint64_t late : {9 * kMs, 40 * kMs, 300 * kMs}) {
        SCOPED_TRACE(late / kMs);
        start(0x1C);
        const uint64_t written = realtime_ns();
        feed(kFall, written + late);
        scripted::expect({kBeforeRead, kBeforeRead});
        ds3231_sqw_edge edge{};
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 50, &edge), -ETIMEDOUT);
        check();
        feed(kFall, realtime_ns());
        scripted::expect({kTimeRead});
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
        EXPECT_TRUE(same_time(edge.time, kTime));
        check();
        // Each edge taken must show a second after the last one's.
        feed(kFall, realtime_ns());
        scripted::expect({kTimeRead});
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 50, &edge), -ETIMEDOUT);
        check();
        feed(kFall, realtime_ns());
        scripted::expect({kAfterRead, write({kControl, 0x1C})});
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
        EXPECT_EQ(edge.time.second, 6);
        EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
        check();
    }
}

// The seconds written: a late fall of the write shows them, and without
// the time given the next wait reads it first.
TEST_F(Sqw, AFallOfTheSecondWrittenIsNoEdge) {
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given);
        start(0x00);
        ASSERT_EQ(ds3231_sqw_time_written(&sqw, given ? &kTime : nullptr), 0);
        feed(kFall, realtime_ns() + 9 * kMs);
        std::vector<Call> calls{kTimeRead};
        if (!given)
            calls.insert(calls.begin(), kTimeRead);
        scripted::expect(calls);
        ds3231_sqw_edge edge{};
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 50, &edge), -ETIMEDOUT);
        check();
        const uint64_t next = realtime_ns();
        feed(kFall, next);
        scripted::expect({kAfterRead});
        EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
        EXPECT_EQ(edge.realtime_ns, next);
        EXPECT_EQ(edge.time.second, 6);
        check();
    }
}

TEST_F(Sqw, ATimeReadTooLongAfterItsEdgeIsDropped) {
    start(0x00);
    feed(kFall, realtime_ns() + 10 * kMs);
    // The wait begins long after the edge: the chip's time is a later second.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(DS3231_SQW_LATE_READ_NS / kMs) + 100));
    scripted::expect({kTimeRead});
    ds3231_sqw_edge edge{};
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 50, &edge), -ETIMEDOUT);
    check();
    const uint64_t fresh = realtime_ns();
    feed(kFall, fresh);
    scripted::expect({kTimeRead});
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), 0);
    EXPECT_EQ(edge.realtime_ns, fresh);
}

TEST_F(Sqw, TheTimeoutEndsAWaitWithoutEdges) {
    start(0x00);
    ds3231_sqw_edge edge{};
    const auto t0 = Clock::now();
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 200, &edge), -ETIMEDOUT);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 0, &edge), -ETIMEDOUT) << "0 only looks";
}

TEST_F(Sqw, TheCancelDescriptorEndsAWaitAndStopStillRestores) {
    Pipe cancel;
    start(0x1C, cancel.read_end());
    scripted::expect({kBeforeRead}); // the second the switch fell in
    ds3231_sqw_edge edge{};
    // From another thread, during a long wait.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const char byte = 1;
        EXPECT_EQ(::write(cancel.write_end(), &byte, 1), 1);
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 10000, &edge), -EINTR);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    canceller.join();
    // Still readable: a pending edge is not taken either, and nothing is read.
    feed(kFall, realtime_ns());
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), -EINTR);
    scripted::expect({write({kControl, 0x1C})});
    EXPECT_EQ(ds3231_sqw_stop(&sqw), 0);
}

TEST_F(Sqw, ATimeTheChipCannotHoldComesBackAsSuch) {
    start(0x00);
    feed(kFall, realtime_ns());
    scripted::expect({read(0x00, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})});
    ds3231_sqw_edge edge{};
    EXPECT_EQ(ds3231_sqw_wait(&sqw, 1000, &edge), -EBADMSG);
}

} // namespace
