// The doctor's repairs: only what is safe and can be undone (a line of the
// defaults file, the enablement links of fake-hwclock or of the units the
// keeper replaces, /etc/adjtime, the state folder). An edited file is replaced in one step and its old version kept
// beside it; nothing here unbinds a driver or edits config.txt.
#include "atomic_file.h"
#include "calibration_record.h"
#include "doctor.h"
#include "doctor_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace ds3231ctl {

namespace {

// A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b". The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return lines;
}

// Keeps `path`'s bytes as PATH.ds3231ctl-old (unless an older copy is
// there already: the first original stays) and replaces `path` with
// `text`, with the old file's mode. 0 or -errno; `path` unchanged on
// failure.
int replace_keeping(const std::string &path, std::string_view old_text, std::string_view text) {
    struct stat st {};
    mode_t mode = 0644;
    // Masking with 07777 keeps the permission bits and drops the file type that st_mode also
    // carries. 0644 stands in when the file cannot be examined.
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    const std::string kept = path + std::string(kKeptSuffix);
    struct stat kst {};
    // lstat sees a symbolic link even when its target is gone, so such a name also counts as taken
    // and is not overwritten. The copy has to be in place before `path` is replaced, so an error
    // here returns with `path` untouched.
    if (::lstat(kept.c_str(), &kst) != 0) {
        if (errno != ENOENT)
            return -errno;
        if (const int e = replace_file(kept.c_str(), old_text, mode); e < 0)
            return e;
    }
    return replace_file(path.c_str(), text, mode);
}

// The state folder itself; its parent (/var/lib) must be there.
int make_folder(const std::string &path) {
    // An existing name is accepted at first and judged by the stat below: a folder, or a link to
    // one, gives 0, and anything else gives -ENOTDIR.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return -errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

// The step that disables `unit` by removing its enablement links; none
// when it has none.
std::optional<FixStep> disable_step(const RootView &root, const std::string &unit) {
    const std::vector<std::string> links = unit_links(root, unit);
    if (links.empty())
        return std::nullopt;
    std::vector<std::string> shown;
    shown.reserve(links.size());
    for (const std::string &l : links)
        shown.push_back(RootView::shown(l));
    return FixStep{FixKind::disable_unit, unit, "",
                   "disable " + unit + " (remove " + joined(shown) + ")",
                   "systemctl enable " + unit};
}

} // namespace

// Zeroes the drift factor and sets the third line to UTC, keeping the rest. "0.012 1700000000
// 0.0", "1700000000", "LOCAL" becomes "0.000000 1700000000 0.0", "1700000000", "UTC". Nothing is
// returned for an empty text or a first line that does not start with a number.
std::optional<std::string> adjtime_fixed(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty())
        return std::nullopt;
    const std::string first(trimmed(lines[0]));
    char *end = nullptr;
    (void)std::strtod(first.c_str(), &end);
    if (end == first.c_str())
        return std::nullopt;
    // `end` points just past the drift number, so the other fields of the first line follow
    // unchanged, with their leading space.
    std::string out = "0.000000" + std::string(end) + "\n";
    // A missing second line becomes "0", which keeps UTC in third place, where it is looked for.
    out += (lines.size() > 1 ? std::string(lines[1]) : std::string("0")) + "\n";
    out += "UTC\n";
    for (std::size_t i = 3; i < lines.size(); ++i)
        out += std::string(lines[i]) + "\n";
    return out;
}

// Replaces the last assignment, because shell_value takes the last one as the value in force;
// earlier ones stay as they are. With no assignment the line is appended, so an empty text yields
// just that line. Commented-out lines do not match, since the name must come first after trimming.
std::string device_line_fixed(std::string_view text, std::string_view value) {
    const std::string line = "DS3231CTL_DEVICE=" + std::string(value);
    std::vector<std::string_view> lines = split_lines(text);
    // lines.size() is no valid index, so it marks that no assignment was found.
    std::size_t last = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trimmed(lines[i]);
        if (t.rfind("DS3231CTL_DEVICE=", 0) == 0 || t.rfind("export DS3231CTL_DEVICE=", 0) == 0)
            last = i;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i == last ? line : std::string(lines[i])) + "\n";
    if (last == lines.size())
        out += line + "\n";
    return out;
}

