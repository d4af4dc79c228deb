// ds3231ctl doctor on the emulated board, over scratch roots that hold the
// files Debian's own packages install (fake-hwclock, chrony,
// systemd-timesyncd, util-linux-extra's hwclock: unpacked with dpkg-deb -x
// from the packages the debian-packages script fetched), the project's
// own defaults file, and /etc/adjtime and config.txt variants. Each problem
// is found; each safe repair is applied and undone; --dry-run changes no
// byte.
#include "ctl_fixture.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace ds3231ctl_e2e {

namespace {

constexpr const char *kPowerUpTime = "2000-01-01T00:00:00Z"; // the chip fresh from power-up
// The chip's time: now, a time hctosys takes.
const std::string kChipTime = "@" + std::to_string(std::time(nullptr));

// Every file and link under `dir`: its bytes, or "-> TARGET".
std::map<std::string, std::string> snapshot(const std::string &dir) {
    // A map keeps the entries sorted by key, so the order in which the folder is walked can't
    // affect a comparison.
    std::map<std::string, std::string> out;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Asked first because is_regular_file follows links. Recording the target keeps the
        // snapshot independent of whether that target exists on the machine running the test.
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file(e.path().string());
        else
            out[rel] = "(folder)";
    }
    return out;
}

// The paths whose contents differ between two snapshots.
std::string differences(const std::map<std::string, std::string> &a,
                        const std::map<std::string, std::string> &b) {
    std::string out;
    // This pass finds paths that are missing from b or hold other bytes there, and the next one
    // finds paths new in b. No path is listed twice, and an empty string means the snapshots are
    // equal.
    for (const auto &[path, bytes] : a)
        if (!b.contains(path) || b.at(path) != bytes)
            out += path + " ";
    for (const auto &[path, bytes] : b)
        if (!a.contains(path))
            out += path + " ";
    return out;
}

