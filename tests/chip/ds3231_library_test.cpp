// The chip library's parts that need no bus: its waits on the real clock,
// its calendar against the standard library's, and its failure advice.
#include "ds3231_advice.h"
#include "ds3231_calendar.h"
#include "ds3231_wait.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

extern "C" {
// These have C linkage, so the linker matches them by name alone. A parameter or return type that
// differs from the definition would still link and then pass wrong values, so both must change
// together.
int64_t c_days_from_civil(int64_t year, int month, int day);
int c_iso_weekday(int64_t year, int month, int day);
int c_days_in_month(int64_t year, int month);
ds3231_civil_date c_civil_from_days(int64_t days);
// Takes only the error. The last test expects the same text as for bus 1, address 0x68 and driver
// rtc-ds1307, so the definition has to use those values.
int c_failure_advice(int err, char *buf, size_t size);
}

namespace {

constexpr std::int64_t kMs = 1'000'000;

// The division drops the fraction: 29.9 ms counts as 29, so a lower bound of 30 accepts no early
// wake-up at all.
std::int64_t elapsed_ms(std::int64_t since) { return (ds3231_wait::now_ns() - since) / kMs; }

// ---- Waits -------------------------------------------------------------------

TEST(Wait, SleepsUntilTheInstantAndNoLonger) {
    const std::int64_t start = ds3231_wait::now_ns();
    EXPECT_EQ(ds3231_wait::sleep_until(start + 30 * kMs, -1), 0);
    EXPECT_GE(elapsed_ms(start), 30);
    // The upper bound is loose because a loaded machine may wake the thread late; only the lower
    // bound is exact.
    EXPECT_LT(elapsed_ms(start), 2000);
    const std::int64_t past = ds3231_wait::now_ns();
    // An instant one second in the past has to count as reached and give 0, not an error or a wait
    // of that length.
    EXPECT_EQ(ds3231_wait::sleep_until(past - 1000 * kMs, -1), 0);
    EXPECT_LT(elapsed_ms(past), 1000);
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    const std::int64_t quiet = ds3231_wait::now_ns();
    // The pipe's writing end is still open and nothing was written, so the descriptor is neither
    // readable nor hung up and only the deadline can end this wait.
    EXPECT_EQ(ds3231_wait::sleep_until(quiet + 30 * kMs, fds[0]), 0) << "a quiet descriptor";
    EXPECT_GE(elapsed_ms(quiet), 30);
    close(fds[0]);
    close(fds[1]);
}

TEST(Wait, EndsWhenTheDescriptorBecomesReadableOrHangsUp) {
    // Ten seconds lies well beyond every upper bound below, so a wait that missed its descriptor
    // and ran to the deadline would fail on time as well as on its result.
    const std::int64_t far = 10'000 * kMs;
    // Readable already.
    const int efd = eventfd(1, EFD_CLOEXEC);
    // The eventfd's counter starts at 1, which makes it readable before the wait begins.
    ASSERT_GE(efd, 0);
    std::int64_t start = ds3231_wait::now_ns();
    EXPECT_EQ(ds3231_wait::sleep_until(start + far, efd), -EINTR);
    EXPECT_LT(elapsed_ms(start), 2000);
    close(efd);
    // Written by another thread during the sleep.
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    start = ds3231_wait::now_ns();
    std::thread writer([w = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const char byte = 1;
        (void)write(w, &byte, 1);
    });
    EXPECT_EQ(ds3231_wait::sleep_until(start + far, fds[0]), -EINTR);
    writer.join();
    // The clock was read before the thread started its 50 ms pause, so a return before 40 ms means
    // that something other than the byte ended the wait.
    EXPECT_GE(elapsed_ms(start), 40);
    EXPECT_LT(elapsed_ms(start), 5000);
    // Not read: the byte is still there for the caller.
    char byte = 0;
    // This read also empties the pipe, so in the next wait only the hang-up can end the sleep, not
    // a leftover byte.
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    // The writing end closed: hung up.
    close(fds[1]);
    start = ds3231_wait::now_ns();
    EXPECT_EQ(ds3231_wait::sleep_until(start + far, fds[0]), -EINTR);
    EXPECT_LT(elapsed_ms(start), 2000);
    // The closed number is passed on once more below. Nothing may open a descriptor in between,
    // since it could get the same number and the wait would no longer see a bad one.
    close(fds[0]);
    // Not open at all.
    EXPECT_EQ(ds3231_wait::sleep_until(ds3231_wait::now_ns() + far, fds[0]), -EBADF);
}

// Empty but needed: the default action of SIGUSR1 ends the process, and an ignored signal would
// not interrupt a blocking call.
void on_signal(int /*signo*/) {}

// A signal handled during a sleep (no SA_RESTART) does not shorten it.
TEST(Wait, ASignalDoesNotEndTheSleep) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    // Runs once without a descriptor and once with a quiet pipe, since both kinds of wait must
    // resume after an interruption.
    for (const int cancel_fd : {-1, fds[0]}) {
        SCOPED_TRACE(cancel_fd);
        // Taken here because pthread_self() inside the lambda would name the signalling thread.
        const pthread_t sleeper = pthread_self();
        std::thread signaller([sleeper] {
            // The signals come about 10, 20, 30, 40 and 50 ms after the thread starts, normally
            // all within the 100 ms sleep.
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                pthread_kill(sleeper, SIGUSR1);
            }
        });
        const std::int64_t start = ds3231_wait::now_ns();
        EXPECT_EQ(ds3231_wait::sleep_until(start + 100 * kMs, cancel_fd), 0);
        EXPECT_GE(elapsed_ms(start), 100);
        // Joined before the old action is restored: a late signal would otherwise meet the default
        // action and kill the test program.
        signaller.join();
    }
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &old, nullptr);
}

