// Runs bus and chip handle calls named on its command line, one line of
// output per call: its name, then 0 or the errno name, then any data.
//
//   open N | open-path PATH | close | cloexec | select ADDR [force]
//   write HEX... | xfer LEN HEX...          (the bus handle)
//   chip ADDR [force] | time | settime YYYY MM DD HH MM SS | lost
//   two-handles                             (two handles on bus 0 at once)
//   use K                                   (the steps after it use handle K, 0 or 1)
//   find NAME                               (the bus whose adapter is NAME)
//   funcs                                   (what the handle's adapter offers)
#include "ds3231_chip.h"
#include "i2c_bus.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Expects 0 or a negative errno, so the code is negated before the lookup: -ENXIO prints as ENXIO.
// A value that has no errno name is printed as its plain number instead.
std::string result(int rc) {
    if (rc == 0)
        return "0";
    const char *name = strerrorname_np(-rc);
    return name != nullptr ? name : std::to_string(rc);
}

// No digits means 0 here and in dec; base 16 takes 68 and 0x68 alike.
unsigned hex(const char *s) { return static_cast<unsigned>(std::strtoul(s, nullptr, 16)); }
unsigned dec(const char *s) { return static_cast<unsigned>(std::strtoul(s, nullptr, 10)); }

void line(const char *name, int rc, const std::string &data = "") {
    std::printf("%s %s%s%s\n", name, result(rc).c_str(), data.empty() ? "" : " ", data.c_str());
}

