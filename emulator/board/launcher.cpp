// emuboard: runs a command on the emulated board. It sets the board's
// environment (the preload library and its settings) and then replaces
// itself with the command, so the command keeps the launcher's pid.

#include "settings.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef EMUBOARD_INSTALLED_PRELOAD
#define EMUBOARD_INSTALLED_PRELOAD "../lib/clockdemo/libemuboard.so"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char *usage_text =
    "usage: emuboard [options] -- COMMAND [ARGS...]\n"
    "Runs COMMAND on the emulated board: a DS3231 on /dev/i2c-0 at 0x68,\n"
    "/etc/issue and /sys/class/gpio as the options say.\n"
    "\n"
    "  --issue TEXT        /etc/issue reads as TEXT              (EMUBOARD_ISSUE)\n"
    "  --no-issue          opening /etc/issue fails with ENOENT  (EMUBOARD_ISSUE_MISSING=1)\n"
    "  --speed X           chip seconds per real second, default 1 (EMUBOARD_SPEED)\n"
    "  --temperature C     degrees C in 0.25 steps, default 23.25 (EMUBOARD_TEMPERATURE)\n"
    "  --conv-ms N         temperature conversion time, default 125 (EMUBOARD_CONV_MS)\n"
    "  --state FILE        keep the chip in FILE between processes (EMUBOARD_STATE)\n"
    "  --transcript FILE   append one line per bus transaction    (EMUBOARD_TRANSCRIPT)\n"
    "  --fault KIND        open-enoent, open-eacces, slave-ebusy, xfer-eio, short-read\n"
    "                                                             (EMUBOARD_FAULT)\n"
    "  --fault-skip N      the first N events are unaffected      (EMUBOARD_FAULT_SKIP)\n"
    "  --fault-count N     then N events are affected, then it clears (EMUBOARD_FAULT_COUNT)\n"
    "  --bus N             the bus is /dev/i2c-N, default 0       (EMUBOARD_BUS)\n"
    "  --gpio-dir DIR      backing directory for /sys/class/gpio  (EMUBOARD_GPIO_DIR);\n"
    "                      default: a fresh directory, removed when COMMAND exits\n"
    "  --gpio-pins N       valid pins 0..N-1, default 2048        (EMUBOARD_GPIO_PINS)\n"
    "  --preload PATH      the preload library to inject\n"
    "  --help              this text\n";

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr,
                 "emuboard: %s\nusage: emuboard [options] -- COMMAND [ARGS...]"
                 " (emuboard --help tells more)\n",
                 message.c_str());
    std::exit(2);
}

void set(const char *name, const std::string &value) {
    if (setenv(name, value.c_str(), 1) != 0) {
        std::perror("emuboard: setenv");
        std::exit(2);
    }
}

std::string absolute(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return fs::path(buf).parent_path().string();
}

// The preload beside the launcher in the build tree, else the installed one.
std::string default_preload() {
    const fs::path dir = self_dir();
    const fs::path candidates[] = {dir / "libemuboard.so", dir / EMUBOARD_INSTALLED_PRELOAD};
    for (const auto &c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec))
            return c.lexically_normal().string();
    }
    return (dir / "libemuboard.so").string();
}

// A directory with empty export and unexport files, as sysfs offers them.
std::string make_gpio_dir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/emuboard-gpio-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::fprintf(stderr, "emuboard: cannot make a GPIO directory %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::exit(2);
    }
    std::string dir(buf.data());
    for (const char *name : {"/export", "/unexport"}) {
        std::FILE *f = std::fopen((dir + name).c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "emuboard: cannot make %s%s: %s\n", dir.c_str(), name,
                         std::strerror(errno));
            std::exit(2);
        }
        std::fclose(f);
    }
    return dir;
}

} // namespace

