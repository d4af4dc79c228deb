// A pseudo-terminal pair for the serial port tests: the code under test opens
// the slave by its path, the test plays the far end on the master.
#pragma once

#include <termios.h>

#include <chrono>
#include <set>
#include <string>

namespace uarttest {

using namespace std::chrono_literals;

class Pty {
public:
    Pty();  // throws when no pair can be made
    ~Pty(); // closes the master (the slave side then sees a hang-up)
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &slave() const { return slave_; }
    int master() const { return master_; }
    void close_master();

    // Writes all of text to the master (it arrives as input on the slave).
    void send(const std::string &text) const;

    // Reads from the master until `count` bytes came or the deadline passed.
    std::string receive(std::size_t count, std::chrono::milliseconds deadline = 5s) const;

    // Bytes the slave has received and nobody read yet.
    int pending_input() const;

    // Waits until the slave holds `count` unread input bytes.
    bool wait_pending(int count, std::chrono::milliseconds deadline = 5s) const;

    // The slave's line settings, read through a descriptor of the test's own.
    termios attrs() const;
    // Applies settings to the slave, through a descriptor of the test's own.
    void set_attrs(const termios &t) const;

private:
    int master_ = -1;
    std::string slave_;
};

// The words of `stty -F <path> -a`: flag words ("cs8", "-parenb") and the
// ';'-separated items ("speed 9600 baud", "min = 1").
struct SttyView {
    std::set<std::string> words;
    std::set<std::string> items;
    std::string raw;
};
SttyView stty_all(const std::string &path);

// Collects what is written to standard error (descriptor 2) while alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Stops capturing (once) and returns everything written.
    std::string text();

private:
    int saved_ = -1;
    int sink_ = -1;
    bool done_ = false;
    std::string text_;
};

} // namespace uarttest
