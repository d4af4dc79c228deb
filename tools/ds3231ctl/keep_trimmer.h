// The keeper's trim of the aging offset (the decisions in keep_trim.h):
// while the system clock is synchronized, it writes the offset that
// cancels the drift of a stretch that says so (with a forced conversion),
// notes the stretch's drift and the write in the calibration record, as
// calibrate does, and learns the ppm an aging step moves the chip by from
// the drift before and after it. The stretch restarts at the write, and
// its samples count from one compensation period later (ForeignWatch).
#pragma once

#include "clock_device.h"
#include "command_line.h"
#include "foreign_watch.h"
#include "keep_trim.h"
#include "output.h"

namespace ds3231ctl {

class KeeperTrim {
public:
    // The rules of `o`, and the step from its record (else the default).
    explicit KeeperTrim(const Options &o);
    // After each edge: the time measured since the last trim grows while
    // the system clock is synchronized.
    void measured(const SecondEdge &e, bool synced);
    // The stretch restarted at another program's write or a time write:
    // no step is learned across it.
    void spoiled() { learning_ = false; }
    // After a synchronized sample of the stretch that `fit` measures
    // (noted in the record at `noted`, 0: not yet, from the `edge` edges):
    // learns the step, and writes a trim when one is due. exit_done, or a
    // failed write's status; `trimmed` says whether the stretch restarts.
    int after_sample(ClockDevice &d, Output &out, ForeignWatch &watch, const Drift &fit,
                     const char *edge, double noted, bool &trimmed);

private:
    void learn(const Drift &fit, int aging);

    const Options &o_;
    TrimRules rules_;
    double step_ = kDefaultPpmPerAgingStep;
    double since_trim_s_ = INFINITY;
    SecondEdge last_;
    bool last_synced_ = false;
    TrimSide before_; // the drift the last trim cancelled
    bool learning_ = false;
};

} // namespace ds3231ctl