// Only looks and describes; apply_fix does the changing. Steps follow the order of the findings,
// and c.root must not be null. Findings are matched by check name, so these strings have to agree
// with the ones run_checks gives; a fixable finding with another name adds no step.
std::vector<FixStep> plan_fixes(const DoctorContext &c, const std::vector<Finding> &findings) {
    std::vector<FixStep> steps;
    const RootView &root = *c.root;
    for (const Finding &f : findings) {
        if (!f.fixable)
            continue;
        if (f.check == "chip" && c.devices != nullptr && c.devices->chip_bus >= 0) {
            const std::string value = "/dev/i2c-" + std::to_string(c.devices->chip_bus);
            const std::string shown = RootView::shown(kDefaultsFile);
            const std::string kept = shown + std::string(kKeptSuffix);
            // Decides the undo: an existing file is moved back from its kept copy, a new one is
            // simply removed.
            const bool there = root.exists(kDefaultsFile);
            std::string plan = "write DS3231CTL_DEVICE=";
            plan += value;
            plan += " in ";
            plan += shown;
            plan += there ? " (the old file kept as " + kept + ")" : std::string(" (a new file)");
            std::string undo = there ? "mv " + kept : std::string("rm");
            undo += " ";
            undo += shown;
            steps.push_back({FixKind::device_line, std::string(kDefaultsFile), value, plan, undo});
        } else if (f.check == "fake-hwclock") {
            // A unit without enablement links gives no step, so the plan can be empty although a
            // finding was marked fixable.
            if (auto step = disable_step(root, "fake-hwclock.service"))
                steps.push_back(std::move(*step));
        } else if (f.check == "keeper") {
            // The keeper stays; what it replaces goes.
            for (const std::string &unit : units_beside_keeper(root))
                if (auto step = disable_step(root, unit))
                    steps.push_back(std::move(*step));
        } else if (f.check == "adjtime") {
            steps.push_back({FixKind::adjtime_utc, "etc/adjtime", "",
                             "write /etc/adjtime as UTC with a zero drift factor (the old file "
                             "kept as /etc/adjtime" +
                                 std::string(kKeptSuffix) + ")",
                             "mv /etc/adjtime" + std::string(kKeptSuffix) + " /etc/adjtime"});
        } else if (f.check == "state") {
            const std::string shown = RootView::shown(c.state_dir);
            steps.push_back({FixKind::make_state_dir, c.state_dir, "",
                             "make the state folder " + shown, "rmdir " + shown});
        }
    }
    return steps;
}

// Returns 0 or a negative errno. The files and links are read afresh here, not carried over from
// the plan, so each step works on what is there when it runs.
int apply_fix(const RootView &root, const FixStep &step) {
    const std::string path = root.path(step.target);
    switch (step.kind) {
    case FixKind::device_line: {
        const std::optional<std::string> old = root.read(step.target);
        if (!old) {
            if (root.exists(step.target))
                return -EACCES; // there, but not a file this can read
            // With no old file there is nothing to keep, so no copy is made and the new file holds
            // just the device line.
            return replace_file(path.c_str(), device_line_fixed("", step.value), 0644);
        }
        return replace_keeping(path, *old, device_line_fixed(*old, step.value));
    }
    case FixKind::adjtime_utc: {
        const std::optional<std::string> old = root.read(step.target);
        if (!old)
            return -ENOENT;
        const std::optional<std::string> fixed = adjtime_fixed(*old);
        // Text that adjtime_fixed cannot make sense of is left alone and reported, not
        // overwritten.
        if (!fixed)
            return -EBADMSG;
        return replace_keeping(path, *old, *fixed);
    }
    case FixKind::disable_unit:
        // Stops at the first link that cannot be removed; links removed before it stay removed.
        // Finding no links is a success, as the unit is then already disabled.
        for (const std::string &link : unit_links(root, step.target))
            if (::unlink(root.path(link).c_str()) != 0)
                return -errno;
        return 0;
    case FixKind::make_state_dir:
        return make_folder(path);
    }
    return -EINVAL;
}

} // namespace ds3231ctl
