// A program to run on the emulated board for the INT/SQW line: the chip's
// registers over /dev/i2c-0 and the line through the kernel's line-request
// ioctls (linux/gpio.h, version 2), with plain system calls. Each argument
// is one step; times are printed in nanoseconds of CLOCK_MONOTONIC (and
// CLOCK_REALTIME where said).
//
//   w:REG:HEX..     write registers: "w BEFORE AFTER" (the instants around it)
//   r:REG:N         read N registers: "r HEX.."
//   req:LINE[:real|:falling]
//                   request LINE as an input detecting both edges (stamped on
//                   CLOCK_REALTIME with "real"; only falling edges with
//                   "falling"): "req FD"
//   events:N:MS     N times: poll the request up to MS, then read one event
//                   without blocking: "e KIND STAMP SEQNO LINE_SEQNO WOKE",
//                   WOKE the time poll returned; "empty WOKE" for a wake-up
//                   with nothing to read, "timeout" for none
//   get             GPIO_V2_LINE_GET_VALUES: "get 0|1"
//   req1:LINE       the same through version 1 (GPIO_GET_LINEEVENT_IOCTL):
//                   "req1 FD"
//   read1:N         one read of up to N version 1 events, without blocking:
//                   "v1 KIND STAMP" each
//   clocks          "clocks MONOTONIC REALTIME"
//   epoch           the run's start as the launcher gave it: "epoch MONO REAL BOOT"
//   allclocks       every clock at once: "all MONOTONIC REALTIME BOOTTIME RAW
//                   MONOTONIC_COARSE REALTIME_COARSE GETTIMEOFDAY TIME" (ns;
//                   the last two in their own resolution, as ns)
//   wait:KIND:MS    one wait of MS ms by KIND (nanosleep, rel, abs, realabs,
//                   poll, ppoll, select, pselect, epoll, usleep, timerfd,
//                   timerfdabs): "wait KIND BEFORE AFTER" (CLOCK_MONOTONIC,
//                   CLOCK_REALTIME for realabs and posixabs); or by a timer's
//                   SIGALRM or thread (alarm: MS rounded up to seconds;
//                   itimer, posix: setitimer and timer_create on
//                   CLOCK_MONOTONIC, the first expiry at MS/2 and two more
//                   every MS/4; posixabs: CLOCK_REALTIME at an absolute
//                   time; posixthread: SIGEV_THREAD): "wait KIND BEFORE
//                   AFTER LEFT INTERVAL", what getitimer or timer_gettime
//                   said just after arming (ns)
//   timer:MS:N      a timerfd every MS ms, read after N periods and a half:
//                   "timer ARMED READ EXPIRATIONS"
//   settime:S       sets CLOCK_REALTIME S seconds ahead: "set RESULT"
//   step:NS         steps CLOCK_REALTIME by NS ns, clock_adjtime with
//                   ADJ_SETOFFSET | ADJ_NANO: "step RESULT"
//   adjtimex        reads the clock's state: "adj STATE STATUS OFFSET FREQ
//                   MAXERROR ESTERROR"
//   sleep:MS        temp:TEXT (writes the board's temperature file)
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::vector<std::string> fields(const std::string &step) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto colon = step.find(':', start);
        out.push_back(step.substr(start, colon - start));
        if (colon == std::string::npos)
            return out;
        start = colon + 1;
    }
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "sqw_probe: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int bus = -1;
int request = -1;

void open_bus() {
    if (bus >= 0)
        return;
    bus = ::open("/dev/i2c-0", O_RDWR);
    // Past a kernel driver's hold (EBUSY) as i2c-tools' -f does.
    if (bus < 0 || (::ioctl(bus, I2C_SLAVE, 0x68) != 0 &&
                    (errno != EBUSY || ::ioctl(bus, I2C_SLAVE_FORCE, 0x68) != 0)))
        die("/dev/i2c-0");
}

