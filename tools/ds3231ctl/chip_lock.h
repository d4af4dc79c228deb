// One program at a time on the chip: the commands that write it, hold its
// INT/SQW line or measure it over time take the chip library's lock
// (ds3231_lock.h) before the device is opened, and keep it until they end;
// single reads (show, status, temp, alarm show, metrics) take none.
#pragma once

#include "command_line.h"
#include "ds3231_lock.h"
#include "output.h"

#include <string>

namespace ds3231ctl {

// Whether the command `o` asks for takes the lock.
bool needs_chip_lock(const Options &o);

// The command line as the lock file names its holder ("drift --duration 600").
std::string holder_command(int argc, const char *const *argv);

// "ds3231ctl keep (pid 812, since 2027-01-04T22:14:33Z)", or "another
// program" when the lock file names no living one.
std::string holder_text(const ds3231_lock_holder &holder);

// Takes the lock of `device` for `o`'s command, waiting o.wait_ms for
// another holder: exit_done when taken (or when the lock folder cannot
// serve, which is noted and lets the command go on without it), else the
// exit status after the message (exit_tempfail: another holds it).
int take_chip_lock(const Options &o, const char *device, const std::string &command,
                   ds3231_lock &lock, Output &out);

} // namespace ds3231ctl
