/*
 * Builds the message for a failed operation from a stage, an errno and the caller's context, in
 * one caller-supplied buffer. describe_failure() first has hint() prepare the advice, then formats
 * the main sentence around it, and lastly appends what a write may have left behind and where the
 * device name came from. Text that doesn't fit is cut, and the returned length is that of what was
 * stored. bus_number_of() stands apart and reads the bus number out of a device path.
 */
#include "failure_text.h"

#include "ds3231_advice.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ds3231ctl {

namespace {

// The switch has no default, so a compiler can warn about an enumerator without a text; the return
// after it serves values outside the enumeration.
const char *stage_text(Stage stage) {
    switch (stage) {
    case Stage::open:
        return "cannot open the bus device";
    case Stage::adapter:
        return "the bus adapter cannot make plain I2C transfers";
    case Stage::select:
        return "cannot select the address";
    case Stage::transfer:
        return "the transfer failed";
    case Stage::write:
        return "the write failed";
    case Stage::rtc:
        return "the kernel's RTC device failed";
    case Stage::hwmon:
        return "cannot read the kernel's temperature";
    case Stage::settime:
        return "cannot set the system clock";
    }
    return "failed";
}

// What a failed write may have left, and what to do about it.
const char *aftermath(Written w) {
    switch (w) {
    case Written::time:
        return "The chip's time may be wrong now: set it again (ds3231ctl systohc).";
    case Written::alarm:
        return "The alarm may be half set now: look with ds3231ctl alarm show, and set it again.";
    case Written::alarm_flag:
        return "The alarm's flag may still be set: look with ds3231ctl alarm show.";
    case Written::alarm_interrupt:
        return "The alarm's interrupt may not have changed: look with ds3231ctl alarm show.";
    case Written::aging:
        return "The aging offset is unknown now: look with ds3231ctl aging, and set it again.";
    case Written::aging_pending:
        return "The aging offset is written; it takes effect at the chip's next temperature "
               "conversion, within 64 s.";
    case Written::nothing:
        return "Nothing on the chip was changed.";
    case Written::square_wave:
        return "The INT/SQW pin's setting is unknown now: look with ds3231ctl status, and set it "
               "again.";
    case Written::output_32khz:
        return "The 32 kHz output's setting is unknown now: look with ds3231ctl status, and set "
               "it again.";
    }
    return "";
}

// Whether a failure may come from naming the wrong device.
bool about_the_device(Stage stage, int err) {
    // The first three stages precede any transfer, so whatever errno they give may mean a wrong
    // device. At later stages only errnos for an absent device or an unsuitable file count: ENXIO
    // and EREMOTEIO, for instance, are what I2C adapters commonly report when no chip
    // acknowledges.
    return stage == Stage::open || stage == Stage::adapter || stage == Stage::select ||
           err == ENXIO || err == EREMOTEIO || err == ENOENT || err == ENODEV || err == ENOTTY;
}

// The advice for an errno at a stage: the chip library's for the bus and
// the chip, with what only this program can say (its own option and
// commands); the system clock and the kernel's files have their own.
void hint(Stage stage, int err, const FailureContext &c, char *out, std::size_t size) {
    if (stage == Stage::settime) {
        std::snprintf(
            out, size,
            err == EPERM || err == EACCES
                ? "Setting the system clock needs root (or CAP_SYS_TIME): run it with sudo."
                : "The system refused the time.");
        return;
    }
    // The stage matters here: ENOENT at Stage::open concerns the bus device and goes on to the
    // library's advice, while at these two stages it means a file the driver should provide.
    if ((err == ENOENT || err == ENODEV) && (stage == Stage::rtc || stage == Stage::hwmon)) {
        std::snprintf(out, size, "The kernel driver gives no such file: is it bound?");
        return;
    }
    const int n =
        ds3231_failure_advice(err, c.bus, static_cast<unsigned>(c.address), c.driver, out, size);
    // n is the length of the library's advice and the offset for the addition below. A negative n,
    // or one that reaches size, leaves no valid place to append, so the advice stays as it is.
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return;
    const char *more = "";
    if (err == EBUSY)
        more = " Or give --force to use the chip beside it.";
    else if (err == EBADMSG)
        more = " Set it: ds3231ctl systohc, or ds3231ctl set TIME.";
    std::snprintf(out + n, size - static_cast<std::size_t>(n), "%s", more);
}

} // namespace

std::size_t describe_failure(Stage stage, int err, const FailureContext &c, char *out,
                             std::size_t size) {
    // Even a terminator needs one byte, and size - 1 at the end would wrap around for a size of 0.
    if (size == 0)
        return 0;
    std::array<char, 400> advice{};
    hint(stage, err, c, advice.data(), advice.size());
    const char *doing = c.doing != nullptr ? c.doing : stage_text(stage);
    int n = 0;
    // Setting the system clock doesn't involve the chip, so this form leaves out the device and
    // address.
    if (stage == Stage::settime)
        n = std::snprintf(out, size, "%s: %s. %s", doing, std::strerror(err), advice.data());
    else
        n = std::snprintf(out, size, "%s address 0x%02x: %s: %s. %s", c.device, c.address, doing,
                          std::strerror(err), advice.data());
    // n counts the length the whole text would need, as snprintf reports it, not what was stored.
    // Once it reaches size, later calls add nothing, and a negative result from a formatting error
    // sticks until the final check.
    const auto append = [&](const char *text) { // a sentence after a blank
        if (n >= 0 && static_cast<std::size_t>(n) < size) {
            const int k = std::snprintf(out + n, size - static_cast<std::size_t>(n), " %s", text);
            n = k < 0 ? k : n + k;
        }
    };
    if (stage == Stage::write)
        append(aftermath(c.written));
    // The note is given only when the name came from a source worth mentioning and the failure
    // could stem from it; a null device_source suppresses it.
    if (c.device_source != nullptr && stage != Stage::settime && about_the_device(stage, err)) {
        std::array<char, 200> note{};
        std::snprintf(note.data(), note.size(),
                      "The device %s came from the environment (%s): change or unset it, or give "
                      "--device or --bus.",
                      c.device, c.device_source);
        append(note.data());
    }
    if (n < 0)
        return 0;
    // With a size of 100 and a text needing 130 characters, 99 are stored before the terminator,
    // and 99 is returned.
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

int bus_number_of(const char *device) {
    if (device == nullptr)
        return -1;
    constexpr std::string_view prefix = "/dev/i2c-";
    const std::string_view d = device;
    // Between one and four characters must follow the prefix. The upper limit keeps the number at
    // 9999 or below, so the sum in the loop can't overflow.
    if (d.size() <= prefix.size() || d.substr(0, prefix.size()) != prefix ||
        d.size() > prefix.size() + 4)
        return -1;
    int n = 0;
    for (const char c : d.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return -1;
        // "/dev/i2c-12" gives 1, then 1 * 10 + 2 = 12. A path such as "/dev/i2c-1a" has already
        // been turned down with -1 at its last character.
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace ds3231ctl
