#include "shared_state.h"

#include "board.h"
#include "real.h"
#include "state_file.h"

#include "../model/clock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace emuboard {

namespace {

WarnOnce unusable, unreadable, unsaved;

} // namespace

bool SharedState::load(Ds3231Model &chip) {
    const auto &path = settings().state_path;
    if (path.empty())
        return true;
    fd_ = real::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) {
        unusable("cannot use the state file " + path + ": " + std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = real::read(fd_, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    if (text.empty())
        return true; // a new file: the chip as it powers up
    auto st = parse_state(text, Ds3231Model::monotonic_now(), clock_ns(CLOCK_REALTIME));
    if (st)
        chip.restore(*st);
    else
        unreadable("state file " + path + " is not readable, the chip starts afresh");
    return true;
}

void SharedState::save(Ds3231Model &chip) const {
    if (fd_ < 0)
        return;
    std::string text =
        format_state(chip.state(), Ds3231Model::monotonic_now(), clock_ns(CLOCK_REALTIME));
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0 ||
        !real::write_all(fd_, text.data(), text.size()))
        unsaved("cannot save the state file " + settings().state_path + ": " +
                std::strerror(errno));
}

SharedState::~SharedState() {
    if (fd_ >= 0)
        real::close(fd_);
}

} // namespace emuboard
