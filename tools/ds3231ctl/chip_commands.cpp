// The outputs and the status: temp, status, aging, sqw, 32khz.
#include "chip_lock.h"
#include "commands.h"
#include "keeper_state.h"
#include "metrics_text.h"

#include <array>
#include <cerrno>

namespace ds3231ctl {

namespace {

// The record's current calibration at the aging offset `aging`: its time,
// drift and uncertainty; "none" without one, and why; nothing where no
// record is kept.
void put_last_calibration(const Options &o, Output &out, int aging) {
    // The return comes before anything is written to out, so without a kept record the JSON object
    // has no last_calibration key at all, where a record without a match gives null.
    if (!record_kept(o))
        return;
    CalibrationRecord r;
    std::string problem;
    const int err = read_record(o, r, problem);
    // The pointer leads into r's own measurements, so r has to stay alive and unchanged until the
    // last use of m below. A failed read leaves m null too, so both kinds of absence share the
    // branch that follows.
    const DriftMeasurement *m = err == 0 ? r.current_drift(aging) : nullptr;
    if (m == nullptr) {
        const std::string why = err == 0 ? no_current_drift_text(r, aging)
                                : err == -ENOENT
                                    ? "no calibration record in " + std::string(o.state_dir)
                                    : problem;
        out.text("last calibration:      none: " + why + "\n");
        out.object().null("last_calibration");
        // JSON output carries just the null, so a record that could not be read is explained
        // through a note. A missing record gets no note, since it is the ordinary state before the
        // first calibration.
        if (out.json() && err < 0 && err != -ENOENT)
            Output::note(problem); // the text above says it in text mode
        return;
    }
    // The record keeps fractions of a second, and the cast drops them because time_text is given
    // whole seconds.
    const auto when = static_cast<std::int64_t>(m->time);
    out.text(printf_text("last calibration:      %s, drift %+.3f ± %.3f ppm at aging %d\n",
                         time_text(when, o.zone).c_str(), m->drift_ppm, m->uncertainty_ppm,
                         m->aging));
    JsonRecord j;
    j.string("time", time_text(when, o.zone));
    j.number("drift_ppm", m->drift_ppm, 4);
    j.number("uncertainty_ppm", m->uncertainty_ppm, 4);
    j.integer("aging", m->aging);
    out.object().object("last_calibration", j);
}

} // namespace

int cmd_temp(const Options &o, ClockDevice &d, Output &out) {
    TimeBackend &b = d.backend();
    // The conversion has to come before the read: the temperature registers hold the result of the
    // last conversion, so reading first would give the older value.
    if (o.convert) {
        if (const int err = b.convert_temperature(); err < 0)
            return fail(out, d, b.temperature_stage(), err, "converting the temperature");
    }
    int quarters = 0;
    if (const int err = b.read_temperature(quarters); err < 0)
        return fail(out, d, b.temperature_stage(), err, "reading the temperature");
    // The backend counts in quarters of a degree, so 101 gives 25.25 °C. Dividing by 4.0 keeps the
    // fraction that an integer division would lose.
    const double c = quarters / 4.0;
    out.text(printf_text("%.2f °C\n", c));
    out.object().number("temperature", c, 2);
    out.object().string("via", b.via());
    return out.done(exit_done);
}

// While ds3231ctl keep runs: who it is, and from its fresh metrics file
// what it last saw (the time since its last good sample, the chip's offset
// while the system clock is synchronized, the other writers it noticed).
void put_keeper(const Options &o, Output &out) {
    // The device's path serves twice: it selects the keeper to look for, and it selects the
    // samples in that keeper's metrics text that belong to this chip.
    std::array<char, 256> device{};
    (void)device_path(o, device.data(), device.size());
    const std::optional<KeeperState> k = running_keeper(o, device.data());
    if (!k)
        return;
    JsonRecord j;
    j.string("holder", holder_text(k->holder));
    std::string line = "keeper:                " + holder_text(k->holder);
    // The holder is known even when its metrics are not, so the keeper is still reported, with its
    // holder as the sole JSON field.
    if (k->path.empty()) {
        out.text(line + "; no fresh metrics file of its in DS3231CTL_METRICS_DIR\n");
        out.object().object("keeper", j);
        return;
    }
    // Each figure is optional. One that sample_value does not find is left out of both the text
    // line and the JSON, so an absent value is never shown as zero.
    const auto figure = [&](const char *name) {
        return sample_value(k->text, name, device.data());
    };
    j.string("metrics_file", k->path);
    j.number("metrics_age_s", k->age_seconds, 3);
    if (const auto age = figure("ds3231_keeper_last_sample_age_seconds")) {
        line += printf_text("; last sample %.1f s before its file", *age);
        j.number("sample_age_s", *age, 3);
    }
    // The metric is in seconds and the report in milliseconds: 0.0123 is shown as +12.300 ms. A
    // positive figure is printed with its sign, so the direction of the offset stays visible.
    if (const auto offset = figure("ds3231_offset_seconds")) {
        line += printf_text(", the chip %+.3f ms off the system clock", *offset * 1000);
        j.number("offset_ms", *offset * 1000, 3);
    }
    if (const auto foreign = figure("ds3231_foreign_writes_total")) {
        line += printf_text(", %.0f writes by other programs", *foreign);
        j.integer("foreign_writes", static_cast<std::int64_t>(*foreign));
    }
    out.text(line + printf_text(" (its %s, %.1f s old)\n", k->path.c_str(), k->age_seconds));
    out.object().object("keeper", j);
}

// All four registers are read before anything is printed, so a failed read gives an error and no
// half-filled status. The alarms, the calibration and the keeper are added afterwards, in that
// order.
int cmd_status(const Options &o, ClockDevice &d, Output &out) {
    uint8_t status = 0;
    uint8_t control = 0;
    int8_t aging = 0;
    int16_t quarters = 0;
    int err = ds3231_read_status(d.chip(), &status);
    // Each further read runs only while err is 0, so the first failure is the one reported and no
    // later read can overwrite it.
    if (err == 0)
        err = ds3231_read_control(d.chip(), &control);
    if (err == 0)
        err = ds3231_read_aging(d.chip(), &aging);
    if (err == 0)
        err = ds3231_read_temperature(d.chip(), &quarters);
    if (err < 0)
        return fail(out, d, Stage::transfer, err, "reading the status");
    const bool lost = (status & DS3231_STATUS_OSF) != 0;
    const bool busy = (status & DS3231_STATUS_BSY) != 0;
    const bool out32 = (status & DS3231_STATUS_EN32KHZ) != 0;
    const bool intcn = (control & DS3231_CONTROL_INTCN) != 0;
    const bool bbsqw = (control & DS3231_CONTROL_BBSQW) != 0;
    const unsigned rate = control & DS3231_RATE_MASK;
    // INTCN is tested first because it decides what the pin does: with it set the rate bits may
    // still hold a frequency, yet no square wave comes out. The last branch takes the one rate
    // left after the three compared above.
    const SquareWave wave = intcn                        ? SquareWave::off
                            : rate == DS3231_RATE_1HZ    ? SquareWave::hz1
                            : rate == DS3231_RATE_1024HZ ? SquareWave::hz1024
                            : rate == DS3231_RATE_4096HZ ? SquareWave::hz4096
                                                         : SquareWave::hz8192;
    const std::string wave_name(square_wave_name(wave));
    JsonRecord &j = out.object();
    j.boolean("lost_power", lost);
    j.boolean("busy", busy);
    j.boolean("output_32khz", out32);
    j.boolean("intcn", intcn);
    j.string("square_wave", wave_name);
    j.boolean("battery_square_wave", bbsqw);
    j.integer("aging", aging);
    j.number("temperature", quarters / 4.0, 2);
    const auto yes = [](bool b) { return b ? "yes" : "no"; };
    out.text(printf_text("lost power (OSF):      %s\n", yes(lost)));
    out.text(printf_text("busy (BSY):            %s\n", yes(busy)));
    out.text(printf_text("32 kHz output:         %s\n", out32 ? "on" : "off"));
    out.text(printf_text("INTCN:                 %d\n", intcn ? 1 : 0));
    out.text(printf_text("square wave:           %s\n", wave_name.c_str()));
    out.text(printf_text("square wave on battery: %s\n", yes(bbsqw)));
    out.text(printf_text("aging offset:          %d\n", aging));
    out.text(printf_text("temperature:           %.2f °C\n", quarters / 4.0));
    // When the alarms cannot be given, their exit status is returned at once, and the calibration,
    // the keeper and the lost-power note are skipped.
    if (const int code = put_alarms(d, out, 0); code != exit_done)
        return code;
    // The offset passed is the one just read from the chip, so the drift shown is one measured at
    // the present setting; a measurement at another offset does not count.
    put_last_calibration(o, out, aging);
    put_keeper(o, out);
    // The note comes after the whole report and does not change the exit status: a chip that lost
    // power still gives a successful status command.
    if (lost)
        Output::note(kLostPowerText);
    return out.done(exit_done);
}

namespace {

// What a failed ds3231_set_aging left: nothing, the value written with
// only its conversion failed (read back to be sure), or not known.
Written aging_left(ds3231_chip *chip, int wanted) {
    // This is asked before the register is read back: when nothing was written, the value in the
    // register says nothing about the failed command, even if it happens to equal the wanted one.
    if (ds3231_wrote(chip) == 0)
        return Written::nothing;
    int8_t now = 0;
    if (ds3231_read_aging(chip, &now) == 0 && now == wanted)
        return Written::aging_pending;
    // Reached when the read back fails or gives another value. Either way the register's content
    // cannot be vouched for, so the message must not promise the new offset.
    return Written::aging;
}

} // namespace

int cmd_aging(const Options &o, ClockDevice &d, Output &out) {
    if (o.aging_given) {
        // The offset before, for the calibration record.
        int8_t before = 0;
        // A failed read here does not stop the command. It only means that no record entry is
        // made, since the entry needs the value the offset moved from.
        const bool noted = ds3231_read_aging(d.chip(), &before) == 0;
        const int err = ds3231_set_aging(d.chip(), o.aging);
        // The write is noted before err is looked at, because the offset may have reached the chip
        // although a later step failed, and the record must know of it to judge which drift still
        // applies. Writing the value already there, say 3 over 3, makes no entry.
        if (noted && before != o.aging && ds3231_wrote(d.chip()) != 0)
            note_aging_write(o, before, o.aging, "aging");
        if (err < 0)
            return fail(out, d, Stage::write, err, "setting the aging offset",
                        aging_left(d.chip(), o.aging));
    }
    // Both forms of the command end here. After a write the value printed is therefore what the
    // chip holds, not an echo of the option.
    int8_t aging = 0;
    if (const int err = ds3231_read_aging(d.chip(), &aging); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the aging offset");
    out.text(printf_text("%d\n", aging));
    out.object().integer("aging", aging);
    return out.done(exit_done);
}

int cmd_sqw(const Options &o, ClockDevice &d, Output &out) {
    // The 1 Hz start value serves hz1 as it is. For off it goes unused, since neither the mask nor
    // the value below then takes in the rate.
    uint8_t rate = DS3231_RATE_1HZ;
    switch (o.square_wave) {
    case SquareWave::off:
    case SquareWave::hz1:
        break;
    case SquareWave::hz1024:
        rate = DS3231_RATE_1024HZ;
        break;
    case SquareWave::hz4096:
        rate = DS3231_RATE_4096HZ;
        break;
    case SquareWave::hz8192:
        rate = DS3231_RATE_8192HZ;
        break;
    }
    // One control write: off gives the pin back to the alarms (INTCN) and
    // leaves no square wave for the battery either.
    const bool off = o.square_wave == SquareWave::off;
    // Bits in the mask but not in the value are cleared. For hz1024 with the battery option, INTCN
    // is cleared, BBSQW set and the rate replaced. For off, INTCN is set and BBSQW cleared, while
    // the rate bits lie outside the mask and keep what they had.
    const uint8_t mask =
        DS3231_CONTROL_INTCN | DS3231_CONTROL_BBSQW | (off ? 0U : DS3231_RATE_MASK);
    const uint8_t value =
        off ? DS3231_CONTROL_INTCN
            : static_cast<uint8_t>(rate | (o.battery ? DS3231_CONTROL_BBSQW : 0U));
    if (const int err = ds3231_update_control(d.chip(), mask, value); err < 0)
        return fail(out, d, Stage::write, err, "setting the square wave", Written::square_wave);
    // The battery setting is reported from this read back, whereas the wave's name comes from the
    // option.
    uint8_t control = 0;
    if (const int err = ds3231_read_control(d.chip(), &control); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the control register");
    const std::string name(square_wave_name(o.square_wave));
    out.text(name + ((control & DS3231_CONTROL_BBSQW) != 0 ? " (on battery too)\n" : "\n"));
    out.object().string("square_wave", name);
    out.object().boolean("battery_square_wave", (control & DS3231_CONTROL_BBSQW) != 0);
    // The alarm enable bits are outside the mask, so alarms set up earlier stay enabled while the
    // pin carries the wave. The user is told, since nothing else would show that they have stopped
    // reaching the pin.
    if (!off && (control & (DS3231_CONTROL_A1IE | DS3231_CONTROL_A2IE)) != 0)
        Output::note("the alarms do not drive INT/SQW while the square wave runs (ds3231ctl sqw "
                     "off gives the pin back)");
    return out.done(exit_done);
}

int cmd_32khz(const Options &o, ClockDevice &d, Output &out) {
    // The mask names the one bit to change, and the value is that bit or 0. The text below repeats
    // the requested state once the write has succeeded, with no read back.
    if (const int err = ds3231_update_status(d.chip(), DS3231_STATUS_EN32KHZ,
                                             o.on ? DS3231_STATUS_EN32KHZ : 0U);
        err < 0)
        return fail(out, d, Stage::write, err, "setting the 32 kHz output", Written::output_32khz);
    out.text(o.on ? "on\n" : "off\n");
    out.object().boolean("output_32khz", o.on);
    return out.done(exit_done);
}

} // namespace ds3231ctl
