#include "output.h"

#include "interruption.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace ds3231ctl {

const char *const kLostPowerText =
    "the chip's time is not valid: its oscillator stopped (it lost power, or was never set). "
    "Set the system time from the network, then run: ds3231ctl systohc";

void put(std::FILE *stream, const std::string &text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if ((std::fflush(stream) != 0 || !written) && errno == EPIPE) {
        output_closed();
        std::clearerr(stream);
    }
}

void Output::text(const std::string &line) const {
    if (!json_)
        put(stdout, line);
}

int Output::done(int code) {
    if (json_)
        put(stdout, object_.text());
    return code;
}

int Output::error(const std::string &message, int err, int code) const {
    if (json_) {
        JsonRecord j;
        j.string("error", message);
        j.integer("errno", err);
        put(stdout, j.text());
    } else {
        note(message);
    }
    return code;
}

void Output::note(const std::string &message) { put(stderr, "ds3231ctl: " + message + "\n"); }

std::string time_text(std::int64_t seconds, Zone zone) {
    std::array<char, kTimeTextSize> t{};
    (void)format_time(seconds, zone, t.data(), t.size());
    return t.data();
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
std::string printf_text(const char *format, ...) {
    std::array<char, 512> buf{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    return buf.data();
}

int fail(Output &out, const ClockDevice &device, Stage stage, int err, const char *doing,
         Written written) {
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
