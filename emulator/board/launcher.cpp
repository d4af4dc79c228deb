// emuboard: runs a command on the emulated board. It sets the board's
// environment (the preload library and its settings) and then replaces
// itself with the command, so the command keeps the launcher's pid.

#include "board.h"
#include "board_time.h"
#include "settings.h"
#include "shared_state.h"
#include "state_file.h"
#include "tcxo_residual.h"
#include "transfer.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr,
                 "emuboard: %s\nusage: emuboard [options] -- COMMAND [ARGS...]"
                 " (emuboard --help tells more)\n",
                 message.c_str());
    std::exit(2);
}

// Why a file `path` that does not exist could not be created.
std::optional<std::string> creation_problem(const std::string &path) {
    std::error_code ec;
    const std::string dir = fs::path(path).parent_path().string();
    if (!fs::is_directory(dir, ec))
        return "there is no directory " + dir;
    if (access(dir.c_str(), W_OK) != 0)
        return "cannot create files in " + dir + ": " + std::strerror(errno);
    return std::nullopt;
}

// Why the command could not use `path` as the setting wants it, or nothing
// when it can.
std::optional<std::string> path_problem(emuboard::PathRule rule, const std::string &path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    const bool exists = fs::exists(st);
    switch (rule) {
    case emuboard::PathRule::none:
        break;
    case emuboard::PathRule::new_file: {
        if (fs::is_directory(st))
            return "it is a directory";
        if (exists)
            return access(path.c_str(), R_OK | W_OK) == 0
                       ? std::nullopt
                       : std::optional<std::string>("cannot write it: " +
                                                    std::string(std::strerror(errno)));
        return creation_problem(path);
    }
    case emuboard::PathRule::state_file: {
        // The open is the check: what is looked at is the file opened, and
        // nothing about it is changed.
        bool refused_link = false;
        const int fd = emuboard::open_state_file(path, false, &refused_link);
        if (fd >= 0) {
            auto problem = emuboard::state_file_problem(fd);
            close(fd);
            return problem;
        }
        const int err = errno;
        if (refused_link || err == EISDIR)
            return emuboard::state_open_problem(err, refused_link);
        if (err != ENOENT)
            return "cannot write it: " + std::string(std::strerror(err));
        return creation_problem(path); // the board creates it
    }
    case emuboard::PathRule::existing:
        if (!fs::is_regular_file(st))
            return exists ? "it is not a file" : "it does not exist";
        break;
    case emuboard::PathRule::gpio_backing:
        if (!fs::is_directory(st))
            return exists ? "it is not a directory" : "it does not exist";
        for (const char *name : {"export", "unexport"})
            if (!fs::is_regular_file(fs::path(path) / name, ec))
                return "it has no file " + std::string(name) + " (as /sys/class/gpio has)";
        break;
    }
    return std::nullopt;
}

[[noreturn]] void path_error(std::string_view option, const std::string &path,
                             const std::string &problem) {
    std::fprintf(stderr, "emuboard: %.*s %s: %s\n", static_cast<int>(option.size()), option.data(),
                 path.c_str(), problem.c_str());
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

constexpr std::string_view kGpioDirPrefix = "emuboard-gpio-";

std::string temp_root() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Per-run directories are named emuboard-gpio-<pid>-XXXXXX after the process
// that owns them. One whose process is gone was left behind by a command
// that did not end normally (killed by a signal, SIGPIPE in a pipeline):
// the next launcher removes it. One whose pid now belongs to another
// process stays until that one ends too.
void remove_orphaned_gpio_dirs(const std::string &root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kGpioDirPrefix, 0) != 0)
            continue;
        const std::string_view rest = std::string_view(name).substr(kGpioDirPrefix.size());
        pid_t owner = 0;
        auto [p, perr] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (perr != std::errc{} || owner <= 0 || p == rest.data() + rest.size() || *p != '-')
            continue;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        if (kill(owner, 0) == 0 || errno != ESRCH)
            continue; // alive (or not ours to ask about)
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

