// Runs the layer's pin calls given on the command line, in order, and
// prints one line per call with its result. Started by gpio_cdev_test on the
// emulated board, once per backend.
//
//   gpio_layer_probe OP ARGS... [OP ARGS...]
//     use CHIP | mode P M | write P V | read P | sysfs CHIP LINE | exit
//     export N    (the kernel's answer to writing N to /sys/class/gpio/export)
//     exit-on-signal P   (waits until a timer's handler has run
//                  DEV_ModuleExit; then "READ free" or "READ held": the
//                  layer's read of P, and whether the chip shows P held)
//
// "use -" selects sysfs again. Bad usage exits 2.
#include "DEV_Config.h"
#include "gpio_chip.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr, "gpio_layer_probe: %s\n", why);
    std::exit(2);
}

long number(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        usage("bad number");
    return n;
}

// 0, or the negative errno of the open or of the write.
int export_answer(const char *number) {
    const int fd = ::open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const ssize_t n = ::write(fd, number, std::strlen(number));
    const int result = n < 0 ? -errno : 0;
    ::close(fd);
    return result;
}

volatile sig_atomic_t module_exit_ran = 0;

void module_exit_on_signal(int) {
    DEV_ModuleExit();
    module_exit_ran = 1;
}

// DEV_ModuleExit from a handler while the main flow runs. The main flow
// makes no GPIO call meanwhile: the emulated board's close of a line
// request takes a lock that its GPIO ioctls hold, so a handler's close
// during one of them would wait for itself.
void exit_on_signal(uint16_t pin, const char *chip_name) {
    struct sigaction action {};
    action.sa_handler = module_exit_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    const itimerval in_20ms{{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &in_20ms, nullptr);
    while (module_exit_ran == 0) {}
    const int read = DEV_Digital_Read(pin);
    gpio_chip chip{-1};
    gpio_line_info info{};
    const char *state = "unknown"; // the chip could not tell
    if (gpio_chip_open_named(&chip, chip_name) == 0 && gpio_chip_line_info(&chip, pin, &info) == 0)
        state = (info.flags & GPIO_LINE_USED) != 0 ? "held" : "free";
    gpio_chip_close(&chip);
    std::printf("%d %s\n", read, state);
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc;) {
        const std::string op = argv[i];
        auto arg = [&](int k) -> const char * {
            if (i + k >= argc)
                usage("missing argument");
            return argv[i + k];
        };
        auto pin = [&](int k) { return static_cast<uint16_t>(number(arg(k))); };
        if (op == "use") {
            const char *chip = arg(1);
            std::printf("%d\n", DEV_GPIO_Use_Chip(std::strcmp(chip, "-") == 0 ? nullptr : chip));
            i += 2;
        } else if (op == "mode") {
            std::printf("%d\n", DEV_GPIO_Request(pin(1), pin(2)));
            i += 3;
        } else if (op == "write") {
            DEV_Digital_Write(pin(1), static_cast<uint8_t>(number(arg(2))));
            std::printf("-\n");
            i += 3;
        } else if (op == "read") {
            std::printf("%d\n", DEV_Digital_Read(pin(1)));
            i += 2;
        } else if (op == "sysfs") {
            std::printf("%d\n", DEV_GPIO_Sysfs_Number(arg(1), pin(2)));
            i += 3;
        } else if (op == "export") {
            std::printf("%d\n", export_answer(arg(1)));
            i += 2;
        } else if (op == "exit-on-signal") {
            exit_on_signal(pin(1), "gpiochip0");
            i += 2;
        } else if (op == "exit") {
            DEV_ModuleExit();
            std::printf("-\n");
            i += 1;
        } else {
            usage("unknown operation");
        }
    }
    return 0;
}
