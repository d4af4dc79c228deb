// ds3231ctl: keeps the system's time with a DS3231 on I2C, and reaches the
// chip's alarms, outputs, aging offset and temperature. `ds3231ctl --help`
// lists the commands; exit status 0 done, 1 the device, the bus or the chip
// failed, 2 bad usage or bad input (nothing sent), 3 the chip's time is not
// valid, 75 try again later (another program holds the chip's lock, or the
// system clock is not synchronized).
#include "chip_lock.h"
#include "clock_device.h"
#include "command_line.h"
#include "commands.h"
#include "failure_text.h"
#include "output.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef DS3231CTL_VERSION
// Used when the build does not define a version.
#define DS3231CTL_VERSION "0"
#endif

namespace ds3231ctl {

namespace {

constexpr std::array<CommandEntry, 20> kCommands{{
    {Command::show, cmd_show, true},
    {Command::set, cmd_set, true},
    {Command::systohc, cmd_systohc, true},
    {Command::hctosys, cmd_hctosys, true},
    {Command::compare, cmd_compare, true},
    {Command::temp, cmd_temp, true},
    {Command::status, cmd_status, false},
    {Command::alarm_show, cmd_alarm_show, false},
    {Command::alarm_set, cmd_alarm_change, false},
    {Command::alarm_clear, cmd_alarm_change, false},
    {Command::alarm_disable, cmd_alarm_change, false},
    {Command::alarm_wait, cmd_alarm_wait, false},
    {Command::aging, cmd_aging, false},
    {Command::sqw, cmd_sqw, false},
    {Command::output_32khz, cmd_32khz, false},
    {Command::refclock, cmd_refclock, true},
    {Command::metrics, cmd_metrics, true, metrics_unopened, metrics_from_keeper},
    {Command::drift, cmd_drift, false},
    {Command::calibrate, cmd_calibrate, false},
    {Command::keep, cmd_keep, false},
}};

} // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// Returns a pointer into the static table, which stays valid for the whole run, or null when the
// command has no row.
const CommandEntry *find_command(Command c) {
    for (const CommandEntry &e : kCommands)
        if (e.command == c)
            return &e;
    return nullptr;
}

namespace {

// The command line's command, run; its exit status.
int run(int argc, char **argv) {
    Options o;
    const ParseResult parsed =
        parse_command_line(argc, argv, std::getenv("DS3231CTL_DEVICE"),
                           std::getenv("DS3231CTL_ADDRESS"), o, std::getenv("DS3231CTL_SQW_LINE"),
                           std::getenv("DS3231CTL_STATE_DIR"), std::getenv("DS3231CTL_BUS_KHZ"));
    Output out(o.json);
    if (!parsed.ok)
        return out.error(parsed.message.data(), EINVAL, exit_usage);
    if (o.command == Command::help) {
        Output::put(usage_text());
        return exit_done;
    }
    if (o.command == Command::version) {
        Output::put(printf_text("ds3231ctl %s\n", DS3231CTL_VERSION));
        return exit_done;
    }
    if (o.command == Command::doctor) // its own look at every bus: no device opened here
        return cmd_doctor(o, out);
    const CommandEntry *const entry = find_command(o.command);
    if (entry == nullptr)
        return exit_done;

    std::array<char, 256> device{};
    if (device_path(o, device.data(), device.size()) == 0)
        return out.error("the device path is too long", ENAMETOOLONG, exit_usage);
    if (o.lock_dir == nullptr)
        if (const char *dir = std::getenv("DS3231CTL_LOCK_DIR"); dir != nullptr && *dir != '\0')
            o.lock_dir = dir;
    if (entry->before_open != nullptr)
        if (const int code = entry->before_open(o, device.data(), out); code != kNotAnswered)
            return code;
    // Held until the process ends: the kernel lets go of it however it ends.
    ds3231_lock lock = DS3231_LOCK_RELEASED;
    if (needs_chip_lock(o))
        if (const int code =
                take_chip_lock(o, device.data(), holder_command(argc, argv), lock, out);
            code != exit_done)
            return code;
    ClockDevice d;
    Failure f;
    OpenRequest request;
    request.device = device.data();
    request.address = o.address;
    request.force = o.force;
    request.rtc_allowed = entry->rtc_capable;
    request.device_source = o.device_from_environment ? "DS3231CTL_DEVICE" : nullptr;
    if (!d.open(request, f)) {
        if (entry->unopened != nullptr)
            if (const int code = entry->unopened(o, device.data(), out); code != exit_done)
                return code;
        if (f.stage == Stage::select && f.err == EBUSY && !entry->rtc_capable) {
            std::array<char, 900> text{};
            (void)describe_failure(f.stage, f.err, d.context(), text.data(), text.size());
            return out.error(
                std::string(text.data()) +
                    " This command needs the chip itself; the kernel's RTC "
                    "device serves show, set, systohc, hctosys, compare, temp and metrics.",
                EBUSY, exit_failed);
        }
        return fail(out, d, f.stage, f.err, f.doing);
    }
    if (d.through_driver())
        Output::note(printf_text("the kernel driver %s holds address 0x%02x: going through %s",
                                 d.driver()[0] != '\0' ? d.driver() : "(unknown)", o.address,
                                 d.backend().path()));
    return entry->run(o, d, out);
}

} // namespace

} // namespace ds3231ctl

int main(int argc, char **argv) { return ds3231ctl::Output::finish(ds3231ctl::run(argc, argv)); }
