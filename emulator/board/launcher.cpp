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
    std::optional<std::string> preload;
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
        const emuboard::Setting *row = emuboard::find_option(name);
        if (row == nullptr)
            usage_error("unknown option " + name);
        if (row->option == "--help") {
            std::fputs(emuboard::usage_text().c_str(), stdout);
            return 0;
        }
        std::string v = "1";
        if (row->kind == emuboard::Kind::flag) {
            if (value)
                usage_error(name + " takes no value");
        } else if (value) {
            v = *value;
        } else if (i + 1 < argc) {
            v = argv[++i];
        } else {
            usage_error(name + " needs a value");
        }
        if (!emuboard::parse_value(*row, v))
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, then exit
            usage_error(name + " wants " + emuboard::expectation(*row) + ", not '" + v + "'");
        if (row->kind == emuboard::Kind::path)
            v = absolute(v);
        if (row->option == "--preload")
            preload = v;
        else
            set(std::string(row->variable).c_str(), v);
        if (!row->clears.empty())
            unsetenv(std::string(row->clears).c_str());
    }
    if (i >= argc)
        usage_error("no command given");

    const std::string lib = preload ? *preload : default_preload();
    const char *existing = std::getenv("LD_PRELOAD");
    set("LD_PRELOAD", existing != nullptr && *existing != '\0' ? lib + ":" + existing : lib);

    // A per-run directory inherited from an outer launcher stays with the
    // process that owns it; it is removed only by the pid recorded for it.
    std::string rundir;
    if (const char *env = std::getenv("EMUBOARD_GPIO_DIR"); env == nullptr || *env == '\0') {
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
