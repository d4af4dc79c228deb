#include "output.h"

#include "interruption.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ds3231ctl {

const char *const kLostPowerText =
    "the chip's time is not valid: its oscillator stopped (it lost power, or was never set). "
    "Set the system time from the network, then run: ds3231ctl systohc";

namespace {

// The errno of the first write to standard output that failed (0: none),
// for the message at the end of the run.
int stdout_errno = 0;

// `text` on `stream`, flushed: 0, or the errno of the failed write. A
// closed pipe (EPIPE) is a SIGPIPE to the commands that catch it, also
// when SIGPIPE itself is ignored.
int write_flushed(std::FILE *stream, std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) == 0 && written)
        return 0;
    const int err = errno != 0 ? errno : EIO;
    if (err == EPIPE)
        output_closed();
    return err;
}

} // namespace

void put(std::FILE *stream, const std::string &text) {
    if (write_flushed(stream, text) == EPIPE)
        std::clearerr(stream);
}

void Output::put(std::string_view text) {
    if (const int err = write_flushed(stdout, text); err != 0 && stdout_errno == 0)
        stdout_errno = err;
}

int Output::finish(int code) {
    errno = 0;
    if (std::fflush(stdout) != 0 && stdout_errno == 0)
        stdout_errno = errno != 0 ? errno : EIO;
    bool lost = stdout_errno != 0 || std::ferror(stdout) != 0;
    errno = 0;
    // A standard output closed before the start (EBADF) is only an error
    // when something was to be written to it, which ferror then says.
    if (std::fclose(stdout) != 0 && errno != EBADF) {
        lost = true;
        if (stdout_errno == 0)
            stdout_errno = errno;
    }
    if (!lost)
        return code;
    std::fprintf(stderr,
                 "ds3231ctl: cannot write standard output: %s; the output is lost. Send it to "
                 "a file or a pipe that takes it.\n",
                 std::strerror(stdout_errno != 0 ? stdout_errno : EIO));
    return code == exit_done ? exit_failed : code;
}

void Output::text(const std::string &line) const {
    if (!json_)
        put(line);
}

int Output::done(int code) {
    if (json_)
        put(object_.text());
    return code;
}

int Output::error(const std::string &message, int err, int code) const {
    if (json_) {
        JsonRecord j;
        j.string("error", message);
        j.integer("errno", err);
        put(j.text());
    } else {
        note(message);
    }
    return code;
}

void Output::note(const std::string &message) {
    ds3231ctl::put(stderr, "ds3231ctl: " + message + "\n");
}

std::string time_text(std::int64_t seconds, Zone zone) {
    std::array<char, kTimeTextSize> t{};
    (void)format_time(seconds, zone, t.data(), t.size());
    return t.data();
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
std::string printf_text(const char *format, ...) {
    // Longer results are cut to 511 bytes and a terminator.
    std::array<char, 512> buf{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    return buf.data();
}

int fail(Output &out, const ClockDevice &device, Stage stage, int err, const char *doing,
         Written written) {
    // Either sign of errno is accepted: -5 and 5 both report 5.
    std::array<char, 900> text{};
    (void)describe_failure(stage, err < 0 ? -err : err, device.context(doing, written), text.data(),
                           text.size());
    return out.error(text.data(), err < 0 ? -err : err, exit_failed);
}

int edge_failure(Output &out, ClockDevice &d, int err) {
    if (err == -ETIME)
        return out.error("the chip's seconds do not advance: is its oscillator running "
                         "(ds3231ctl status)?",
                         ETIME, exit_failed);
    return fail(out, d, d.backend().read_stage(), err, "reading the time");
}

} // namespace ds3231ctl
