// A program to run on the emulated board: each argument is one step, done
// with the plain system calls, and each step prints one line with its
// result ("<step> ok", "<step> <count>: <hex bytes>" or "<step> <ERRNO>").
//
//   open:PATH        open O_RDWR (the current descriptor)
//   slave:ADDR       ioctl I2C_SLAVE (ADDR in hex)    force:ADDR  I2C_SLAVE_FORCE
//   write:HEX..      write the bytes                   read:N      read N bytes
//   rdwr:ADDR:HEX..:N  one I2C_RDWR: a write of the bytes, then a read of N
//   funcs            I2C_FUNCS, printing the bits as hex
//   bad:CASE         a malformed call, see bad_call()
//   smbus:byte-data:REG  one SMBus read of a register
//   wfile:PATH:TEXT  open O_WRONLY, write TEXT ("\n" as \n), close
//   rfile:PATH       open O_RDONLY, read, close; prints the text escaped
//                    (a line feed as \n, other unprintable bytes as \xHH)
//   tmpfile          a file of its own: write, reread, remove (pass-through)
//   fork-state:PATH  whether a forked child has an open file of its own on
//                    the state file PATH ("own") or the parent's ("shared")
//   fork-write:HEX.. a forked child writes the bytes and exits; "ok" once
//                    it wrote them all
//   crash            a fault of the program's own (SIGSEGV)
//   epipe            a write to a pipe nobody reads (SIGPIPE, as in `| head -1`)
//   sleep:MS         pid  env:NAME  close
//   clock            "clock NS": CLOCK_REALTIME in nanoseconds
//   settime:SEC      clock_settime(CLOCK_REALTIME) to SEC.000000000
//   settimeofday:SEC settimeofday to SEC.000000
//   setoffset:NS     adjtimex ADJ_SETOFFSET | ADJ_NANO by NS nanoseconds
//   setfreq          adjtimex ADJ_FREQUENCY (a change that is no time)
//   adjread          adjtimex reading: "adjread <state> unsync=<0|1> ins=<0|1>"
//   rtcread:PATH     open, RTC_RD_TIME, close: "rtcread YYYY-MM-DD HH:MM:SS wday=N"
//   rtcset:PATH:YYYY:MM:DD:HH:MM:SS  open, RTC_SET_TIME (weekday 0), close
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int fd = -1;

std::vector<std::string> fields(const std::string &step) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto colon = step.find(':', start);
        out.push_back(step.substr(start, colon - start));
        if (colon == std::string::npos)
            return out;
        start = colon + 1;
    }
}

std::vector<unsigned char> hex_bytes(const std::string &text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3)
        out.push_back(
            static_cast<unsigned char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

void result(const std::string &name, long r) {
    if (r < 0)
        std::printf("%s %s\n", name.c_str(), strerrorname_np(errno));
    else
        std::printf("%s ok\n", name.c_str());
}

void bytes_result(const std::string &name, long r, const unsigned char *buf) {
    if (r < 0) {
        std::printf("%s %s\n", name.c_str(), strerrorname_np(errno));
        return;
    }
    std::printf("%s %ld:", name.c_str(), r);
    for (long i = 0; i < r; ++i)
        std::printf(" %02x", buf[i]);
    std::printf("\n");
}

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        out += c == '\n' ? std::string("\\n") : u < 0x20 || u >= 0x7F ? hex : std::string(1, c);
    }
    return out;
}

// The descriptor the board keeps open on `path`, or -1.
int board_fd(const std::string &path) {
    for (int i = 3; i < 4096; ++i) {
        char link[64];
        char target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", i);
        if (readlink(link, target, sizeof target - 1) > 0 && path == target)
            return i;
    }
    return -1;
}

// A page the program may read but not write, and one it may not touch.
void *const readonly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
void *const noaccess = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