// ---- Calendar ------------------------------------------------------------------

namespace chr = std::chrono;

TEST(Calendar, AgreesWithTheStandardLibrarysCalendarInCAndCpp) {
    // Every 997th day over about 4400 years, both sides of the epoch and of
    // year 0, and the days around each century's end of February.
    std::vector<std::int64_t> days;
    // 997 leaves 3 when divided by 7, so successive samples move on three weekdays and pass
    // through all seven.
    for (std::int64_t d = -800'000; d <= 800'000; d += 997)
        days.push_back(d);
    // With k from -2 to 2 around 1 March, 1900 gives 27 and 28 February and 1 to 3 March, while
    // the leap year 2000 gives 28 and 29 February first.
    for (int year = 1600; year <= 2400; year += 100)
        for (int k = -2; k <= 2; ++k)
            days.push_back(
                chr::sys_days{chr::year{year} / chr::March / 1}.time_since_epoch().count() + k);
    for (const std::int64_t d : days) {
        const chr::year_month_day ymd{chr::sys_days{chr::days{d}}};
        const int y = static_cast<int>(ymd.year());
        const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
        const int dd = static_cast<int>(static_cast<unsigned>(ymd.day()));
        SCOPED_TRACE(testing::Message() << y << '-' << m << '-' << dd);
        EXPECT_EQ(ds3231_days_from_civil(y, m, dd), d);
        EXPECT_EQ(c_days_from_civil(y, m, dd), d);
        const ds3231_civil_date back = ds3231_civil_from_days(d);
        EXPECT_EQ(back.year, y);
        EXPECT_EQ(back.month, m);
        EXPECT_EQ(back.day, dd);
        const ds3231_civil_date c_back = c_civil_from_days(d);
        EXPECT_EQ(c_back.year, y);
        EXPECT_EQ(c_back.month, m);
        EXPECT_EQ(c_back.day, dd);
        // ISO numbering runs from Monday as 1 to Sunday as 7; day 0, 1 January 1970, was a
        // Thursday and gives 4.
        const int iso = static_cast<int>(chr::weekday{chr::sys_days{chr::days{d}}}.iso_encoding());
        EXPECT_EQ(ds3231_weekday_of_days(d), iso);
        EXPECT_EQ(ds3231_iso_weekday(y, m, dd), iso);
        EXPECT_EQ(c_iso_weekday(y, m, dd), iso);
        const auto last = chr::year_month_day_last{ymd.year(), chr::month_day_last{ymd.month()}};
        const int month_days = static_cast<int>(static_cast<unsigned>(last.day()));
        EXPECT_EQ(ds3231_days_in_month(y, m), month_days);
        EXPECT_EQ(c_days_in_month(y, m), month_days);
        // The comparison asks for exactly 1 in a leap year, not just any nonzero value.
        EXPECT_EQ(ds3231_is_leap_year(y), ymd.year().is_leap() ? 1 : 0);
    }
}

TEST(Calendar, RefusesWhatIsNoDate) {
    struct Case {
        int year, month, day;
    };
    // 2100 divides by 100 but not by 400, so it has no 29 February; the other rows step just
    // outside a month's or the year's range.
    for (const Case c : {Case{2100, 2, 29}, Case{2026, 2, 29}, Case{2026, 4, 31}, Case{2026, 0, 1},
                         Case{2026, 13, 1}, Case{2026, 1, 0}, Case{2026, 1, 32}}) {
        SCOPED_TRACE(testing::Message() << c.year << '-' << c.month << '-' << c.day);
        EXPECT_EQ(ds3231_date_valid(c.year, c.month, c.day), 0);
        // 0 can mark a refusal because no ISO weekday has that number.
        EXPECT_EQ(ds3231_iso_weekday(c.year, c.month, c.day), 0);
    }
    EXPECT_EQ(ds3231_days_in_month(2026, 0), 0);
    EXPECT_EQ(ds3231_days_in_month(2026, 13), 0);
    EXPECT_EQ(c_days_in_month(2026, 13), 0);
}

