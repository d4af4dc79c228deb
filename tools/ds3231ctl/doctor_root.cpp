// The doctor's view of a root directory: reading its files, listing its
// folders, finding enabled units, and the configured bus device.
#include "command_line.h"
#include "doctor.h"
#include "doctor_text.h"

#include "dir_entries.h"
#include "fd_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace ds3231ctl {

std::string_view verdict_name(Verdict v) {
    switch (v) {
    case Verdict::ok:
        return "ok";
    case Verdict::note:
        return "note";
    case Verdict::warning:
        return "warning";
    case Verdict::fault:
        return "fault";
    }
    return "?";
}

// Trailing slashes go, but a lone "/" stays: "/mnt/img//" becomes "/mnt/img". path() can then add
// exactly one slash.
RootView::RootView(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
}

// Leading slashes of the argument are dropped, so absolute and relative spellings land in the same
// place under the root. The root "/" is handled apart, as joining would give "//etc".
std::string RootView::path(std::string_view relative) const {
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    if (root_.empty() || root_ == "/")
        return "/" + std::string(relative);
    return root_ + "/" + std::string(relative);
}

// The path as the examined system itself would name it, without the root prefix; meant for
// messages, not for opening files.
std::string RootView::shown(std::string_view relative) {
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return "/" + std::string(relative);
}

int read_config_file(const char *path, std::string &text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then checked on the open descriptor,
    // so it belongs to the very file that is read.
    const devlayer::FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return -errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return -errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    text.clear();
    std::array<char, 4096> buf{};
    constexpr std::size_t kMaxBytes = 1 << 20; // configuration files, not data
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got < 0)
            return -errno;
        // The size is tested before the append, so the text can pass 1 MiB by at most one
        // 4096-byte buffer before reading ends.
        if (got == 0 || text.size() > kMaxBytes)
            return 0;
        text.append(buf.data(), static_cast<std::size_t>(got));
    }
}

// An empty file gives an empty string; nothing is returned when the file is missing, unreadable or
// not a regular file. Callers that must tell those cases apart ask exists() too.
std::optional<std::string> RootView::read(std::string_view relative) const {
    std::string text;
    if (read_config_file(path(relative).c_str(), text) < 0)
        return std::nullopt;
    return text;
}

// Does not follow a final symbolic link, so a dangling one exists although read() fails on it.
bool RootView::exists(std::string_view relative) const {
    struct stat st {};
    return ::lstat(path(relative).c_str(), &st) == 0;
}

std::vector<std::string> RootView::list(std::string_view relative) const {
    std::vector<std::string> names;
    const devlayer::FdGuard fd(::open(path(relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return names;
    (void)devlayer::for_each_entry(fd.get(), [&](const char *name) {
        const std::string_view n = name;
        if (n != "." && n != "..")
            names.emplace_back(n);
        return false;
    });
    // Folder order is arbitrary; sorting keeps findings and plans the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Seconds since the last modification, negative when the file's time lies after `now`, as it can
// when the clock has been set back.
std::optional<double> RootView::age(std::string_view relative, double now) const {
    struct stat st {};
    if (::stat(path(relative).c_str(), &st) != 0)
        return std::nullopt;
    return now - (static_cast<double>(st.st_mtim.tv_sec) +
                  static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
}

// Collects paths such as "etc/systemd/system/multi-user.target.wants/NAME", relative to the root
// so that they can go back through path(). Only symbolic links count, which keeps disabling a unit
// from deleting a regular file.
std::vector<std::string> unit_links(const RootView &root, std::string_view unit) {
    std::vector<std::string> links;
    constexpr std::string_view kDir = "etc/systemd/system";
    for (const std::string &sub : root.list(kDir)) {
        if (!ends_with(sub, ".wants") && !ends_with(sub, ".requires"))
            continue;
        const std::string link = std::string(kDir) + "/" + sub + "/" + std::string(unit);
        struct stat st {};
        if (::lstat(root.path(link).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            links.push_back(link);
    }
    return links;
}

// The etc folder comes first because systemd lets a unit there override the packaged one of the
// same name.
std::string unit_file(const RootView &root, std::string_view unit) {
    for (const std::string_view dir :
         {"etc/systemd/system", "lib/systemd/system", "usr/lib/systemd/system"}) {
        std::string p = std::string(dir) + "/" + std::string(unit);
        if (root.exists(p))
            return p;
    }
    return "";
}

// An unset or empty value leaves the defaults with in_file not set. A value that names a bus gets
// its number, and its path stays as written if it starts with "/dev/", otherwise it is built from
// the number. Any other value is kept as the path with bus -1.
ConfiguredDevice configured_device(const RootView &root) {
    ConfiguredDevice d;
    const std::optional<std::string> text = root.read(kDefaultsFile);
    if (!text)
        return d;
    const std::optional<std::string> value = shell_value(*text, "DS3231CTL_DEVICE");
    if (!value || value->empty())
        return d;
    d.in_file = true;
    int bus = -1;
    if (bus_of_device(*value, bus)) {
        d.bus = bus;
        d.path = "/dev/i2c-" + std::to_string(bus);
        if (value->rfind("/dev/", 0) == 0)
            d.path = *value;
    } else {
        d.bus = -1;
        d.path = *value;
    }
    return d;
}

} // namespace ds3231ctl