// Builds a small system image under the test's scratch folder and runs doctor on it. A test lays
// out files with base, write, enable and unpack, runs the tool through doctor or findings, and
// compares snapshots to see what changed. The chip comes from the emulated board and keeps its
// state between runs in the fixture's state file.
class Doctor : public Ctl {
protected:
    std::string root() const { return file("root"); }
    std::string at(const std::string &relative) const { return root() + "/" + relative; }
    void write(const std::string &relative, const std::string &text) const {
        fs::create_directories(fs::path(at(relative)).parent_path());
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // tool runs. An existing file is replaced.
        std::ofstream(at(relative)) << text;
    }
    // As `systemctl --root enable` leaves it.
    void enable(const std::string &unit, const std::string &target) const {
        const std::string link = "etc/systemd/system/" + target + ".wants/" + unit;
        fs::create_directories(fs::path(at(link)).parent_path());
        // The target is an absolute path as on a real system, so within the scratch root the link
        // may lead nowhere. create_symlink throws when the link already exists; a unit can
        // therefore be enabled again only after its link has gone.
        fs::create_symlink("/lib/systemd/system/" + unit, at(link));
    }
    // Unpacks Debian's packages into the root; the message to skip with
    // when the debian-packages script could not fetch one, else "".
    std::string unpack(std::initializer_list<const char *> packages) const {
        // Stops at the first package that can't be unpacked and names it in the message. The
        // caller does the skipping, since GTEST_SKIP returns only from the function it stands in.
        for (const char *p : packages)
            if (!unpack_one(p))
                return std::string("needs Debian's ") + p +
                       " package in " DEBIAN_PACKAGES
                       " (tests/ds3231ctl/debian-packages fetches it with apt-get download)";
        return "";
    }
    bool unpack_one(const std::string &package) const {
        std::string deb;
        // Stays empty when the packages folder is absent or holds no match, which makes the caller
        // skip the test.
        if (fs::is_directory(DEBIAN_PACKAGES))
            for (const fs::directory_entry &e : fs::directory_iterator(DEBIAN_PACKAGES))
                if (e.path().filename().string().rfind(package + "_", 0) == 0 &&
                    e.path().extension() == ".deb")
                    deb = e.path().string();
        if (deb.empty())
            return false;
        fs::create_directories(root());
        // With -x the files are extracted and no maintainer script runs, which is why the tests
        // add the enabled links and saved data themselves.
        const Result r = testsupport::run({"/usr/bin/dpkg-deb", "-x", deb, root()});
        // A package that is there but doesn't unpack is a test failure, unlike a missing one.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0;
    }
    // The project's defaults file as the package installs it, a systemd
    // system's init and a valid chip on bus `bus`.
    void base(int bus = 0) const {
        fs::create_directories(at("etc/default"));
        // copy_file throws when the target exists, so base can be called once per test.
        fs::copy_file(DEFAULTS_FILE, at("etc/default/ds3231ctl"));
        write("lib/systemd/systemd", "");
        fs::create_directories(at("var/lib"));
        // A negative bus leaves the chip as it is, without a time set, for the tests that need it
        // so or set it themselves.
        if (bus < 0)
            return;
        // The bus is given twice: once to the tool, to say where to look, and once to the board,
        // to say where the chip sits.
        const Result r =
            ctl({"--bus", std::to_string(bus), "set", kChipTime}, {"--bus", std::to_string(bus)});
        // A failed ASSERT leaves base but not the test that called it, so later failures may
        // merely follow from this one.
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    Result doctor(std::vector<std::string> args, const std::vector<std::string> &board = {}) const {
        // The image's own state folder, read under --root (the fixture
        // gives every run a scratch one of its own otherwise).
        args.insert(args.begin(),
                    {"doctor", "--root", root(), "--state-dir", "/var/lib/ds3231ctl"});
        return ctl(args, board);
    }
    // The findings of one run with --json.
    nlohmann::json findings(std::vector<std::string> args,
                            const std::vector<std::string> &board = {}) const {
        args.push_back("--json");
        const Result r = doctor(args, board);
        // Parsing with exceptions off gives a discarded value for bad output, which is_array
        // rejects below with the tool's text in the message. The exit code isn't checked here,
        // because doctor exits with 1 when it reports a fault.
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_array()) << r.out << r.err;
        return j;
    }
    // Returns the first finding of that name, even if there are more, and an empty object when
    // there is none. Callers can then read fields with a default and needn't test for absence.
    static nlohmann::json finding(const nlohmann::json &all, const std::string &check) {
        if (all.is_array())
            for (const nlohmann::json &f : all)
                if (f.value("check", "") == check)
                    return f;
        return nlohmann::json::object();
    }
};

TEST_F(Doctor, FindsTheChipOnBusOneAndMendsTheDeviceLine) {
    // Two buses with the chip on the second, while the defaults file still names another device.
    const std::vector<std::string> board{"--bus", "1", "--buses", "2"};
    base(1);
    write("boot/firmware/config.txt", "dtparam=i2c_arm=on\n");
    const std::string defaults = read_file(at("etc/default/ds3231ctl"));

    // Exit code 1 stands for a fault found; the tool did run to its end.
    const Result r = doctor({"--bus", "1"}, board);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "fault    chip: the chip answers at 0x68 on /dev/i2c-1"));
    EXPECT_TRUE(contains(r.out, "DS3231CTL_DEVICE=/dev/i2c-1 in /etc/default/ds3231ctl (bus 1 is "
                                "pins 3 and 5 of a Pi)"))
        << r.out;

    const auto before = snapshot(root());
    const Result dry = doctor({"--bus", "1", "--fix", "--dry-run"}, board);
    EXPECT_TRUE(contains(dry.out, "write DS3231CTL_DEVICE=/dev/i2c-1")) << dry.out;
    EXPECT_TRUE(contains(dry.out, "--dry-run: nothing was changed")) << dry.out;
    // No path may differ, so a backup or folder made by the dry run would show up as well.
    EXPECT_EQ(differences(snapshot(root()), before), "");

    const Result fixed = doctor({"--bus", "1", "--fix"}, board);
    EXPECT_TRUE(contains(fixed.out, "1. done")) << fixed.out << fixed.err;
    // A fresh run judges the repaired root, so the repair is checked by what doctor now sees and
    // not just by its own report.
    EXPECT_EQ(finding(findings({"--bus", "1"}, board), "chip")["status"], "ok");
    const std::string now = read_file(at("etc/default/ds3231ctl"));
    // The newlines on both sides ask for a whole line; the same setting inside a comment wouldn't
    // match.
    EXPECT_TRUE(contains(now, "\nDS3231CTL_DEVICE=/dev/i2c-1\n")) << now;
    EXPECT_FALSE(contains(now, "DS3231CTL_DEVICE=/dev/i2c-0"));
    // The repair keeps the former contents beside the file under this suffix, and the undo below
    // depends on it.
    EXPECT_EQ(read_file(at("etc/default/ds3231ctl.ds3231ctl-old")), defaults);

    // Undone as the plan said: the files come back byte for byte.
    fs::rename(at("etc/default/ds3231ctl.ds3231ctl-old"), at("etc/default/ds3231ctl"));
    // fs::remove deletes a folder only when it is empty and throws otherwise, so this also shows
    // that the repair left nothing in the state folder.
    fs::remove(at("var/lib/ds3231ctl"));
    EXPECT_EQ(differences(snapshot(root()), before), "");
}

