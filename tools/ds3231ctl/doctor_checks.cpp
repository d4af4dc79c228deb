// The doctor's checks, in the order the checklist prints them. Each reads
// the root's files and the devices' facts and adds its findings; none
// changes anything.
#include "calibration_record.h"
#include "clock_time.h"
#include "doctor.h"
#include "doctor_text.h"
#include "plausible_time.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ds3231ctl {

namespace {

using Findings = std::vector<Finding>;
using Check = void (*)(const DoctorContext &, Findings &);

constexpr double kRatedPpm = 2.0;            // the DS3231SN, 0 to 40 degrees C
constexpr double kOffsetLimitS = 2.0;        // chip against a synchronized clock
constexpr double kRecordOldS = 90.0 * 86400; // a calibration worth repeating
// Bit 7 of the status register: 0x88 has it set, 0x08 does not.
constexpr int kStatusOsf = 0x80;

// Appends one line to the checklist, so the order of the calls is the order of the output. With
// the defaults a finding carries no advice and is not offered to --fix; a check passes true only
// where a repair is meant to follow.
void add(Findings &out, std::string check, Verdict v, std::string seen, std::string advice = "",
         bool fixable = false) {
    out.push_back(Finding{std::move(check), v, std::move(seen), std::move(advice), fixable});
}

std::string time_of(std::int64_t seconds) {
    // Zero-filled, so the text is empty rather than garbage should format_time write nothing; its
    // result is not looked at.
    std::array<char, kTimeTextSize> t{};
    (void)format_time(seconds, Zone::utc, t.data(), t.size());
    return t.data();
}

std::string bus_text(const BusFacts &b) {
    return "/dev/i2c-" + std::to_string(b.number) + (b.name.empty() ? "" : " (" + b.name + ")");
}

// The entry of the bus the chip is on, or null when chip_bus matches none, as with -1. The pointer
// goes into d.buses and lasts only as long as the facts do.
const BusFacts *chip_bus(const DeviceFacts &d) {
    for (const BusFacts &b : d.buses)
        if (b.number == d.chip_bus)
            return &b;
    return nullptr;
}

// The gate for the devices' facts. c.devices may be null, so a check may follow that pointer only
// after this returned true.
bool examined(const DoctorContext &c) { return c.devices != nullptr && c.devices->examined; }

// The Pi's config.txt: its path relative to the root, "" when none.
std::string config_txt(const RootView &root) {
    // The boot/firmware path is tried first and wins where both exist.
    for (const std::string_view p : {"boot/firmware/config.txt", "boot/config.txt"})
        if (root.exists(p))
            return std::string(p);
    return "";
}

bool is_pi(const RootView &root) {
    // The file answers for an image too, where proc is normally empty; the device tree's model is
    // the fallback for a running board.
    if (!config_txt(root).empty())
        return true;
    const std::optional<std::string> model = root.read("proc/device-tree/model");
    return model && model->find("Raspberry Pi") != std::string::npos;
}

struct Overlays {
    bool i2c_on = false;
    std::vector<std::string> rtc; // the RTC overlay lines
    bool ds3231 = false;          // one of them names the DS3231
};

// Collects what the configuration's active lines say about the bus and the RTC. The overlay lines
// are copied into strings, so the result does not depend on `text`, which in check_driver is a
// temporary.
Overlays overlays_of(std::string_view text) {
    Overlays o;
    for (const std::string_view line : active_lines(text)) {
        if (line == "dtparam=i2c_arm=on" || line == "dtparam=i2c=on" || line == "dtparam=i2c_arm" ||
            line == "dtparam=i2c_arm=1" || line == "dtparam=i2c_arm=true")
            o.i2c_on = true;
        // Finding the text at position 0 means the line starts with it. What follows is open, so
        // dtoverlay=i2c-rtc,ds3231 and dtoverlay=i2c-rtc-gpio both count as RTC overlays.
        if (line.rfind("dtoverlay=i2c-rtc", 0) == 0) {
            o.rtc.emplace_back(line);
            o.ds3231 = o.ds3231 || line.find("ds3231") != std::string_view::npos;
        }
    }
    return o;
}

// ---- The bus and the chip ---------------------------------------------------

void check_buses(const DoctorContext &c, Findings &out) {
    // This one note speaks for the checks that need the devices: the chip, driver, interrupt,
    // oscillator and time checks then return without a word, so the reason for skipping is given
    // once.
    if (!examined(c)) {
        add(out, "devices", Verdict::note,
            c.devices != nullptr ? c.devices->skipped_why : "the devices were not examined",
            "run ds3231ctl doctor on the board itself for the bus, the chip and the line");
        return;
    }
    const DeviceFacts &d = *c.devices;
    std::vector<std::string> names;
    for (const BusFacts &b : d.buses)
        names.push_back(bus_text(b));
    // An empty list has two causes, told apart by i2c_dev: the folder is there but lists nothing,
    // or there is no such folder at all.
    if (names.empty()) {
        add(out, "i2c-dev", Verdict::fault,
            d.i2c_dev ? "/sys/class/i2c-dev lists no bus"
                      : "no /sys/class/i2c-dev and no /dev/i2c-N",
            is_pi(*c.root) ? "turn the bus on: dtparam=i2c_arm=on in config.txt, i2c-dev in "
                             "/etc/modules-load.d/i2c-dev.conf, then reboot"
                           : "load i2c-dev (modprobe i2c-dev; for every boot: echo i2c-dev > "
                             "/etc/modules-load.d/i2c-dev.conf) and the bus adapter's driver");
        return;
    }
    add(out, "i2c-dev", Verdict::ok,
        format_text("%zu bus%s: %s", names.size(), names.size() == 1 ? "" : "es",
                    joined(names).c_str()));
}

void check_chip(const DoctorContext &c, Findings &out) {
    if (!examined(c))
        return;
    const DeviceFacts &d = *c.devices;
    // check_buses has already reported this fault; wiring advice would only mislead while there is
    // no bus to look at.
    if (d.buses.empty())
        return;
    const BusFacts *const on = chip_bus(d);
    const bool pi = is_pi(*c.root);
    if (on == nullptr) {
        // -ENXIO is the plain "nothing there" of a healthy bus. Another error means that the bus
        // itself failed, so those buses are named with their error next to the wiring advice.
        std::vector<std::string> failed;
        for (const BusFacts &b : d.buses)
            if (b.chip != -ENXIO)
                failed.push_back(format_text("/dev/i2c-%d: %s", b.number, std::strerror(-b.chip)));
        add(out, "chip", Verdict::fault,
            "nothing answers at 0x68 on any bus (i2cdetect -y N shows -- there)" +
                (failed.empty() ? std::string() : "; " + joined(failed)),
            pi ? "check the wiring: VCC to 3.3 V (pin 1), GND (pin 6), SDA to pin 3, SCL to pin "
                 "5: that is bus 1; then i2cdetect -y 1 shows 68 or UU"
               : "check the wiring (VCC 3.3 V, GND, SDA, SCL) and which bus the pins belong to; "
                 "i2cdetect -y N shows 68 or UU where the chip answers");
        return;
    }
    // Finding the chip is not enough: the units open the configured bus. With the chip on bus 1
    // and no line in the defaults file, conf.bus is 0 and the finding is a fault that --fix can
    // mend.
    const ConfiguredDevice conf = configured_device(*c.root);
    const std::string where =
        format_text("the chip %s at 0x68 on %s", on->chip == -EBUSY ? "is held (UU)" : "answers",
                    bus_text(*on).c_str());
    const std::string named =
        conf.in_file
            ? "DS3231CTL_DEVICE=" + conf.path + " in " + RootView::shown(kDefaultsFile)
            : "the default bus /dev/i2c-0 (" + RootView::shown(kDefaultsFile) + " names none)";
    // A configured path that is not /dev/i2c-N has bus -1 and so ends up as a mismatch as well.
    if (conf.bus == on->number) {
        add(out, "chip", Verdict::ok, where + ", the bus " + named + " names");
        return;
    }
    const std::string line = format_text("DS3231CTL_DEVICE=/dev/i2c-%d", on->number);
    add(out, "chip", Verdict::fault, where + ", but the units use " + named,
        "write " + line + " in " + RootView::shown(kDefaultsFile) +
            (pi && on->number == 1 ? " (bus 1 is pins 3 and 5 of a Pi)" : ""),
        true);
}

void check_config_txt(const DoctorContext &c, Findings &out) {
    // Without a config.txt there is nothing to say: the check concerns boards that boot from one.
    const std::string file = config_txt(*c.root);
    if (file.empty())
        return;
    const std::optional<std::string> text = c.root->read(file);
    const std::string shown = RootView::shown(file);
    if (!text) {
        add(out, "config.txt", Verdict::warning, shown + " cannot be read",
            "check its permissions");
        return;
    }
    const Overlays o = overlays_of(*text);
    // The bus and the overlays are judged apart, so one file can give two findings: a ds3231
    // overlay without the dtparam line yields this fault and the ok further down.
    if (!o.i2c_on)
        add(out, "config.txt", Verdict::fault, shown + " has no dtparam=i2c_arm=on: bus 1 is off",
            "add the line dtparam=i2c_arm=on to " + shown + " and reboot");
    // The count comes first, as ds3231 is already true when just one of several overlays names the
    // chip. The arms below can then rely on there being at most one.
    if (o.rtc.size() > 1)
        add(out, "config.txt", Verdict::fault,
            shown + " loads " + std::to_string(o.rtc.size()) +
                " RTC overlays at once: " + joined({o.rtc.begin(), o.rtc.end()}, "; "),
            "keep one line, dtoverlay=i2c-rtc,ds3231, and remove the others, then reboot");
    else if (o.rtc.size() == 1 && !o.ds3231)
        add(out, "config.txt", Verdict::warning,
            shown + ": " + o.rtc.front() + " names another chip",
            "write dtoverlay=i2c-rtc,ds3231 instead and reboot: the driver then knows the DS3231 "
            "(its temperature, its century bit)");
    else if (o.rtc.size() == 1)
        add(out, "config.txt", Verdict::ok,
            shown + ": " + (o.i2c_on ? "dtparam=i2c_arm=on, " : std::string()) + o.rtc.front() +
                " (the kernel's driver takes the chip)");
    else if (o.i2c_on)
        add(out, "config.txt", Verdict::ok,
            shown + ": dtparam=i2c_arm=on, no RTC overlay (ds3231ctl reaches the chip on the bus)",
            "for the kernel's own driver instead, add dtoverlay=i2c-rtc,ds3231 and reboot");
}

// ---- The kernel's driver ----------------------------------------------------

void check_driver(const DoctorContext &c, Findings &out) {
    if (!examined(c))
        return;
    const DeviceFacts &d = *c.devices;
    const BusFacts *const on = chip_bus(d);
    const std::string file = config_txt(*c.root);
    // An unreadable file counts as one without overlays here; check_config_txt has already warned
    // about it.
    const bool overlay = !file.empty() && !overlays_of(c.root->read(file).value_or("")).rtc.empty();
    // No bus has the chip. With an overlay configured this adds that the driver's probe failed
    // too; without one, check_buses or check_chip has said all there is.
    if (on == nullptr) {
        if (overlay)
            add(out, "driver", Verdict::fault,
                "an RTC overlay is in " + RootView::shown(file) +
                    " but no driver holds 0x68 on any bus",
                "the probe failed: dmesg | grep -i -e rtc -e ds1307 (\"probe failed with error "
                "-121\": nothing answered at 0x68 at boot: the wiring, or the chip on another "
                "bus than the overlay's)");
        return;
    }
    // Anything but -EBUSY means that no kernel driver has claimed the address. That is as it
    // should be without an overlay, and a failed binding with one.
    if (on->chip != -EBUSY) {
        if (overlay)
            add(out, "driver", Verdict::warning,
                format_text("0x68 on /dev/i2c-%d shows as 68, not UU: the overlay in %s "
                            "did not bind the driver",
                            on->number, RootView::shown(file).c_str()),
                "dmesg | grep -i -e rtc -e ds1307 says why (\"probe failed with error -121\": "
                "no answer at boot); the overlay's bus must be the chip's");
        else
            add(out, "driver", Verdict::ok,
                format_text("no kernel driver holds 0x68 on /dev/i2c-%d: ds3231ctl reaches the "
                            "chip on the bus",
                            on->number));
        return;
    }
    const std::string driver = d.driver.empty() ? std::string("a kernel driver") : d.driver;
    // The name sysfs gives the chip as a client, bus number and address: "1-0068" on bus 1. The
    // unbind commands in the advice need exactly this form.
    const std::string client = format_text("%d-0068", on->number);
    // The worst of both: the driver keeps the address busy, yet there is no /dev/rtcN to go
    // through instead.
    if (d.rtc_device.empty()) {
        add(out, "driver", Verdict::warning,
            driver + " holds 0x68 on /dev/i2c-" + std::to_string(on->number) +
                " (UU) but serves no /dev/rtcN",
            "ds3231ctl needs --force there; unbind it: echo " + client +
                " > /sys/bus/i2c/drivers/" + (d.driver.empty() ? "DRIVER" : d.driver) + "/unbind");
        return;
    }
    add(out, "driver", Verdict::note,
        driver + " holds 0x68 on /dev/i2c-" + std::to_string(on->number) + " (UU) and serves " +
            d.rtc_device,
        "show, set, systohc, hctosys, compare and temp go through " + d.rtc_device +
            "; status, alarm, aging, sqw, 32khz, drift and calibrate need --force (both then "
            "reach the chip) or the driver unbound: echo " +
            client + " > /sys/bus/i2c/drivers/" + (d.driver.empty() ? "rtc-ds1307" : d.driver) +
            "/unbind (until the next boot; remove the overlay for good)");
}

// Speaks only where a driver serves an RTC device, as the interrupt in question is the driver's
// and not the INT/SQW line that ds3231ctl may watch itself.
void check_interrupt(const DoctorContext &c, Findings &out) {
    if (!examined(c) || c.devices->rtc_device.empty())
        return;
    const DeviceFacts &d = *c.devices;
    // The part after the last slash, "rtc0" of "/dev/rtc0", as sysfs names it. Without a slash,
    // npos + 1 wraps to 0 and the whole text is kept.
    const std::string name = d.rtc_device.substr(d.rtc_device.rfind('/') + 1);
    if (d.rtc_interrupt) {
        add(out, "interrupt", Verdict::ok,
            d.rtc_device + " has an interrupt (/sys/class/rtc/" + name + "/wakealarm)");
        return;
    }
    add(out, "interrupt", Verdict::note,
        d.rtc_device + " has no interrupt (no /sys/class/rtc/" + name +
            "/wakealarm): the chip's INT/SQW is not wired to the driver, so update interrupts "
            "do not exist",
        "hwclock's \"select() to " + d.rtc_device +
            " to wait for clock tick timed out\" and \"RTC_UIE_ON: Invalid argument\" come from "
            "this and are harmless (hwclock then polls the time); ds3231ctl finds the second's "
            "edge without it");
}

// ---- The chip ---------------------------------------------------------------

void check_oscillator(const DoctorContext &c, Findings &out) {
    // The cases run from the surest evidence to the weakest: the flag itself, the kernel's refusal
    // of the time, no status at all, then the flag clear. The order matters, since a set flag
    // usually brings the refusal with it and should be reported as the cause.
    if (!examined(c) || c.devices->chip_bus < 0)
        return;
    const DeviceFacts &d = *c.devices;
    const bool refused = d.rtc_read == -EINVAL;
    if (d.status && (*d.status & kStatusOsf) != 0) {
        add(out, "oscillator", Verdict::fault,
            format_text("status register 0x0F = 0x%02x: the oscillator-stop flag (OSF) is set",
                        *d.status) +
                (refused ? "; the kernel refuses the time (RTC_RD_TIME: Invalid argument)" : ""),
            "the chip lost its time: its oscillator stopped without power (a flat, missing or "
            "loose battery) or it was never set. Once the system clock is synchronized: "
            "ds3231ctl systohc (that clears the flag)");
        return;
    }
    // Comes before the test for a missing status: the refusal is a finding in its own right,
    // whether or not the register could be read.
    if (refused) {
        add(out, "oscillator", Verdict::warning,
            d.status ? format_text("RTC_RD_TIME on %s: Invalid argument, with OSF clear (status "
                                   "0x%02x)",
                                   d.rtc_device.c_str(), *d.status)
                     : "RTC_RD_TIME on " + d.rtc_device + ": Invalid argument",
            "the driver refused the registers: after a power loss that is the oscillator-stop "
            "flag (set the time: ds3231ctl systohc); with the flag clear, noise on the bus (short "
            "wires, pull-ups, another device at 0x68)");
        return;
    }
    if (!d.status) {
        add(out, "oscillator", Verdict::warning, "the status register could not be read",
            "check the wiring; ds3231ctl status says more");
        return;
    }
    add(out, "oscillator", Verdict::ok,
        format_text("status register 0x0F = 0x%02x: OSF clear, the oscillator ran since the time "
                    "was set",
                    *d.status));
}

// Adds its note in every case, for an image too, since the advice concerns the module's circuit.
// OSF only adds a hint to the text and leaves the verdict alone: a set flag is reported as a fault
// by check_oscillator.
void check_battery(const DoctorContext &c, Findings &out) {
    std::string seen = "no program can see the battery's circuit";
    if (examined(c) && c.devices->status)
        seen += (*c.devices->status & kStatusOsf) != 0
                    ? "; OSF is set: the time was lost, a sign of a flat or missing cell"
                    : "; OSF is clear: the cell kept the oscillator running";
    add(out, "battery", Verdict::note, seen,
        "many modules charge the cell through a diode and a 200 ohm resistor: that swells a "
        "CR2032 (remove the diode or the resistor), and a rechargeable LIR2032 does not charge "
        "at 3.3 V; a CR2032 without the charger keeps the chip for years");
}

// hctosys's floor for the chip's time: this build's, or the record's last
// good time when later.
TimeFloor chip_time_floor(const DoctorContext &c) {
    CalibrationRecord r;
    // A record that is missing or cannot be read is no failure here: the floor then rests on the
    // build time alone.
    const bool read = read_record_file(c.root->path(record_path(c.state_dir)), r) == 0;
    return time_floor(build_time(), read ? &r : nullptr);
}

// Shared by the time check and chip_time_valid, so that fake-hwclock is not offered for removal on
// the strength of a time that the checklist calls untrue.
bool plausible_chip_time(const DoctorContext &c, std::int64_t t) {
    return plausibility(t, chip_time_floor(c)) == Plausibility::plausible;
}

void check_chip_time(const DoctorContext &c, Findings &out) {
    if (!examined(c) || c.devices->chip_bus < 0)
        return;
    const DeviceFacts &d = *c.devices;
    if (!d.chip_time) {
        // -EINVAL is left out because check_oscillator reports the kernel's refusal already.
        if (d.rtc_read != -EINVAL && d.time_read != 0)
            add(out, "time", Verdict::warning,
                format_text("the chip's time could not be read: %s", std::strerror(-d.time_read)),
                "ds3231ctl show says more");
        return;
    }
    const std::string shows = "the chip shows " + time_of(*d.chip_time);
    // Judged before the synchronization, as a time below the floor is wrong whatever the system
    // clock says.
    if (!plausible_chip_time(c, *d.chip_time)) {
        add(out, "time", Verdict::fault,
            "the chip shows " + implausible_text(*d.chip_time, chip_time_floor(c)) +
                ": no true time",
            "hctosys will not set the system clock from it; once the system clock is "
            "synchronized: ds3231ctl systohc");
        return;
    }
    // An unsynchronized system clock may be the wrong one of the two, so the difference would
    // prove nothing about the chip.
    if (!d.synchronized) {
        add(out, "time", Verdict::note,
            shows + "; the system clock is not synchronized, so the offset is not judged");
        return;
    }
    // Positive when the chip is ahead: chip 1000 against system 1003 gives -3, beyond the limit of
    // 2 s. The chip's time is in whole seconds, so even a right chip can seem almost a second
    // behind; the limit leaves room for that.
    const double offset = static_cast<double>(*d.chip_time) - d.system_time;
    if (std::fabs(offset) > kOffsetLimitS) {
        add(out, "time", Verdict::warning,
            shows + format_text(", %+.0f s from the synchronized system clock", offset),
            "ds3231ctl systohc sets it (ds3231-systohc.timer does every hour)");
        return;
    }
    add(out, "time", Verdict::ok,
        shows + format_text(", within %.0f s of the synchronized system clock", kOffsetLimitS));
}

// Relative to the root, like the paths RootView takes: root.path() makes it one to open,
// RootView::shown one to print.
std::string record_file(const DoctorContext &c) { return record_path(c.state_dir); }

void check_drift(const DoctorContext &c, Findings &out) {
    CalibrationRecord r;
    // Silent on any failure, a missing record included: check_state reports those, and one cause
    // should not give two lines.
    if (read_record_file(c.root->path(record_file(c)), r) != 0)
        return;
    // The newest measurement, when no aging write spoiled it.
    const DriftMeasurement *const m =
        r.measurements.empty() ? nullptr : r.current_drift(r.measurements.back().aging);
    if (m == nullptr)
        return;
    const std::string seen = format_text(
        "the record's drift is %+.2f ppm (+/- %.2f, measured %s at %.2f C)", m->drift_ppm,
        m->uncertainty_ppm, time_of(static_cast<std::int64_t>(m->time)).c_str(), m->temperature);
    // Only a drift that is beyond the rating even after the uncertainty is taken off gets a
    // warning. -3.1 ppm +/- 0.4 leaves 2.7 and warns; +2.5 ppm +/- 0.8 leaves 1.7 and does not.
    if (std::fabs(m->drift_ppm) - m->uncertainty_ppm > kRatedPpm)
        add(out, "drift", Verdict::warning, seen + ": beyond the DS3231SN's +/-2 ppm",
            "a chip outside its rated accuracy or not a DS3231SN (a DS3231M, or a counterfeit): "
            "ds3231ctl "
            "calibrate trims up to about 12 ppm; beyond that, replace the module");
    else
        add(out, "drift", Verdict::ok, seen + ": within the DS3231SN's +/-2 ppm");
}

// ---- Who sets the clock at boot ---------------------------------------------

bool enabled(const RootView &root, std::string_view unit) {
    // Goes by the links on disk and not by systemctl, so the answer is the same for the running
    // system and for an image under --root.
    return !unit_links(root, unit).empty();
}

// Two paths, since lib may be a folder of its own or a link into usr.
bool has_systemd(const RootView &root) {
    return root.exists("lib/systemd/systemd") || root.exists("usr/lib/systemd/systemd");
}

// A kernel configuration: boot/config-* (the first that holds the lines).
struct KernelConfig {
    std::string file; // relative to the root, "" when none
    bool hctosys = false;
    std::string driver;  // CONFIG_RTC_DRV_DS1307's value: "y", "m" or ""
    // Unknown counts as on, so that check_writers would rather name a possible writer than miss
    // one.
    bool systohc = true; // the eleven-minute mode (CONFIG_RTC_SYSTOHC), true when unknown
};

KernelConfig kernel_config(const RootView &root) {
    KernelConfig k;
    for (const std::string &name : root.list("boot")) {
        // The names come sorted, so with several kernels installed the first readable config-* by
        // name speaks for all of them.
        if (name.rfind("config-", 0) != 0)
            continue;
        const std::optional<std::string> text = root.read("boot/" + name);
        if (!text)
            continue;
        // Set only after a successful read: an empty `file` tells the callers that the other
        // fields are still the defaults.
        k.file = "boot/" + name;
        k.hctosys = shell_value(*text, "CONFIG_RTC_HCTOSYS").value_or("") == "y";
        k.driver = shell_value(*text, "CONFIG_RTC_DRV_DS1307").value_or("");
        // Once a configuration is read, a missing line means off, which replaces the default of
        // true.
        k.systohc = shell_value(*text, "CONFIG_RTC_SYSTOHC").value_or("") == "y";
        break;
    }
    return k;
}

std::string hwclock_set(const RootView &root) {
    for (const std::string_view p : {"lib/udev/hwclock-set", "usr/lib/udev/hwclock-set"})
        if (root.exists(p))
            return std::string(p);
    return "";
}

// With systemd the unit's link alone decides. The start links in etc/rcS.d, such as
// S01fake-hwclock, count only on a system without it.
bool fake_hwclock_enabled(const RootView &root) {
    if (enabled(root, "fake-hwclock.service"))
        return true;
    if (has_systemd(root))
        return false;
    for (const std::string &name : root.list("etc/rcS.d"))
        if (name.size() > 3 && name[0] == 'S' && ends_with(name, "fake-hwclock"))
            return true;
    return false;
}

// The kernel sets the clock from the RTC at boot: CONFIG_RTC_HCTOSYS with
// the driver built in (a module loads after the kernel's hctosys ran).
bool kernel_reads_rtc(const KernelConfig &k) { return k.hctosys && k.driver == "y"; }

// The condition for letting fake-hwclock go. It counts this program's own unit and the kernel's
// built-in driver; udev's hwclock-set, which check_boot_clock also accepts, is not counted here.
bool rtc_read_at_boot(const RootView &root) {
    return enabled(root, "ds3231-hctosys.service") || kernel_reads_rtc(kernel_config(root));
}

// Looks at each thing that could set the clock from the RTC and adds a sentence on it to `seen`,
// working or not, so that a fault shows why each of them fails. One working source (`ours`,
// `kernel` or `udev`) is enough for ok.
void check_boot_clock(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    std::vector<std::string> seen;
    const bool ours = enabled(root, "ds3231-hctosys.service");
    seen.push_back(std::string("ds3231-hctosys.service ") +
                   (ours ? "enabled (before time-set.target)"
                    : unit_file(root, "ds3231-hctosys.service").empty() ? "not installed"
                                                                        : "not enabled"));
    const KernelConfig k = kernel_config(root);
    bool kernel = false;
    // Without a configuration file `kernel` stays false: what is unknown does not count as a
    // source.
    if (k.file.empty())
        seen.push_back(root.exists("proc/config.gz")
                           ? "the kernel's configuration is in /proc/config.gz (zcat /proc/"
                             "config.gz | grep -e RTC_HCTOSYS -e DS1307 shows it)"
                           : "no /boot/config-* gives the kernel's configuration");
    else if (!k.hctosys)
        seen.push_back(RootView::shown(k.file) + ": no CONFIG_RTC_HCTOSYS, the kernel sets no "
                                                 "clock");
    else if (kernel_reads_rtc(k))
        kernel = true, seen.push_back(RootView::shown(k.file) +
                                      ": CONFIG_RTC_HCTOSYS=y with rtc-ds1307 built in: the "
                                      "kernel sets the clock from the RTC");
    else
        seen.push_back(RootView::shown(k.file) + ": CONFIG_RTC_HCTOSYS=y but rtc-ds1307 " +
                       (k.driver == "m" ? "a module" : "not built") +
                       ": the kernel's hctosys runs before the driver exists, and sets nothing");
    const std::string hw = hwclock_set(root);
    bool udev = false; // udev's hwclock --hctosys reads the driver's rtc0
    if (!hw.empty()) {
        const std::string text = root.read(hw).value_or("");
        // Goes by the script's text: one that mentions /run/systemd/system is taken to test for
        // systemd and leave at once when it runs.
        const bool exits = text.find("/run/systemd/system") != std::string::npos;
        // On an image the devices are unknown, and the driver is then assumed to be there, so that
        // its absence is not claimed without evidence.
        const bool driver = !examined(c) || !c.devices->rtc_device.empty();
        udev = !(exits && has_systemd(root)) && driver;
        seen.push_back(RootView::shown(hw) +
                       (exits && has_systemd(root)
                            ? " exits at once under systemd: udev's hwclock --hctosys never runs"
                        : driver ? " sets the clock when udev adds the driver's rtc0"
                                 : " would set the clock from the kernel driver's rtc0, which "
                                   "no driver serves"));
    }
    const bool fake = fake_hwclock_enabled(root);
    if (fake)
        seen.push_back("fake-hwclock.service enabled (before sysinit.target)");
    // Put together from the enabled units in their fixed sequence, not measured at a boot. With
    // fake-hwclock, our unit and chrony it reads "order: fake-hwclock, ds3231-hctosys,
    // time-set.target, chrony".
    const std::string order =
        std::string("order: ") + (fake ? "fake-hwclock, " : "") + (ours ? "ds3231-hctosys, " : "") +
        "time-set.target" +
        (enabled(root, "systemd-timesyncd.service") ? ", systemd-timesyncd" : "") +
        (enabled(root, "chrony.service") ? ", chrony" : "");
    seen.push_back(order);
    const std::string text = joined(seen, "; ");
    // `fake` has no say here: fake-hwclock restores a saved time and reads no RTC, so alone it
    // still leaves a fault.
    if (ours || kernel || udev)
        add(out, "boot-clock", Verdict::ok, text);
    else
        add(out, "boot-clock", Verdict::fault, "nothing reads the RTC at boot: " + text,
            fake ? "systemctl enable ds3231-hctosys.service (fake-hwclock alone brings back the "
                   "time of the last shutdown, not the true time)"
                 : "systemctl enable ds3231-hctosys.service");
}

bool chip_time_valid(const DoctorContext &c) {
    if (!examined(c))
        return false;
    const DeviceFacts &d = *c.devices;
    // Everything has to be known and good: a status or a time that could not be read counts as not
    // valid, the cautious answer for a caller that wants to remove another clock source.
    return d.status && (*d.status & kStatusOsf) == 0 && d.chip_time &&
           plausible_chip_time(c, *d.chip_time);
}

void check_fake_hwclock(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    const bool installed = root.exists("sbin/fake-hwclock") || root.exists("usr/sbin/fake-hwclock");
    // An enabled unit is reported even when its program is gone; only with neither is there
    // nothing to say.
    if (!installed && !fake_hwclock_enabled(root))
        return;
    std::string data = "no /etc/fake-hwclock.data";
    if (const std::optional<std::string> saved = root.read("etc/fake-hwclock.data"))
        data = "/etc/fake-hwclock.data holds " + std::string(trimmed(*saved));
    if (!fake_hwclock_enabled(root)) {
        add(out, "fake-hwclock", Verdict::ok, "installed, not enabled; " + data);
        return;
    }
    const bool valid = chip_time_valid(c);
    const bool read = rtc_read_at_boot(root);
    std::string advice;
    // fake-hwclock may go only when the chip holds a valid time and something reads it at boot. A
    // missing reader is named before an invalid time, as a right chip helps nobody at boot until
    // it is read.
    if (valid && read)
        advice = "with the DS3231 keeping the time, disable it: systemctl disable "
                 "fake-hwclock.service (ds3231ctl doctor --fix does)";
    else if (!read)
        advice = "first have the RTC read at boot (systemctl enable ds3231-hctosys.service), "
                 "then disable it (systemctl disable fake-hwclock.service): until then it is "
                 "the only clock at boot";
    else
        advice = std::string("disable it once the chip keeps a valid time (systemctl disable "
                             "fake-hwclock.service); ") +
                 (examined(c) ? "the chip's time is not valid now"
                              : "the chip's time was not checked here");
    // `fixable` repeats the first condition of the advice above; the two have to change together,
    // or --fix and the text would disagree.
    add(out, "fake-hwclock", Verdict::warning,
        "fake-hwclock.service enabled; " + data +
            ": at boot it sets the clock to the time saved at the last shutdown (or the last "
            "hourly save), before sysinit.target with no order against ds3231-hctosys",
        advice, valid && read);
}

void check_timesyncd(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    if (!enabled(root, "systemd-timesyncd.service"))
        return;
    constexpr std::string_view kClock = "var/lib/systemd/timesync/clock";
    // The file's date is what matters, not its contents: timesyncd keeps its last known time as
    // the file's modification time.
    const std::optional<double> age = root.age(kClock, c.now);
    if (!age) {
        add(out, "timesyncd", Verdict::ok,
            "systemd-timesyncd.service enabled, no /var/lib/systemd/timesync/clock yet");
        return;
    }
    // Back from age to date: with now at 1000 and an age of -50 the file is dated 1050, in the
    // future.
    const std::int64_t saved = static_cast<std::int64_t>(c.now - *age);
    const std::string seen = "systemd-timesyncd.service enabled; /var/lib/systemd/timesync/clock "
                             "dated " +
                             time_of(saved) +
                             ": at start timesyncd moves the clock forward to that time when "
                             "it is behind";
    // A negative age is a date ahead of the clock. Up to 2 s of it pass, so that a small step of
    // the clock between saving and looking raises no warning.
    if (*age < -kOffsetLimitS)
        add(out, "timesyncd", Verdict::warning, seen + ", which is in the future",
            "remove the file (rm /var/lib/systemd/timesync/clock): it would set the clock ahead "
            "at the next boot");
    else
        add(out, "timesyncd", Verdict::note, seen,
            "harmless after ds3231-hctosys set the true time: it only moves the clock forward");
}

// ---- Who writes the chip ------------------------------------------------------

struct ChronyConfig {
    std::vector<std::string> files; // relative to the root
    bool rtcsync = false;
    bool rtcfile = false;
    bool rtconutc = false;
    std::string refclock_sock; // the path of a `refclock SOCK`, "" when none
};

// Reads the main file and then the *.conf files of conf.d, and merges them: a directive found in
// one file holds for the whole. The folder is read whether or not chrony.conf points to it.
ChronyConfig chrony_config(const RootView &root) {
    ChronyConfig k;
    std::vector<std::string> files;
    if (root.exists("etc/chrony/chrony.conf"))
        files.emplace_back("etc/chrony/chrony.conf");
    for (const std::string &n : root.list("etc/chrony/conf.d"))
        if (ends_with(n, ".conf"))
            files.push_back("etc/chrony/conf.d/" + n);
    for (const std::string &f : files) {
        const std::optional<std::string> text = root.read(f);
        if (!text)
            continue;
        // Listed before its lines are looked at, so `files` is not empty whenever one of the flags
        // is set; check_writers relies on that when it calls files.front().
        k.files.push_back(f);
        for (const std::string_view line : active_lines(*text)) {
            // The first word is compared as a whole, so a longer directive with the same beginning
            // does not match. With no blank in the line, npos makes it the entire line.
            const std::string_view word = line.substr(0, line.find_first_of(" \t"));
            k.rtcsync = k.rtcsync || word == "rtcsync";
            k.rtcfile = k.rtcfile || word == "rtcfile";
            k.rtconutc = k.rtconutc || word == "rtconutc";
            if (word == "refclock" && line.find("SOCK") != std::string_view::npos) {
                // Skips the four letters of SOCK and takes the next word: "refclock SOCK
                // /run/x.sock poll 4" gives /run/x.sock. With several such lines the last one read
                // stays.
                const std::string_view rest = trimmed(line.substr(line.find("SOCK") + 4));
                k.refclock_sock = std::string(rest.substr(0, rest.find_first_of(" \t")));
            }
        }
    }
    return k;
}

struct Adjtime {
    double drift = 0;
    bool local = false;
};

// Returns false when the text does not begin with a number, the sign of a foreign format. `a`
// means something only after true.
bool parse_adjtime(std::string_view text, Adjtime &a) {
    std::vector<std::string_view> lines;
    // At most three lines are taken, the length of hwclock's format. A last line without a newline
    // empties `text` and so ends the loop too.
    while (!text.empty() && lines.size() < 3) {
        const std::size_t end = text.find('\n');
        lines.push_back(trimmed(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    if (lines.empty())
        return false;
    // A string of its own because strtod needs a terminating zero, which a view into the text does
    // not have. strtod stops at the first blank, so only the first field is read.
    const std::string first(lines[0]);
    char *end = nullptr;
    a.drift = std::strtod(first.c_str(), &end);
    if (end == first.c_str())
        return false;
    // A file with fewer than three lines counts as UTC.
    a.local = lines.size() >= 3 && lines[2] == "LOCAL";
    return true;
}

void check_adjtime(const DoctorContext &c, Findings &out) {
    const std::optional<std::string> text = c.root->read("etc/adjtime");
    if (!text)
        return;
    Adjtime a;
    if (!parse_adjtime(*text, a)) {
        // Not offered to --fix: the repair edits fields of the known format, and here they cannot
        // be told apart.
        add(out, "adjtime", Verdict::warning, "/etc/adjtime is not hwclock's format",
            "look at it: hwclock reads three lines (drift factor, last calibration, UTC or "
            "LOCAL)");
        return;
    }
    // The exact comparison is sound: "0.000000" reads as exactly 0, and any other factor is worth
    // a line.
    if (!a.local && a.drift == 0.0) {
        add(out, "adjtime", Verdict::ok, "/etc/adjtime: UTC, no drift factor");
        return;
    }
    std::vector<std::string> seen;
    if (a.local)
        seen.emplace_back("the third line is LOCAL: the RTC keeps local time, so the kernel's "
                          "eleven-minute mode and timesyncd never sync it, and every zone change "
                          "or daylight-saving switch moves it");
    if (a.drift != 0.0)
        seen.push_back(format_text("hwclock's drift factor is %g s/day: hwclock --hctosys "
                                   "corrects a chip the aging offset trims already a second time",
                                   a.drift));
    add(out, "adjtime", Verdict::warning, "/etc/adjtime: " + joined(seen, "; "),
        "UTC with a zero drift factor (ds3231ctl doctor --fix writes it and keeps the old file as "
        "/etc/adjtime" +
            std::string(kKeptSuffix) + ")",
        true);
}

// Collects a sentence for each thing that writes to the chip, then judges by how many of them set
// its time. Two that do would overwrite each other's settings; none leaves the chip to its own
// drift.
void check_writers(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    std::vector<std::string> writers;
    const ChronyConfig k = chrony_config(root);
    const bool driver = examined(c) && !c.devices->rtc_device.empty();
    // An installed chronyd counts as well, even without an enabled unit.
    const bool chrony = enabled(root, "chrony.service") || root.exists("usr/sbin/chronyd");
    // The kernel's eleven-minute mode writes the driver's RTC while an NTP
    // client marks the clock synchronized: chrony with rtcsync, timesyncd.
    const bool eleven = kernel_config(root).systohc && (driver || !examined(c));
    if (chrony && k.rtcsync && eleven)
        writers.emplace_back("chrony's rtcsync in " + RootView::shown(k.files.front()) +
                             " (the kernel's eleven-minute mode copies the system time to the "
                             "driver's RTC)");
    if (enabled(root, "systemd-timesyncd.service") && eleven)
        writers.emplace_back("the kernel's eleven-minute mode while systemd-timesyncd keeps the "
                             "clock synchronized (the driver's RTC)");
    if (chrony && k.rtcfile)
        writers.emplace_back(std::string("chrony's rtcfile (it tracks the RTC's drift and with "
                                         "rtcautotrim sets it") +
                             (k.rtconutc ? ")"
                                         : "; without rtconutc it takes the RTC for local "
                                           "time)"));
    const bool sysv_hwclock = root.exists("etc/init.d/hwclock.sh") && !has_systemd(root);
    // The K links of rc0.d are what runs at shutdown, K01hwclock.sh for example. One is enough,
    // hence the break.
    if (sysv_hwclock)
        for (const std::string &n : root.list("etc/rc0.d"))
            if (n[0] == 'K' && ends_with(n, "hwclock.sh")) {
                writers.emplace_back("hwclock.sh at shutdown (hwclock --systohc)");
                break;
            }
    if (enabled(root, "ds3231-systohc.timer") || enabled(root, "ds3231-systohc.service"))
        writers.emplace_back("ds3231-systohc (hourly and at shutdown)");
    if (enabled(root, "ds3231-keep.service"))
        writers.emplace_back("ds3231-keep (whenever the synchronized clock and the chip part)");
    if (enabled(root, "ds3231-calibrate.timer"))
        writers.emplace_back("ds3231-calibrate.timer (the aging offset only)");
    // Setting the aging offset does not compete with setting the time, so that entry is left out,
    // recognized by the words "aging offset only" in its sentence. Whoever rewords it must change
    // this search too. With ds3231-systohc and ds3231-calibrate.timer there are two entries but
    // one time writer, which is ok.
    std::size_t time_writers = 0;
    for (const std::string &w : writers)
        time_writers += w.find("aging offset only") == std::string::npos ? 1 : 0;
    const std::string seen = writers.empty() ? "nothing writes the chip" : joined(writers, "; ");
    if (time_writers > 1)
        add(out, "writers", Verdict::warning, "several writers over one RTC: " + seen,
            "keep one: ds3231-systohc (remove rtcsync and rtcfile from chrony's configuration), "
            "or the kernel's (systemctl disable ds3231-systohc.timer ds3231-systohc.service)");
    else if (time_writers == 0)
        add(out, "writers", Verdict::note, seen + ": it keeps its own time, uncorrected",
            "systemctl enable ds3231-systohc.timer ds3231-systohc.service sets it from the "
            "synchronized clock every hour");
    else
        add(out, "writers", Verdict::ok, seen);
    // A finding of its own beside the one on writers: chrony does not start with both directives,
    // whoever else writes the chip.
    if (chrony && k.rtcsync && k.rtcfile)
        add(out, "chrony", Verdict::fault, "rtcsync and rtcfile both in chrony's configuration",
            "chrony refuses both: keep one (or neither, with ds3231-systohc)");
}

// ---- The INT/SQW line, the state folder, the keeper ---------------------------

void check_sqw_line(const DoctorContext &c, Findings &out) {
    // The line's name comes from the devices' facts or, failing that, from the defaults file, so
    // that an image's setting can be shown too. The tests after it form a ladder: requested,
    // register read, 1 Hz on, edge seen. Each step relies on the ones before it.
    std::string line = examined(c) ? c.devices->sqw_line : std::string();
    if (line.empty())
        line = shell_value(c.root->read(kDefaultsFile).value_or(""), "DS3231CTL_SQW_LINE")
                   .value_or("");
    if (line.empty()) {
        add(out, "sqw-line", Verdict::ok,
            "no DS3231CTL_SQW_LINE: the seconds register gives the second's edge");
        return;
    }
    if (!examined(c)) {
        add(out, "sqw-line", Verdict::note, "DS3231CTL_SQW_LINE=" + line + " (not requested here)");
        return;
    }
    const DeviceFacts &d = *c.devices;
    if (d.sqw_request != 0) {
        add(out, "sqw-line", Verdict::fault,
            "DS3231CTL_SQW_LINE=" + line + " cannot be requested: " + std::strerror(-d.sqw_request),
            d.sqw_request == -EBUSY ? "another program holds it (gpioinfo shows which)"
                                    : "gpioinfo lists the lines: give CHIP:OFFSET or a line name");
        return;
    }
    // This asks whether the value is known at all; the next test, with the star, asks what it is.
    if (!d.sqw_1hz) {
        add(out, "sqw-line", Verdict::note,
            "DS3231CTL_SQW_LINE=" + line + " requested; the chip's control register was not read");
        return;
    }
    if (!*d.sqw_1hz) {
        add(out, "sqw-line", Verdict::note,
            "DS3231CTL_SQW_LINE=" + line +
                " requested; the pin does not give 1 Hz now, so no edges were watched (the "
                "doctor changes no register)",
            "ds3231ctl sqw 1hz, then ds3231ctl doctor watches the edges");
        return;
    }
    // Means something only now that the pin is known to give 1 Hz: an edge is due every second, so
    // none within 1.5 s points at the wiring.
    if (!d.sqw_edge_s) {
        add(out, "sqw-line", Verdict::fault,
            "DS3231CTL_SQW_LINE=" + line +
                ": no falling edge within 1.5 s while the chip gives 1 Hz",
            "the line is not wired to INT/SQW, or the pin lacks its pull-up");
        return;
    }
    add(out, "sqw-line", Verdict::ok,
        format_text("DS3231CTL_SQW_LINE=%s: a falling edge after %.3f s", line.c_str(),
                    *d.sqw_edge_s));
}

void check_state(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    const std::string shown = RootView::shown(c.state_dir);
    // The folder is tested before the record: without it the record is missing as well, and only
    // the folder is something --fix makes.
    if (!root.exists(c.state_dir)) {
        add(out, "state", Verdict::warning,
            shown + " does not exist: systohc notes no setting there, hctosys --correct-drift "
                    "has nothing to go by",
            "ds3231ctl doctor --fix makes it (as ds3231-systohc.service does)", true);
        return;
    }
    const std::string file = record_file(c);
    CalibrationRecord r;
    const int e = read_record_file(root.path(file), r);
    // A missing record is the normal state of a new set-up and earns a note; the test for other
    // errors below would turn it into a warning.
    if (e == -ENOENT) {
        add(out, "state", Verdict::note, shown + " holds no calibration record yet",
            "ds3231ctl calibrate (or ds3231-calibrate.timer) measures and trims the chip");
        return;
    }
    if (e != 0) {
        add(out, "state", Verdict::warning,
            RootView::shown(file) + (e == -EBADMSG
                                         ? " is damaged or of another version"
                                         : " cannot be read: " + std::string(std::strerror(-e))),
            "ds3231ctl drift sets a damaged record aside (as .bad) and starts a new one");
        return;
    }
    const std::optional<double> age = root.age(file, c.now);
    const double days = age ? *age / 86400 : 0;
    const std::string seen = format_text("%s: %zu measurement%s, last changed %.0f days ago",
                                         RootView::shown(file).c_str(), r.measurements.size(),
                                         r.measurements.size() == 1 ? "" : "s", days);
    // An unknown age counts as not old. The limit is 7776000 s: a record last changed 100 days ago
    // (8640000 s) gets the note.
    if (age && *age > kRecordOldS)
        add(out, "state", Verdict::note, seen, "ds3231ctl calibrate measures again");
    else
        add(out, "state", Verdict::ok, seen);
}

// The keeper replaces the hourly set, the weekly trim and the refclock:
// with any of them enabled too, the one systemd starts last stops the other
// (Conflicts=), and which runs depends on the hour.
void check_keeper_and_units(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    // Needed although units_beside_keeper makes the same test: it returns an empty list while the
    // keeper is off, which would read below as the keeper running alone.
    if (!enabled(root, "ds3231-keep.service"))
        return;
    const std::vector<std::string> also = units_beside_keeper(root);
    if (also.empty()) {
        add(out, "keeper", Verdict::ok, "ds3231-keep.service keeps the chip, alone");
        return;
    }
    add(out, "keeper", Verdict::warning,
        "ds3231-keep.service and the units it replaces are both enabled: " + joined(also, ", "),
        "each stops the other when it starts; keep the keeper: systemctl disable " +
            joined(also, " ") + " (ds3231ctl doctor --fix does)",
        true);
}

// Follows the refclock's samples to their reader: the unit enabled, chronyd installed, and both
// ends on the same socket. The order keeps a missing chrony from being reported as a fault in its
// configuration.
void check_keeper(const DoctorContext &c, Findings &out) {
    const RootView &root = *c.root;
    if (!enabled(root, "ds3231-refclock.service"))
        return;
    constexpr std::string_view kSocket = "/run/chrony.ds3231.sock";
    const ChronyConfig k = chrony_config(root);
    if (!root.exists("usr/sbin/chronyd")) {
        add(out, "refclock", Verdict::warning,
            "ds3231-refclock.service enabled, but chrony is not installed",
            "apt-get install chrony, or systemctl disable ds3231-refclock.service");
        return;
    }
    // The paths have to match letter for letter; an empty one means that no refclock SOCK line was
    // found.
    if (k.refclock_sock != kSocket) {
        add(out, "refclock", Verdict::fault,
            "ds3231-refclock.service sends to " + std::string(kSocket) +
                (k.refclock_sock.empty() ? ", but chrony's configuration has no refclock SOCK"
                                         : ", but chrony reads " + k.refclock_sock),
            "cp /usr/share/doc/clockdemo/examples/chrony-ds3231.conf /etc/chrony/conf.d/ and "
            "systemctl restart chrony");
        return;
    }
    add(out, "refclock", Verdict::ok,
        "ds3231-refclock.service feeds chrony's refclock SOCK " + std::string(kSocket));
}

// The order here is the order of the checklist. The size must match the number of entries: with
// fewer, the remaining elements would be null pointers that run_checks would call.
constexpr std::array<Check, 18> kChecks{{
    check_buses,
    check_chip,
    check_config_txt,
    check_driver,
    check_interrupt,
    check_oscillator,
    check_battery,
    check_chip_time,
    check_drift,
    check_boot_clock,
    check_fake_hwclock,
    check_timesyncd,
    check_adjtime,
    check_writers,
    check_keeper_and_units,
    check_keeper,
    check_sqw_line,
    check_state,
}};

} // namespace

// The result keeps the order of this list, and check_keeper_and_units joins it as it stands into
// the systemctl disable command of its advice, so these must be exact unit names.
std::vector<std::string> units_beside_keeper(const RootView &root) {
    std::vector<std::string> also;
    if (!enabled(root, "ds3231-keep.service"))
        return also;
    for (const char *unit :
         {"ds3231-systohc.timer", "ds3231-systohc.service", "ds3231-calibrate.timer",
          "ds3231-calibrate.service", "ds3231-refclock.service"})
        if (enabled(root, unit))
            also.emplace_back(unit);
    return also;
}

// c.root must be set, as the checks use it without a test, while c.devices may be null. No check
// looks at another's findings: each reads its files anew, so a check can be moved or added without
// disturbing the rest.
std::vector<Finding> run_checks(const DoctorContext &c) {
    Findings out;
    for (const Check check : kChecks)
        check(c, out);
    return out;
}

} // namespace ds3231ctl
