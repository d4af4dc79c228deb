// Copies between the board and memory the program under test handed in; a
// bad address gives false (EFAULT) instead of a crash, as the kernel's own
// copies do.
//
// A copy is a plain memory copy watched by the board's SIGSEGV and SIGBUS
// handler: a fault inside it ends the copy, which then fails; a fault
// anywhere else goes on to whatever handled the signal before. No system
// call is made. Where the handler cannot be installed (or a program
// replaced it, which the board checks at its first copy) the copies go
// through process_vm_readv/writev, one call per copy, and through a pipe
// where the system has no such call (qemu-user).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>

namespace emuboard {

bool copy_from_user(void *dst, const void *src, std::size_t n);
bool copy_to_user(void *dst, const void *src, std::size_t n);

// Several buffers in one go: `local[i]` and `remote[i]` have the same
// length; false when any remote byte cannot be reached.
bool copy_from_user(std::span<const iovec> local, std::span<const iovec> remote);
bool copy_to_user(std::span<const iovec> local, std::span<const iovec> remote);

// A copy between two places either of which may fault (a shared mapping of
// a file another process may cut short): false when one did.
bool guarded_copy(void *dst, const void *src, std::size_t n);

// This process's id, read once per process (a forked child reads its own).
pid_t self_pid();

} // namespace emuboard
