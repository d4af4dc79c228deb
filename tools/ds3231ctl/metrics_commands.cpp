// metrics: the chip's state as Prometheus gauges, on standard output or
// replacing a file in one step (node exporter's text-file collector reads
// a folder of *.prom files and must never see one half-written). A chip
// that does not answer still gives a file, with ds3231_up 0 and the time
// of the last success carried over from the file it replaces, and exit 1.
// The drift gauges come from the calibration record's last measurement.
#include "atomic_file.h"
#include "calibration_record.h"
#include "commands.h"
#include "fd_guard.h"
#include "kernel_clock.h"
#include "metrics_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr mode_t kMetricsMode = 0644; // node exporter runs as its own user

// The chip's figures; 0 or the failure's errno with what was being done.
int read_figures(ClockDevice &d, ChipFigures &f, const char *&doing) {
    ds3231_chip *chip = d.chip();
    uint8_t status = 0;
    int8_t aging = 0;
    int16_t quarters = 0;
    doing = "reading the status";
    if (const int err = ds3231_read_status(chip, &status); err < 0)
        return err;
    doing = "reading the aging offset";
    if (const int err = ds3231_read_aging(chip, &aging); err < 0)
        return err;
    doing = "reading the temperature";
    if (const int err = ds3231_read_temperature(chip, &quarters); err < 0)
        return err;
    doing = "reading the time";
    SecondEdge edge;
    if (const int err = d.backend().second_edge(edge, -1); err < 0)
        return err;
    f.offset_seconds = static_cast<double>(edge.seconds * kNsPerS - edge.realtime_ns) / kNsPerS;
    f.temperature_quarters = quarters;
    f.aging = aging; // NOLINT(bugprone-signed-char-misuse,cert-str34-c): a number, not a character
    f.oscillator_stopped = (status & DS3231_STATUS_OSF) != 0;
    f.alarm1_fired = (status & DS3231_STATUS_A1F) != 0;
    f.alarm2_fired = (status & DS3231_STATUS_A2F) != 0;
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
    CalibrationRecord record;
    if (read_record(o, record) && !record.measurements.empty()) {
        const DriftMeasurement &last = record.measurements.back();
        m.drift = DriftFigures{last.drift_ppm, last.uncertainty_ppm,
                               static_cast<std::int64_t>(last.time)};
    }
    const std::string text = exposition_text(m);
    if (o.output == nullptr) {
        Output::put(text);
        return exit_done;
    }
    if (const int err = replace_file(o.output, text, kMetricsMode); err < 0)
        return out.error(printf_text("cannot write %s: %s", o.output, std::strerror(-err)), -err,
                         exit_failed);
    return exit_done;
}

} // namespace

int cmd_metrics(const Options &o, ClockDevice &d, Output &out) {
    Metrics m;
    m.device = d.backend().path();
    ChipFigures f;
    const char *doing = nullptr;
    const int err = read_figures(d, f, doing);
    if (err == 0) {
        m.chip = f;
        m.last_success = static_cast<double>(realtime_ns()) / kNsPerS;
        return put(o, out, m);
    }
    const int written = put(o, out, m);
    if (written != exit_done)
        return written;
    if (std::strcmp(doing, "reading the time") == 0)
        return edge_failure(out, d, err);
    return fail(out, d, Stage::transfer, err, doing);
}

int metrics_unopened(const Options &o, const char *device, Output &out) {
    Metrics m;
    m.device = device;
    return put(o, out, m);
}

} // namespace ds3231ctl
