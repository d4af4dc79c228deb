// The DS3231 chip handle: each operation a few checked bus transactions,
// values checked before anything is written.
#include "ds3231_chip.h"

#include "ds3231_encoding.h"
#include "ds3231_wait.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace enc = ds3231_encoding;

namespace {

// The public header's macros and the encoding constants state the same registers and bits twice,
// since C callers cannot use the C++ ones. Callers build masks from the macros while the code
// below tests the enc names, so a value changed on one side only must stop the build.
static_assert(DS3231_REG_CONTROL == enc::REG_CONTROL && DS3231_REG_STATUS == enc::REG_STATUS);
static_assert(DS3231_REG_ALARM1 == enc::REG_ALARM1 && DS3231_REG_ALARM2 == enc::REG_ALARM2);
static_assert(DS3231_REG_AGING == enc::REG_AGING && DS3231_REG_TEMP_MSB == enc::REG_TEMP_MSB);
static_assert(DS3231_REG_COUNT == enc::REG_COUNT);
static_assert(DS3231_CONTROL_CONV == enc::CONTROL_CONV &&
              DS3231_CONTROL_INTCN == enc::CONTROL_INTCN);
static_assert(DS3231_CONTROL_A1IE == enc::CONTROL_A1IE && DS3231_CONTROL_A2IE == enc::CONTROL_A2IE);
static_assert(DS3231_STATUS_OSF == enc::STATUS_OSF && DS3231_STATUS_BSY == enc::STATUS_BSY);
static_assert(DS3231_STATUS_A1F == enc::STATUS_A1F && DS3231_STATUS_A2F == enc::STATUS_A2F);
static_assert(DS3231_STATUS_EN32KHZ == enc::STATUS_EN32KHZ);
// ds3231_set_alarm and ds3231_read_alarm turn the public mode into the internal one and back with
// a plain cast, so the two enums must agree number by number.
static_assert(DS3231_ALARM_EVERY_SECOND == static_cast<int>(enc::AlarmMode::every_second));
static_assert(DS3231_ALARM_EVERY_MINUTE == static_cast<int>(enc::AlarmMode::every_minute));
static_assert(DS3231_ALARM_MATCH_SECONDS == static_cast<int>(enc::AlarmMode::match_seconds));
static_assert(DS3231_ALARM_MATCH_MINUTES == static_cast<int>(enc::AlarmMode::match_minutes));
static_assert(DS3231_ALARM_MATCH_HOURS == static_cast<int>(enc::AlarmMode::match_hours));
static_assert(DS3231_ALARM_MATCH_DATE == static_cast<int>(enc::AlarmMode::match_date));
static_assert(DS3231_ALARM_MATCH_WEEKDAY == static_cast<int>(enc::AlarmMode::match_weekday));

// The bits a status write may name; BSY and bits 6-4 are the chip's.
constexpr uint8_t kStatusWritable = enc::STATUS_CLEAR_ONLY | enc::STATUS_EN32KHZ;
// A conversion ends within this (the data sheet's longest). The wait for
// one already running has the whole of it. The wait for our own has it
// twice: CONV reads 1 also while a conversion runs that another program
// started the moment ours ended (the two ends and the start fall between
// two polls), and that one ends within its own limit. Polled at the given
// interval.
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kConversionLimitNs = 200 * kNsPerMs;
constexpr std::int64_t kOwnConversionLimitNs = 2 * kConversionLimitNs;
constexpr std::int64_t kPollNs = 5 * kNsPerMs;
// With 200 ms and 5 ms there are 40 intervals, so quick reads give at most 41 polls, at 0, 5, ...
// 200 ms.
static_assert(kConversionLimitNs % kPollNs == 0, "the last poll falls on the limit");
constexpr int kQuartersPerDegree = 4;
constexpr int kAgingMin = -128;
constexpr int kAgingMax = 127;

// Runs before every transfer, because another chip handle may have left the shared bus on its own
// address. It is also where a null handle is turned down for the operations that do not test for
// one themselves.
int select(ds3231_chip *chip) {
    if (chip == nullptr || chip->bus == nullptr)
        return -EINVAL;
    if (chip->bus->address == chip->address)
        return 0;
    return i2c_bus_select(chip->bus, chip->address, chip->select_flags);
}

// Compares len with the registers left rather than adding reg and len: from 0x10 there are 0x13 -
// 0x10 = 3. The test on reg has to come first, as a negative difference would become a huge size_t
// and let any length through.
bool range_ok(uint8_t reg, std::size_t len) {
    return len != 0 && reg < enc::REG_COUNT &&
           len <= static_cast<std::size_t>(enc::REG_COUNT - reg);
}

int read_regs(ds3231_chip *chip, uint8_t reg, uint8_t *buf, std::size_t len) {
    if (const int err = select(chip); err != 0)
        return err;
    // The register pointer and the read go out as one combined call, so no other transfer can move
    // the pointer between them and several registers come from one transaction.
    const std::array<uint8_t, 1> pointer{reg};
    return i2c_bus_write_read(chip->bus, pointer.data(), pointer.size(), buf, len);
}

// Errors of a write transfer after which no byte of it can have reached the
// chip: refused by the bus handle before the transfer, or the address not
// acknowledged.
constexpr bool nothing_sent(int err) {
    return err == -ENXIO || err == -EBADF || err == -EDESTADDRREQ || err == -EINVAL;
}

// Every write goes through here: it marks the call as one that may have
// changed the chip (ds3231_wrote) unless the write certainly did not.
int write_regs(ds3231_chip *chip, uint8_t reg, const uint8_t *buf, std::size_t len) {
    if (const int err = select(chip); err != 0)
        return err;
    // Room for the pointer byte and the whole register map. The copy below has no check of its
    // own, so len must be at most REG_COUNT; the raw write ensures that with range_ok, the other
    // callers pass fixed small sizes.
    std::array<uint8_t, 1 + enc::REG_COUNT> bytes{};
    bytes[0] = reg;
    std::memcpy(bytes.data() + 1, buf, len);
    const int err = i2c_bus_write(chip->bus, bytes.data(), len + 1);
    // Success counts as sent too, since 0 is not in that list. The mark is only ever set here, so
    // a later step that fails without sending does not hide an earlier write of the same call.
    if (!nothing_sent(err))
        chip->wrote = 1;
    return err;
}

int read_reg(ds3231_chip *chip, uint8_t reg, uint8_t *value) {
    return read_regs(chip, reg, value, 1);
}

int write_reg(ds3231_chip *chip, uint8_t reg, uint8_t value) {
    return write_regs(chip, reg, &value, 1);
}

// Status written back with the named bits as given; the alarm flags not
// named are written 1, which leaves them as the chip has them even when one
// fires between the read and the write. OSF not named is written as read.
int status_update(ds3231_chip *chip, uint8_t mask, uint8_t value) {
    uint8_t status = 0;
    if (const int err = read_reg(chip, enc::REG_STATUS, &status); err != 0)
        return err;
    // Example: status 0x88 with mask A1F and value 0 gives keep_flags 0x02 and writes 0x8A. A1F
    // gets its clearing 0, A2F gets a harmless 1, and OSF and EN32KHZ go back as read.
    const uint8_t keep_flags = (enc::STATUS_A1F | enc::STATUS_A2F) & static_cast<uint8_t>(~mask);
    const auto written = static_cast<uint8_t>((status & ~mask) | (value & mask) | keep_flags);
    return write_reg(chip, enc::REG_STATUS, written);
}

// 1 in *set when the status bit is set, else 0.
int status_bit(ds3231_chip *chip, uint8_t bit, int *set) {
    if (set == nullptr)
        return -EINVAL;
    uint8_t status = 0;
    if (const int err = read_reg(chip, enc::REG_STATUS, &status); err != 0)
        return err;
    *set = (status & bit) != 0 ? 1 : 0;
    return 0;
}

int control_update(ds3231_chip *chip, uint8_t mask, uint8_t value) {
    uint8_t control = 0;
    if (const int err = read_reg(chip, enc::REG_CONTROL, &control); err != 0)
        return err;
    // CONV is dropped even when it was read as 1, so a change to another bit does not ask for a
    // conversion by accident. Control 0x24 with A1IE named and set is written as 0x05. Only a
    // caller that names CONV with value 1 starts one.
    const auto kept = static_cast<uint8_t>(control & ~mask & ~enc::CONTROL_CONV);
    return write_reg(chip, enc::REG_CONTROL, static_cast<uint8_t>(kept | (value & mask)));
}

// Polls reg until bit reads 0, at fixed instants from now on, the last one
// at limit_ns: 0, -ETIMEDOUT when it still reads 1 then, -EINTR when the
// handle's cancel descriptor becomes readable.
int wait_clear(ds3231_chip *chip, uint8_t reg, uint8_t bit, std::int64_t limit_ns) {
    const std::int64_t start = ds3231_wait::now_ns();
    const std::int64_t deadline = start + limit_ns;
    for (;;) {
        uint8_t value = 0;
        if (const int err = read_reg(chip, reg, &value); err != 0)
            return err;
        if ((value & bit) == 0)
            return 0;
        const std::int64_t now = ds3231_wait::now_ns();
        if (now >= deadline)
            return -ETIMEDOUT;
        // The next poll instant after now (a slow read skips instants, it
        // does not shift them), the deadline at the latest.
        const std::int64_t next = start + ((now - start) / kPollNs + 1) * kPollNs;
        if (const int err =
                ds3231_wait::sleep_until(next < deadline ? next : deadline, chip->cancel_fd);
            err != 0)
            return err;
    }
}

// Any number but 1 is taken as alarm 2 here and in the two helpers below, so callers check with
// alarm_number_ok first.
uint8_t alarm_flag(int alarm) { return alarm == 1 ? enc::STATUS_A1F : enc::STATUS_A2F; }

bool alarm_number_ok(int alarm) { return alarm == 1 || alarm == 2; }

// Where an alarm's registers start and how many it has.
uint8_t alarm_first_reg(int alarm) { return alarm == 1 ? enc::REG_ALARM1 : enc::REG_ALARM2; }

// The count matters for alarm 2: AlarmRegs has four entries, but its registers are 0x0B-0x0D, and
// a fourth byte would land in the control register at 0x0E.
std::size_t alarm_reg_count(int alarm) {
    return alarm == 1 ? enc::ALARM1_REG_COUNT : enc::ALARM2_REG_COUNT;
}

// Every operation starts here: the handle has written nothing yet.
void begin(ds3231_chip *chip) {
    // A null handle is let through; the argument checks or select then answer -EINVAL.
    if (chip != nullptr)
        chip->wrote = 0;
}

int convert(ds3231_chip *chip) {
    if (const int err = wait_clear(chip, enc::REG_STATUS, enc::STATUS_BSY, kConversionLimitNs);
        err != 0)
        return err;
    if (const int err = control_update(chip, enc::CONTROL_CONV, enc::CONTROL_CONV); err != 0)
        return err;
    return wait_clear(chip, enc::REG_CONTROL, enc::CONTROL_CONV, kOwnConversionLimitNs);
}

} // namespace

