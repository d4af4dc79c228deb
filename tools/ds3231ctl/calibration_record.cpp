/*
 * Keeps a chip's calibration history in a JSON file and derives from it how far the chip's time
 * has drifted. Loading runs from the file's text through parse_record into a CalibrationRecord,
 * saving back through record_text and replace_file, so a field added on one side is needed on the
 * other. load_record moves an unusable file aside and starts afresh, while read_record_file leaves
 * it in place. Measurements have to stay in order, oldest first, because the search for the
 * current drift starts at the end. drift_correction joins that drift with the time the chip was
 * last set.
 */
#include "calibration_record.h"

#include "atomic_file.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ds3231ctl {

namespace {

using nlohmann::ordered_json;

constexpr mode_t kRecordMode = 0644;
constexpr mode_t kStateDirMode = 0755;

// Each reader checks the kind first: without exceptions a wrong kind
// would abort instead of throwing.
bool read_number(const ordered_json &j, const char *key, double &out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number())
        return false;
    out = it->get<double>();
    return true;
}

bool read_int(const ordered_json &j, const char *key, int &out) {
    const auto it = j.find(key);
    // A number written with a fraction, even 1.0, is a float to the JSON library and is refused
    // here; read_number takes both kinds.
    if (it == j.end() || !it->is_number_integer())
        return false;
    out = it->get<int>();
    return true;
}

bool read_string(const ordered_json &j, const char *key, std::string &out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

const ordered_json *array_at(const ordered_json &j, const char *key) {
    const auto it = j.find(key);
    // The pointer leads into j, so it is good only while j lives unchanged.
    return it != j.end() && it->is_array() ? &*it : nullptr;
}

bool read_measurement(const ordered_json &j, DriftMeasurement &m) {
    // Stops at the first field that is absent or of the wrong kind, leaving m partly filled.
    // parse_record then refuses the whole record rather than skip the entry.
    return j.is_object() && read_number(j, "time", m.time) &&
           read_number(j, "duration_s", m.duration_s) && read_string(j, "edge", m.edge) &&
           read_number(j, "drift_ppm", m.drift_ppm) &&
           read_number(j, "uncertainty_ppm", m.uncertainty_ppm) &&
           read_number(j, "temperature", m.temperature) && read_int(j, "aging", m.aging);
}

bool read_write(const ordered_json &j, AgingWrite &w) {
    return j.is_object() && read_number(j, "time", w.time) && read_int(j, "from", w.from) &&
           read_int(j, "to", w.to) && read_string(j, "by", w.by);
}

bool read_bin(const ordered_json &j, TemperatureBin &b) {
    if (!j.is_object() || !read_int(j, "index", b.index) ||
        !read_number(j, "rate_ppm", b.rate_ppm) || !read_number(j, "seconds", b.seconds) ||
        !read_number(j, "ppm_per_step", b.ppm_per_step))
        return false;
    const auto u = j.find("uncertainty_ppm");
    const auto n = j.find("conversions");
    // The library's parser stores whole numbers from 0 up as unsigned and negative ones as signed,
    // so this refuses a negative count.
    if (u == j.end() || !(u->is_number() || u->is_null()) || n == j.end() ||
        !n->is_number_unsigned())
        return false;
    b.uncertainty_ppm = u->is_null() ? INFINITY : u->get<double>(); // null: none yet
    b.conversions = n->get<std::size_t>();
    return true;
}

// The record's "temperature_table", when there is one: false when it is
// damaged; one of a newer version kept aside.
bool read_table(const ordered_json &j, CalibrationRecord &r) {
    const auto t = j.find("temperature_table");
    // A record without a table is complete; the bins just stay empty.
    if (t == j.end())
        return true;
    int version = 0;
    if (!t->is_object() || !read_int(*t, "version", version) || version < 1)
        return false;
    // The rest of the record stays usable. The table travels along as text in newer_table, and
    // record_text writes it back, so a save by this program does not lose it.
    if (version > kTemperatureTableVersion) {
        r.newer_table = t->dump();
        r.table_refused = "the calibration record's temperature table is of version " +
                          std::to_string(version) + ", newer than the " +
                          std::to_string(kTemperatureTableVersion) +
                          " this ds3231ctl knows: it is left as it is and not used";
        return true;
    }
    const ordered_json *bins = array_at(*t, "bins");
    if (bins == nullptr)
        return false;
    // Indexes must rise strictly: 3, 5, 5 fails at the second 5. A duplicate or a step back counts
    // as damage to the whole record.
    for (const ordered_json &b : *bins) {
        TemperatureBin x;
        if (!read_bin(b, x) ||
            (!r.temperature_table.bins.empty() && x.index <= r.temperature_table.bins.back().index))
            return false;
        r.temperature_table.bins.push_back(x);
    }
    return true;
}

// The file's whole text. 0 or -errno; -EISDIR for a folder, -EINVAL for
// another kind of file that is not a regular one.
int read_text(const std::string &path, std::string &out) {
    struct stat st {};
    // The kind is checked before the file is opened, because opening a FIFO for reading waits
    // until something writes to it.
    if (::stat(path.c_str(), &st) != 0)
        return -errno;
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    if (!S_ISREG(st.st_mode))
        return -EINVAL;
    // A stream does not say why it failed to open. Clearing errno first keeps an older error from
    // being reported as the reason; if none is set, -EIO stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return errno != 0 ? -errno : -EIO;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit of text, not of in, so it comes back as an empty text with 0
    // and is found damaged when parsed.
    if (in.bad())
        return -EIO;
    out = text.str();
    return 0;
}

} // namespace

