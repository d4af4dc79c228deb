#include "user_memory.h"

#include "real.h"

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace emuboard {

namespace {

std::atomic<pid_t> cached_pid{0};

// A child must not use its parent's id.
__attribute__((constructor)) void forget_pid_in_children() {
    pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
}

// ---- copies watched by a fault handler --------------------------------------

thread_local sigjmp_buf *copy_escape = nullptr; // set while this thread copies
struct sigaction previous_segv {
}, previous_bus{};

void on_fault(int sig, siginfo_t *info, void *context) {
    if (sigjmp_buf *escape = copy_escape) {
        copy_escape = nullptr;
        siglongjmp(*escape, 1);
    }
    // Not the board's: what handled the signal before does.
    const struct sigaction &previous = sig == SIGBUS ? previous_bus : previous_segv;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: a fault happens again on return, now with it; a
    // signal someone sent is sent again.
    sigaction(sig, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0)
        raise(sig);
}

bool install_handler() {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &previous_segv) != 0)
        return false;
    if (sigaction(SIGBUS, &sa, &previous_bus) != 0) {
        sigaction(SIGSEGV, &previous_segv, nullptr);
        return false;
    }
    // A sanitizer runtime may keep its own handler in place: check.
    struct sigaction now {};
    return sigaction(SIGSEGV, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
           now.sa_sigaction == on_fault;
}

// Installed at the first copy of the process.
bool handler_installed() {
    static const bool installed = install_handler();
    return installed;
}

// Uninstrumented: the addresses are checked by the fault itself, not by a
// sanitizer's shadow memory. A machine word at a time when both ends are
// aligned so (a state record and its mapping), else byte by byte.
__attribute__((no_sanitize("address", "undefined"), noinline)) void
raw_copy(volatile unsigned char *dst, const volatile unsigned char *src, std::size_t n) {
    using Word = std::uintptr_t;
    if (((reinterpret_cast<std::uintptr_t>(dst) | reinterpret_cast<std::uintptr_t>(src)) %
         alignof(Word)) == 0) {
        // Through void: the alignment was checked just above.
        auto *d = static_cast<volatile Word *>(static_cast<volatile void *>(dst));
        const auto *s = static_cast<const volatile Word *>(static_cast<const volatile void *>(src));
        for (; n >= sizeof(Word); n -= sizeof(Word))
            *d++ = *s++;
        dst = static_cast<volatile unsigned char *>(static_cast<volatile void *>(d));
        src = static_cast<const volatile unsigned char *>(static_cast<const volatile void *>(s));
    }
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = src[i];
}

bool watched_copy(void *dst, const void *src, std::size_t n) {
    sigjmp_buf escape;
    if (sigsetjmp(escape, 0) != 0)
        return false; // the handler came back here: a fault
    copy_escape = &escape;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    raw_copy(static_cast<volatile unsigned char *>(dst),
             static_cast<const volatile unsigned char *>(src), n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy_escape = nullptr;
    return true;
}

// ---- copies through the kernel ----------------------------------------------

// False once the system refused process_vm_readv/writev (qemu-user has no
// such call; a security policy may forbid it): the pipe then checks.
std::atomic<bool> vm_calls_work{true};

// Copies through a pipe of its own: the kernel checks the addresses and
// answers EFAULT instead of the program crashing. A page at a time, which
// a pipe always holds.
bool copy_through_pipe(void *dst, const void *src, std::size_t n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::memcpy(dst, src, n); // no descriptors left to check with
        return true;
    }
    bool ok = true;
    auto *out = static_cast<char *>(dst);
    const auto *in = static_cast<const char *>(src);
    while (ok && n > 0) {
        const std::size_t chunk = std::min<std::size_t>(n, 4096);
        ok = real::write(p[1], in, chunk) == static_cast<ssize_t>(chunk) &&
             real::read(p[0], out, chunk) == static_cast<ssize_t>(chunk);
        in += chunk;
        out += chunk;
        n -= chunk;
    }
    real::close(p[0]);
    real::close(p[1]);
    return ok;
}

std::size_t total(std::span<const iovec> v) {
    std::size_t n = 0;
    for (const auto &i : v)
        n += i.iov_len;
    return n;
}

// One process_vm_readv or process_vm_writev over the buffers.
bool copy(bool from_user, std::span<const iovec> local, std::span<const iovec> remote) {
    const std::size_t n = total(remote);
    if (n == 0)
        return true;
    for (const auto &r : remote)
        if (r.iov_len != 0 && r.iov_base == nullptr)
            return false;
    if (handler_installed()) {
        bool ok = true;
        for (std::size_t i = 0; ok && i < remote.size(); ++i)
            ok = from_user ? watched_copy(local[i].iov_base, remote[i].iov_base, local[i].iov_len)
                           : watched_copy(remote[i].iov_base, local[i].iov_base, local[i].iov_len);
        return ok;
    }
    if (vm_calls_work.load(std::memory_order_relaxed)) {
        const ssize_t done = from_user ? process_vm_readv(self_pid(), local.data(), local.size(),
                                                          remote.data(), remote.size(), 0)
                                       : process_vm_writev(self_pid(), local.data(), local.size(),
                                                           remote.data(), remote.size(), 0);
        if (done == static_cast<ssize_t>(n))
            return true;
        if (done >= 0 || errno == EFAULT)
            return false;
        vm_calls_work.store(false, std::memory_order_relaxed); // ENOSYS, EPERM
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < remote.size(); ++i)
        ok = from_user ? copy_through_pipe(local[i].iov_base, remote[i].iov_base, local[i].iov_len)
                       : copy_through_pipe(remote[i].iov_base, local[i].iov_base, local[i].iov_len);
    return ok;
}

} // namespace

bool guarded_copy(void *dst, const void *src, std::size_t n) {
    if (!handler_installed()) {
        std::memcpy(dst, src, n);
        return true;
    }
    return watched_copy(dst, src, n);
}

pid_t self_pid() {
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool copy_from_user(std::span<const iovec> local, std::span<const iovec> remote) {
    return copy(true, local, remote);
}

bool copy_to_user(std::span<const iovec> local, std::span<const iovec> remote) {
    return copy(false, local, remote);
}

bool copy_from_user(void *dst, const void *src, std::size_t n) {
    const iovec local{dst, n};
    const iovec remote{const_cast<void *>(src), n};
    return copy(true, {&local, 1}, {&remote, 1});
}

bool copy_to_user(void *dst, const void *src, std::size_t n) {
    const iovec local{const_cast<void *>(src), n};
    const iovec remote{dst, n};
    return copy(false, {&local, 1}, {&remote, 1});
}

} // namespace emuboard
