// The platform check's reading of /etc/issue, over any bytes: the result is
// -1, 'R' or 'J' as the first word decides, the echo is exactly that word and
// the line end, and the reading never runs past its buffer or hangs.
#include "platform_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int input_fd = -1;  // the /etc/issue stand-in, refilled for each input
int output_fd = -1; // standard output's stand-in, to read the echo back

// What the check must say about `data`, worked out independently: the word
// ends at the first blank, at the end of the data, or after 24 bytes.
struct Expected {
    int result;
    std::string echo;
};

Expected expected_for(const std::uint8_t *data, std::size_t size) {
    std::size_t length = 0;
    while (length < devconfig::kIssueWordCapacity && length < size && data[length] != ' ')
        ++length;
    std::string echo(reinterpret_cast<const char *>(data), length);
    echo += "\r\n";
    if (length < 5)
        return {devconfig::kPlatformUnknown, echo + "Unrecognizable\r\n"};
    const bool raspbian = length >= 6 && std::memcmp(data, "Raspbi", 6) == 0;
    return {raspbian ? devconfig::kPlatformRaspbian : devconfig::kPlatformOther, echo};
}

[[noreturn]] void fail(const char *what, int got, const std::string &echo) {
    std::fprintf(stderr, "platform check: %s (result %d, echo of %zu bytes)\n", what, got,
                 echo.size());
    std::abort();
}

std::string read_echo() {
    std::fflush(stdout);
    const off_t end = ::lseek(output_fd, 0, SEEK_CUR);
    std::string echo(static_cast<std::size_t>(end > 0 ? end : 0), '\0');
    if (!echo.empty() && ::pread(output_fd, echo.data(), echo.size(), 0) < 0)
        std::abort();
    return echo;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    input_fd = ::memfd_create("issue", 0);
    output_fd = ::memfd_create("stdout", 0);
    if (input_fd < 0 || output_fd < 0)
        std::abort();
    // The check echoes through stdio's stdout: send it to the memfd.
    std::fflush(stdout);
    if (::dup2(output_fd, STDOUT_FILENO) < 0)
        std::abort();
    ::close(output_fd);
    output_fd = STDOUT_FILENO;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (::ftruncate(input_fd, 0) != 0 || ::lseek(input_fd, 0, SEEK_SET) != 0)
        std::abort();
    if (size > 0 && ::write(input_fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    if (::lseek(input_fd, 0, SEEK_SET) != 0)
        std::abort();
    std::fflush(stdout);
    if (::ftruncate(output_fd, 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0)
        std::abort();

    const int got = devconfig::check_issue_word(input_fd);
    const std::string echo = read_echo();
    const Expected want = expected_for(data, size);
    if (got != devconfig::kPlatformUnknown && got != devconfig::kPlatformRaspbian &&
        got != devconfig::kPlatformOther)
        fail("result outside -1, 'R', 'J'", got, echo);
    if (got != want.result)
        fail("result differs from the first word's", got, echo);
    if (echo != want.echo)
        fail("echo differs from the first word and its line end", got, echo);
    return 0;
}