const DriftMeasurement *CalibrationRecord::current_drift(int aging) const {
    // Newest first: the first measurement at this aging offset that passes the check below wins,
    // however old it is.
    for (auto m = measurements.rbegin(); m != measurements.rend(); ++m) {
        if (m->aging != aging)
            continue;
        // A measurement's time is its end. One with time 1000 and duration 600 covers 400 to 1000,
        // so an aging write at 500 rules it out, as part of it ran at another setting. Writes
        // exactly at either end do not count as during it.
        const double start = m->time - m->duration_s;
        const bool written_during =
            std::any_of(aging_writes.begin(), aging_writes.end(),
                        [&](const AgingWrite &w) { return w.time > start && w.time < m->time; });
        if (!written_during)
            return &*m;
    }
    return nullptr;
}

// The latest time the record vouches for, 0 when it holds none. A set counts only if systohc made
// it; one noted under another name is left out.
double CalibrationRecord::latest_good_time() const {
    double latest = 0;
    for (const DriftMeasurement &m : measurements)
        latest = std::max(latest, m.time);
    if (set && set->by == "systohc")
        latest = std::max(latest, set->time);
    return latest;
}

std::string no_current_drift_text(const CalibrationRecord &r, int aging) {
    if (r.measurements.empty())
        return "the calibration record holds no drift measurement";
    // If the last measurement was at the same offset, current_drift turned it down because of an
    // aging write during it. Naming its offset would then explain nothing, so that part is left
    // out.
    const DriftMeasurement &last = r.measurements.back();
    return "the calibration record holds no drift measured at the chip's aging offset " +
           std::to_string(aging) + " (" +
           (last.aging != aging ? "its last was at " + std::to_string(last.aging) + "; " : "") +
           "ds3231ctl drift measures it)";
}

