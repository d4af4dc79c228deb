// Replacing a file in one step, for the files ds3231ctl keeps (its
// calibration record, its metrics): the new contents go to a temporary file
// in the same folder, are synced to the disk and renamed over the old name,
// and the folder is synced last. A reader sees the old file or the new one,
// never a part of either; a crash at any point leaves the old file whole
// (and at worst a temporary beside it).
//
// The temporary is named ".NAME.XXXXXX" beside NAME: hidden, and not ending
// in NAME's suffix, so that a reader that picks files by suffix (the node
// exporter's *.prom) never takes it for one of its own.
#pragma once

#include <sys/types.h>

#include <array>
#include <climits>
#include <string_view>

namespace ds3231ctl {

class FileReplacement {
public:
    FileReplacement() = default;
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;
    // Removes the temporary unless commit() renamed it.
    ~FileReplacement();

    // Creates the temporary beside `path` with `mode` (less the umask).
    // 0; -EISDIR when `path` is a folder, -EINVAL when it is another kind of
    // file that is not a regular one (a device, a FIFO, a socket) or when
    // the name is empty or too long; -errno of open (-ENOENT: no folder).
    int open(const char *path, mode_t mode);
    // Appends to the temporary. 0 or -errno.
    int write(std::string_view data) const;
    // Syncs the temporary, renames it over the path and syncs the folder.
    // 0 or -errno; on failure the file at the path is as it was.
    int commit();
    // The temporary's path while there is one, else "".
    const char *temporary() const { return temporary_.data(); }

private:
    void discard();

    std::array<char, PATH_MAX> target_{};
    std::array<char, PATH_MAX> temporary_{};
    int fd_ = -1;
};

// open(), write() and commit() at once.
int replace_file(const char *path, std::string_view data, mode_t mode);

} // namespace ds3231ctl
