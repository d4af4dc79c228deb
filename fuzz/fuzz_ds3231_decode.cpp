// The clock driver over arbitrary register contents: every read operation
// decodes whatever the bus delivers without undefined behaviour and keeps
// the ranges its masks promise; every setter takes any value. The driver is
// linked against the byte transfers below, which serve the fuzz input.
#include "DEV_Config.h"
#include "DS3231.h"
#include "fuzz_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Each register read takes the next input byte (0 once the input is used
// up, as a read that delivers nothing gives); writes are only counted.
fuzzing::Input feed{nullptr, 0};
unsigned writes = 0;

[[noreturn]] void fail(const char *what, long value) {
    std::fprintf(stderr, "driver: %s (got %ld)\n", what, value);
    std::abort();
}

void expect(bool ok, const char *what, long value) {
    if (!ok)
        fail(what, value);
}

// Takes the value once: a read consumes input, so a second read for the
// message would show another value than the one checked.
void expect_in(long value, long low, long high, const char *what) {
    expect(value >= low && value <= high, what, value);
}

} // namespace

extern "C" {
uint8_t I2C_Read_Byte(uint8_t Cmd) {
    (void)Cmd;
    return feed.byte();
}
void I2C_Write_Byte(uint8_t Cmd, uint8_t value) {
    (void)Cmd;
    (void)value;
    ++writes;
}
void DEV_Delay_ms(uint32_t xms) { (void)xms; }
}

// The hour-mode setter prints its message for modes other than 12 and 24;
// standard output goes nowhere.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        std::abort();
    ::close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    feed = fuzzing::Input(data, size);
    writes = 0;

    // Converters: any 16-bit input; decimal -> BCD -> decimal keeps the low
    // four digits.
    const std::uint16_t raw = feed.word();
    expect_in(BCD_Convert_DEC(raw), 0, 16665, "BCD_Convert_DEC above 16665");
    const long round_trip = BCD_Convert_DEC(DEC_Convert_BCD(raw));
    expect(round_trip == raw % 10000, "DEC->BCD->DEC round trip", round_trip);

    // Field reads in packed BCD: each is masked into its register field.
    expect_in(Read_Time_Sec_BCD(), 0, 0x7F, "seconds beyond their mask");
    expect_in(Read_Time_Min_BCD(), 0, 0x7F, "minutes beyond their mask");
    expect_in(Read_Time_Hour_BCD(), 0, 0x3F, "hour beyond its mask");
    expect_in(Read_Date_BCD(), 0, 0x3F, "date beyond its mask");
    expect_in(Read_Month_BCD(), 0, 0x1F, "month beyond its mask");
    expect_in(Read_Year_BCD(), 0x2000, 0x21FF, "year outside 0x2000-0x21FF");
    const std::uint8_t mode = DS3231_Read_Hour_Mode();
    expect(mode == 0 || mode == 1 || mode == 24, "hour mode not 0, 1 or 24", mode);

    // Decimal reads: the masks bound the decoded values even when the
    // nibbles are not decimal digits.
    expect_in(DS3231_Read_Day(), 0, 7, "weekday above 7");
    DS3231_Calendar calendar{};
    DS3231_Read_Calendar(&calendar);
    expect_in(calendar.year, 2000, 2000 + 100 + 150 + 15, "year out of range");
    expect_in(calendar.month, 0, 10 + 15, "month out of range");
    expect_in(calendar.date, 0, 30 + 15, "date out of range");
    DS3231_Time time{};
    DS3231_Read_Time(&time);
    expect_in(time.hour, 0, 30 + 15, "hour out of range");
    expect_in(time.minute, 0, 70 + 15, "minute out of range");
    expect_in(time.second, 0, 70 + 15, "second out of range");
    const float celsius = DS3231_Read_Temperature();
    const long hundredths = std::lround(celsius * 100);
    expect(std::isfinite(celsius) && celsius >= -128.0F && celsius <= 127.75F,
           "temperature outside -128.00..127.75", hundredths);
    expect(std::fmod(celsius * 4.0F, 1.0F) == 0.0F, "temperature not in quarter degrees",
           hundredths);

    // Setters: any value is cut into its field; none may misbehave.
    const std::uint16_t a = feed.word();
    const std::uint16_t b = feed.word();
    const std::uint16_t c = feed.word();
    DS3231_SET_Hour_Mode(a);
    DS3231_SET_Calendar(a, b, c);
    DS3231_SET_Day(b);
    DS3231_SET_Time(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                    static_cast<std::uint8_t>(c));
    SET_Year_BCD(a);
    SET_Month_BCD(b);
    SET_Date_BCD(c);
    SET_Time_Hour_BCD(a);
    SET_Time_Min_BCD(static_cast<std::uint8_t>(b));
    SET_Time_Sec_BCD(static_cast<std::uint8_t>(c));
    std::uint8_t block[7];
    for (auto &byte : block)
        byte = feed.byte();
    const unsigned before = writes;
    Set_Time_BCD(block);
    expect(writes - before == 7, "block write not seven register writes", writes - before);
    return 0;
}