// Each chunk is at most a space, two digits and the terminating null, which fills the four chars.
// The bytes f6 and 17 become "f6 17"; n of 0 gives an empty string, and line then prints no
// trailing space.
std::string bytes(const uint8_t *b, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        char h[4];
        std::snprintf(h, sizeof h, "%s%02x", i == 0 ? "" : " ", b[i]);
        out += h;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    i2c_bus handles[2] = {I2C_BUS_CLOSED, I2C_BUS_CLOSED};
    i2c_bus *current = &handles[0];
    ds3231_chip chip{};
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The lambdas below also advance i, so each branch must leave it on the last word it used; the
    // loop's own increment then reaches the next step.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &cmd = args[i];
        // At the end of the list this yields "0" and leaves i alone, so a final "open" opens bus
        // 0.
        const auto next = [&] { return i + 1 < args.size() ? args[++i].c_str() : "0"; };
        // Consumes the word only on a match: in "chip 68 time" the word time stays and runs as the
        // next step.
        const auto flag = [&](const char *word) {
            if (i + 1 < args.size() && args[i + 1] == word) {
                ++i;
                return true;
            }
            return false;
        };
        if (cmd == "open") {
            line("open", i2c_bus_open(current, dec(next())));
        } else if (cmd == "open-path") {
            line("open-path", i2c_bus_open_path(current, next()));
        } else if (cmd == "close") {
            line("close", i2c_bus_close(current));
        } else if (cmd == "cloexec") {
            const int fl = fcntl(current->fd, F_GETFD);
            line("cloexec", fl < 0 ? -EBADF : 0, (fl & FD_CLOEXEC) != 0 ? "1" : "0");
        } else if (cmd == "select") {
            // Taken in its own statement because next and flag both move i, and the order in which
            // call arguments are evaluated is not fixed.
            const auto addr = static_cast<uint8_t>(hex(next()));
            line("select", i2c_bus_select(current, addr, flag("force") ? I2C_BUS_FORCE : 0U));
        } else if (cmd == "write" || cmd == "xfer") {
            const std::size_t len = cmd == "xfer" ? dec(next()) : 0;
            std::vector<uint8_t> out;
            // Data bytes are exactly two characters, and no step name is that short, so the list
            // ends by itself: "write 0e 1c close" sends two bytes and then closes.
            while (i + 1 < args.size() && args[i + 1].size() == 2)
                out.push_back(static_cast<uint8_t>(hex(args[++i].c_str())));
            if (cmd == "write") {
                line("write", i2c_bus_write(current, out.data(), out.size()));
            } else {
                std::vector<uint8_t> in(len);
                const int rc = i2c_bus_write_read(current, out.data(), out.size(), in.data(), len);
                line("xfer", rc, rc == 0 ? bytes(in.data(), in.size()) : "");
            }
        } else if (cmd == "chip") {
            const auto addr = static_cast<uint8_t>(hex(next()));
            line("chip", ds3231_open(&chip, current, addr, flag("force") ? DS3231_OPEN_FORCE : 0U));
        } else if (cmd == "time") {
            ds3231_datetime t{};
            const int rc = ds3231_read_time(&chip, &t);
            char text[64];
            std::snprintf(text, sizeof text, "%04u-%02u-%02u %u %02u:%02u:%02u", t.year, t.month,
                          t.day, t.weekday, t.hour, t.minute, t.second);
            line("time", rc, rc == 0 ? text : "");
        } else if (cmd == "settime") {
            ds3231_datetime t{};
            // One statement per field keeps the words in order. The weekday is not on the command
            // line and stays 0.
            t.year = static_cast<uint16_t>(dec(next()));
            t.month = static_cast<uint8_t>(dec(next()));
            t.day = static_cast<uint8_t>(dec(next()));
            t.hour = static_cast<uint8_t>(dec(next()));
            t.minute = static_cast<uint8_t>(dec(next()));
            t.second = static_cast<uint8_t>(dec(next()));
            line("settime", ds3231_set_time(&chip, &t));
        } else if (cmd == "lost") {
            int lost = -1;
            const int rc = ds3231_lost_power(&chip, &lost);
            line("lost", rc, rc == 0 ? std::to_string(lost) : "");
        } else if (cmd == "use") {
            const unsigned k = dec(next());
            // The remainder keeps the index inside the array: "use 2" reports EINVAL and still
            // switches to handle 0.
            current = &handles[k % 2];
            line("use", k < 2 ? 0 : -EINVAL);
        } else if (cmd == "find") {
            uint32_t n = 0;
            const int rc = i2c_bus_find(nullptr, next(), &n);
            line("find", rc, rc == 0 ? std::to_string(n) : "");
        } else if (cmd == "funcs") {
            char text[16];
            std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(current->funcs));
            // The mask is printed even when the handle is closed; the result before it tells the
            // two cases apart.
            line("funcs", current->fd >= 0 ? 0 : -EBADF, text);
        } else if (cmd == "two-handles") {
            // Two handles, two selections: each keeps its own.
            i2c_bus a = I2C_BUS_CLOSED;
            i2c_bus b = I2C_BUS_CLOSED;
            const uint8_t reg = 0x0E;
            uint8_t va = 0;
            uint8_t vb = 0;
            int rc = i2c_bus_open(&a, 0);
            // rc keeps the first failure and skips the setup calls after it.
            rc = rc != 0 ? rc : i2c_bus_open(&b, 0);
            rc = rc != 0 ? rc : i2c_bus_select(&a, 0x68, 0);
            rc = rc != 0 ? rc : i2c_bus_select(&b, 0x50, 0);
            // Both selections come before either transfer, so a reads 0x68 after b has chosen
            // 0x50. If setup failed, ra and rb both repeat its error.
            const int ra = rc != 0 ? rc : i2c_bus_write_read(&a, &reg, 1, &va, 1);
            const int rb = rc != 0 ? rc : i2c_bus_write_read(&b, &reg, 1, &vb, 1);
            line("two-handles", rc,
                 result(ra) + " " + bytes(&va, 1) + " " + result(rb) + " " +
                     (a.fd != b.fd ? "distinct" : "same"));
            (void)i2c_bus_close(&a);
            (void)i2c_bus_close(&b);
        } else {
            std::fprintf(stderr, "bus_probe: unknown step '%s'\n", cmd.c_str());
            return 2;
        }
    }
    // A failed bus or chip call shows only in its output line; the exit status stays 0, and 2 is
    // kept for an unknown step.
    return 0;
}
