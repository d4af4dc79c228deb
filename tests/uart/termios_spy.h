// Stands between the test program and the system library's tcsetattr:
// records every record handed to it, lets a test make the next call fail,
// and makes a pseudo-terminal answer like a serial port.
//
// A Linux pseudo-terminal forces 8 data bits, no parity bit and CREAD on
// every setting it takes, and the system library then reports EINVAL for a
// request whose data size or parity did not stick. A serial port takes
// them, so the spy reports success when the terminal holds everything else
// that was asked for. Because the data size and parity cannot be read back
// from the slave, the tests read them here, as the driver sent them.
#pragma once

#include <termios.h>

#include <vector>

namespace uarttest {

struct Applied {
    int fd;
    int action;
    termios settings;
};

// The calls that reached the terminal since the last clear, oldest first.
std::vector<Applied> &applied_log();

// The next tcsetattr fails with this errno without reaching the terminal
// (0: none).
void fail_next_tcsetattr(int error);

} // namespace uarttest
