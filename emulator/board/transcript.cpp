/*
 * Formats bus transactions as text lines and appends them to the transcript file named in the
 * settings. log_transaction puts the writer's prefix before the line built by transcript_line,
 * adds the time stamp in front when it is wanted, and passes the result to log_line, which keeps
 * one descriptor open across calls. With an empty transcript path both logging functions return
 * without doing anything.
 */
#include "transcript.h"

#include "board.h"
#include "own_file.h"
#include "real.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emuboard {

namespace {

const char *errno_name(int err) {
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : "E?";
}

// The buffer holds exactly a space, two digits and the terminating zero: 0x5 becomes " 05".
void append_hex(std::string &line, std::uint8_t byte) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", byte);
    line += hex;
}

} // namespace

// Both `shown` and the number of messages bound the loop. A read prints the length asked for but
// lists the delivered bytes, so a short read of 1 byte ends at "R 68 1:" with nothing after it.
std::string transcript_line(std::span<const Message> msgs, std::size_t shown, int err) {
    std::string line;
    for (std::size_t i = 0; i < shown && i < msgs.size(); ++i) {
        const Message &m = msgs[i];
        if (!line.empty())
            line += " ;";
        char head[32];
        if (m.read)
            std::snprintf(head, sizeof head, "%sR %02x %zu:", line.empty() ? "" : " ", m.addr,
                          m.data.size());
        else
            std::snprintf(head, sizeof head, "%sW %02x", line.empty() ? "" : " ", m.addr);
        line += head;
        if (m.read) {
            for (std::size_t b = 0; b < m.delivered; ++b)
                append_hex(line, m.data[b]);
        } else {
            for (auto b : m.data)
                append_hex(line, b);
        }
    }
    if (err != 0) {
        line += " !";
        line += errno_name(err);
    }
    line += '\n';
    return line;
}

void log_transaction(std::span<const Message> msgs, std::size_t shown, int err,
                     std::int64_t realtime_ns, std::string_view who) {
    if (settings().transcript_path.empty())
        return;
    std::string line = std::string(who) + transcript_line(msgs, shown, err);
    if (settings().transcript_times) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "@%lld.%09lld ",
                      static_cast<long long>(realtime_ns / 1000000000),
                      static_cast<long long>(realtime_ns % 1000000000));
        // The stamp goes in front of `who` too, so a stamped line starts with "@" whoever wrote
        // it.
        line.insert(0, stamp);
    }
    log_line(line);
}

void log_line(std::string_view line) {
    const auto &path = settings().transcript_path;
    if (path.empty())
        return;
    // Kept open: appends of a forked child go to the same file.
    static OwnFile transcript{false};
    static WarnOnce unwritable;
    const int fd = transcript.get(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0 || !real::write_all(fd, line.data(), line.size()))
        unwritable("cannot append to the transcript " + path + ": " + std::strerror(errno));
}

} // namespace emuboard