timespec timespec_ms(long long ms) {
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

timespec timespec_ns(long long ns) {
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

long long ns_of(const timeval &t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL;
}
long long ns_of(const timespec &t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }
int thread_pipe[2] = {-1, -1};
void on_thread_timer(sigval) {
    const char fired = 1;
    (void)!::write(thread_pipe[1], &fired, 1);
}

// Waits with SIGALRM blocked outside the wait until `n` of them came.
void await_alarms(const sigset_t &unblocked, int n) {
    while (alarms < n)
        ::sigsuspend(&unblocked);
}

// One wait of `ms` by a timer of `kind` that signals or starts a thread;
// prints the clock around it and the timer's reading just after arming.
void timer_wait(const std::string &kind, long long ms) {
    const clockid_t clock = kind == "posixabs" ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigset_t alrm, was;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    if (::sigaction(SIGALRM, &sa, nullptr) != 0 || ::sigprocmask(SIG_BLOCK, &alrm, &was) != 0)
        die("SIGALRM");
    sigset_t unblocked = was;
    sigdelset(&unblocked, SIGALRM);
    alarms = 0;
    long long left = 0, interval = 0;
    const long long before = now_ns(clock);
    if (kind == "alarm") {
        ::alarm(static_cast<unsigned>((ms + 999) / 1000));
        itimerval cur{};
        ::getitimer(ITIMER_REAL, &cur);
        left = ns_of(cur.it_value);
        interval = ns_of(cur.it_interval);
        await_alarms(unblocked, 1);
    } else if (kind == "itimer") {
        const itimerval every{
            {static_cast<time_t>(ms / 4 / 1000), static_cast<suseconds_t>(ms / 4 % 1000 * 1000)},
            {static_cast<time_t>(ms / 2 / 1000), static_cast<suseconds_t>(ms / 2 % 1000 * 1000)}};
        itimerval cur{};
        if (::setitimer(ITIMER_REAL, &every, nullptr) != 0 || ::getitimer(ITIMER_REAL, &cur) != 0)
            die("setitimer");
        left = ns_of(cur.it_value);
        interval = ns_of(cur.it_interval);
        await_alarms(unblocked, 3);
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    } else {
        const bool thread = kind == "posixthread";
        sigevent ev{};
        ev.sigev_notify = thread ? SIGEV_THREAD : SIGEV_SIGNAL;
        ev.sigev_signo = SIGALRM;
        ev.sigev_notify_function = on_thread_timer;
        timer_t t{};
        if ((thread && thread_pipe[0] < 0 && ::pipe(thread_pipe) != 0) ||
            ::timer_create(clock, &ev, &t) != 0)
            die("timer_create");
        itimerspec spec{};
        int flags = 0;
        int expiries = 1;
        if (kind == "posix") {
            spec = {timespec_ms(ms / 4), timespec_ms(ms / 2)};
            expiries = 3;
        } else if (kind == "posixabs") {
            spec.it_value = timespec_ns(before + ms * 1000000LL);
            flags = TIMER_ABSTIME;
        } else {
            spec.it_value = timespec_ms(ms);
        }
        itimerspec cur{};
        if (::timer_settime(t, flags, &spec, nullptr) != 0 || ::timer_gettime(t, &cur) != 0)
            die("timer_settime");
        left = ns_of(cur.it_value);
        interval = ns_of(cur.it_interval);
        char fired = 0;
        if (thread) {
            if (::read(thread_pipe[0], &fired, 1) != 1)
                die("SIGEV_THREAD");
        } else {
            await_alarms(unblocked, expiries);
        }
        ::timer_delete(t);
    }
    const long long after = now_ns(clock);
    ::sigprocmask(SIG_SETMASK, &was, nullptr);
    std::printf("wait %s %lld %lld %lld %lld\n", kind.c_str(), before, after, left, interval);
}

// One wait of `ms` by `kind`; prints the clock around it.
void wait(const std::string &kind, long long ms) {
    if (kind == "alarm" || kind == "itimer" || kind.rfind("posix", 0) == 0) {
        timer_wait(kind, ms);
        return;
    }
    const clockid_t clock = kind == "realabs" ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    const long long before = now_ns(clock);
    const timespec rel = timespec_ms(ms);
    const timespec until = timespec_ns(before + ms * 1000000LL);
    if (kind == "nanosleep") {
        ::nanosleep(&rel, nullptr);
    } else if (kind == "rel") {
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &rel, nullptr);
    } else if (kind == "abs" || kind == "realabs") {
        ::clock_nanosleep(clock, TIMER_ABSTIME, &until, nullptr);
    } else if (kind == "poll") {
        ::poll(nullptr, 0, static_cast<int>(ms));
    } else if (kind == "ppoll") {
        ::ppoll(nullptr, 0, &rel, nullptr);
    } else if (kind == "select") {
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        ::select(0, nullptr, nullptr, nullptr, &tv);
    } else if (kind == "pselect") {
        ::pselect(0, nullptr, nullptr, nullptr, &rel, nullptr);
    } else if (kind == "epoll") {
        const int ep = ::epoll_create1(0);
        epoll_event ev{};
        if (ep < 0 || ::epoll_wait(ep, &ev, 1, static_cast<int>(ms)) < 0)
            die("epoll_wait");
        ::close(ep);
    } else if (kind == "usleep") {
        ::usleep(static_cast<useconds_t>(ms * 1000));
    } else if (kind == "timerfd" || kind == "timerfdabs") {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, 0);
        const bool abs = kind == "timerfdabs";
        const itimerspec once{{0, 0}, abs ? until : rel};
        std::uint64_t count = 0;
        if (fd < 0 || ::timerfd_settime(fd, abs ? TFD_TIMER_ABSTIME : 0, &once, nullptr) != 0 ||
            ::read(fd, &count, sizeof count) != sizeof count)
            die("timerfd");
        ::close(fd);
    } else {
        std::fprintf(stderr, "sqw_probe: unknown wait %s\n", kind.c_str());
        std::exit(2);
    }
    std::printf("wait %s %lld %lld\n", kind.c_str(), before, now_ns(clock));
}

