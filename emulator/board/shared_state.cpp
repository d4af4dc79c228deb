#include "shared_state.h"

#include "board.h"
#include "own_file.h"
#include "state_file.h"
#include "user_memory.h"

#include "../model/clock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace emuboard {

namespace {

WarnOnce unusable, unreadable, unsaved;

// Kept open and mapped for the process; the lock is taken per transaction.
OwnFile state_file{true};
char *record_map = nullptr;     // the record, shared with every process using the file
unsigned mapped_generation = 0; // of state_file; 0: nothing mapped

// The record this process last saved or loaded, and the chip it came from
// or went to. While the mapping still holds exactly these bytes, no other
// process has changed the chip since, and that chip is already in the state
// they record: a load need not parse them again.
StateRecord known_record{};
const Ds3231Model *known_chip = nullptr;

void remember(const StateRecord &record, const Ds3231Model &chip) {
    known_record = record;
    known_chip = &chip;
}

void unmap() {
    if (record_map != nullptr)
        munmap(record_map, kStateRecordSize);
    record_map = nullptr;
    mapped_generation = 0;
    known_chip = nullptr;
}

// Maps the record of `fd` (locked), first bringing the file to the record's
// size; what a file of another length held (an older one, or a new empty
// one) goes to `text`. False with errno when it cannot.
bool map_record(int fd, std::string &text) {
    unmap();
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (st.st_size != static_cast<off_t>(kStateRecordSize)) {
        text.resize(static_cast<std::size_t>(st.st_size > 4096 ? 4096 : st.st_size));
        const ssize_t n = pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (ftruncate(fd, kStateRecordSize) != 0)
            return false;
    }
    void *p = mmap(nullptr, kStateRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    record_map = static_cast<char *>(p);
    mapped_generation = state_file.generation();
    return true;
}

} // namespace

bool SharedState::load(Ds3231Model &chip) {
    const auto &path = settings().state_path;
    if (path.empty())
        return true;
    const int fd = state_file.get(path, O_RDWR | O_CREAT);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        unusable("cannot use the state file " + path + ": " + std::strerror(errno));
        return false;
    }
    fd_ = fd;
    std::string text;
    if (mapped_generation != state_file.generation() && !map_record(fd, text)) {
        unusable("cannot use the state file " + path + ": " + std::strerror(errno));
        return false;
    }
    StateRecord record{};
    if (text.empty()) {
        if (!guarded_copy(record.data(), record_map, record.size())) {
            unmap(); // cut short under us: mapped afresh next time
            unusable("cannot use the state file " + path + ": it was cut short");
            return false;
        }
        if (known_chip == &chip && record == known_record)
            return true; // as this process left it
        text.assign(record.data(), record[0] == '\0' ? 0 : record.size());
    }
    if (text.empty())
        return true; // a new file: the chip as it powers up
    auto st = parse_state(text, Ds3231Model::monotonic_now(), clock_ns(CLOCK_REALTIME));
    if (st) {
        chip.restore(*st);
        if (text.size() == record.size())
            remember(record, chip);
    } else {
        unreadable("state file " + path + " is not readable, the chip starts afresh");
    }
    return true;
}

void SharedState::save(Ds3231Model &chip) const {
    if (fd_ < 0 || record_map == nullptr)
        return;
    const StateRecord record =
        state_record(chip.state(), Ds3231Model::monotonic_now(), clock_ns(CLOCK_REALTIME));
    if (guarded_copy(record_map, record.data(), record.size())) {
        remember(record, chip);
    } else {
        unmap();
        unsaved("cannot save the state file " + settings().state_path + ": it was cut short");
    }
}

SharedState::~SharedState() {
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
}

} // namespace emuboard
