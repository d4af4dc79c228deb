// The chip state shared through the state file of the settings: locked for
// one transaction, loaded at its start and saved at its end. The file stays
// open and its fixed-size record mapped (shared) for the process: a
// transaction costs a lock and an unlock, and reads and writes the record in
// place.
#pragma once

#include "../model/ds3231_model.h"

#include <optional>
#include <string>

namespace emuboard {

// Opens the state file at `path` for the board (read and write, created
// when missing, a planted link not followed: see open_unplanted); -1 with
// errno, and `*refused_link` set when it was a link refused.
int open_state_file(const std::string &path, bool create, bool *refused_link = nullptr);

// Why the file open on `fd` is not the board's to write, or nothing when it
// is: a regular file, empty or beginning as a state file of a version this
// board reads. It only reads the file. The text says what to do instead.
std::optional<std::string> state_file_problem(int fd);

// What to say of a state file that open_state_file could not open.
std::string state_open_problem(int err, bool refused_link);

class SharedState {
public:
    SharedState() = default;
    SharedState(const SharedState &) = delete;
    SharedState &operator=(const SharedState &) = delete;
    ~SharedState(); // releases the lock

    // Takes the lock and loads the chip; false when the file cannot be
    // used (the transaction then fails). Without a state file: true.
    bool load(Ds3231Model &chip);
    // Saves the chip back, if it was loaded from a file.
    void save(Ds3231Model &chip) const;

private:
    int fd_ = -1; // the state file's descriptor while locked
};

} // namespace emuboard