extern "C" {

int ds3231_open(ds3231_chip *chip, i2c_bus *bus, uint8_t address, uint32_t flags) {
    if (chip == nullptr || bus == nullptr || (flags & ~DS3231_OPEN_FORCE) != 0)
        return -EINVAL;
    const uint8_t addr = address == 0 ? static_cast<uint8_t>(DS3231_DEFAULT_ADDRESS) : address;
    if (addr > I2C_BUS_MAX_ADDRESS)
        return -EINVAL;
    // Kept in the handle as well as used here, since select needs the same flags each time it
    // takes the bus back from another chip.
    const uint32_t select_flags = (flags & DS3231_OPEN_FORCE) != 0 ? I2C_BUS_FORCE : 0U;
    if (const int err = i2c_bus_select(bus, addr, select_flags); err != 0)
        return err;
    // Filled only once the selection has succeeded; after an error the caller's handle is as it
    // was.
    chip->bus = bus;
    chip->address = addr;
    chip->wrote = 0;
    chip->select_flags = select_flags;
    // Zero would not do for none, as 0 is a valid descriptor.
    chip->cancel_fd = -1;
    return 0;
}

int ds3231_read_time(ds3231_chip *chip, ds3231_datetime *out) {
    begin(chip);
    if (out == nullptr)
        return -EINVAL;
    enc::TimeRegs regs{};
    if (const int err = read_regs(chip, enc::REG_SECONDS, regs.data(), regs.size()); err != 0)
        return err;
    // Decoded into a local, so *out stays untouched when a field is refused. A floating bus
    // reading 0xFF already fails on the seconds, where bit 7 lies outside the mask.
    enc::DateTime t{};
    if (!enc::decode_time(regs, t))
        return -EBADMSG;
    out->year = static_cast<uint16_t>(t.year);
    out->month = static_cast<uint8_t>(t.month);
    out->day = static_cast<uint8_t>(t.day);
    out->weekday = static_cast<uint8_t>(t.weekday);
    out->hour = static_cast<uint8_t>(t.hour);
    out->minute = static_cast<uint8_t>(t.minute);
    out->second = static_cast<uint8_t>(t.second);
    return 0;
}

uint8_t ds3231_weekday(uint16_t year, uint8_t month, uint8_t day) {
    if (year < enc::kFirstYear || year > enc::kLastYear)
        return 0;
    return static_cast<uint8_t>(ds3231_iso_weekday(year, month, day));
}

int ds3231_set_time(ds3231_chip *chip, const ds3231_datetime *dt) {
    begin(chip);
    if (dt == nullptr)
        return -EINVAL;
    enc::DateTime t{dt->year, dt->month, dt->day, dt->weekday, dt->hour, dt->minute, dt->second};
    // For a date that does not exist the computed weekday is no help: enc::valid checks the date
    // itself and refuses it before any transfer.
    if (t.weekday == 0)
        t.weekday = ds3231_weekday(dt->year, dt->month, dt->day);
    if (!enc::valid(t))
        return -EINVAL;
    const enc::TimeRegs regs = enc::encode_time(t);
    if (const int err = write_regs(chip, enc::REG_SECONDS, regs.data(), regs.size()); err != 0)
        return err;
    // OSF is dealt with only after the time has been written. In the other order, a failed time
    // write would leave an old time marked as valid.
    uint8_t status = 0;
    if (const int err = read_reg(chip, enc::REG_STATUS, &status); err != 0)
        return err;
    if ((status & enc::STATUS_OSF) == 0)
        return 0;
    // Status 0x88 is written back as 0x0B: OSF gets 0, EN32KHZ stays, and the 1s for the alarm
    // flags leave them alone.
    const auto cleared =
        static_cast<uint8_t>((status & ~enc::STATUS_OSF) | enc::STATUS_A1F | enc::STATUS_A2F);
    return write_reg(chip, enc::REG_STATUS, cleared);
}

int ds3231_read_status(ds3231_chip *chip, uint8_t *status) {
    begin(chip);
    if (status == nullptr)
        return -EINVAL;
    return read_reg(chip, enc::REG_STATUS, status);
}

int ds3231_update_status(ds3231_chip *chip, uint8_t mask, uint8_t value) {
    begin(chip);
    // Only value bits under the mask count. Mask 0x08 with value 0x09 is accepted and sets EN32KHZ
    // alone; mask 0x01 with value 0x01 is refused, as a flag cannot be set by writing.
    if ((mask & ~kStatusWritable) != 0 || (value & mask & enc::STATUS_CLEAR_ONLY) != 0)
        return -EINVAL;
    return status_update(chip, mask, value);
}

int ds3231_lost_power(ds3231_chip *chip, int *lost) {
    begin(chip);
    return status_bit(chip, enc::STATUS_OSF, lost);
}

int ds3231_clear_lost_power(ds3231_chip *chip) {
    begin(chip);
    return status_update(chip, enc::STATUS_OSF, 0);
}

int ds3231_read_control(ds3231_chip *chip, uint8_t *control) {
    begin(chip);
    if (control == nullptr)
        return -EINVAL;
    return read_reg(chip, enc::REG_CONTROL, control);
}

int ds3231_update_control(ds3231_chip *chip, uint8_t mask, uint8_t value) {
    begin(chip);
    // All eight bits may be named, the oscillator bit included. When CONV is started this way the
    // call returns after the write, without waiting.
    return control_update(chip, mask, value);
}

int ds3231_set_square_wave(ds3231_chip *chip, uint8_t rate) {
    begin(chip);
    if ((rate & ~DS3231_RATE_MASK) != 0)
        return -EINVAL;
    // INTCN is in the mask but cannot be in rate after the check above, so it always becomes 0.
    // Control 0x1D with the 1024 Hz rate 0x08 becomes 0x09: the alarm enable bit stays.
    return control_update(chip, static_cast<uint8_t>(DS3231_RATE_MASK | enc::CONTROL_INTCN), rate);
}

int ds3231_set_alarm(ds3231_chip *chip, int alarm, const ds3231_alarm *a) {
    begin(chip);
    // The mode is held to the known values before the cast below turns it into the enum.
    if (a == nullptr || !alarm_number_ok(alarm) || a->mode >= enc::kAlarmModeCount)
        return -EINVAL;
    const enc::Alarm al{static_cast<enc::AlarmMode>(a->mode), a->day, a->hour, a->minute,
                        a->second};
    // Fields the mode does not compare must be 0, so match_hours with day 5 is refused rather than
    // having its day ignored.
    if (!enc::alarm_valid(alarm, al))
        return -EINVAL;
    const enc::AlarmRegs regs = enc::encode_alarm(alarm, al);
    return write_regs(chip, alarm_first_reg(alarm), regs.data(), alarm_reg_count(alarm));
}

int ds3231_read_alarm(ds3231_chip *chip, int alarm, ds3231_alarm *a) {
    begin(chip);
    if (a == nullptr || !alarm_number_ok(alarm))
        return -EINVAL;
    // For alarm 2 only the first three entries are read; the last keeps its 0 and the decoder does
    // not look at it.
    enc::AlarmRegs regs{};
    if (const int err =
            read_regs(chip, alarm_first_reg(alarm), regs.data(), alarm_reg_count(alarm));
        err != 0)
        return err;
    enc::Alarm al{};
    if (!enc::decode_alarm(alarm, regs, al))
        return -EBADMSG;
    a->mode = static_cast<uint8_t>(al.mode);
    a->day = static_cast<uint8_t>(al.day);
    a->hour = static_cast<uint8_t>(al.hour);
    a->minute = static_cast<uint8_t>(al.minute);
    a->second = static_cast<uint8_t>(al.second);
    return 0;
}

int ds3231_enable_alarm(ds3231_chip *chip, int alarm, int enable) {
    begin(chip);
    if (!alarm_number_ok(alarm))
        return -EINVAL;
    const uint8_t ie = alarm == 1 ? enc::CONTROL_A1IE : enc::CONTROL_A2IE;
    // Any nonzero enable counts. Setting INTCN also ends a square wave on the shared pin.
    // Disabling leaves INTCN alone, so the other alarm's interrupt goes on working.
    if (enable != 0)
        return control_update(chip, static_cast<uint8_t>(ie | enc::CONTROL_INTCN),
                              static_cast<uint8_t>(ie | enc::CONTROL_INTCN));
    return control_update(chip, ie, 0);
}

int ds3231_alarm_fired(ds3231_chip *chip, int alarm, int *fired) {
    begin(chip);
    if (!alarm_number_ok(alarm))
        return -EINVAL;
    return status_bit(chip, alarm_flag(alarm), fired);
}

int ds3231_clear_alarm(ds3231_chip *chip, int alarm) {
    begin(chip);
    if (!alarm_number_ok(alarm))
        return -EINVAL;
    return status_update(chip, alarm_flag(alarm), 0);
}

int ds3231_read_aging(ds3231_chip *chip, int8_t *offset) {
    begin(chip);
    if (offset == nullptr)
        return -EINVAL;
    // Read into a local so *offset changes only on success; the cast then gives the sign, 0xFF
    // being -1.
    uint8_t reg = 0;
    if (const int err = read_reg(chip, enc::REG_AGING, &reg); err != 0)
        return err;
    *offset = static_cast<int8_t>(reg);
    return 0;
}

int ds3231_set_aging(ds3231_chip *chip, int offset) {
    begin(chip);
    // The parameter is an int so that this check can see too large a value; as an int8_t, 200
    // would have arrived as -56.
    if (offset < kAgingMin || offset > kAgingMax)
        return -EINVAL;
    if (const int err = write_reg(chip, enc::REG_AGING, static_cast<uint8_t>(offset)); err != 0)
        return err;
    return convert(chip);
}

int ds3231_read_temperature(ds3231_chip *chip, int16_t *quarters) {
    begin(chip);
    if (quarters == nullptr)
        return -EINVAL;
    // Both bytes come from one transaction, so the degrees and quarters belong together. 0x19 and
    // 0x40 give 25 * 4 + 1 = 101, or 25.25 degrees. The quarters add upwards below zero too: 0xFF
    // and 0xC0 give -4 + 3 = -1, or -0.25.
    std::array<uint8_t, 2> regs{};
    if (const int err = read_regs(chip, enc::REG_TEMP_MSB, regs.data(), regs.size()); err != 0)
        return err;
    // Whole degrees in two's complement.
    const int whole = regs[0] < 0x80U ? regs[0] : regs[0] - 0x100;
    *quarters = static_cast<int16_t>(whole * kQuartersPerDegree + (regs[1] >> enc::TEMP_LSB_SHIFT));
    return 0;
}

int ds3231_convert_temperature(ds3231_chip *chip) {
    begin(chip);
    return convert(chip);
}

int ds3231_set_cancel_fd(ds3231_chip *chip, int fd) {
    begin(chip);
    if (chip == nullptr || fd < -1)
        return -EINVAL;
    // F_GETFD only asks whether the descriptor is open and changes nothing about it; -1 skips the
    // question.
    if (fd >= 0 && fcntl(fd, F_GETFD) < 0)
        return -EBADF;
    chip->cancel_fd = fd;
    return 0;
}

// Does not go through begin, which would wipe the answer, so it can be asked repeatedly until the
// next operation.
int ds3231_wrote(const ds3231_chip *chip) { return chip != nullptr && chip->wrote != 0 ? 1 : 0; }

int ds3231_read_registers(ds3231_chip *chip, uint8_t reg, uint8_t *buf, uint8_t len) {
    begin(chip);
    if (buf == nullptr || !range_ok(reg, len))
        return -EINVAL;
    return read_regs(chip, reg, buf, len);
}

int ds3231_write_registers(ds3231_chip *chip, uint8_t reg, const uint8_t *buf, uint8_t len) {
    begin(chip);
    if (buf == nullptr || !range_ok(reg, len))
        return -EINVAL;
    // The bytes go out as given, without the read-modify-write of the calls above: a 0 in a status
    // flag clears it, and a 1 in CONV starts a conversion.
    return write_regs(chip, reg, buf, len);
}

} // extern "C"
