// ds3231ctl's commands, by group, and the table that dispatches them.
#pragma once

#include "clock_device.h"
#include "command_line.h"
#include "output.h"

#include <span>

namespace ds3231ctl {

using CommandFunction = int (*)(const Options &, ClockDevice &, Output &);

struct CommandEntry {
    Command command;
    CommandFunction run;
    bool rtc_capable; // the kernel's RTC device can serve it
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

} // namespace ds3231ctl