int main(int argc, char **argv) {
    using emuboard::parse_integer;
    std::optional<std::string> preload;
    std::optional<std::string> gpio_dir;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.substr(0, 2) != "--")
            break; // the command starts here
        std::string name(arg);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (name == "--no-issue") {
            if (value)
                usage_error("--no-issue takes no value");
            set("EMUBOARD_ISSUE_MISSING", "1");
            unsetenv("EMUBOARD_ISSUE");
            continue;
        }
        auto take = [&]() -> std::string {
            if (value)
                return *value;
            if (i + 1 >= argc)
                usage_error(name + " needs a value");
            return argv[++i];
        };
        if (name == "--issue") {
            set("EMUBOARD_ISSUE", take());
            unsetenv("EMUBOARD_ISSUE_MISSING");
        } else if (name == "--speed") {
            std::string v = take();
            if (!emuboard::parse_speed(v))
                usage_error("--speed wants a number >= 0, not '" + v + "'");
            set("EMUBOARD_SPEED", v);
        } else if (name == "--temperature") {
            std::string v = take();
            if (!emuboard::parse_temperature(v))
                usage_error("--temperature wants -128 to 127.75 in 0.25 steps, not '" + v + "'");
            set("EMUBOARD_TEMPERATURE", v);
        } else if (name == "--conv-ms") {
            std::string v = take();
            if (!parse_integer(v, 0, 3600000))
                usage_error("--conv-ms wants milliseconds, not '" + v + "'");
            set("EMUBOARD_CONV_MS", v);
        } else if (name == "--state") {
            set("EMUBOARD_STATE", absolute(take()));
        } else if (name == "--transcript") {
            set("EMUBOARD_TRANSCRIPT", absolute(take()));
        } else if (name == "--fault") {
            std::string v = take();
            if (!emuboard::parse_fault(v))
                usage_error("unknown fault kind '" + v + "'");
            set("EMUBOARD_FAULT", v);
        } else if (name == "--fault-skip" || name == "--fault-count") {
            std::string v = take();
            if (!parse_integer(v, 0, 1LL << 62))
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, then exit
                usage_error(name + " wants a count, not '" + v + "'");
            set(name == "--fault-skip" ? "EMUBOARD_FAULT_SKIP" : "EMUBOARD_FAULT_COUNT", v);
        } else if (name == "--bus") {
            std::string v = take();
            if (!parse_integer(v, 0, 1048575))
                usage_error("--bus wants a bus number, not '" + v + "'");
            set("EMUBOARD_BUS", v);
        } else if (name == "--gpio-dir") {
            gpio_dir = absolute(take());
        } else if (name == "--gpio-pins") {
            std::string v = take();
            if (!parse_integer(v, 1, 1 << 20))
                usage_error("--gpio-pins wants a count, not '" + v + "'");
            set("EMUBOARD_GPIO_PINS", v);
        } else if (name == "--preload") {
            preload = absolute(take());
        } else {
            usage_error("unknown option " + name);
        }
    }
    if (i >= argc)
        usage_error("no command given");

    const std::string lib = preload ? *preload : default_preload();
    const char *existing = std::getenv("LD_PRELOAD");
    set("LD_PRELOAD", existing != nullptr && *existing != '\0' ? lib + ":" + existing : lib);

    // A per-run directory inherited from an outer launcher stays with the
    // process that owns it; it is removed only by the pid recorded for it.
    std::string rundir;
    if (gpio_dir) {
        set("EMUBOARD_GPIO_DIR", *gpio_dir);
    } else if (const char *env = std::getenv("EMUBOARD_GPIO_DIR"); env == nullptr || *env == '\0') {
        rundir = make_gpio_dir();
        set("EMUBOARD_GPIO_DIR", rundir);
        set("EMUBOARD_RUNDIR", rundir);
        set("EMUBOARD_RUNDIR_OWNER", std::to_string(getpid()));
    }

    execvp(argv[i], argv + i);
    int err = errno;
    std::fprintf(stderr, "emuboard: cannot run %s: %s\n", argv[i], std::strerror(err));
    if (!rundir.empty()) {
        std::error_code ec;
        fs::remove_all(rundir, ec);
    }
    return err == ENOENT ? 127 : 126;
}