// Malformed arguments the kernel answers with an errno.
long bad_call(const std::string &which) {
    unsigned char buf[8] = {};
    if (which == "rdwr-null")
        return ioctl(fd, I2C_RDWR, nullptr);
    if (which == "rdwr-zero" || which == "rdwr-43" || which == "rdwr-len" ||
        which == "rdwr-nullbuf" || which == "rdwr-msgs-null" || which == "rdwr-badbuf") {
        std::vector<i2c_msg> msgs(43, i2c_msg{0x68, I2C_M_RD, 1, buf});
        i2c_rdwr_ioctl_data data{msgs.data(), 1};
        if (which == "rdwr-zero")
            data.nmsgs = 0;
        if (which == "rdwr-43")
            data.nmsgs = 43;
        if (which == "rdwr-len")
            msgs[0].len = 8193;
        if (which == "rdwr-nullbuf")
            msgs[0].buf = nullptr;
        if (which == "rdwr-badbuf")
            msgs[0].buf = reinterpret_cast<unsigned char *>(16);
        if (which == "rdwr-msgs-null")
            data.msgs = nullptr;
        return ioctl(fd, I2C_RDWR, &data);
    }
    if (which == "smbus-null")
        return ioctl(fd, I2C_SMBUS, nullptr);
    if (which == "smbus-nodata" || which == "smbus-size" || which == "smbus-rw") {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data req{I2C_SMBUS_READ, 0x0E, I2C_SMBUS_BYTE_DATA, &data};
        if (which == "smbus-nodata")
            req.data = nullptr;
        if (which == "smbus-size")
            req.size = 99;
        if (which == "smbus-rw")
            req.read_write = 7;
        return ioctl(fd, I2C_SMBUS, &req);
    }
    if (which == "funcs-null")
        return ioctl(fd, I2C_FUNCS, nullptr);
    if (which == "read-readonly")
        return read(fd, readonly, 1);
    if (which == "write-noaccess")
        return write(fd, noaccess, 1);
    if (which == "rdwr-readonly") {
        i2c_msg msg{0x68, I2C_M_RD, 1, static_cast<unsigned char *>(readonly)};
        i2c_rdwr_ioctl_data data{&msg, 1};
        return ioctl(fd, I2C_RDWR, &data);
    }
    void *volatile nothing = nullptr; // hidden from the compiler's checks
    if (which == "read-null")
        return read(fd, nothing, 1);
    if (which == "write-null")
        return write(fd, nothing, 1);
    if (which == "unknown-ioctl")
        return ioctl(fd, 0x5401 /* TCGETS */, buf);
    errno = EDOM;
    return -1;
}

