// ds3231ctl's end-to-end tests: a chip of its own per test on the emulated
// board, the launcher that runs the tool on it, and readers of the bus
// transcript.
#pragma once

#include "board.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ds3231ctl_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::Result;
using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t ns_per_s = 1000000000;
inline constexpr std::int64_t ns_per_ms = 1000000;
// Alignment bounds that catch a tool that does not align at all (up to a
// second off) without judging the figure itself (the benchmark does): the
// tool states no uncertainty for a write at a boundary, and a loaded
// machine or qemu delays one by tens of milliseconds (61 ms was seen).
inline constexpr std::int64_t alignment_bound_ns = 200 * ns_per_ms;

// A chip of its own per test: a state file, a transcript, the launcher.
class Ctl : public ::testing::Test {
protected:
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string transcript() const { return read_file(file("bus.log")); }
    std::vector<std::string> transcript_lines() const { return lines_of(transcript()); }
    void clear_transcript() const { fs::remove(file("bus.log")); }

    // The calibration record's folder of this test's runs without
    // --state-dir (not created: a test that keeps a record makes it).
    std::string state_dir() const { return file("state"); }
    // The environment of every run: its state folder, then `env`.
    std::vector<std::string> run_env(const std::vector<std::string> &env = {}) const {
        std::vector<std::string> e{"DS3231CTL_STATE_DIR=" + state_dir()};
        e.insert(e.end(), env.begin(), env.end());
        return e;
    }

    // emuboard --state --transcript [board] -- ds3231ctl [args]
    Result ctl(const std::vector<std::string> &args, const std::vector<std::string> &board = {},
               const std::vector<std::string> &env = {},
               std::chrono::milliseconds deadline = 20s) const {
        std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                         file("bus.log"), "--transcript-times"};
        options.insert(options.end(), board.begin(), board.end());
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        return testsupport::run(testsupport::on_board(options, program), run_env(env), deadline);
    }

    // The same, started: for a test that signals it while it runs.
    testsupport::Child spawn(const std::vector<std::string> &args,
                             const std::vector<std::string> &board = {}) const {
        std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                         file("bus.log")};
        options.insert(options.end(), board.begin(), board.end());
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        return testsupport::Child::spawn(testsupport::on_board(options, program), run_env());
    }

    // Sets the chip and expects it to work.
    void set_chip(const std::string &time, const std::vector<std::string> &board = {}) const {
        const Result r = ctl({"set", time}, board);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    const testsupport::TempDir dir_{"ds3231ctl-e2e"};
};

// The transcript line without its leading "@SECONDS.NANOSECONDS ".
inline std::string body(const std::string &line) {
    return line.rfind('@', 0) == 0 ? line.substr(line.find(' ') + 1) : line;
}

inline std::int64_t stamp_of(const std::string &text) {
    long long sec = 0;
    long long nsec = 0;
    if (std::sscanf(text.c_str(), "@%lld.%9lld", &sec, &nsec) != 2)
        throw std::runtime_error("no time stamp in '" + text + "'");
    return sec * ns_per_s + nsec;
}

// Writes of the seven time registers: "W 68 00" and seven bytes.
inline std::vector<std::string> time_writes(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (body(l).rfind("W 68 00 ", 0) == 0 &&
            body(l).size() == std::string("W 68 00").size() + 21)
            out.push_back(l);
    return out;
}

inline std::vector<std::string> clock_requests(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.rfind("C ", 0) == 0)
            out.push_back(l);
    return out;
}

// How far ahead of the host's clock a clock request puts the system clock,
// in ns: "C clock_adjtime +S.N @HOST" (ADJ_SETOFFSET) by its offset,
// "C clock_settime S.N @HOST" by its time less the host's at the call.
// Throws for any other line.
inline std::int64_t requested_ahead_ns(const std::string &request) {
    char sign = 0;
    long long sec = 0;
    long long nsec = 0;
    if (std::sscanf(request.c_str(), "C clock_adjtime %c%lld.%9lld", &sign, &sec, &nsec) == 3 &&
        (sign == '+' || sign == '-'))
        return (sign == '-' ? -1 : 1) * (sec * ns_per_s + nsec);
    if (std::sscanf(request.c_str(), "C clock_settime %lld.%9lld", &sec, &nsec) == 2)
        return sec * ns_per_s + nsec - stamp_of(request.substr(request.find('@')));
    throw std::runtime_error("not a clock step: '" + request + "'");
}

// Seconds since the epoch of the seven BCD time registers in a write line.
inline std::int64_t written_time(const std::string &line) {
    unsigned b[7] = {};
    const std::string w = body(line);
    if (std::sscanf(w.c_str(), "W 68 00 %x %x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6]) != 7)
        throw std::runtime_error("not a time write: " + line);
    const auto bcd = [](unsigned v) { return static_cast<int>((v >> 4) * 10 + (v & 0x0F)); };
    std::tm tm{};
    tm.tm_sec = bcd(b[0]);
    tm.tm_min = bcd(b[1]);
    tm.tm_hour = bcd(b[2] & 0x3F);
    tm.tm_mday = bcd(b[4]);
    tm.tm_mon = bcd(b[5] & 0x1F) - 1;
    tm.tm_year = 100 + bcd(b[6]) + ((b[5] & 0x80) != 0 ? 100 : 0);
    return static_cast<std::int64_t>(timegm(&tm));
}

// The number after `key` in a JSON text (throws when it is not there).
inline double number_after(const std::string &text, const std::string &key) {
    const auto at = text.find("\"" + key + "\": ");
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in " + text);
    return std::strtod(text.c_str() + at + key.size() + 4, nullptr);
}

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace ds3231ctl_e2e
