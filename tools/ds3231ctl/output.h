// How ds3231ctl's commands answer: a line of text, or one JSON object, on
// standard output; errors on standard error, or as {"error", "errno"} on
// standard output; the exit statuses.
#pragma once

#include "clock_device.h"
#include "clock_time.h"
#include "json_record.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ds3231ctl {

// exit_tempfail: try again later (sysexits' EX_TEMPFAIL), as when the
// system clock is not synchronized yet.
enum Exit {
    exit_done = 0,
    exit_failed = 1,
    exit_usage = 2,
    exit_invalid_time = 3,
    exit_tempfail = 75,
};

extern const char *const kLostPowerText;

class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }
    JsonRecord &object() { return object_; }
    // A line of text (without --json), flushed.
    void text(const std::string &line) const;
    // Prints the JSON object (when --json) and gives `code` back.
    int done(int code);
    int error(const std::string &message, int err, int code) const;
    // A note beside a result (standard error, in both modes).
    static void note(const std::string &message);
    // `text` on standard output as it is, flushed; a failure is kept for
    // finish().
    static void put(std::string_view text);
    // The end of every run: standard output flushed and closed. When a write
    // or the close failed, the output is lost: a message on standard error,
    // and exit_failed in place of exit_done (another `code` stands).
    static int finish(int code);

private:
    bool json_;
    JsonRecord object_;
};

// Writes and flushes `text`. A closed pipe (EPIPE) counts as SIGPIPE for
// a command that catches it (interruption.h).
void put(std::FILE *stream, const std::string &text);

std::string time_text(std::int64_t seconds, Zone zone);
std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The failure's message and exit status 1.
int fail(Output &out, const ClockDevice &device, Stage stage, int err, const char *doing,
         Written written = Written::time);

// A failed wait for the chip's second edge: a chip whose seconds stand
// still, or the read's failure.
int edge_failure(Output &out, ClockDevice &d, int err);

} // namespace ds3231ctl