void step(const std::string &s) {
    auto f = fields(s);
    const std::string &op = f[0];
    auto arg = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    if (op == "open") {
        fd = open(arg(1).c_str(), O_RDWR);
        result(op, fd);
    } else if (op == "slave" || op == "force") {
        unsigned long addr = std::strtoul(arg(1).c_str(), nullptr, 16);
        result(op, ioctl(fd, op == "slave" ? I2C_SLAVE : I2C_SLAVE_FORCE, addr));
    } else if (op == "write") {
        auto bytes = hex_bytes(arg(1));
        long r = write(fd, bytes.data(), bytes.size());
        if (r < 0)
            result(op, r);
        else
            std::printf("write %ld\n", r);
    } else if (op == "read") {
        std::vector<unsigned char> buf(std::strtoul(arg(1).c_str(), nullptr, 10));
        bytes_result(op, read(fd, buf.data(), buf.size()), buf.data());
    } else if (op == "rdwr") {
        auto out = hex_bytes(arg(2));
        std::vector<unsigned char> in(std::strtoul(arg(3).c_str(), nullptr, 10));
        auto addr = static_cast<__u16>(std::strtoul(arg(1).c_str(), nullptr, 16));
        i2c_msg msgs[2] = {{addr, 0, static_cast<__u16>(out.size()), out.data()},
                           {addr, I2C_M_RD, static_cast<__u16>(in.size()), in.data()}};
        i2c_rdwr_ioctl_data data{msgs, 2};
        long r = ioctl(fd, I2C_RDWR, &data);
        bytes_result("rdwr", r < 0 ? r : static_cast<long>(in.size()), in.data());
        if (r >= 0 && r != 2)
            std::printf("rdwr returned %ld\n", r);
    } else if (op == "smbus") {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data req{I2C_SMBUS_READ,
                                 static_cast<__u8>(std::strtoul(arg(2).c_str(), nullptr, 16)),
                                 I2C_SMBUS_BYTE_DATA, &data};
        long r = ioctl(fd, I2C_SMBUS, &req);
        bytes_result(op, r < 0 ? r : 1, &data.byte);
    } else if (op == "funcs") {
        unsigned long funcs = 0;
        long r = ioctl(fd, I2C_FUNCS, &funcs);
        if (r < 0)
            result(op, r);
        else
            std::printf("funcs %lx\n", funcs);
    } else if (op == "bad") {
        long r = bad_call(arg(1));
        if (r < 0)
            result(s, r);
        else
            std::printf("%s returned %ld\n", s.c_str(), r);
    } else if (op == "wfile") {
        std::string text;
        const std::string raw = arg(2);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
                text += '\n';
                ++i;
            } else {
                text += raw[i];
            }
        }
        int w = open(arg(1).c_str(), O_WRONLY);
        long r = w < 0 ? -1 : write(w, text.data(), text.size());
        int err = errno;
        if (w >= 0)
            close(w);
        errno = err;
        result(s, r);
    } else if (op == "rfile") {
        int r = open(arg(1).c_str(), O_RDONLY);
        if (r < 0) {
            result(s, r);
            return;
        }
        std::string text;
        char buf[256];
        long n;
        while ((n = read(r, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        close(r);
        std::printf("%s = %s\n", s.c_str(), escaped(text).c_str());
    } else if (op == "tmpfile") {
        char path[] = "/tmp/board-probe-XXXXXX";
        int t = mkstemp(path);
        const char text[] = "plain file";
        bool ok = t >= 0 && write(t, text, sizeof text) == sizeof text && close(t) == 0;
        char back[sizeof text] = {};
        int r = open(path, O_RDONLY);
        ok = ok && r >= 0 && read(r, back, sizeof back) == sizeof back && close(r) == 0 &&
             std::memcmp(text, back, sizeof text) == 0;
        unlink(path);
        std::printf("tmpfile %s\n", ok ? "ok" : "broken");
    } else if (op == "fork-state") {
        // The board's descriptor on the state file (after a transaction):
        // the parent moves its file position; a child that shares the
        // parent's open file (and with it the parent's lock) sees it moved.
        const unsigned char reg = 0x07;
        const int parent_fd = write(fd, &reg, 1) == 1 ? board_fd(arg(1)) : -1;
        bool ok = parent_fd >= 0 && lseek(parent_fd, 77, SEEK_SET) == 77;
        const pid_t child = ok ? fork() : -1;
        if (child == 0) {
            const int child_fd = write(fd, &reg, 1) == 1 ? board_fd(arg(1)) : -1;
            _exit(child_fd < 0 ? 2 : lseek(child_fd, 0, SEEK_CUR) == 77 ? 1 : 0);
        }
        int status = 0;
        ok = ok && child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
        const int code = ok ? WEXITSTATUS(status) : -1;
        std::printf("fork-state %s\n", code == 0 ? "own" : code == 1 ? "shared" : "failed");
    } else if (op == "epipe") {
        int p[2];
        if (pipe(p) == 0) {
            close(p[0]);
            (void)!write(p[1], "x", 1);
        }
        std::printf("epipe survived\n");
    } else if (op == "fork-write") {
        const auto bytes = hex_bytes(arg(1));
        const pid_t child = fork();
        if (child == 0)
            _exit(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                              : 1);
        int status = 0;
        const bool ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
        std::printf("fork-write %s\n", ok ? "ok" : "failed");
    } else if (op == "crash") {
        *static_cast<volatile char *>(readonly) = 1;
    } else if (op == "sleep") {
        usleep(static_cast<useconds_t>(std::strtoul(arg(1).c_str(), nullptr, 10) * 1000));
    } else if (op == "clock") {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::printf("clock %lld\n",
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    } else if (op == "pid") {
        std::printf("pid %d\n", static_cast<int>(getpid()));
    } else if (op == "env") {
        const char *v = std::getenv(arg(1).c_str());
        std::printf("env %s\n", v != nullptr ? v : "(unset)");
    } else if (op == "close") {
        result(op, close(fd));
    } else if (op == "settime") {
        const timespec ts{static_cast<time_t>(std::strtoll(arg(1).c_str(), nullptr, 10)), 0};
        result(op, clock_settime(CLOCK_REALTIME, &ts));
    } else if (op == "settimeofday") {
        const timeval tv{static_cast<time_t>(std::strtoll(arg(1).c_str(), nullptr, 10)), 0};
        result(op, settimeofday(&tv, nullptr));
    } else if (op == "setoffset" || op == "setfreq") {
        timex tx{};
        if (op == "setoffset") {
            const long long ns = std::strtoll(arg(1).c_str(), nullptr, 10);
            tx.modes = ADJ_SETOFFSET | ADJ_NANO;
            // The kernel's form: whole seconds down, a fraction 0..999999999 up.
            const long long sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
            tx.time.tv_sec = static_cast<time_t>(sec);
            tx.time.tv_usec = static_cast<suseconds_t>(ns - sec * 1000000000);
        } else {
            tx.modes = ADJ_FREQUENCY;
            tx.freq = 1 << 16;
        }
        result(op, adjtimex(&tx));
    } else if (op == "rtcread" || op == "rtcset") {
        const int r = open(arg(1).c_str(), O_RDONLY);
        if (r < 0) {
            result(op, r);
            return;
        }
        rtc_time t{};
        if (op == "rtcset") {
            t.tm_year = std::atoi(arg(2).c_str()) - 1900;
            t.tm_mon = std::atoi(arg(3).c_str()) - 1;
            t.tm_mday = std::atoi(arg(4).c_str());
            t.tm_hour = std::atoi(arg(5).c_str());
            t.tm_min = std::atoi(arg(6).c_str());
            t.tm_sec = std::atoi(arg(7).c_str());
            result(op, ioctl(r, RTC_SET_TIME, &t));
        } else if (ioctl(r, RTC_RD_TIME, &t) < 0) {
            result(op, -1);
        } else {
            std::printf("rtcread %04d-%02d-%02d %02d:%02d:%02d wday=%d\n", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday);
        }
        close(r);
    } else if (op == "adjread") {
        timex tx{};
        const int state = adjtimex(&tx);
        std::printf("adjread %d unsync=%d ins=%d\n", state, (tx.status & STA_UNSYNC) != 0 ? 1 : 0,
                    (tx.status & STA_INS) != 0 ? 1 : 0);
    } else {
        std::printf("unknown step %s\n", s.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (int i = 1; i < argc; ++i)
        step(argv[i]);
    return 0;
}
