/*
 * Holds the master of a pseudo-terminal and keeps the slave only as a path, which the code under
 * test opens itself. Bytes travel through the master, while line settings and the count of unread
 * input go through a short-lived SlaveFd opened for each call. stty_all runs stty on such a path
 * and splits its listing into sets, and StderrCapture swaps descriptor 2 for a memory file until
 * its text is asked for.
 */
#include "pty.h"

#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#ifndef STTY_PROGRAM
#error "STTY_PROGRAM must name the stty executable"
#endif

namespace uarttest {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor of the test's own on the slave, closed on every path.
class SlaveFd {
public:
    explicit SlaveFd(const std::string &path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
    }
    ~SlaveFd() { ::close(fd_); }
    SlaveFd(const SlaveFd &) = delete;
    SlaveFd &operator=(const SlaveFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Never negative, because poll takes a negative timeout as no limit; less than a millisecond left
// counts as 0.
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

Pty::Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        throw std::runtime_error("posix_openpt failed");
    char name[128];
    // A constructor that throws gets no destructor call, so the failure branch closes the master
    // itself.
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        throw std::runtime_error("cannot prepare the pseudo-terminal slave");
    }
    slave_ = name;
}

Pty::~Pty() { close_master(); }

void Pty::close_master() {
    // The -1 left behind makes a second call, such as the destructor's after an explicit close, do
    // nothing.
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void Pty::send(const std::string &text) const {
    std::size_t done = 0;
    while (done < text.size()) {
        // One write may take only part of the text; done marks where the next resumes.
        ssize_t n = ::write(master_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to the master failed");
        done += static_cast<std::size_t>(n);
    }
}

std::string Pty::receive(std::size_t count, std::chrono::milliseconds deadline) const {
    std::string got;
    const auto end = Clock::now() + deadline;
    while (got.size() < count) {
        pollfd p{master_, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(end));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if ((p.revents & POLLIN) == 0) {
            // No slave open (yet, or any more): wait for one to appear.
            ::usleep(5000);
            continue;
        }
        char buf[256];
        // Asks only for what is still missing, so surplus bytes stay queued for the next call: a
        // count of 300 takes at most 256 bytes, then the rest.
        ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - got.size()));
        if (n < 0 && (errno == EINTR || errno == EIO))
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int Pty::pending_input() const {
    SlaveFd fd(slave_);
    int n = -1;
    if (::ioctl(fd.get(), FIONREAD, &n) != 0)
        return -1;
    return n;
}

bool Pty::wait_pending(int count, std::chrono::milliseconds deadline) const {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (pending_input() >= count)
            return true;
        ::usleep(2000);
    }
    // This last look catches bytes that came during the final sleep, and gives a zero deadline one
    // check.
    return pending_input() >= count;
}

termios Pty::attrs() const {
    SlaveFd fd(slave_);
    termios t{};
    if (::tcgetattr(fd.get(), &t) != 0)
        throw std::runtime_error("tcgetattr on the slave failed");
    return t;
}

void Pty::set_attrs(const termios &t) const {
    SlaveFd fd(slave_);
    if (::tcsetattr(fd.get(), TCSANOW, &t) != 0)
        throw std::runtime_error("tcsetattr on the slave failed");
}

SttyView stty_all(const std::string &path) {
    testsupport::Result r = testsupport::run({STTY_PROGRAM, "-F", path, "-a"});
    if (r.exit_code != 0)
        throw std::runtime_error("stty failed: " + r.err);
    // One pass fills both sets: a semicolon or line feed ends an item, and a space also ends a
    // word. "speed 9600 baud;" gives that item without its semicolon and the words "speed", "9600"
    // and "baud".
    SttyView v;
    v.raw = r.out;
    std::string item;
    auto flush_item = [&] {
        auto b = item.find_first_not_of(' ');
        auto e = item.find_last_not_of(' ');
        if (b != std::string::npos)
            v.items.insert(item.substr(b, e - b + 1));
        item.clear();
    };
    std::string word;
    for (char c : r.out) {
        if (c == ';' || c == '\n')
            flush_item();
        else
            item += c;
        if (c == ' ' || c == ';' || c == '\n') {
            if (!word.empty())
                v.words.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // Text that does not end in a separator leaves its last item and word pending.
    flush_item();
    if (!word.empty())
        v.words.insert(word);
    return v;
}

StderrCapture::StderrCapture() {
    // Text buffered before the capture must reach the old standard error, not the sink.
    std::fflush(stderr);
    sink_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
    saved_ = ::dup(STDERR_FILENO);
    if (sink_ < 0 || saved_ < 0 || ::dup2(sink_, STDERR_FILENO) < 0)
        throw std::runtime_error("cannot capture standard error");
}

StderrCapture::~StderrCapture() { (void)text(); }

std::string StderrCapture::text() {
    if (done_)
        return text_;
    done_ = true;
    // Flushed while descriptor 2 is still the sink, or buffered text would miss the capture.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    char buf[512];
    ssize_t n;
    ::lseek(sink_, 0, SEEK_SET);
    // Descriptor 2 shared the sink's file offset, so without the rewind reading would start after
    // the captured text.
    while ((n = ::read(sink_, buf, sizeof buf)) > 0)
        text_.append(buf, static_cast<std::size_t>(n));
    ::close(sink_);
    return text_;
}

} // namespace uarttest