// The files of Debian's packages, as their maintainer scripts leave them:
// fake-hwclock enabled with its saved time, timesyncd with its clock file,
// chrony's default configuration (rtcsync), util-linux-extra's hwclock-set.
TEST_F(Doctor, DebianPackagesSetUpFound) {
    if (const std::string skip =
            unpack({"fake-hwclock", "chrony", "systemd-timesyncd", "util-linux-extra"});
        !skip.empty())
        GTEST_SKIP() << skip;
    base();
    enable("fake-hwclock.service", "sysinit.target");
    write("etc/fake-hwclock.data", "2026-12-21 10:00:00\n");
    enable("systemd-timesyncd.service", "sysinit.target");
    write("var/lib/systemd/timesync/clock", "");
    fs::create_directories(at("etc/chrony"));
    fs::copy_file(at("usr/share/chrony/chrony.conf"), at("etc/chrony/chrony.conf"));
    enable("chrony.service", "multi-user.target");
    enable("ds3231-systohc.timer", "timers.target");
    // The third line, LOCAL, declares that the RTC keeps local time, which the adjtime row below
    // expects to be reported.
    write("etc/adjtime", "0.000000 1797000000 0.000000\n1797000000\nLOCAL\n");
    // The kernel's own reading of the clock is built in here but the chip's driver is a module,
    // the combination that one of the boot-clock rows looks for.
    write("boot/config-6.1.0-rpi7-rpi-v8",
          "CONFIG_RTC_HCTOSYS=y\nCONFIG_RTC_SYSTOHC=y\nCONFIG_RTC_DRV_DS1307=m\n");

    // The kernel's driver holds the chip: chrony's rtcsync then writes it.
    const std::vector<std::string> board{"--kernel-driver"};
    const nlohmann::json all = findings({"--bus", "0"}, board);
    struct Row {
        const char *check;
        const char *status;
        const char *seen;
    };
    // finding returns the first entry of a name, so the two boot-clock rows examine the same
    // finding, which must hold both texts. The same goes for the two writers rows.
    for (const Row &row : {
             Row{"boot-clock", "fault", "hwclock-set exits at once under systemd"},
             Row{"boot-clock", "fault", "rtc-ds1307 a module"},
             Row{"fake-hwclock", "warning", "2026-12-21 10:00:00"},
             Row{"timesyncd", "note", "/var/lib/systemd/timesync/clock dated"},
             Row{"writers", "warning", "chrony's rtcsync in /etc/chrony/chrony.conf"},
             Row{"writers", "warning", "while systemd-timesyncd keeps the clock synchronized"},
             Row{"adjtime", "warning", "LOCAL"},
             Row{"driver", "note", "rtc-ds1307 holds 0x68 on /dev/i2c-0 (UU)"},
             Row{"interrupt", "note", "RTC_UIE_ON: Invalid argument"},
         }) {
        const nlohmann::json f = finding(all, row.check);
        EXPECT_EQ(f.value("status", ""), row.status) << row.check << ": " << f.dump();
        // The two fields are joined because a row doesn't say which of them carries its text.
        EXPECT_TRUE(contains(f.value("seen", "") + f.value("advice", ""), row.seen))
            << row.check << ": " << f.dump();
    }

    // chrony alone (its package conflicts with timesyncd's) without rtcsync,
    // our hctosys unit: one writer, the RTC read.
    fs::remove(at("etc/systemd/system/sysinit.target.wants/systemd-timesyncd.service"));
    const std::string conf = read_file(at("etc/chrony/chrony.conf"));
    // Without this line in the file, find would return npos and the replace below would throw,
    // hence ASSERT.
    ASSERT_TRUE(contains(conf, "\nrtcsync\n"));
    std::string without = conf;
    // The 9 is the length of the searched text: seven letters and a newline on either side.
    without.replace(without.find("\nrtcsync\n"), 9, "\n#rtcsync\n");
    write("etc/chrony/chrony.conf", without);
    enable("ds3231-hctosys.service", "sysinit.target");
    // ds3231-systohc.timer is still enabled from the first half, so the ok for the writers is
    // given with that timer in place.
    const nlohmann::json after = findings({"--bus", "0"}, board);
    EXPECT_EQ(finding(after, "writers")["status"], "ok") << finding(after, "writers").dump();
    EXPECT_EQ(finding(after, "boot-clock")["status"], "ok") << finding(after, "boot-clock").dump();
}

