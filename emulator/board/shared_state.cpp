#include "shared_state.h"

#include "board.h"
#include "board_time.h"
#include "own_file.h"
#include "state_file.h"
#include "user_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace emuboard {

namespace {

WarnOnce unusable, unreadable, unsaved;

// A FIFO or a terminal put in the file's place neither blocks the open nor
// becomes the controlling terminal; state_file_problem then refuses it.
constexpr int kStateOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;

constexpr std::string_view kWhatToDo =
    "; it is left as it is: name a new file, an empty one or a state file the board wrote";

// Why a file whose first bytes are `head` is not a state file to use.
std::string foreign_problem(std::string_view head) {
    std::string why;
    if (state_file_kind(head) == StateFileKind::other_version)
        why = "it is a state file of another version (" +
              std::string(head.substr(0, head.find('\n'))) + "), which this board does not read";
    else
        why = "it is not a state file of the board (it does not begin with \"" +
              std::string(state_file_header()) + "\")";
    return why + std::string(kWhatToDo);
}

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

// Maps the record of `fd` (locked), once state_file_problem allows it. A
// state file of another length (an older board's) goes to `text` and is cut
// to the record; an empty one gets `chip` as it stands. Nothing, or why the
// file cannot be used.
std::optional<std::string> map_record(int fd, Ds3231Model &chip, std::string &text) {
    unmap();
    if (auto problem = state_file_problem(fd))
        return problem;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (st.st_size > 0 && st.st_size != static_cast<off_t>(kStateRecordSize)) {
        text.resize(static_cast<std::size_t>(st.st_size > 4096 ? 4096 : st.st_size));
        const ssize_t n = pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    if (st.st_size == 0) {
        // Written at once, so that the file is never a record of nothing.
        const StateRecord record =
            state_record(chip.state(), Ds3231Model::monotonic_now(), board_time::true_real_ns());
        if (pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
            return std::strerror(errno);
        remember(record, chip);
    } else if (st.st_size != static_cast<off_t>(kStateRecordSize) &&
               ftruncate(fd, kStateRecordSize) != 0) {
        return std::strerror(errno);
    }
    void *p = mmap(nullptr, kStateRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return std::strerror(errno);
    record_map = static_cast<char *>(p);
    mapped_generation = state_file.generation();
    return std::nullopt;
}

} // namespace

int open_state_file(const std::string &path, bool create, bool *refused_link) {
    return open_unplanted(path, kStateOpenFlags | (create ? O_CREAT : 0), 0644, refused_link);
}

std::optional<std::string> state_file_problem(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::string("cannot look at it: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file" + std::string(kWhatToDo);
    std::array<char, kStateHeadSize> head{};
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    if (n < 0)
        return std::string("cannot read it: ") + std::strerror(errno);
    const std::string_view text(head.data(), static_cast<std::size_t>(n));
    const StateFileKind kind = state_file_kind(text);
    if (kind == StateFileKind::empty || kind == StateFileKind::board)
        return std::nullopt;
    return foreign_problem(text);
}

std::string state_open_problem(int err, bool refused_link) {
    if (refused_link)
        return "it is a symbolic link in a world-writable sticky directory that belongs to "
               "another user, so it is not followed: name a file of your own, or the file it "
               "points to";
    if (err == EISDIR)
        return "it is a directory";
    return std::strerror(err);
}

bool SharedState::load(Ds3231Model &chip) {
    const auto &path = settings().state_path;
    if (path.empty())
        return true;
    bool refused_link = false;
    const int fd = state_file.get(path, kStateOpenFlags | O_CREAT, &refused_link);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        const int err = errno;
        unusable("cannot use the state file " + path + ": " +
                 state_open_problem(err, refused_link));
        return false;
    }
    fd_ = fd;
    std::string text;
    if (mapped_generation != state_file.generation()) {
        if (auto problem = map_record(fd, chip, text)) {
            unusable("cannot use the state file " + path + ": " + *problem);
            return false;
        }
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
        text.assign(record.data(), record.size());
    }
    auto st = parse_state(text, Ds3231Model::monotonic_now(), board_time::true_real_ns());
    if (st) {
        chip.restore(*st);
        if (text.size() == record.size())
            remember(record, chip);
    } else if (state_file_kind(text) != StateFileKind::board) {
        // Written over by something else while mapped: left to it.
        unmap();
        unusable("cannot use the state file " + path + ": " + foreign_problem(text));
        return false;
    } else {
        unreadable("state file " + path + " is not readable, the chip starts afresh");
    }
    return true;
}

void SharedState::save(Ds3231Model &chip) const {
    if (fd_ < 0 || record_map == nullptr)
        return;
    const StateRecord record =
        state_record(chip.state(), Ds3231Model::monotonic_now(), board_time::true_real_ns());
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
