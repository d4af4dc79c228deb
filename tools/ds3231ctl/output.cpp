/*
 * Carries a command's answer out in one of two forms, fixed when the Output is built. In JSON mode
 * text() stays silent and the fields gathered in the object leave together through done();
 * otherwise the lines go out as they come. error() and done() hand the exit status back, so a
 * command can end by returning the call, and fail() and edge_failure() end in error().
 */
#include "output.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace ds3231ctl {

const char *const kLostPowerText =
    "the chip's time is not valid: its oscillator stopped (it lost power, or was never set). "
    "Set the system time from the network, then run: ds3231ctl systohc";

// No line feed is added: the caller's text brings its own.
void Output::text(const std::string &line) const {
    if (!json_) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

int Output::done(int code) {
    if (json_) {
        const std::string j = object_.text();
        std::fwrite(j.data(), 1, j.size(), stdout);
        std::fflush(stdout);
    }
    return code;
}

// Prints a fresh object and leaves the gathered one unprinted, so a command returns this instead
// of done(); calling both would print two objects.
int Output::error(const std::string &message, int err, int code) const {
    if (json_) {
        JsonRecord j;
        j.string("error", message);
        j.integer("errno", err);
        const std::string t = j.text();
        std::fwrite(t.data(), 1, t.size(), stdout);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "ds3231ctl: %s\n", message.c_str());
    }
    return code;
}

void Output::note(const std::string &message) {
    std::fprintf(stderr, "ds3231ctl: %s\n", message.c_str());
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
