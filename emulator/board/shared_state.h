// The chip state shared through the state file of the settings: locked for
// one transaction, loaded at its start and saved at its end. The file stays
// open and its fixed-size record mapped (shared) for the process: a
// transaction costs a lock and an unlock, and reads and writes the record in
// place.
#pragma once

#include "../model/ds3231_model.h"

namespace emuboard {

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
