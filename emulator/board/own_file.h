// A file the board keeps open for itself across calls (the state file, the
// transcript), so that a transaction costs no open and close. The
// descriptor is close-on-exec and placed high, out of the numbers programs
// use; when the program closes it or moves another file onto it, the board
// notices and opens its file again.
#pragma once

#include <sys/types.h>

#include <string>

namespace emuboard {

// open(2) of `path` with `flags` (close-on-exec added), except that a
// symbolic link named in the path is followed only where the kernel's
// protected_symlinks rule allows it, whatever the system's setting says: in
// a world-writable sticky directory (/tmp) the link must belong to this
// user or to the directory's owner, so that another user cannot point the
// board at a file of someone else's. -1 with errno; a link refused gives
// EACCES and sets `*refused_link` when it is given.
int open_unplanted(const std::string &path, int flags, mode_t mode, bool *refused_link = nullptr);

class OwnFile {
public:
    // `per_process`: a forked child opens its own (a lock held through a
    // shared open file would not keep parent and child apart).
    explicit OwnFile(bool per_process) : per_process_(per_process) {}
    OwnFile(const OwnFile &) = delete;
    OwnFile &operator=(const OwnFile &) = delete;

    // The descriptor on `path`, opened with `flags` (by open_unplanted,
    // which sets `*refused_link`) at the first use; -1 with errno when it
    // cannot be opened. Callers serialise their use.
    int get(const std::string &path, int flags, bool *refused_link = nullptr);

    // Counts the opens: what a caller keeps about the file (a mapping)
    // belongs to the open it was made for.
    unsigned generation() const { return generation_; }

private:
    bool per_process_;
    int fd_ = -1;
    pid_t pid_ = 0;
    unsigned generation_ = 0;
};

} // namespace emuboard