// A directory with empty export and unexport files, as sysfs offers them.
std::string make_gpio_dir() {
    const std::string root = temp_root();
    remove_orphaned_gpio_dirs(root);
    std::string pattern =
        root + "/" + std::string(kGpioDirPrefix) + std::to_string(getpid()) + "-XXXXXX";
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

// The true time the chip of the state file was last saved at (0: none), so
// that a run's board time starts no earlier.
std::int64_t state_file_time(const std::string &path) {
    if (path.empty())
        return 0;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const auto st = emuboard::parse_state(text.str(), 0, 0);
    return st ? st->at_ns : 0;
}

bool read_text(const std::string &path, std::string &text) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    return !in.bad();
}

} // namespace

int main(int argc, char **argv) {
    std::optional<std::string> preload;
    std::optional<long long> power_loss;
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
        if (row->kind == emuboard::Kind::path ||
            (row->kind == emuboard::Kind::residual && !emuboard::is_cubic_residual(v)))
            v = absolute(v);
        if (row->option == "--preload")
            preload = v;
        else if (row->option == "--power-loss")
            power_loss = std::stoll(v);
        else
            set(std::string(row->variable).c_str(), v);
        if (!row->clears.empty())
            unsetenv(std::string(row->clears).c_str());
    }
    if (i >= argc)
        usage_error("no command given");

    // The INT/SQW pin must be a line of the chip, which the other settings
    // place, whether from an option or inherited.
    if (const char *pin = std::getenv("EMUBOARD_INT_GPIO"); pin != nullptr && *pin != '\0') {
        const emuboard::Setting row = emuboard::int_gpio_row(emuboard::settings_from_environment());
        if (!emuboard::parse_value(row, pin))
            usage_error(std::string(row.option) + " wants " + emuboard::expectation(row) +
                        " (a line of --gpio-base and --gpio-pins), not '" + pin + "'");
    }

    // Every path the command will use, whether from an option or inherited.
    for (const auto &row : emuboard::setting_table()) {
        if (row.path_rule == emuboard::PathRule::none || row.variable.empty())
            continue;
        const char *path = std::getenv(std::string(row.variable).c_str());
        if (path == nullptr || *path == '\0')
            continue;
        if (auto problem = path_problem(row.path_rule, path))
            path_error(row.option, path, *problem);
    }
    // The residual's curve, whether from an option or inherited.
    if (const char *spec = std::getenv("EMUBOARD_TCXO_RESIDUAL");
        spec != nullptr && *spec != '\0') {
        std::string why;
        if (!emuboard::tcxo_residual_of(spec, &read_text, why))
            path_error("--tcxo-residual", spec, why);
    }
    // The board's time starts now for every process of the run (an outer
    // launcher's run keeps its start): its clocks, the temperature profile
    // and the other writers' times count from it.
    const auto &given = emuboard::settings();
    if (const char *epoch =
            std::getenv(std::string(emuboard::board_time::epoch_variable()).c_str());
        (emuboard::board_time::active() || !given.temperature_profile.empty() ||
         given.kernel_driver || !given.foreign_writes.empty()) &&
        (epoch == nullptr || *epoch == '\0')) {
        char text[96];
        emuboard::board_time::format_epoch(
            emuboard::board_time::new_epoch(state_file_time(emuboard::settings().state_path)),
            text);
        set(std::string(emuboard::board_time::epoch_variable()).c_str(), text);
    }
    // Once per run, before the command: the chip in the state file lost its
    // supply. Without a state file every process's chip powers up afresh,
    // OSF set, anyway.
    if (power_loss && !emuboard::settings().state_path.empty())
        emuboard::apply_power_loss(*power_loss);
    const std::string lib = preload ? *preload : default_preload();
    if (auto problem = path_problem(emuboard::PathRule::existing, lib))
        path_error("--preload", lib, *problem);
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