bool drift_correction(const CalibrationRecord &r, int aging, double chip_s, DriftCorrection &c,
                      std::string &why) {
    // Cleared first, so a refusal does not leave an earlier correction in c. On each false return,
    // why holds the text to show.
    c = DriftCorrection{};
    const DriftMeasurement *m = r.current_drift(aging);
    if (m == nullptr) {
        why = no_current_drift_text(r, aging);
        return false;
    }
    // Negated, so that NaN fails too.
    if (!(std::abs(m->drift_ppm) <= kMaxChipDriftPpm) ||
        !(m->uncertainty_ppm >= 0 && m->uncertainty_ppm <= kMaxChipDriftPpm)) {
        std::array<char, 200> text{};
        std::snprintf(text.data(), text.size(),
                      "the calibration record's drift at aging %d, %+.3f ± %.3f ppm, is beyond "
                      "the %.0f ppm a DS3231 runs off at most (ds3231ctl drift measures it anew)",
                      aging, m->drift_ppm, m->uncertainty_ppm, kMaxChipDriftPpm);
        why = text.data();
        return false;
    }
    if (!r.set) {
        why = "the calibration record does not say when the chip's time was last written "
              "(ds3231ctl systohc writes it and notes it)";
        return false;
    }
    // Both times are read as seconds on one scale, the set's time from the record and chip_s from
    // the chip.
    const double elapsed = chip_s - r.set->time;
    // Negated for NaN as above. An elapsed time of 0 passes and gives a correction of 0.
    if (!(elapsed >= 0)) {
        why = "the chip reads a time before the one " + r.set->by + " last wrote to it";
        return false;
    }
    // A chip fast by D ppm gained D microseconds in every second since.
    c.seconds = -m->drift_ppm * 1e-6 * elapsed;
    // With a drift of +2 ppm, an uncertainty of 0.5 ppm and 1,000,000 s since the set, the
    // correction is -2 s and its uncertainty 0.5 s. Both grow in step with the time since the set.
    c.uncertainty_s = m->uncertainty_ppm * 1e-6 * elapsed;
    return true;
}

std::string record_path(std::string_view state_dir) {
    std::string p(state_dir);
    // The test for empty comes first because back() must not be called on an empty string.
    if (p.empty() || p.back() != '/')
        p += '/';
    return p + "calibration.json";
}

// On false, version tells the caller why: another version's number, or 0 when the text is not a
// JSON object or names no whole number. r may be partly filled then and is not to be used.
bool parse_record(std::string_view text, CalibrationRecord &r, int &version) {
    r = CalibrationRecord{};
    version = 0;
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next line tests.
    const ordered_json j = ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    if (!read_int(j, "version", version))
        version = 0;
    // Tested before the other fields, so a record of another version is not taken for a damaged
    // one merely because its fields differ.
    if (version != kCalibrationRecordVersion)
        return false;
    const auto bus = j.find("bus");
    if (bus == j.end() || !bus->is_object() || !read_string(*bus, "path", r.bus_path) ||
        !read_string(*bus, "adapter", r.adapter) || !read_int(j, "address", r.address) ||
        !read_number(j, "ppm_per_step", r.ppm_per_step))
        return false;
    const ordered_json *ms = array_at(j, "measurements");
    const ordered_json *ws = array_at(j, "aging_writes");
    if (ms == nullptr || ws == nullptr)
        return false;
    for (const ordered_json &m : *ms) {
        DriftMeasurement x;
        if (!read_measurement(m, x))
            return false;
        r.measurements.push_back(x);
    }
    for (const ordered_json &w : *ws) {
        AgingWrite x;
        if (!read_write(w, x))
            return false;
        r.aging_writes.push_back(x);
    }
    // Optional, but damaged if present and incomplete. r.set is filled after both fields have been
    // read, so a set without its time or its writer does not get in.
    if (const auto set = j.find("set"); set != j.end()) {
        ChipSet s;
        if (!set->is_object() || !read_number(*set, "time", s.time) ||
            !read_string(*set, "by", s.by))
            return false;
        r.set = s;
    }
    return read_table(j, r);
}

