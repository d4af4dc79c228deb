// The calibration record, STATE_DIR/calibration.json: which chip (the bus's
// path and adapter name, the address), the ppm an aging step moves it by as
// learned, the history of drift measurements and of aging writes, and when
// systohc last set the chip. Version 1:
//
//   {"version": 1, "bus": {"path": "/dev/i2c-1", "adapter": "NAME"},
//    "address": 104, "ppm_per_step": 0.1,
//    "measurements": [{"time": T, "duration_s": S, "edge": "sqw"|"i2c",
//                      "drift_ppm": D, "uncertainty_ppm": U,
//                      "temperature": C, "aging": A}],
//    "aging_writes": [{"time": T, "from": A0, "to": A1, "by": "calibrate"|"aging"}],
//    "set": {"time": T, "by": "systohc"}}
//
// Times are seconds since the epoch, with fractions; "set" is absent until
// systohc wrote the chip. The file is replaced in one step (atomic_file.h).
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
    std::string by; // "calibrate" or "aging"
};

struct ChipSet {
    double time = 0;
    std::string by; // "systohc"
};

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

    // The newest measurement taken after the last aging write (none
    // written: the newest), null when there is none.
    const DriftMeasurement *drift_since_last_write() const;
};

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

// The record as its file holds it.
std::string record_text(const CalibrationRecord &record);
// Reads a record's text; false when it is damaged, with `version` the
// version it gives (0 when none).
bool parse_record(std::string_view text, CalibrationRecord &record, int &version);

// Writes the record atomically (a temporary beside it, fsync, rename),
// creating the state folder when it is missing. 0 or -errno.
int save_record(const std::string &path, const CalibrationRecord &record);

} // namespace ds3231ctl