// The safe repairs on Debian's files: planned, nothing changed by
// --dry-run, applied by --fix, undone as the plan says.
TEST_F(Doctor, DebianPackagesMendedAndUndone) {
    if (const std::string skip = unpack({"fake-hwclock"}); !skip.empty())
        GTEST_SKIP() << skip;
    base();
    enable("fake-hwclock.service", "sysinit.target");
    enable("ds3231-hctosys.service", "sysinit.target");
    write("etc/fake-hwclock.data", "2026-12-21 10:00:00\n");
    // The drift of 1.25 and the word LOCAL are what the repair has to change; the two times are
    // there to be kept.
    write("etc/adjtime", "1.250000 1797000000 0.000000\n1797000000\nLOCAL\n");
    const auto before = snapshot(root());

    const Result dry = doctor({"--bus", "0", "--fix", "--dry-run"});
    EXPECT_TRUE(contains(dry.out, "disable fake-hwclock.service")) << dry.out;
    EXPECT_TRUE(contains(dry.out, "write /etc/adjtime as UTC")) << dry.out;
    EXPECT_TRUE(contains(dry.out, "make the state folder /var/lib/ds3231ctl")) << dry.out;
    EXPECT_EQ(differences(snapshot(root()), before), "");

    const Result fixed = doctor({"--bus", "0", "--fix"});
    // The repairs are numbered, so a third one done accounts for the three planned above: the
    // unit, adjtime and the state folder.
    EXPECT_TRUE(contains(fixed.out, "3. done")) << fixed.out << fixed.err;
    EXPECT_FALSE(fs::exists(at("etc/systemd/system/sysinit.target.wants/fake-hwclock.service")));
    // The drift goes from 1.250000 to 0.000000 and LOCAL becomes UTC, while both times of
    // 1797000000 stay as they were.
    EXPECT_EQ(read_file(at("etc/adjtime")), "0.000000 1797000000 0.000000\n1797000000\nUTC\n");
    EXPECT_TRUE(fs::is_directory(at("var/lib/ds3231ctl")));
    const nlohmann::json all = findings({"--bus", "0"});
    // A second run without --json, for the exit code and the summary line that the JSON findings
    // don't give.
    const Result after = doctor({"--bus", "0"});
    EXPECT_EQ(after.exit_code, 0) << after.out; // no fault left
    EXPECT_TRUE(contains(after.out, "0 faults")) << after.out;
    // The default of true makes an absent finding fail here, so each check must be present and say
    // that nothing is left to mend.
    for (const char *check : {"fake-hwclock", "adjtime", "state"})
        EXPECT_FALSE(finding(all, check).value("fixable", true)) << finding(all, check).dump();

    // The undo covers the three repairs: the old adjtime is moved back over the new one, the unit
    // is enabled again, and the state folder is removed. The snapshot then has to match the one
    // taken before.
    fs::rename(at("etc/adjtime.ds3231ctl-old"), at("etc/adjtime"));
    enable("fake-hwclock.service", "sysinit.target");
    fs::remove(at("var/lib/ds3231ctl"));
    EXPECT_EQ(differences(snapshot(root()), before), "");
}

