/*
 * Decides which commands need the chip to themselves, takes the lock for them, and words the
 * message when another program has it. The caller asks needs_chip_lock first, then passes the text
 * of holder_command to take_chip_lock, which hands it to the lock library along with the device
 * and address. When the lock is busy, the holder's details are fetched and turned into words by
 * holder_text.
 */
#include "chip_lock.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace ds3231ctl {

bool needs_chip_lock(const Options &o) {
    switch (o.command) {
    case Command::set:
    case Command::systohc:
    case Command::hctosys:
    case Command::compare:
    case Command::alarm_set:
    case Command::alarm_clear:
    case Command::alarm_disable:
    case Command::aging:
    case Command::sqw:
    case Command::output_32khz:
    case Command::drift:
    case Command::calibrate:
    case Command::keep:
        return true;
    case Command::temp:
        // A plain read of the temperature needs no lock, but starting a conversion writes to the
        // chip.
        return o.convert;
    case Command::refclock:
        // Through the registers it only reads; through the line it holds
        // the line and the pin's setting.
        return o.sqw_line != nullptr;
    // A command not named above runs without the lock, so a new one that writes the chip or holds
    // its line has to be added to the list.
    default:
        return false;
    }
}

std::string holder_command(int argc, const char *const *argv) {
    std::string text = "ds3231ctl";
    // The count starts at 1 because the fixed name replaces whatever path the program was started
    // by. Arguments are joined by spaces without quoting, so the text is for reading and not for
    // running again.
    for (int i = 1; i < argc; ++i) {
        text += ' ';
        text += argv[i];
    }
    return text;
}

std::string holder_text(const ds3231_lock_holder &h) {
    if (h.pid <= 0)
        return "another program";
    std::string who = h.command[0] != '\0' ? h.command : "a program";
    who += " (pid " + std::to_string(h.pid);
    // The start time is optional: when it is not positive, or cannot be formatted, the holder is
    // named by command and pid alone.
    if (h.since > 0) {
        const std::time_t since = h.since;
        std::tm tm{};
        std::array<char, 32> when{};
        if (gmtime_r(&since, &tm) != nullptr &&
            std::strftime(when.data(), when.size(), "%Y-%m-%dT%H:%M:%SZ", &tm) > 0)
            who += std::string(", since ") + when.data();
    }
    return who + ")";
}

int take_chip_lock(const Options &o, const char *device, const std::string &command,
                   ds3231_lock &lock, Output &out) {
    const int wait = static_cast<int>(o.wait_ms);
    const int rc = ds3231_lock_acquire(&lock, o.lock_dir, device, static_cast<unsigned>(o.address),
                                       command.c_str(), wait);
    if (rc == 0)
        return exit_done;
    std::array<char, DS3231_LOCK_PATH_SIZE> path{};
    (void)ds3231_lock_path(o.lock_dir, device, static_cast<unsigned>(o.address), path.data(),
                           path.size());
    if (rc != -EWOULDBLOCK) {
        // The lock is advisory: a folder that cannot hold it must not keep
        // the board's time from being kept.
        Output::note(printf_text("cannot take the chip's lock %s (%s): going on without it; "
                                 "other programs are not kept off the chip meanwhile",
                                 path.data(), std::strerror(-rc)));
        return exit_done;
    }
    // The holder is looked up after the attempt has failed, so it may have ended in between. With
    // no pid the text says "another program" and the kill hint below is left out.
    ds3231_lock_holder holder{};
    (void)ds3231_lock_holder_of(o.lock_dir, device, static_cast<unsigned>(o.address), &holder);
    std::string text = printf_text("%s address 0x%02x is in use by ", device, o.address);
    text += holder_text(holder);
    // The wait is kept in milliseconds and shown in seconds: 1500 becomes "waited 1.5 s". Without
    // a wait nothing is added.
    text += o.wait_ms > 0 ? printf_text(" (waited %.3g s)", static_cast<double>(o.wait_ms) / 1000)
                          : std::string();
    text += ". Try again when it has ended (--wait S waits longer), or stop it";
    if (holder.pid > 0)
        text += " (kill " + std::to_string(holder.pid) + ")";
    text += "; its lock is " + std::string(path.data()) + ".";
    return out.error(text, EWOULDBLOCK, exit_tempfail);
}

} // namespace ds3231ctl
