// The calibration record, STATE_DIR/calibration.json: which chip (the bus's
// path and adapter name, the address), the ppm an aging step moves it by as
// learned, the history of drift measurements and of aging writes, and the
// chip's last time write (by systohc or set). Version 1:
//
//   {"version": 1, "bus": {"path": "/dev/i2c-1", "adapter": "NAME"},
//    "address": 104, "ppm_per_step": 0.1,
//    "measurements": [{"time": T, "duration_s": S, "edge": "sqw"|"i2c",
//                      "drift_ppm": D, "uncertainty_ppm": U,
//                      "temperature": C, "aging": A}],
//    "aging_writes": [{"time": T, "from": A0, "to": A1, "by": "calibrate"|"aging"|"keep"}],
//    "set": {"time": T, "by": "systohc"|"set"|"keep"}}
//
// Times are seconds since the epoch, with fractions; "set" is absent until
// one of the commands wrote the chip's time, and its time is the time
// written. The file is replaced in one step (atomic_file.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ds3231ctl {

inline constexpr int kCalibrationRecordVersion = 1;
inline constexpr const char *kDefaultStateDir = "/var/lib/ds3231ctl";

struct DriftMeasurement {
    double time = 0; // its end, seconds since the epoch
    double duration_s = 0;
    std::string edge; // "sqw" or "i2c"
    double drift_ppm = 0;
    double uncertainty_ppm = 0;
    double temperature = 0;
    int aging = 0;
};

struct AgingWrite {
    double time = 0;
    int from = 0;
    int to = 0;
    std::string by; // "calibrate", "aging" or "keep"
};

struct ChipSet {
    double time = 0; // the chip's time written
    std::string by;  // "systohc", "set" or "keep"
};

// What an aging step may move the rate by, in ppm: a step learned outside
// comes of a disturbed measurement (the temperature moved, the rate
// wandered), and a record's step outside is not used.
inline constexpr double kMinPpmPerStep = 0.02;
inline constexpr double kMaxPpmPerStep = 1.0;
constexpr bool plausible_ppm_per_step(double ppm) {
    return ppm >= kMinPpmPerStep && ppm <= kMaxPpmPerStep;
}

// The most a DS3231 runs off, in ppm: the data sheet's 3.5 ppm over its
// temperature range, and the aging offset's reach (127 steps of up to
// about 0.13 ppm) beside it. A drift beyond is a disturbed measurement or
// another kind of chip, and corrects nothing.
inline constexpr double kMaxChipDriftPpm = 20;

struct CalibrationRecord {
    std::string bus_path;
    std::string adapter;
    int address = 0x68;
    double ppm_per_step = 0.1;
    std::vector<DriftMeasurement> measurements;
    std::vector<AgingWrite> aging_writes;
    std::optional<ChipSet> set;

    void add_measurement(const DriftMeasurement &m) { measurements.push_back(m); }
    void add_aging_write(const AgingWrite &w) { aging_writes.push_back(w); }
    void note_set(double time, std::string_view by) { set = ChipSet{time, std::string(by)}; }

    // The drift that applies to the chip at the aging offset `aging`: the
    // newest measurement taken at that offset with no aging write during
    // it; null when there is none.
    const DriftMeasurement *current_drift(int aging) const;
    // The latest moment the record knows the system clock to have been
    // right (its measurements', systohc's write), 0 when none.
    double latest_good_time() const;
    // Whether it is the record of the chip at `bus_path` and `address`.
    bool of_chip(std::string_view bus, int addr) const {
        return bus_path == bus && address == addr;
    }
};

// Why `record` holds no current drift for the aging offset `aging` (what
// current_drift found null).
std::string no_current_drift_text(const CalibrationRecord &record, int aging);

// hctosys --correct-drift: what to add to the chip's time `chip_s`
// (seconds since the epoch), and its 95 % uncertainty, for the current
// drift at `aging` over the chip's time since its last write. False with
// `why` when the record does not allow it: no current drift, a drift or
// an uncertainty beyond kMaxChipDriftPpm, no write noted, or a chip time
// before the write.
struct DriftCorrection {
    double seconds = 0;
    double uncertainty_s = 0;
};
bool drift_correction(const CalibrationRecord &record, int aging, double chip_s,
                      DriftCorrection &correction, std::string &why);

// What load_record found.
enum class RecordLoad {
    loaded,          // the file, read
    missing,         // no file: a fresh record
    damaged,         // not JSON, not an object, or fields of the wrong kind: kept as .bad
    unknown_version, // kept as .bad
};

// The record's path in `state_dir`: STATE_DIR/calibration.json.
std::string record_path(std::string_view state_dir);

// Reads the record at `path` into `record` (reset first). A damaged file
// or one of another version is renamed to PATH.bad and `record` is fresh;
// `message` says what happened then (and when the rename failed). -errno
// only when the file exists and cannot be read; the rest is 0.
int load_record(const std::string &path, CalibrationRecord &record, RecordLoad &found,
                std::string &message);

// Reads the record at `path` and leaves the file as it is: 0, -ENOENT,
// -EBADMSG when it is damaged or of another version, or the read's -errno.
int read_record_file(const std::string &path, CalibrationRecord &record);

// What read_record_file's failure `err` (not -ENOENT) means for the file
// at `path`, and what becomes of it.
std::string unreadable_record_text(const std::string &path, int err);

// The record as its file holds it.
std::string record_text(const CalibrationRecord &record);
// Reads a record's text; false when it is damaged, with `version` the
// version it gives (0 when none).
bool parse_record(std::string_view text, CalibrationRecord &record, int &version);

// Writes the record atomically (a temporary beside it, fsync, rename),
// creating the state folder when it is missing. 0 or -errno.
int save_record(const std::string &path, const CalibrationRecord &record);

} // namespace ds3231ctl