// The keeper enabled beside the units it replaces: --dry-run plans their
// disabling and changes no byte, --fix removes their links and leaves the
// keeper's, and the plan's undo brings every link back.
TEST_F(Doctor, UnitsBesideTheKeeperDisabledAndUndone) {
    base();
    // Made beforehand so that creating the state folder is no repair of its own. The plan then has
    // three steps, one for each replaced unit.
    fs::create_directories(at("var/lib/ds3231ctl"));
    enable("ds3231-keep.service", "multi-user.target");
    enable("ds3231-hctosys.service", "sysinit.target"); // not one the keeper replaces
    struct Unit {
        const char *name, *target;
    };
    const Unit replaced[] = {{"ds3231-systohc.timer", "timers.target"},
                             {"ds3231-calibrate.timer", "timers.target"},
                             {"ds3231-refclock.service", "multi-user.target"}};
    for (const Unit &u : replaced)
        enable(u.name, u.target);
    const nlohmann::json f = finding(findings({"--bus", "0"}), "keeper");
    EXPECT_EQ(f.value("status", ""), "warning") << f.dump();
    EXPECT_TRUE(f.value("fixable", false)) << f.dump();
    const auto before = snapshot(root());

    const Result dry = doctor({"--bus", "0", "--fix", "--dry-run"});
    // The whole step is matched, undo command included, because that command is what the last part
    // of this test imitates.
    for (const Unit &u : replaced)
        EXPECT_TRUE(contains(dry.out, std::string("disable ") + u.name +
                                          " (remove /etc/systemd/system/" + u.target + ".wants/" +
                                          u.name + "); undo: systemctl enable " + u.name))
            << u.name << ": " << dry.out;
    EXPECT_FALSE(contains(dry.out, "disable ds3231-keep.service")) << dry.out;
    EXPECT_FALSE(contains(dry.out, "disable ds3231-hctosys.service")) << dry.out;
    EXPECT_TRUE(contains(dry.out, "--dry-run: nothing was changed")) << dry.out;
    EXPECT_EQ(differences(snapshot(root()), before), "");

    const Result fixed = doctor({"--bus", "0", "--fix"});
    EXPECT_TRUE(contains(fixed.out, "3. done")) << fixed.out << fixed.err;
    EXPECT_FALSE(contains(fixed.out, "failed")) << fixed.out;
    // is_symlink looks at the link itself. Following it wouldn't do, since the unit file it points
    // to may not exist on the machine running the test.
    for (const Unit &u : replaced)
        EXPECT_FALSE(
            fs::is_symlink(at(std::string("etc/systemd/system/") + u.target + ".wants/" + u.name)))
            << u.name;
    EXPECT_TRUE(
        fs::is_symlink(at("etc/systemd/system/multi-user.target.wants/ds3231-keep.service")));
    EXPECT_TRUE(
        fs::is_symlink(at("etc/systemd/system/sysinit.target.wants/ds3231-hctosys.service")));
    const nlohmann::json after = finding(findings({"--bus", "0"}), "keeper");
    EXPECT_EQ(after.value("status", ""), "ok") << after.dump();
    EXPECT_FALSE(after.value("fixable", true)) << after.dump();

    // systemctl enable puts back the links the units' [Install] names.
    for (const Unit &u : replaced)
        enable(u.name, u.target);
    // An equal snapshot also shows that the repair left no extra file behind, as this test removes
    // nothing itself.
    EXPECT_EQ(differences(snapshot(root()), before), "");
}

