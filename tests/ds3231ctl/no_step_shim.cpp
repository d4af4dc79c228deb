// A kernel before 2.6.39, which has no clock_adjtime (and so no
// ADJ_SETOFFSET), for a program started with this library in front of
// LD_PRELOAD: every call fails with ENOSYS. The C library's declaration
// names the definition (__clock_adjtime64 where time_t is 64 bits on a
// 32-bit system), so it takes the place the program calls.
#include <sys/timex.h>
#include <time.h>

#include <cerrno>

// NOLINTNEXTLINE: the C library's name
extern "C" __attribute__((visibility("default"))) int clock_adjtime(clockid_t,
                                                                    struct timex *) noexcept {
    errno = ENOSYS;
    return -1;
}
