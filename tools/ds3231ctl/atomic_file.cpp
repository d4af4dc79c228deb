/*
 * Replaces a file by filling a temporary beside it and renaming that over the target. A
 * FileReplacement goes through open(), any number of write() calls and one commit(), which share
 * the descriptor and the two paths; replace_file runs the three in that order. A non-empty
 * temporary_ is a name still to unlink and fd_ >= 0 a descriptor still to close, so discard() can
 * clean up from whatever state a step left.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ds3231ctl {

namespace {

// The folder part of a path ("." when it has none), in out.
bool folder_of(const char *path, std::array<char, PATH_MAX> &out) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(out.data(), out.size(), ".");
        return true;
    }
    // A slash at the very start is itself the folder: "/a" gives "/" (length 1), "/etc/a" gives
    // "/etc" (length 4).
    const auto length = slash == path ? std::size_t{1} : static_cast<std::size_t>(slash - path);
    if (length >= out.size())
        return false;
    std::memcpy(out.data(), path, length);
    out[length] = '\0';
    return true;
}

int sync_folder(const char *path) {
    std::array<char, PATH_MAX> folder{};
    if (!folder_of(path, folder))
        return -ENAMETOOLONG;
    // The rename changes the folder's entries, so it is the folder that has to be synced; fsync
    // takes a read-only descriptor.
    const int fd = ::open(folder.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int err = ::fsync(fd) == 0 ? 0 : -errno;
    (void)::close(fd);
    return err;
}

} // namespace

FileReplacement::~FileReplacement() { discard(); }

// Resets both members as it goes, so a second call, such as the destructor's after a failed
// commit(), does nothing.
void FileReplacement::discard() {
    if (fd_ >= 0)
        (void)::close(fd_);
    fd_ = -1;
    if (temporary_[0] != '\0')
        (void)::unlink(temporary_.data());
    temporary_[0] = '\0';
}

int FileReplacement::open(const char *path, mode_t mode) {
    discard();
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= target_.size())
        return -EINVAL;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    if (name[0] == '\0')
        return -EISDIR;
    struct stat st {};
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return -EISDIR;
        if (!S_ISREG(st.st_mode))
            return -EINVAL;
    }
    std::snprintf(target_.data(), target_.size(), "%s", path);
    // The slash counts: "/etc/a" keeps "/etc/" as prefix, "a" keeps nothing. The temporary so
    // lands in the target's folder, which rename needs to stay on one file system.
    const auto folder_length = static_cast<std::size_t>(name - path);
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    auto seed =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32U);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Bits 40 to 63 give the six hex digits; stepping the seed leads on to another name when
        // O_EXCL finds one taken.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const int n = std::snprintf(temporary_.data(), temporary_.size(), "%.*s.%s.%06x",
                                    static_cast<int>(folder_length), path, name,
                                    static_cast<unsigned>((seed >> 40U) & 0xFFFFFFU));
        if (n < 0 || static_cast<std::size_t>(n) >= temporary_.size()) {
            temporary_[0] = '\0';
            return -ENAMETOOLONG;
        }
        fd_ = ::open(temporary_.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd_ >= 0)
            return 0;
        if (errno != EEXIST) {
            const int err = -errno;
            // Emptied so that discard() does not unlink a name that was not created here.
            temporary_[0] = '\0';
            return err;
        }
    }
    temporary_[0] = '\0';
    return -EEXIST;
}

int FileReplacement::write(std::string_view data) const {
    if (fd_ < 0)
        return -EBADF;
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // write may take fewer bytes than it was given; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int FileReplacement::commit() {
    if (fd_ < 0)
        return -EBADF;
    if (::fsync(fd_) != 0) {
        // Saved first, since the close and unlink in discard() may change errno.
        const int err = -errno;
        discard();
        return err;
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || ::rename(temporary_.data(), target_.data()) != 0) {
        const int err = -errno;
        discard();
        return err;
    }
    temporary_[0] = '\0';
    // The new name is in place; a failed sync of the folder only means it
    // may not survive a crash yet, which the caller hears of.
    return sync_folder(target_.data());
}

int replace_file(const char *path, std::string_view data, mode_t mode) {
    FileReplacement file;
    if (const int err = file.open(path, mode); err != 0)
        return err;
    if (const int err = file.write(data); err != 0)
        return err;
    return file.commit();
}

} // namespace ds3231ctl
