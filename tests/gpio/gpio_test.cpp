// The sysfs GPIO driver and the layer's pin operations, run on the emulated
// board: each case starts gpio_probe with the board's preload and a fresh
// directory of its own standing in for /sys/class/gpio. The probe reports
// each operation's result, the bytes of every write it made and the file
// they went to, and its descriptor count before and after; every operation
// is checked to leave that count as it found it.
#include "board.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Writes = std::vector<std::pair<std::string, std::string>>; // file, bytes

struct Outcome {
    std::string result; // "0", "-1", ... or "-" for the void operations
    Writes writes;
};

void put(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string unhex(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class Gpio : public ::testing::Test {
protected:
    // Runs the operations ("export 17", "read 17", ...) in one probe process
    // on the board. Files written to are given by the path the program saw
    // ("/sys/class/gpio/..."). Fails the test when an operation changed the
    // descriptor count or the probe did not end cleanly.
    std::vector<Outcome> run(const std::vector<std::string> &ops,
                             const std::vector<std::string> &extra_env = {}) {
        std::vector<std::string> argv{GPIO_PROBE};
        for (const auto &op : ops) {
            std::istringstream words(op);
            for (std::string w; words >> w;)
                argv.push_back(w);
        }
        std::vector<std::string> env{std::string("LD_PRELOAD=") + testsupport::preload_path(),
                                     "EMUBOARD_GPIO_DIR=" + sysfs_.string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        const testsupport::Result r = testsupport::run(argv, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");

        std::vector<Outcome> outcomes;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            if (line.rfind("> ", 0) == 0 && !outcomes.empty()) {
                std::string mark, file, hex;
                f >> mark >> file >> hex;
                if (file.rfind(sysfs_.string(), 0) == 0)
                    file = "/sys/class/gpio" + file.substr(sysfs_.string().size());
                outcomes.back().writes.emplace_back(file, unhex(hex));
                continue;
            }
            Outcome o;
            int before = -1;
            int after = -2;
            f >> o.result >> before >> after;
            EXPECT_EQ(before, after)
                << "descriptors left open by \""
                << (outcomes.size() < ops.size() ? ops[outcomes.size()] : "?") << "\"";
            outcomes.push_back(std::move(o));
        }
        EXPECT_EQ(outcomes.size(), ops.size()) << r.out;
        return outcomes;
    }

    // One operation; its result and its writes.
    Outcome run1(const std::string &op, const std::vector<std::string> &extra_env = {}) {
        auto o = run({op}, extra_env);
        return o.empty() ? Outcome{"(none)", {}} : o.front();
    }

    std::vector<std::string> results(const std::vector<std::string> &ops) {
        std::vector<std::string> r;
        for (const auto &o : run(ops))
            r.push_back(o.result);
        return r;
    }

    // The exported pins' directories present, as the kernel would list them
    // ("gpioN"; the chip's own "gpiochipN" entry and the board's line state
    // are not pins).
    std::vector<std::string> pins_present() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(sysfs_)) {
            const std::string name = e.path().filename().string();
            if (e.is_directory() && name.rfind("gpio", 0) == 0 && name.size() > 4 &&
                name.find_first_not_of("0123456789", 4) == std::string::npos)
                names.push_back(name);
        }
        return names;
    }

    fs::path pin_dir(long long pin) const { return sysfs_ / ("gpio" + std::to_string(pin)); }

    const testsupport::TempDir root_{"gpio-test"};
    // what the program sees as /sys/class/gpio
    const fs::path sysfs_ = testsupport::make_gpio_dir(root_.file("gpio"));
};

const std::string kExport = "/sys/class/gpio/export";
const std::string kUnexport = "/sys/class/gpio/unexport";
std::string direction_file(long long pin) {
    return "/sys/class/gpio/gpio" + std::to_string(pin) + "/direction";
}
std::string value_file(long long pin) {
    return "/sys/class/gpio/gpio" + std::to_string(pin) + "/value";
}

// Export and unexport write the number's complete decimal text and nothing
// else: no terminator, no line feed, never a text cut to a few characters,
// which would export a different pin (1000 -> "100"). The board's kernel
// then shows the pin, or refuses numbers it has no pin for; either way the
// result is 0.
TEST_F(Gpio, ExportAndUnexportWriteTheWholeDecimalText) {
    const std::vector<std::string> board{"EMUBOARD_GPIO_PINS=65536"};
    const struct {
        int64_t pin;
        const char *text;
        bool exists; // a pin of the board
    } cases[] = {
        {0, "0", true},
        {17, "17", true},
        {999, "999", true},
        {1000, "1000", true},
        {65535, "65535", true},
        {-1, "-1", false},
        {-100, "-100", false},
        {INT32_MAX, "2147483647", false},
        {INT32_MIN, "-2147483648", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string pin = std::to_string(c.pin);

        const Outcome exported = run1("export " + pin, board);
        EXPECT_EQ(exported.result, "0");
        EXPECT_EQ(exported.writes, (Writes{{kExport, c.text}}));
        EXPECT_EQ(pins_present(),
                  c.exists ? std::vector<std::string>{"gpio" + pin} : std::vector<std::string>{});
        if (c.exists) {
            EXPECT_EQ(testsupport::read_file(pin_dir(c.pin) / "direction"), "in\n");
        }

        const Outcome unexported = run1("unexport " + pin, board);
        EXPECT_EQ(unexported.result, "0");
        EXPECT_EQ(unexported.writes, (Writes{{kUnexport, c.text}}));
        EXPECT_EQ(pins_present(), std::vector<std::string>{});
    }
}

// Export and unexport report only the open: what the kernel refuses at the
// write (a second export, a number past the board's pins, unexporting a pin
// that is not exported) still gives 0, and the first export stands.
TEST_F(Gpio, RefusedControlWritesStillGiveZero) {
    EXPECT_EQ(results({"export 17", "export 17", "export 5000", "unexport 18"}),
              (std::vector<std::string>{"0", "0", "0", "0"}));
    EXPECT_EQ(pins_present(), std::vector<std::string>{"gpio17"});
}

// Without sysfs GPIO the control files cannot be opened: -1 and nothing is
// written. DEV_GPIO_Mode still tries the direction write after the failed
// export, and makes it when the pin's direction file is there.
TEST_F(Gpio, NoControlFiles) {
    fs::remove(sysfs_ / "export");
    fs::remove(sysfs_ / "unexport");
    put(pin_dir(17) / "direction", "in\n");
    const auto o = run({"export 17", "unexport 17", "mode 17 1", "mode 18 0"});
    ASSERT_EQ(o.size(), 4U);
    EXPECT_EQ(o[0].result, "-1");
    EXPECT_EQ(o[0].writes, Writes{});
    EXPECT_EQ(o[1].result, "-1");
    EXPECT_EQ(o[1].writes, Writes{});
    EXPECT_EQ(o[2].writes, (Writes{{direction_file(17), "out"}}));
    EXPECT_EQ(testsupport::read_file(pin_dir(17) / "direction"), "out\n");
    EXPECT_EQ(o[3].writes, Writes{}); // gpio18 has no direction file to open
    EXPECT_FALSE(fs::exists(sysfs_ / "export"));
}

// Direction 0 writes "in", every other direction "out"; DEV_GPIO_Mode does
// the same with its mode right after its export, also when the pin is
// exported already (the kernel refuses that export; the mode goes on).
TEST_F(Gpio, DirectionAndModeTexts) {
    const struct {
        const char *op;
        const char *result;
        Writes writes;
        const char *shown; // what the pin's direction file shows afterwards
    } cases[] = {
        {"direction 17 1", "0", {{direction_file(17), "out"}}, "out\n"},
        {"direction 17 0", "0", {{direction_file(17), "in"}}, "in\n"},
        {"direction 17 2", "0", {{direction_file(17), "out"}}, "out\n"},
        {"direction 17 0", "0", {{direction_file(17), "in"}}, "in\n"},
        {"direction 17 -1", "0", {{direction_file(17), "out"}}, "out\n"},
        {"mode 17 0", "-", {{kExport, "17"}, {direction_file(17), "in"}}, "in\n"},
        {"mode 17 1", "-", {{kExport, "17"}, {direction_file(17), "out"}}, "out\n"},
        {"mode 17 0", "-", {{kExport, "17"}, {direction_file(17), "in"}}, "in\n"},
        {"mode 17 65535", "-", {{kExport, "17"}, {direction_file(17), "out"}}, "out\n"},
        // a pin not yet exported: the mode exports it first
        {"mode 23 1", "-", {{kExport, "23"}, {direction_file(23), "out"}}, nullptr},
    };
    ASSERT_EQ(results({"export 17"}), std::vector<std::string>{"0"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        const Outcome o = run1(c.op);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.writes, c.writes);
        if (c.shown != nullptr) {
            EXPECT_EQ(testsupport::read_file(pin_dir(17) / "direction"), c.shown);
        }
    }
    EXPECT_EQ(testsupport::read_file(pin_dir(23) / "direction"), "out\n");
}

// Level 0 writes "0", every other level "1", and reading the pin back gives
// that level from the driver and from the public read.
TEST_F(Gpio, LevelsWrittenAndReadBack) {
    const struct {
        const char *op;
        const char *result;
        const char *level;
    } cases[] = {
        {"write 17 1", "0", "1"},  {"write 17 0", "0", "0"},    {"write 17 2", "0", "1"},
        {"write 17 0", "0", "0"},  {"write 17 -1", "0", "1"},   {"dwrite 17 0", "-", "0"},
        {"dwrite 17 1", "-", "1"}, {"dwrite 17 0", "-", "0"},   {"dwrite 17 128", "-", "1"},
        {"dwrite 17 0", "-", "0"}, {"dwrite 17 255", "-", "1"},
    };
    ASSERT_EQ(results({"mode 17 1"}), std::vector<std::string>{"-"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        const auto o = run({c.op, "read 17", "dread 17"});
        ASSERT_EQ(o.size(), 3U);
        EXPECT_EQ(o[0].result, c.result);
        EXPECT_EQ(o[0].writes, (Writes{{value_file(17), c.level}}));
        EXPECT_EQ(o[1].result, c.level);
        EXPECT_EQ(o[2].result, c.level);
        EXPECT_EQ(o[1].writes, Writes{});
    }
}

// Direction, level write and read of a pin that is not exported fail at the
// open: -1, nothing written, and the public read gives 255.
TEST_F(Gpio, PinNotExported) {
    const auto o = run({"direction 17 1", "write 17 1", "read 17", "dread 17", "dwrite 17 1"});
    std::vector<std::string> r;
    for (const auto &x : o) {
        r.push_back(x.result);
        EXPECT_EQ(x.writes, Writes{});
    }
    EXPECT_EQ(r, (std::vector<std::string>{"-1", "-1", "-1", "255", "-"}));
    EXPECT_EQ(pins_present(), std::vector<std::string>{});
}

// Transfers that fail after a successful open give -1 (255 from the public
// read): the kernel refuses to drive an input; the direction and value
// files of pins 20 and 21 lead to a device that refuses every write; the
// value "file" of pin 22 is a directory, whose read fails.
TEST_F(Gpio, TransfersRefusedAfterTheOpen) {
    fs::create_directories(pin_dir(20));
    fs::create_symlink("/dev/full", pin_dir(20) / "direction");
    put(pin_dir(21) / "direction", "out\n");
    fs::create_symlink("/dev/full", pin_dir(21) / "value");
    fs::create_directories(pin_dir(22) / "value");
    const auto o = run({"export 17", "write 17 1", "read 17", "direction 20 1", "write 21 1",
                        "read 22", "dread 22"});
    ASSERT_EQ(o.size(), 7U);
    EXPECT_EQ(o[1].result, "-1");
    EXPECT_EQ(o[1].writes, (Writes{{value_file(17), "1"}}));
    EXPECT_EQ(o[2].result, "0");
    EXPECT_EQ(o[3].result, "-1");
    EXPECT_EQ(o[3].writes, (Writes{{"/dev/full", "out"}}));
    EXPECT_EQ(o[4].result, "-1");
    EXPECT_EQ(o[4].writes, (Writes{{"/dev/full", "1"}}));
    EXPECT_EQ(o[5].result, "-1");
    EXPECT_EQ(o[6].result, "255");
}

// The level is the text of at most 3 bytes, converted as atoi does; a read
// of nothing gives 0.
TEST_F(Gpio, ReadConvertsTheValueText) {
    const struct {
        const char *content;
        const char *level;
    } cases[] = {
        {"1\n", "1"}, {"0\n", "0"}, {"", "0"}, {"\n", "0"}, {" 1\n", "1"}, {"12345", "123"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
        put(pin_dir(17) / "value", c.content);
        EXPECT_EQ(results({"read 17", "dread 17"}), (std::vector<std::string>{c.level, c.level}));
    }
}

// The largest and the smallest 32-bit pin numbers give whole attribute
// paths, and the texts reach those files as they are.
TEST_F(Gpio, ExtremePinNumbersGiveWholePaths) {
    for (const int64_t pin : {int64_t{INT32_MAX}, int64_t{INT32_MIN}}) {
        SCOPED_TRACE(pin);
        const std::string p = std::to_string(pin);
        put(pin_dir(pin) / "direction", "");
        put(pin_dir(pin) / "value", "1");
        const auto o = run({"read " + p, "direction " + p + " 1", "write " + p + " 0"});
        ASSERT_EQ(o.size(), 3U);
        EXPECT_EQ(o[0].result, "1");
        EXPECT_EQ(o[1].result, "0");
        EXPECT_EQ(o[1].writes, (Writes{{direction_file(pin), "out"}}));
        EXPECT_EQ(o[2].result, "0");
        EXPECT_EQ(o[2].writes, (Writes{{value_file(pin), "0"}}));
    }
}

// The example toggles a pin on the board, reads back every level it wrote
// and leaves the pin unexported.
TEST_F(Gpio, ExampleTogglesAndUnexports) {
    const testsupport::Result r = testsupport::run(
        testsupport::on_board({"--gpio-dir", sysfs_.string()}, {GPIO_TOGGLE, "17"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "pin 17: output\n"
                     "pin 17: wrote 1, read 1\n"
                     "pin 17: wrote 0, read 0\n"
                     "pin 17: wrote 1, read 1\n"
                     "pin 17: wrote 0, read 0\n"
                     "pin 17: unexported\n");
    EXPECT_EQ(pins_present(), std::vector<std::string>{});
}

} // namespace
