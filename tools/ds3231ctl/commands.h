// ds3231ctl's commands, by group, and the table that dispatches them.
#pragma once

#include "bus_clock.h"

#include "calibration_record.h"
#include "clock_device.h"
#include "command_line.h"
#include "output.h"

#include <optional>
#include <span>
#include <string>

namespace ds3231ctl {

class InterruptScope;
struct Drift;

using CommandFunction = int (*)(const Options &, ClockDevice &, Output &);
// What a command still does when the device cannot be opened (`device`:
// its path), before the failure is reported: exit_done to go on to that.
using UnopenedFunction = int (*)(const Options &, const char *device, Output &);
// What a command answers before the device is opened (from the running
// keeper's state): its exit status, or kNotAnswered to go on to the device.
inline constexpr int kNotAnswered = -1;
using BeforeOpenFunction = int (*)(const Options &, const char *device, Output &);

struct CommandEntry {
    Command command;
    CommandFunction run;
    bool rtc_capable; // the kernel's RTC device can serve it
    UnopenedFunction unopened = nullptr;
    BeforeOpenFunction before_open = nullptr;
};

// Every command that reaches the device.
std::span<const CommandEntry> command_table();
const CommandEntry *find_command(Command c);

// Time (time_commands.cpp).
int cmd_show(const Options &o, ClockDevice &d, Output &out);
int cmd_set(const Options &o, ClockDevice &d, Output &out);
int cmd_systohc(const Options &o, ClockDevice &d, Output &out);
int cmd_hctosys(const Options &o, ClockDevice &d, Output &out);
int cmd_compare(const Options &o, ClockDevice &d, Output &out);

// Until the system clock reads `ns` (a sleep, then watching the clock);
// false when a signal came first. Without a scope: heeding no signal (a
// last write after the one that ends the program came).
bool wait_until_realtime(std::int64_t ns, const InterruptScope &stop);
void wait_until_realtime(std::int64_t ns);
// The lead of a write of the chip's time meant to start its second at a
// boundary of the system clock (bus_clock.h): from --bus-khz or
// DS3231CTL_BUS_KHZ, else the adapter's; none through the kernel's device.
BusLead write_lead(const Options &o, ClockDevice &d);
// Writes the chip's time `t`; exit_done, or the failure's exit status (a
// failed write that may have changed it noted in the record for `by`).
int write_time(const Options &o, ClockDevice &d, Output &out, std::int64_t t, const char *by);

// The board's timekeeper (keep_command.cpp).
int cmd_keep(const Options &o, ClockDevice &d, Output &out);

// Alarms (alarm_commands.cpp).
int cmd_alarm_show(const Options &o, ClockDevice &d, Output &out);
int cmd_alarm_change(const Options &o, ClockDevice &d, Output &out); // set, clear, disable
int cmd_alarm_wait(const Options &o, ClockDevice &d, Output &out);
// The alarms (`which`, or both for 0) into the output; exit_done, or the
// failure's exit status.
int put_alarms(ClockDevice &d, Output &out, int which);

// Outputs and status (chip_commands.cpp).
int cmd_temp(const Options &o, ClockDevice &d, Output &out);
int cmd_status(const Options &o, ClockDevice &d, Output &out);
int cmd_aging(const Options &o, ClockDevice &d, Output &out);
int cmd_sqw(const Options &o, ClockDevice &d, Output &out);
int cmd_32khz(const Options &o, ClockDevice &d, Output &out);

// chrony's reference clock (refclock_commands.cpp).
int cmd_refclock(const Options &o, ClockDevice &d, Output &out);

// Prometheus gauges (metrics_commands.cpp); without a device, ds3231_up 0.
int cmd_metrics(const Options &o, ClockDevice &d, Output &out);
int metrics_unopened(const Options &o, const char *device, Output &out);
// Without --output while a keeper runs: its fresh metrics file, no bus work.
int metrics_from_keeper(const Options &o, const char *device, Output &out);
// Replaces the metrics file `path` with `text` in one step, readable by
// node exporter's user: 0 or -errno.
int write_metrics_file(const char *path, const std::string &text);
// The rate (drift_commands.cpp).
int cmd_drift(const Options &o, ClockDevice &d, Output &out);
int cmd_calibrate(const Options &o, ClockDevice &d, Output &out);
// The checklist of the set-up (doctor_command.cpp); opens what it looks at
// itself.
int cmd_doctor(const Options &o, Output &out);
// Whether the kernel reports the system clock synchronized (adjtimex).
bool system_clock_synchronized();
// Whether the calibration record is kept: drift and calibrate create the
// state folder; the commands that write the chip's time or its aging
// offset note their writes only where it exists (the units create it).
bool record_kept(const Options &o);
// Notes in the calibration record of --state-dir that `by` (systohc, set,
// keep) wrote the chip's time `time`, that `by` (aging, keep) wrote the
// aging offset, or the ppm an aging step was learned to move the chip by;
// a null `time`: a write that failed part way, which leaves no time known.
// A note on standard error of what was done and what was not where the
// record is not kept or cannot be written (the command's result stands).
void note_chip_set(const Options &o, std::optional<double> time, const char *by);
void note_aging_write(const Options &o, int from, int to, const char *by);
void note_step(const Options &o, double ppm_per_step);
// The record of this run's chip as it stands, read only (a damaged one is
// left for drift and calibrate to set aside): 0; -ENOENT when there is
// none; -EXDEV when it is another chip's (`record` holds it); -EBADMSG
// when it is damaged; the read's -errno. `problem` says what the failure
// means, for all but -ENOENT.
// Notes the drift `fit` measured from the `edge` ("sqw", "i2c") edges up
// to now in the record of --state-dir, with the chip's temperature and
// aging offset read now: loaded, changed and saved at once. The entry whose
// time is `replaces` (a stretch's earlier note; 0: none) gives way to it.
// The new entry's time, 0 when nothing was noted (a note on standard error
// says why).
double note_measurement(const Options &o, ClockDevice &d, const Drift &fit, const char *edge,
                        double replaces);
int read_record(const Options &o, CalibrationRecord &record, std::string &problem);
// hctosys --correct-drift from the record (drift_correction in
// calibration_record.h) for the chip at aging offset `aging` reading
// `chip_s`. False with `why` when the record does not allow it.
bool correction_from_record(const Options &o, int aging, double chip_s, DriftCorrection &c,
                            std::string &why);

} // namespace ds3231ctl
