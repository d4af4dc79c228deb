/*
 * Defines a tcsetattr that this program's calls reach before the system library's. A call first
 * meets an armed failure, then is logged, then goes to the real function, whose EINVAL may be
 * turned into success. The armed errno and the log are shared by the whole process, without a
 * lock.
 */
#include "termios_spy.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace uarttest {

namespace {

int pending_failure = 0;

// The pseudo-terminal holds all that was asked except what it forces.
bool held_apart_from_forced_bits(const termios &asked, const termios &held) {
    const tcflag_t forced = CSIZE | PARENB | CREAD;
    return asked.c_iflag == held.c_iflag && asked.c_oflag == held.c_oflag &&
           asked.c_lflag == held.c_lflag && (asked.c_cflag & ~forced) == (held.c_cflag & ~forced) &&
           cfgetispeed(&asked) == cfgetispeed(&held) && cfgetospeed(&asked) == cfgetospeed(&held) &&
           asked.c_cc[VMIN] == held.c_cc[VMIN] && asked.c_cc[VTIME] == held.c_cc[VTIME];
}

} // namespace

std::vector<Applied> &applied_log() {
    static std::vector<Applied> log;
    return log;
}

void fail_next_tcsetattr(int error) { pending_failure = error; }

} // namespace uarttest

// Takes the place of the system library's tcsetattr for this program.
extern "C" int tcsetattr(int fd, int action, const struct termios *t) noexcept {
    using Real = int (*)(int, int, const struct termios *);
    // RTLD_NEXT skips this definition; a plain lookup could find it again and recurse.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // Disarmed before returning, so one failure hits one call, which is not logged.
    if (uarttest::pending_failure != 0) {
        errno = uarttest::pending_failure;
        uarttest::pending_failure = 0;
        return -1;
    }
    if (t != nullptr) {
        try {
            uarttest::applied_log().push_back({fd, action, *t});
        } catch (...) {
            // Out of memory: the call still goes through, unrecorded.
        }
    }
    const int result = real(fd, action, t);
    if (result != 0 && errno == EINVAL && t != nullptr) {
        const int saved = errno;
        termios held{};
        if (::tcgetattr(fd, &held) == 0 && uarttest::held_apart_from_forced_bits(*t, held))
            return 0;
        // The tcgetattr above may have changed errno; the caller must see the real call's error.
        errno = saved;
    }
    return result;
}
