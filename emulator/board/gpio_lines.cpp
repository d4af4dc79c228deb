/*
 * Keeps the state of the GPIO lines in small files under the configured directory, so that
 * separate processes see the same board. Each line has a level file and, while a request holds it,
 * a ".use" record naming the process and descriptor; holder believes a record only while that
 * descriptor still exists. Lock serialises processes, but no function here takes it, so a caller
 * that asks holder and then claims needs it across both steps. chip_settings separately joins the
 * settings with the temperature and residual sources that the chip's model calls back.
 */
#include "gpio_lines.h"

#include "board.h"
#include "board_time.h"
#include "gpio_cdev.h"
#include "real.h"
#include "tcxo_residual.h"
#include "temperature_profile.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

namespace emuboard::lines {

namespace {

// A request descriptor, as /proc shows it.
constexpr std::string_view kRequestLink = "anon_inode:[eventpoll]";

std::string dir() { return settings().gpio_dir + "/.lines"; }

std::string use_path(std::uint32_t offset) { return level_path(offset) + ".use"; }

// `found` tells a file that cannot be opened from one that is empty; both give empty text. A read
// error ends the loop with what was read so far.
std::string read_all(const std::string &path, bool &found) {
    std::string text;
    found = false;
    const int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    found = true;
    std::array<char, 256> buf{};
    ssize_t n = 0;
    while ((n = real::read(fd, buf.data(), buf.size())) > 0)
        text.append(buf.data(), static_cast<std::size_t>(n));
    real::close(fd);
    return text;
}

// O_TRUNC empties the file before the write fills it, so a reader without the lock can meet it
// empty for a moment; level() allows for that.
bool write_file(const std::string &path, std::string_view text) {
    const int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = real::write_all(fd, text.data(), text.size());
    real::close(fd);
    return ok;
}

bool is_dir(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole decimal number from lo to hi, or nothing.
std::optional<long long> decimal(std::string_view text, long long lo, long long hi) {
    // from_chars stops at the first character that does not fit without reporting an error, so the
    // end is compared as well: "12x" gives nothing rather than 12.
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// Whether descriptor `fd` of process `pid` is still a request descriptor.
bool request_alive(long pid, int fd, std::uint32_t offset) {
    // Within this process the request table is asked, which also knows the line. For another
    // process only the /proc link can be read; readlink fails when the process or the descriptor
    // is gone, and the line then counts as free.
    if (pid == ::getpid())
        return cdev::holds(fd, offset);
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::array<char, 64> target{};
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    return n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == kRequestLink;
}

// The temperature file: its reading, kept while the file's time and size
// stay the same.
bool file_temperature(std::int16_t &quarters, std::int64_t &since_ns) {
    static std::mutex mutex;
    // Shared by all threads under the mutex. No file has size -1, so the first call always reads.
    static struct {
        timespec mtime{};
        off_t size = -1;
        std::optional<std::int16_t> quarters;
    } cached;
    if (!enabled())
        return false;
    const std::string path = settings().gpio_dir + "/.temperature";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const std::lock_guard guard(mutex);
    if (st.st_mtim.tv_sec != cached.mtime.tv_sec || st.st_mtim.tv_nsec != cached.mtime.tv_nsec ||
        st.st_size != cached.size) {
        bool found = false;
        std::string text = read_all(path, found);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        const Setting *row = find_option("--temperature");
        const auto v = row != nullptr ? parse_value(*row, text) : std::nullopt;
        // Text that does not parse is remembered too, as an empty value, so a bad file is not
        // parsed again until its time or size changes.
        cached.quarters = v ? std::optional(static_cast<std::int16_t>(v->integer)) : std::nullopt;
        cached.mtime = st.st_mtim;
        cached.size = st.st_size;
    }
    if (!cached.quarters)
        return false; // not a temperature: the settings' holds
    quarters = *cached.quarters;
    // The file's time is the wall clock's; the chip's instants are monotonic.
    const std::int64_t real_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    since_ns = board_time::mono_of_host_real(real_ns);
    return true;
}

// The --temperature-profile at the board's monotonic instant `at_ns`.
const TemperatureProfile *profile = nullptr;
std::int16_t profile_temperature(std::int64_t at_ns) {
    return profile->quarters_at(board_time::since_start(at_ns));
}

// The --temperature-profile file, or nothing (said once) when it cannot be read.
const TemperatureProfile *read_profile(const std::string &path) {
    if (path.empty())
        return nullptr;
    bool found = false;
    const std::string text = read_all(path, found);
    std::string why = "it cannot be read";
    if (found) {
        if (auto p = parse_temperature_profile(text, why))
            return new TemperatureProfile(std::move(*p)); // never destroyed
    }
    warn("ignoring the temperature profile " + path + ": " + why);
    return nullptr;
}

// The --tcxo-residual curve at a temperature the chip measured.
const TcxoResidual *residual = nullptr;
// Dividing by 4.0 keeps the fraction: 101 quarters are 25.25 degrees, where an integer division
// would give 25.
double residual_ppm(std::int16_t quarters) { return residual->ppm_at(quarters / 4.0); }

bool read_file_text(const std::string &path, std::string &text) {
    bool found = false;
    text = read_all(path, found);
    return found;
}

// The --tcxo-residual curve, or nothing (said once) when it cannot be had.
const TcxoResidual *read_residual(const std::string &spec) {
    if (spec.empty())
        return nullptr;
    std::string why;
    if (auto r = tcxo_residual_of(spec, &read_file_text, why))
        return new TcxoResidual(std::move(*r)); // never destroyed
    warn("ignoring the residual " + spec + ": " + why);
    return nullptr;
}

} // namespace

// The static's initialiser runs once, even with several threads calling. It sets `profile` and
// `residual` before it hands out the functions that dereference them, and only when they are not
// null, so those functions need no check of their own.
const ChipSettings &chip_settings() {
    static const ChipSettings *chip = [] {
        auto *c = new ChipSettings(settings().chip); // never destroyed
        c->temperature_source = &file_temperature;
        profile = read_profile(settings().temperature_profile);
        if (profile != nullptr)
            c->temperature_profile = &profile_temperature;
        residual = read_residual(settings().tcxo_residual);
        if (residual != nullptr)
            c->tcxo_residual = &residual_ppm;
        return c;
    }();
    return *chip;
}

long long base() { return settings().gpio_base; }
long long count() { return settings().gpio_pins; }
const std::string &label() { return settings().gpio_label; }

bool enabled() { return !settings().gpio_dir.empty(); }

std::string level_path(std::uint32_t offset) { return dir() + "/" + std::to_string(offset); }

std::string state_file(const std::string &name) { return dir() + "/" + name; }

bool ensure_chip() {
    if (!enabled())
        return false;
    const std::string chip = settings().gpio_dir + "/gpiochip" + std::to_string(base());
    // When both directories exist the chip counts as set up and its files are left as they are;
    // they are written only when a directory was missing.
    if (is_dir(dir()) && is_dir(chip))
        return true;
    (void)::mkdir(dir().c_str(), 0755);
    (void)::mkdir(chip.c_str(), 0755);
    // The directories are looked at instead of mkdir's results, since mkdir also fails when
    // another process has just made them.
    if (!is_dir(dir()) || !is_dir(chip))
        return false;
    return write_file(chip + "/base", std::to_string(base()) + "\n") &&
           write_file(chip + "/label", label() + "\n") &&
           write_file(chip + "/ngpio", std::to_string(count()) + "\n");
}

Lock::Lock() {
    if (!ensure_chip())
        return;
    fd_ = real::open((dir() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return;
    // A signal can interrupt the wait, hence the retry. flock belongs to this particular open of
    // the file, so a second Lock in the same process waits as well, and one nested in the same
    // thread would wait forever.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
}

Lock::~Lock() {
    if (fd_ >= 0)
        real::close(fd_); // closing drops the lock
}

int level(std::uint32_t offset, bool pull_up) {
    // An outside writer may have truncated the file and not yet written it:
    // an empty read is looked at again before it counts as floating.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool found = false;
        const std::string text = read_all(level_path(offset), found);
        if (!found)
            break;
        // Only the first character counts: '0' is low and anything else is high.
        if (!text.empty())
            return text[0] == '0' ? 0 : 1;
        ::usleep(1000);
    }
    return pull_up ? 1 : 0;
}

bool drive(std::uint32_t offset, int value) {
    return ensure_chip() && write_file(level_path(offset), value != 0 ? "1\n" : "0\n");
}

Holder holder(std::uint32_t offset) {
    Holder h;
    const std::string pin = settings().gpio_dir + "/gpio" + std::to_string(sysfs_number(offset));
    // A sysfs export is looked for first and hides any request record of the same line.
    if (is_dir(pin)) {
        h.sysfs = true;
        h.consumer = "sysfs";
        bool found = false;
        h.output = read_all(pin + "/direction", found).rfind("out", 0) == 0;
        return h;
    }
    // "PID FD FLAGS CONSUMER": the consumer is the rest of the record, any
    // bytes but NUL, line feeds too.
    bool found = false;
    const std::string record = read_all(use_path(offset), found);
    std::array<std::size_t, 3> blank{};
    std::size_t at = 0;
    for (auto &b : blank) {
        b = record.find(' ', at);
        // A missing or empty record ends here, at its first blank, and the line is reported as
        // free.
        if (b == std::string::npos)
            return h;
        at = b + 1;
    }
    // For "812 7 8 my app" the blanks are at 3, 5 and 7, which gives pid 812, descriptor 7, flags
    // 8 (the output flag) and, from position 8 on, the consumer "my app".
    const auto pid = decimal(std::string_view(record).substr(0, blank[0]), 1, 1LL << 31);
    const auto fd =
        decimal(std::string_view(record).substr(blank[0] + 1, blank[1] - blank[0] - 1), 0, 1 << 30);
    const auto flags = decimal(
        std::string_view(record).substr(blank[1] + 1, blank[2] - blank[1] - 1), 0, 1LL << 62);
    // A record left by a process that ended without releasing is ignored, not deleted; the next
    // claim overwrites it.
    if (!found || !pid || !fd || !flags ||
        !request_alive(static_cast<long>(*pid), static_cast<int>(*fd), offset))
        return h;
    h.cdev = true;
    h.flags = static_cast<std::uint64_t>(*flags);
    h.output = (h.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    h.consumer = record.substr(blank[2] + 1);
    return h;
}

// Overwrites whatever record is there without looking at it, so the caller has to ask holder
// first. The consumer goes last because it may contain blanks itself.
bool claim(std::uint32_t offset, int fd, std::uint64_t flags, const std::string &consumer) {
    return write_file(use_path(offset), std::to_string(::getpid()) + " " + std::to_string(fd) +
                                            " " + std::to_string(flags) + " " + consumer);
}

// Removes the record whoever wrote it; a record that is already gone is no error.
void release(std::uint32_t offset) { (void)::unlink(use_path(offset).c_str()); }

long long sysfs_number(std::uint32_t offset) { return base() + offset; }

std::optional<std::uint32_t> offset_of_sysfs(long long number) {
    // The upper bound is exclusive: with base 512 and 54 lines, 565 gives offset 53 and 566 gives
    // nothing.
    if (number < base() || number >= base() + count())
        return std::nullopt;
    return static_cast<std::uint32_t>(number - base());
}

} // namespace emuboard::lines