TEST_F(Doctor, FakeHwclockKeptWhileTheChipHasNoTime) {
    if (const std::string skip = unpack({"fake-hwclock"}); !skip.empty())
        GTEST_SKIP() << skip;
    base(-1); // the chip fresh from power-up: OSF set
    enable("fake-hwclock.service", "sysinit.target");
    enable("ds3231-hctosys.service", "sysinit.target");
    // The warning stays but is marked as not fixable: with no time on the chip, the saved time of
    // fake-hwclock is still needed.
    const nlohmann::json f = finding(findings({"--bus", "0"}), "fake-hwclock");
    EXPECT_EQ(f.value("status", ""), "warning") << f.dump();
    EXPECT_FALSE(f.value("fixable", true)) << f.dump();
    const Result fixed = doctor({"--bus", "0", "--fix"});
    // The text up to "(remove" is the wording of a planned step, so advice that merely mentions
    // disabling the unit doesn't count.
    EXPECT_FALSE(contains(fixed.out, "disable fake-hwclock.service (remove")) << fixed.out;
    EXPECT_TRUE(fs::is_symlink(at("etc/systemd/system/sysinit.target.wants/fake-hwclock.service")));
}

// The device side, one board per row.
TEST_F(Doctor, DevicesFound) {
    struct Row {
        const char *name;
        std::vector<std::string> board;
        std::vector<std::string> args;
        // Whether the chip is given a time and a 1 Hz square wave before the run; otherwise it is
        // fresh from power-up.
        bool set;
        const char *check;
        const char *status;
        const char *seen;
    };
    // In 0x88 the top bit is set, the chip's oscillator stop flag. The two line rows name the same
    // GPIO line and differ in the board: only the second wires the chip's output to it. A 1 Hz
    // wave falls once a second, so a wait of 1.5 s is long enough to see an edge on a wired line.
    const std::vector<Row> rows{
        {"no chip", {"--no-chip"}, {}, false, "chip", "fault", "nothing answers at 0x68"},
        {"another bus", {"--bus", "2"}, {}, false, "chip", "fault", "on /dev/i2c-2"},
        {"OSF", {}, {}, false, "oscillator", "fault", "0x0F = 0x88"},
        {"implausible", {}, {}, false, "time", "fault", kPowerUpTime},
        {"kernel driver", {"--kernel-driver"}, {}, true, "driver", "note", "serves /dev/rtc0"},
        {"driver refuses",
         {"--kernel-driver"},
         {},
         false,
         "oscillator",
         "fault",
         "RTC_RD_TIME: Invalid argument"},
        {"unwired line",
         {},
         {"--sqw-line", "gpiochip0:5"},
         true,
         "sqw-line",
         "fault",
         "no falling edge within 1.5 s"},
        {"wired line",
         {"--int-gpio", "5"},
         {"--sqw-line", "gpiochip0:5"},
         true,
         "sqw-line",
         "ok",
         "a falling edge after"},
    };
    // Called once, outside the loop, because a second call would throw on the copied defaults
    // file.
    base(-1);
    for (const Row &row : rows) {
        // Puts the chip back to power-up, so that a time or square wave set for one row doesn't
        // reach the next.
        fs::remove(file("chip.state"));
        std::vector<std::string> bus_of_board{"--bus", "0"};
        // Takes the bus from the row's board options, so the tool is pointed at the bus where the
        // chip sits: 2 for "another bus", 0 where none is named. The bound i + 1 keeps the value
        // after the option within the list and also copes with an empty one.
        for (std::size_t i = 0; i + 1 < row.board.size(); ++i)
            if (row.board[i] == "--bus")
                bus_of_board[1] = row.board[i + 1];
        if (row.set) {
            // Set on a plain board without the row's options. The state file carries the result
            // over to the run under test, where a kernel driver may hold the chip.
            set_chip(kChipTime);
            const Result sqw = ctl({"sqw", "1hz"});
            ASSERT_EQ(sqw.exit_code, 0) << sqw.err;
        }
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--bus", bus_of_board[1]});
        const nlohmann::json f = finding(findings(args, row.board), row.check);
        EXPECT_EQ(f.value("status", ""), row.status) << row.name << ": " << f.dump();
        EXPECT_TRUE(contains(f.value("seen", ""), row.seen)) << row.name << ": " << f.dump();
    }
}