// ---- Failure advice --------------------------------------------------------------

std::string advice(int err, int bus, unsigned address, const char *driver) {
    char buf[512];
    const int n = ds3231_failure_advice(err, bus, address, driver, buf, sizeof buf);
    EXPECT_GT(n, 0);
    // The result is the full length without the terminator, even when the text is cut, so a value
    // below the buffer's size proves that the text is whole.
    EXPECT_LT(n, static_cast<int>(sizeof buf));
    EXPECT_EQ(static_cast<std::size_t>(n), std::string(buf).size());
    return buf;
}

TEST(Advice, SaysWhatToDoForEachFailure) {
    // One error may fill several rows, each looking for another phrase in the same advice.
    struct Case {
        int err;
        const char *words;
    };
    const Case cases[] = {
        {ENOENT, "sudo modprobe i2c-dev"},
        {ENODEV, "i2cdetect -l"},
        {EACCES, "sudo usermod -aG i2c $USER"},
        {EPERM, "i2c group"},
        {ENXIO, "No chip answers at 0x57"},
        {ENXIO, "i2cdetect -y 3"},
        {EREMOTEIO, "wiring"},
        {EBUSY, "The kernel driver rtc-ds1307 holds the address"},
        {EBUSY, "i2cdetect -y 3 shows UU"},
        {EBUSY, "echo 3-0057 | sudo tee /sys/bus/i2c/devices/3-0057/driver/unbind"},
        {EBADMSG, "no valid time"},
        {ETIMEDOUT, "stayed busy"},
        {EINTR, "cancelled"},
        {EOPNOTSUPP, "only SMBus"},
        {ENOTTY, "Is this an I2C bus device?"},
        {EISDIR, "Is this an I2C bus device?"},
        {ENOTDIR, "Is this an I2C bus device?"},
        {EIO, "pull-up resistors"},
        {EIO, "i2cdetect -y 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        // Both errno values and their negatives, as the waits return them, must give the advice.
        for (const int sign : {1, -1}) {
            // Bus 3 and address 0x57 differ from the 1 and 0x68 used elsewhere, so fixed text
            // would not pass: the device name must come out as 3-0057.
            const std::string text = advice(sign * c.err, 3, 0x57, "rtc-ds1307");
            EXPECT_NE(text.find(c.words), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        }
    }
}

// Without the bus's number the advice says how to find it, and gives no
// command with a placeholder left unexplained.
TEST(Advice, FillsInWhatIsUnknown) {
    // A bus of -1, an address of 0 and a null driver stand for unknown; the address then falls
    // back to 0x68 and the bus to the letter B.
    const std::string busy = advice(EBUSY, -1, 0, nullptr);
    EXPECT_NE(busy.find("A kernel driver holds the address"), std::string::npos) << busy;
    EXPECT_NE(busy.find("echo B-0068 | sudo tee /sys/bus/i2c/devices/B-0068/driver/unbind, B "
                        "being the bus's number (i2cdetect -l lists the buses"),
              std::string::npos)
        << busy;
    EXPECT_EQ(advice(EBUSY, -1, 0, ""), busy);
    EXPECT_NE(advice(ENXIO, -1, 0, nullptr).find("0x68"), std::string::npos);
    for (const int err : {ENXIO, EIO, EBUSY}) {
        const std::string text = advice(err, -1, 0, nullptr);
        EXPECT_NE(text.find("i2cdetect -l lists the buses"), std::string::npos) << text;
        // Matches any capital N after a space, so new wording with such a word inside the text
        // would fail here too.
        EXPECT_EQ(text.find(" N"), std::string::npos) << text;
        EXPECT_EQ(text.find("-y B"), std::string::npos) << text;
    }
}

TEST(Advice, CutsToTheBufferAndSaysHowLongItWas) {
    const std::string full = advice(EBUSY, 1, 0x68, "rtc-ds1307");
    char small[10];
    EXPECT_EQ(ds3231_failure_advice(EBUSY, 1, 0x68, "rtc-ds1307", small, sizeof small),
              static_cast<int>(full.size()));
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(std::string(small), full.substr(0, 9));
    // A null buffer is accepted with size 0, which lets a caller ask for the length first; with
    // any other size, as below, it is an invalid argument.
    EXPECT_EQ(ds3231_failure_advice(EBUSY, 1, 0x68, "rtc-ds1307", nullptr, 0),
              static_cast<int>(full.size()));
    EXPECT_EQ(ds3231_failure_advice(EBUSY, 1, 0x68, "rtc-ds1307", nullptr, 4), -EINVAL);
    char from_c[512];
    ASSERT_EQ(c_failure_advice(EBUSY, from_c, sizeof from_c), static_cast<int>(full.size()));
    EXPECT_EQ(std::string(from_c), full);
}

} // namespace