std::string record_text(const CalibrationRecord &r) {
    ordered_json j = ordered_json::object();
    j["version"] = kCalibrationRecordVersion;
    j["bus"] = {{"path", r.bus_path}, {"adapter", r.adapter}};
    j["address"] = r.address;
    j["ppm_per_step"] = r.ppm_per_step;
    ordered_json ms = ordered_json::array();
    for (const DriftMeasurement &m : r.measurements)
        ms.push_back({{"time", m.time},
                      {"duration_s", m.duration_s},
                      {"edge", m.edge},
                      {"drift_ppm", m.drift_ppm},
                      {"uncertainty_ppm", m.uncertainty_ppm},
                      {"temperature", m.temperature},
                      {"aging", m.aging}});
    j["measurements"] = ms;
    ordered_json ws = ordered_json::array();
    for (const AgingWrite &w : r.aging_writes)
        ws.push_back({{"time", w.time}, {"from", w.from}, {"to", w.to}, {"by", w.by}});
    j["aging_writes"] = ws;
    if (r.set)
        j["set"] = {{"time", r.set->time}, {"by", r.set->by}};
    // A newer table goes first and is written back with its content unchanged; this program's own
    // bins are not written beside it. With neither, the key is left out, which read_table accepts.
    if (!r.newer_table.empty()) {
        j["temperature_table"] = ordered_json::parse(r.newer_table, nullptr, false);
    } else if (!r.temperature_table.bins.empty()) {
        // JSON has no infinity, so a bin without an uncertainty yet is written with null, and
        // read_bin turns that back into INFINITY.
        ordered_json bins = ordered_json::array();
        for (const TemperatureBin &b : r.temperature_table.bins)
            bins.push_back({{"index", b.index},
                            {"rate_ppm", b.rate_ppm},
                            {"uncertainty_ppm", std::isfinite(b.uncertainty_ppm)
                                                    ? ordered_json(b.uncertainty_ppm)
                                                    : ordered_json(nullptr)},
                            {"seconds", b.seconds},
                            {"conversions", b.conversions},
                            {"ppm_per_step", b.ppm_per_step}});
        j["temperature_table"] = {{"version", kTemperatureTableVersion}, {"bins", bins}};
    }
    // Texts that are not UTF-8 (an adapter's name) print with U+FFFD.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

int load_record(const std::string &path, CalibrationRecord &record, RecordLoad &found,
                std::string &message) {
    record = CalibrationRecord{};
    message.clear();
    std::string text;
    if (const int err = read_text(path, text); err < 0) {
        // Only an absent file begins a fresh record. Other errors, such as a refused permission,
        // go back to the caller with found left unset, since the file may hold a good record.
        if (err != -ENOENT)
            return err;
        found = RecordLoad::missing;
        return 0;
    }
    int version = 0;
    if (parse_record(text, record, version)) {
        found = RecordLoad::loaded;
        return 0;
    }
    // parse_record may have filled part of it before it failed; the fresh record must not carry
    // those entries.
    record = CalibrationRecord{};
    found = version != 0 && version != kCalibrationRecordVersion ? RecordLoad::unknown_version
                                                                 : RecordLoad::damaged;
    const std::string bad = path + ".bad";
    message = found == RecordLoad::unknown_version
                  ? path + " is of version " + std::to_string(version) + ", not " +
                        std::to_string(kCalibrationRecordVersion)
                  : path + " is damaged";
    // Moved away because a later save_record would replace the file at path. A failed rename is
    // told in the message but does not fail the load.
    if (std::rename(path.c_str(), bad.c_str()) == 0)
        message += ": kept as " + bad + ", a fresh record begins";
    else
        message += ": it could not be kept as " + bad + " (" + std::strerror(errno) +
                   "), a fresh record begins";
    return 0;
}

// For callers that just look: an absent file is an error here (-ENOENT), not a fresh record, and a
// bad one stays under its name.
int read_record_file(const std::string &path, CalibrationRecord &record) {
    std::string text;
    if (const int err = read_text(path, text); err < 0)
        return err;
    int version = 0;
    return parse_record(text, record, version) ? 0 : -EBADMSG;
}

std::string unreadable_record_text(const std::string &path, int err) {
    // err is the negative value from read_record_file. -EBADMSG means the text was read but not
    // accepted, so system error text would not help there.
    if (err == -EBADMSG)
        return path +
               " is damaged or of another version: the next ds3231ctl drift or calibrate "
               "keeps it as " +
               path + ".bad and begins a fresh record";
    return "cannot read " + path + " (" + std::strerror(-err) +
           "): put it right or move it away, and a fresh record begins";
}

int save_record(const std::string &path, const CalibrationRecord &record) {
    const std::size_t slash = path.rfind('/');
    // A path with no slash, or with its only slash in front, has no folder to create.
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        // Creates the last folder of the path only; if its parent is absent too, the save fails
        // with -ENOENT. A folder already there is the usual case and not an error.
        if (::mkdir(dir.c_str(), kStateDirMode) != 0 && errno != EEXIST)
            return -errno;
    }
    return replace_file(path.c_str(), record_text(record), kRecordMode);
}

} // namespace ds3231ctl