// A chip at 200 ppm: its drift measured into the record, then judged.
// A chip at 200 ppm measured by drift, on the board's time (ten times the
// host's) through the INT/SQW line, whose edges the board stamps exactly.
TEST_F(Doctor, ChipFarOutsideItsRating) {
    base(-1);
    // At 200 ppm the chip gains or loses 0.2 ms each second, about 17 s a day.
    const std::vector<std::string> board{"--drift-ppm", "200",          "--int-gpio",
                                         "17",          "--time-scale", "10"};
    set_chip(kChipTime, board);
    // The drift command gets no --root, so it needs the full path on the host. doctor later
    // reaches the same folder as /var/lib/ds3231ctl below its root.
    const std::string state = at("var/lib/ds3231ctl");
    fs::create_directories(state);
    const Result drift = ctl({"--sqw-line", "gpiochip0:17", "drift", "--duration", "10",
                              "--ignore-sync", "--state-dir", state},
                             board, {}, 60s);
    // Without a measured record there is nothing for the drift check to judge, so the test stops
    // here.
    ASSERT_EQ(drift.exit_code, 0) << drift.err;
    const nlohmann::json f = finding(findings({"--bus", "0"}, board), "drift");
    EXPECT_EQ(f.value("status", ""), "warning") << f.dump();
    EXPECT_TRUE(contains(f.value("advice", ""), "not a DS3231SN")) << f.dump();
}

TEST_F(Doctor, RootAloneSkipsTheDevicesSayingSo) {
    base(-1);
    enable("ds3231-hctosys.service", "sysinit.target");
    // No bus is named, so doctor has just the files of the root to judge.
    const Result r = doctor({"--json"});
    const nlohmann::json all = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(finding(all, "devices").value("status", ""), "note") << r.out;
    ASSERT_TRUE(all.is_array() && !all.empty()) << r.out;
    for (const nlohmann::json &f : all) {
        // Exactly five members, the four texts and the flag checked below, so an added field fails
        // here too.
        EXPECT_EQ(f.size(), 5U) << f.dump();
        for (const char *key : {"check", "status", "seen", "advice"})
            EXPECT_TRUE(f.contains(key) && f[key].is_string()) << key << ": " << f.dump();
        // contains goes first because operator[] on a const JSON object is undefined for a key
        // that isn't there.
        EXPECT_TRUE(f.contains("fixable") && f["fixable"].is_boolean()) << f.dump();
    }
    EXPECT_EQ(r.exit_code, 0) << r.out; // notes and warnings only: no fault

    EXPECT_TRUE(finding(all, "chip").empty()) << r.out;
    // An empty transcript shows that nothing was sent on the bus, not merely that no chip finding
    // was printed.
    EXPECT_TRUE(transcript().empty()) << transcript();
}

TEST_F(Doctor, UsageRefused) {
    // The rows are --dry-run without --fix, a stray word, --fix on another command, and an empty
    // root.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"doctor", "--dry-run"},
                                               {"doctor", "extra"},
                                               {"show", "--fix"},
                                               {"doctor", "--root="}}) {
        // Runs ctl directly, since the doctor helper would add a root of its own. Exit code 2
        // marks wrong usage, apart from the 1 for a fault found.
        const Result r = ctl(args);
        EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
    }
}

} // namespace

} // namespace ds3231ctl_e2e