// Makes the line request `req` on the chip and keeps its descriptor `fd`
// (non-blocking): "WORD FD", WORD the step's first field.
void take_request(unsigned long ioctl_request, void *req, const int &fd, const std::string &arg) {
    const int chip = ::open("/dev/gpiochip0", O_RDWR);
    if (chip < 0)
        die("/dev/gpiochip0");
    if (::ioctl(chip, ioctl_request, req) != 0)
        die(arg);
    ::close(chip);
    request = fd;
    if (::fcntl(request, F_SETFL, ::fcntl(request, F_GETFL) | O_NONBLOCK) != 0)
        die("O_NONBLOCK");
    std::printf("%s %d\n", fields(arg)[0].c_str(), request);
}

void step(const std::string &arg) {
    const auto f = fields(arg);
    const std::string &op = f[0];
    if (op == "w") {
        open_bus();
        std::vector<unsigned char> bytes;
        for (std::size_t i = 1; i < f.size(); ++i)
            bytes.push_back(static_cast<unsigned char>(std::stoul(f[i], nullptr, 16)));
        const long long before = now_ns(CLOCK_MONOTONIC);
        if (::write(bus, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            die(arg);
        const long long after = now_ns(CLOCK_MONOTONIC);
        std::printf("w %lld %lld\n", before, after);
    } else if (op == "r") {
        open_bus();
        const unsigned char reg = static_cast<unsigned char>(std::stoul(f.at(1), nullptr, 16));
        std::vector<unsigned char> v(std::stoul(f.at(2)));
        if (::write(bus, &reg, 1) != 1 || ::read(bus, v.data(), v.size()) < 0)
            die(arg);
        std::printf("r");
        for (unsigned char b : v)
            std::printf(" %02x", b);
        std::printf("\n");
    } else if (op == "req") {
        gpio_v2_line_request req{};
        req.offsets[0] = static_cast<std::uint32_t>(std::stoul(f.at(1)));
        req.num_lines = 1;
        std::strcpy(req.consumer, "sqw-probe");
        req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                           GPIO_V2_LINE_FLAG_EDGE_FALLING;
        if (f.size() > 2 && f[2] == "real")
            req.config.flags |= GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
        if (f.size() > 2 && f[2] == "falling")
            req.config.flags &= ~static_cast<std::uint64_t>(GPIO_V2_LINE_FLAG_EDGE_RISING);
        take_request(GPIO_V2_GET_LINE_IOCTL, &req, req.fd, arg);
    } else if (op == "req1") {
        gpioevent_request req{};
        req.lineoffset = static_cast<std::uint32_t>(std::stoul(f.at(1)));
        req.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
        std::strcpy(req.consumer_label, "sqw-probe");
        take_request(GPIO_GET_LINEEVENT_IOCTL, &req, req.fd, arg);
    } else if (op == "read1") {
        std::vector<gpioevent_data> e(std::stoul(f.at(1)));
        const ssize_t got = ::read(request, e.data(), e.size() * sizeof e[0]);
        if (got < 0 || got % static_cast<ssize_t>(sizeof e[0]) != 0)
            die("read");
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof e[0]; ++i)
            std::printf("v1 %s %llu\n",
                        e[i].id == GPIOEVENT_EVENT_RISING_EDGE ? "rising" : "falling",
                        static_cast<unsigned long long>(e[i].timestamp));
    } else if (op == "events") {
        const long n = std::stol(f.at(1));
        const int ms = std::stoi(f.at(2));
        for (long i = 0; i < n; ++i) {
            pollfd p{request, POLLIN, 0};
            const int ready = ::poll(&p, 1, ms);
            const long long woke = now_ns(CLOCK_MONOTONIC);
            if (ready == 0) {
                std::printf("timeout\n");
                break;
            }
            gpio_v2_line_event e{};
            const ssize_t got = ::read(request, &e, sizeof e);
            if (got < 0 && errno == EAGAIN) {
                std::printf("empty %lld\n", woke);
                continue;
            }
            if (got != static_cast<ssize_t>(sizeof e))
                die("read");
            std::printf("e %s %llu %u %u %lld\n",
                        e.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? "rising" : "falling",
                        static_cast<unsigned long long>(e.timestamp_ns), e.seqno, e.line_seqno,
                        woke);
        }
    } else if (op == "get") {
        gpio_v2_line_values v{0, 1};
        if (::ioctl(request, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) != 0)
            die(arg);
        std::printf("get %llu\n", static_cast<unsigned long long>(v.bits & 1));
    } else if (op == "clocks") {
        std::printf("clocks %lld %lld\n", now_ns(CLOCK_MONOTONIC), now_ns(CLOCK_REALTIME));
    } else if (op == "epoch") {
        const char *e = std::getenv("EMUBOARD_EPOCH");
        std::printf("epoch %s\n", e != nullptr ? e : "none");
    } else if (op == "allclocks") {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        const long long t = static_cast<long long>(::time(nullptr));
        std::printf("all %lld %lld %lld %lld %lld %lld %lld %lld\n", now_ns(CLOCK_MONOTONIC),
                    now_ns(CLOCK_REALTIME), now_ns(CLOCK_BOOTTIME), now_ns(CLOCK_MONOTONIC_RAW),
                    now_ns(CLOCK_MONOTONIC_COARSE), now_ns(CLOCK_REALTIME_COARSE),
                    static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL,
                    t * 1000000000LL);
    } else if (op == "wait") {
        wait(f.at(1), std::stoll(f.at(2)));
    } else if (op == "timer") {
        const long long ms = std::stoll(f.at(1));
        const long long periods = std::stoll(f.at(2));
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, 0);
        const itimerspec every{timespec_ms(ms), timespec_ms(ms)};
        const long long armed = now_ns(CLOCK_MONOTONIC);
        if (fd < 0 || ::timerfd_settime(fd, 0, &every, nullptr) != 0)
            die(arg);
        const timespec t = timespec_ms(ms * periods + ms / 2);
        ::nanosleep(&t, nullptr);
        std::uint64_t count = 0;
        if (::read(fd, &count, sizeof count) != sizeof count)
            die("timerfd read");
        std::printf("timer %lld %lld %llu\n", armed, now_ns(CLOCK_MONOTONIC),
                    static_cast<unsigned long long>(count));
        ::close(fd);
    } else if (op == "settime") {
        const timespec t = timespec_ns(now_ns(CLOCK_REALTIME) + std::stoll(f.at(1)) * 1000000000LL);
        std::printf("set %d\n", ::clock_settime(CLOCK_REALTIME, &t));
    } else if (op == "step") {
        const long long ns = std::stoll(f.at(1));
        const long long sec = ns / 1000000000LL - (ns % 1000000000LL < 0 ? 1 : 0);
        timex tx{};
        tx.modes = ADJ_SETOFFSET | ADJ_NANO;
        tx.time.tv_sec = static_cast<time_t>(sec);
        tx.time.tv_usec = static_cast<suseconds_t>(ns - sec * 1000000000LL);
        std::printf("step %d\n", ::clock_adjtime(CLOCK_REALTIME, &tx) < 0 ? -1 : 0);
    } else if (op == "adjtimex") {
        timex tx{};
        const int state = ::adjtimex(&tx);
        std::printf("adj %d %d %ld %ld %ld %ld\n", state, tx.status, static_cast<long>(tx.offset),
                    static_cast<long>(tx.freq), static_cast<long>(tx.maxerror),
                    static_cast<long>(tx.esterror));
    } else if (op == "sleep") {
        const long long ms = std::stoll(f.at(1));
        const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        ::nanosleep(&t, nullptr);
    } else if (op == "temp") {
        const std::string path = std::string(std::getenv("EMUBOARD_GPIO_DIR")) + "/.temperature";
        FILE *out = std::fopen(path.c_str(), "w");
        if (out == nullptr || std::fprintf(out, "%s\n", f.at(1).c_str()) < 0 ||
            std::fclose(out) != 0)
            die(path);
    } else {
        std::fprintf(stderr, "sqw_probe: unknown step %s\n", arg.c_str());
        std::exit(2);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        step(argv[i]);
    return 0;
}
