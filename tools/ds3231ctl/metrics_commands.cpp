// metrics: the chip's state as Prometheus gauges, on standard output or
// replacing a file in one step (node exporter's text-file collector reads
// a folder of *.prom files and must never see one half-written). A chip
// that does not answer still gives a file, with ds3231_up 0 and the time
// of the last success carried over from the file it replaces, and exit 1.
// Where the kernel's RTC driver holds the chip, the gauges come from its
// RTC device and hwmon file, and those they cannot give are left out.
// The drift gauges come from the calibration record's measurement at the
// chip's aging offset now (none while the aging offset is not known).
#include "atomic_file.h"
#include "calibration_record.h"
#include "chip_lock.h"
#include "commands.h"
#include "fd_guard.h"
#include "keeper_state.h"
#include "kernel_clock.h"
#include "metrics_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr mode_t kMetricsMode = 0644; // node exporter runs as its own user

// A failed read: the errno (negative), its stage and what was being done.
struct ReadFailure {
    int err = 0;
    Stage stage = Stage::transfer;
    const char *doing = nullptr;
};

// The chip's figures: its registers through the bus, or what the kernel's
// RTC device and hwmon file give (no aging offset, no alarm flags, no time
// while the oscillator is stopped). 0, or the failure.
int read_figures(ClockDevice &d, ChipFigures &f, ReadFailure &failure) {
    TimeBackend &b = d.backend();
    ds3231_chip *chip = d.chip();
    const auto failed = [&](int err, Stage stage, const char *doing) {
        failure = {err, stage, doing};
        return err;
    };
    if (chip != nullptr) {
        uint8_t status = 0;
        int8_t aging = 0;
        if (const int err = ds3231_read_status(chip, &status); err < 0)
            return failed(err, Stage::transfer, "reading the status");
        if (const int err = ds3231_read_aging(chip, &aging); err < 0)
            return failed(err, Stage::transfer, "reading the aging offset");
        f.aging =
            aging; // NOLINT(bugprone-signed-char-misuse,cert-str34-c): a number, not a character
        f.oscillator_stopped = (status & DS3231_STATUS_OSF) != 0;
        f.alarms = AlarmFlags{(status & DS3231_STATUS_A1F) != 0, (status & DS3231_STATUS_A2F) != 0};
    } else {
        bool lost = false;
        if (const int err = b.lost_power(lost); err < 0)
            return failed(err, b.read_stage(), "reading the status");
        f.oscillator_stopped = lost;
    }
    int quarters = 0;
    if (const int err = b.read_temperature(quarters); err == 0)
        f.temperature_quarters = quarters;
    else if (chip != nullptr || err != -ENOENT) // without a hwmon file: none
        return failed(err, b.temperature_stage(), "reading the temperature");
    if (chip == nullptr && f.oscillator_stopped) // the kernel refuses the time
        return 0;
    SecondEdge edge;
    if (const int err = b.second_edge(edge, -1); err < 0)
        return failed(err, b.read_stage(), "reading the time");
    f.offset_seconds = static_cast<double>(edge.seconds * kNsPerS - edge.realtime_ns) / kNsPerS;
    return 0;
}

// The start of the file that --output replaces ("" when there is none).
std::string previous_text(const char *path) {
    std::string text;
    const devlayer::FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return text;
    std::array<char, 4096> buf{};
    constexpr std::size_t kEnough = 65536; // the file is a few hundred bytes
    for (ssize_t n = 0;
         text.size() < kEnough && (n = ::read(fd.get(), buf.data(), buf.size())) > 0;)
        text.append(buf.data(), static_cast<std::size_t>(n));
    return text;
}

// The text to standard output, or into --output; exit_done or exit_failed.
int put(const Options &o, Output &out, Metrics &m) {
    if (o.output != nullptr && !m.chip)
        m.last_success = previous_last_success(previous_text(o.output), m.device);
    KernelClock clock;
    if (read_kernel_clock(clock) == 0)
        m.clock_synchronized = clock.synchronized;
    // Only a drift measured at the chip's aging offset now applies.
    CalibrationRecord record;
    std::string problem;
    const DriftMeasurement *current = nullptr;
    const bool recorded = m.chip && read_record(o, record, problem) == 0;
    if (recorded && m.chip->aging)
        current = record.current_drift(*m.chip->aging);
    if (current != nullptr)
        m.drift = DriftFigures{current->drift_ppm, current->uncertainty_ppm,
                               static_cast<std::int64_t>(current->time)};
    // The temperature table's rate in the bin now, when it has data there
    // (its own, or borrowed as drift --by-temperature shows it).
    if (recorded && m.chip->temperature_quarters)
        if (const TemperatureBin *b =
                find_bin(record.temperature_table, bin_of(*m.chip->temperature_quarters));
            b != nullptr && b->seconds > 0) {
            const TableRate rate = rate_at(record.temperature_table, *m.chip->temperature_quarters);
            m.residual = ResidualFigures{rate.ppm, rate.uncertainty_ppm};
        }
    const std::string text = exposition_text(m);
    if (o.output == nullptr) {
        Output::put(text);
        return exit_done;
    }
    if (const int err = write_metrics_file(o.output, text); err < 0)
        return out.error(printf_text("cannot write %s: %s", o.output, std::strerror(-err)), -err,
                         exit_failed);
    return exit_done;
}

} // namespace

int write_metrics_file(const char *path, const std::string &text) {
    return replace_file(path, text, kMetricsMode);
}

int cmd_metrics(const Options &o, ClockDevice &d, Output &out) {
    Metrics m;
    std::array<char, 256> device{}; // the bus device, also through the kernel's RTC device
    (void)device_path(o, device.data(), device.size());
    m.device = device.data();
    ChipFigures f;
    ReadFailure failure;
    if (read_figures(d, f, failure) == 0) {
        m.chip = f;
        m.last_success = static_cast<double>(realtime_ns()) / kNsPerS;
        return put(o, out, m);
    }
    const int written = put(o, out, m);
    if (written != exit_done)
        return written;
    if (std::strcmp(failure.doing, "reading the time") == 0)
        return edge_failure(out, d, failure.err);
    return fail(out, d, failure.stage, failure.err, failure.doing);
}

int metrics_from_keeper(const Options &o, const char *device, Output & /*out*/) {
    if (o.output != nullptr)
        return kNotAnswered;
    const std::optional<KeeperState> k = running_keeper(o, device);
    if (!k)
        return kNotAnswered;
    if (k->path.empty()) {
        Output::note(printf_text("%s holds the chip, but no fresh metrics file of its is in "
                                 "DS3231CTL_METRICS_DIR: reading the chip",
                                 holder_text(k->holder).c_str()));
        return kNotAnswered;
    }
    Output::put(printf_text("# ds3231ctl metrics: from %s, written %.1f s ago by %s (no bus "
                            "transaction)\n",
                            k->path.c_str(), k->age_seconds, holder_text(k->holder).c_str()) +
                k->text);
    return exit_done;
}

int metrics_unopened(const Options &o, const char *device, Output &out) {
    Metrics m;
    m.device = device;
    return put(o, out, m);
}

} // namespace ds3231ctl
