// ds3231ctl doctor's checks and repairs on scratch roots with device facts
// made by hand: each set-up that defeats the clock is found, its healthy
// counterpart is not, and the repairs keep the old file and can be undone.
#include "calibration_record.h"
#include "doctor.h"
#include "plausible_time.h"

#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace ds3231ctl;
namespace fs = std::filesystem;
using testsupport::read_file;

// A day after this build: a time hctosys takes.
const std::int64_t kGoodTime = build_time() + 86400;
// One second after the chip's time, so a healthy chip already reads 1 s behind the system clock.
// Cases that shift chip_time must count that second in the offset they expect.
const double kNow = static_cast<double>(kGoodTime) + 1;

// A healthy board: the chip on bus 1, OSF clear, its time right.
DeviceFacts healthy_chip() {
    DeviceFacts d;
    d.examined = true;
    d.i2c_dev = true;
    d.buses = {{1, "bcm2835 (i2c@7e804000)", 0}};
    d.chip_bus = 1;
    // OSF is bit 7 (0x80) of the DS3231 status register, so 0x08 leaves it clear and the 0x88 used
    // by later cases sets it without changing the other bits.
    d.status = 0x08;
    d.chip_time = kGoodTime;
    d.system_time = kNow;
    d.synchronized = true;
    return d;
}

// Each test gets a new fixture, and with it an empty scratch root and fresh healthy facts, so no
// files carry over. The helpers are public because the set-up lambdas of the case table call them
// from outside the class; devices_ is protected, so the test hands it to them as a second
// argument.
class Doctor : public ::testing::Test {
public:
    std::string at(const std::string &relative) const { return dir_.path() + "/" + relative; }
    void write(const std::string &relative, const std::string &text) const {
        // The scratch root starts empty, and an ofstream does not create folders, so the parents
        // come first. The temporary stream is closed at the end of its statement, so the text is
        // on disk before a check reads it. Writing the same path again replaces the old contents.
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative)) << text;
    }
    // As `systemctl enable` leaves it.
    void enable(const std::string &unit, const std::string &target = "sysinit.target") const {
        // A unit counts as enabled through this link alone: the unit file it points to is not
        // created in the scratch root. create_symlink throws if the link exists, so a unit can be
        // enabled again only after its link is gone.
        const std::string link = "etc/systemd/system/" + target + ".wants/" + unit;
        fs::create_directories(fs::path(at(link)).parent_path());
        fs::create_symlink("/lib/systemd/system/" + unit, at(link));
    }
    // Runs the checks on the present files and facts. The context holds pointers to the fixture's
    // members, state_dir is relative to the root, and now is the fixed kNow, so offsets against
    // the chip come out the same on every run.
    std::vector<Finding> check() const {
        DoctorContext c;
        c.root = &root_;
        c.devices = &devices_;
        c.state_dir = "var/lib/ds3231ctl";
        c.now = kNow;
        return run_checks(c);
    }
    // Runs the checks afresh before planning, so the steps reflect the files as they are at this
    // call, not an earlier check().
    std::vector<FixStep> plan() const {
        DoctorContext c;
        c.root = &root_;
        c.devices = &devices_;
        c.state_dir = "var/lib/ds3231ctl";
        c.now = kNow;
        return plan_fixes(c, run_checks(c));
    }
    // Returns the first finding of that check, or nullptr if it gave none. The pointer leads into
    // the caller's vector, so that vector must be kept in a variable; the result of check() passed
    // directly would be gone by the next statement.
    static const Finding *find(const std::vector<Finding> &all, const std::string &name) {
        for (const Finding &f : all)
            if (f.check == name)
                return &f;
        return nullptr;
    }

protected:
    // Must stay declared before root_, which is built from its path; members are initialised in
    // the order of declaration.
    const testsupport::TempDir dir_{"ds3231ctl-doctor"};
    const RootView root_{dir_.path()};
    DeviceFacts devices_ = healthy_chip();
};

// One row of the table: a change to the healthy board and the finding it must lead to.
struct Case {
    const char *name;
    // Gets the fixture for writing files and enabling units, and the facts to alter. It runs on a
    // healthy board, so it states just what differs.
    std::function<void(Doctor &, DeviceFacts &)> setup;
    const char *check;
    Verdict status;
    const char *seen; // a part of what the finding says it saw, or of its advice
    bool fixable;
};

// GoogleTest finds this by its argument's type and prints the name of a failing case instead of
// the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class DoctorCases : public Doctor, public ::testing::WithParamInterface<Case> {};

// Exits early when systemd runs, so hwclock is not reached there. The same script therefore yields
// a fault or a healthy verdict depending on the rest of the case's set-up.
constexpr const char *kHwclockSet = "#!/bin/sh\ndev=$1\n\nif [ -e /run/systemd/system ] ; then\n"
                                    "    exit 0\nfi\n\n/sbin/hwclock --rtc=$dev --hctosys\n";

TEST_P(DoctorCases, Found) {
    const Case &c = GetParam();
    // Has to come before check(), which reads both the files and the facts the case changes.
    c.setup(*this, devices_);
    const std::vector<Finding> all = check();
    const Finding *const f = find(all, c.check);
    // Stops here on a missing finding, as the lines below dereference the pointer.
    ASSERT_NE(f, nullptr) << c.check << " gave no finding";
    EXPECT_EQ(f->status, c.status) << f->seen;
    // Both texts are searched as one string, so a case may quote either what was seen or the
    // advice without saying which.
    EXPECT_NE((f->seen + " -> " + f->advice).find(c.seen), std::string::npos)
        << f->seen << " -> " << f->advice;
    EXPECT_EQ(f->fixable, c.fixable) << f->seen;
}

// Cases often come in pairs that differ in one fact, so that a check which reports too much fails
// as surely as one that reports too little. The names become part of the test names and must be
// unique, made of letters and digits.
const std::vector<Case> kCases{
    // 1. The RTC never read at boot.
    Case{"ModularDriverAndHwclockSet",
         [](Doctor &t, DeviceFacts &) {
             Doctor &d = t;
             // An empty file is enough to make the root look like a systemd one; the cases without
             // it stand for another init.
             d.write("lib/systemd/systemd", "");
             d.write("usr/lib/udev/hwclock-set", kHwclockSet);
             // The driver is a module here, and the expected fault shows that CONFIG_RTC_HCTOSYS=y
             // does not count by itself. The next case changes =m to =y and is healthy.
             d.write("boot/config-6.1.0-rpi7-rpi-v8",
                     "CONFIG_RTC_HCTOSYS=y\nCONFIG_RTC_DRV_DS1307=m\n");
         },
         "boot-clock", Verdict::fault, "hwclock-set exits at once under systemd", false},
    Case{"BuiltInDriverSetsTheClock",
         [](Doctor &t, DeviceFacts &) {
             t.write("boot/config-6.1", "CONFIG_RTC_HCTOSYS=y\nCONFIG_RTC_DRV_DS1307=y\n");
         },
         "boot-clock", Verdict::ok, "rtc-ds1307 built in", false},
    Case{"HwclockSetWithoutSystemdAndDriver",
         [](Doctor &t, DeviceFacts &d) {
             t.write("usr/lib/udev/hwclock-set", kHwclockSet);
             // EBUSY is what i2c-dev gives when a kernel driver already holds the address, so with
             // rtc_device it describes a bound driver. Without these two facts the same script is
             // a fault, as the next case shows.
             d.buses[0].chip = -EBUSY;
             d.rtc_device = "/dev/rtc0";
         },
         "boot-clock", Verdict::ok, "sets the clock when udev adds the driver's rtc0", false},
    Case{"HwclockSetWithoutDriver",
         [](Doctor &t, DeviceFacts &) { t.write("usr/lib/udev/hwclock-set", kHwclockSet); },
         "boot-clock", Verdict::fault, "which no driver serves", false},
    Case{"OurUnitReadsIt", [](Doctor &t, DeviceFacts &) { t.enable("ds3231-hctosys.service"); },
         "boot-clock", Verdict::ok, "ds3231-hctosys.service enabled", false},
    // 2. Something else sets the time.
    Case{"FakeHwclockWithValidChip",
         [](Doctor &t, DeviceFacts &) {
             Doctor &d = t;
             d.write("sbin/fake-hwclock", "");
             d.write("etc/fake-hwclock.data", "2026-12-21 10:00:00\n");
             d.enable("fake-hwclock.service");
             // With this unit there is another clock at boot, so the repair is offered. Where
             // fake-hwclock is the only one, the warning stays but fixable is false.
             d.enable("ds3231-hctosys.service");
         },
         "fake-hwclock", Verdict::warning, "2026-12-21 10:00:00", true},
    Case{"FakeHwclockWhileOsfSet",
         [](Doctor &t, DeviceFacts &d) {
             t.enable("fake-hwclock.service");
             t.enable("ds3231-hctosys.service");
             // 0x08 with bit 7 added: the chip's time can't be relied on, so fake-hwclock is still
             // reported but its removal is not offered.
             d.status = 0x88;
         },
         "fake-hwclock", Verdict::warning, "fake-hwclock.service enabled", false},
    Case{"FakeHwclockTheOnlyClockAtBoot",
         [](Doctor &t, DeviceFacts &) { t.enable("fake-hwclock.service"); }, "fake-hwclock",
         Verdict::warning, "it is the only clock at boot", false},
    Case{"TimesyncdClockInTheFuture",
         [](Doctor &t, DeviceFacts &) {
             Doctor &d = t;
             d.enable("systemd-timesyncd.service");
             d.write("var/lib/systemd/timesync/clock", "");
             // The file must exist before its time can be set, and writing it afterwards would
             // reset that time. The 48 hours count from the real clock, which is also later than
             // kNow, one day and a second after the build.
             fs::last_write_time(d.at("var/lib/systemd/timesync/clock"),
                                 fs::file_time_type::clock::now() + std::chrono::hours(48));
         },
         "timesyncd", Verdict::warning, "in the future", false},
    // 3. No interrupt: hwclock's tick message.
    Case{"RtcWithoutInterrupt",
         [](Doctor &, DeviceFacts &d) {
             d.buses[0].chip = -EBUSY;
             d.driver = "rtc-ds1307";
             d.rtc_device = "/dev/rtc0";
         },
         "interrupt", Verdict::note, "update interrupts do not exist", false},
    // 4. The kernel refuses the time.
    Case{"OscillatorStopped", [](Doctor &, DeviceFacts &d) { d.status = 0x88; }, "oscillator",
         Verdict::fault, "OSF", false},
    Case{"RefusedWithOsfClear",
         [](Doctor &, DeviceFacts &d) {
             d.rtc_device = "/dev/rtc0";
             // The status stays 0x08, so the refusal can't be put down to a stopped oscillator;
             // the finding has to say that the flag is clear.
             d.rtc_read = -EINVAL;
         },
         "oscillator", Verdict::warning, "Invalid argument, with OSF clear", false},
    Case{"ImplausibleTime", [](Doctor &, DeviceFacts &d) { d.chip_time = 946684800; }, "time",
         Verdict::fault, "2000-01-01T00:00:00Z", false},
    Case{"OffsetFromSyncedClock", [](Doctor &, DeviceFacts &d) { d.chip_time = kGoodTime - 90; },
         "time", Verdict::warning, "-91 s", false},
    // 5. The driver not bound, the wrong bus, two overlays.
    Case{"OverlayButNoDriver",
         [](Doctor &t, DeviceFacts &) {
             // The overlay asks for a driver, yet the healthy facts name no rtc device and the
             // chip still answers to a plain probe. A bound driver would make i2cdetect print UU
             // in place of 68.
             t.write("boot/firmware/config.txt", "dtparam=i2c_arm=on\ndtoverlay=i2c-rtc,ds3231\n");
         },
         "driver", Verdict::warning, "shows as 68, not UU", false},
    Case{"TwoOverlays",
         [](Doctor &t, DeviceFacts &) {
             // Uses the other place for config.txt, directly under boot, and counts the i2c-rtc
             // lines whichever chip they name.
             t.write("boot/config.txt", "dtparam=i2c_arm=on\ndtoverlay=i2c-rtc,"
                                        "ds3231\ndtoverlay=i2c-rtc,ds1307\n");
         },
         "config.txt", Verdict::fault, "2 RTC overlays", false},
    Case{"ChipOnBusOneDefaultZero",
         [](Doctor &t, DeviceFacts &) {
             // No defaults file is written, so the configured bus is 0 while the chip is on bus 1.
             // That can be repaired by changing the device line; the next case has the right line
             // and the same facts, and is healthy.
             t.write("boot/firmware/config.txt", "dtparam=i2c_arm=on\n");
         },
         "chip", Verdict::fault, "answers at 0x68 on /dev/i2c-1", true},
    Case{"ChipOnTheConfiguredBus",
         [](Doctor &t, DeviceFacts &) {
             t.write("etc/default/ds3231ctl", "DS3231CTL_DEVICE=/dev/i2c-1\n");
         },
         "chip", Verdict::ok, "DS3231CTL_DEVICE=/dev/i2c-1", false},
    Case{"NoChipAnywhere",
         [](Doctor &, DeviceFacts &d) {
             // The bus itself is still listed, so this is a missing chip and not a missing
             // i2c-dev; chip_bus is -1 when no bus has one.
             d.buses[0].chip = -ENXIO;
             d.chip_bus = -1;
         },
         "chip", Verdict::fault, "nothing answers at 0x68", false},
    Case{"NoBus", [](Doctor &, DeviceFacts &d) { d = DeviceFacts{}, d.examined = true; }, "i2c-dev",
         Verdict::fault, "no /sys/class/i2c-dev", false},
    // 6. The battery: explained beside the flag.
    Case{"BatteryBesideOsf", [](Doctor &, DeviceFacts &d) { d.status = 0x88; }, "battery",
         Verdict::note, "OSF is set", false},
    // 7. The RTC in local time; hwclock's drift factor.
    Case{"AdjtimeLocal",
         [](Doctor &t, DeviceFacts &) { t.write("etc/adjtime", "0.0 0 0.0\n0\nLOCAL\n"); },
         "adjtime", Verdict::warning, "LOCAL", true},
    Case{"AdjtimeDriftFactor",
         [](Doctor &t, DeviceFacts &) {
             // The third line already says UTC, so the drift factor, the first number, is the sole
             // cause of the warning.
             t.write("etc/adjtime", "1.250000 1797000000 0.000000\n1797000000\nUTC\n");
         },
         "adjtime", Verdict::warning, "drift factor is 1.25 s/day", true},
    Case{"AdjtimeClean",
         [](Doctor &t, DeviceFacts &) { t.write("etc/adjtime", "0.000000 0 0.000000\n0\nUTC\n"); },
         "adjtime", Verdict::ok, "UTC", false},
    // 8. Several writers.
    Case{"RtcsyncBesideOurTimer",
         [](Doctor &t, DeviceFacts &d) {
             Doctor &x = t;
             x.write("usr/sbin/chronyd", "");
             x.write("etc/chrony/chrony.conf", "pool 2.debian.pool.ntp.org iburst\nrtcsync\n");
             x.enable("ds3231-systohc.timer", "timers.target");
             // rtcsync has the kernel copy the time to its RTC, which takes a bound driver. With
             // these two facts chrony counts as a second writer beside the timer; the next case
             // leaves them out and the timer stands alone.
             d.buses[0].chip = -EBUSY;
             d.rtc_device = "/dev/rtc0";
         },
         "writers", Verdict::warning, "several writers", false},
    Case{"RtcsyncWithoutDriverWritesNothing",
         [](Doctor &t, DeviceFacts &) {
             Doctor &x = t;
             x.write("usr/sbin/chronyd", "");
             x.write("etc/chrony/chrony.conf", "rtcsync\n");
             x.enable("ds3231-systohc.timer", "timers.target");
         },
         "writers", Verdict::ok, "ds3231-systohc", false},
    Case{"TimesyncdThroughTheDriver",
         [](Doctor &t, DeviceFacts &d) {
             t.enable("systemd-timesyncd.service");
             t.enable("ds3231-systohc.timer", "timers.target");
             d.buses[0].chip = -EBUSY;
             d.rtc_device = "/dev/rtc0";
         },
         "writers", Verdict::warning, "while systemd-timesyncd keeps the clock", false},
    Case{"TimesyncdWithoutElevenMinuteMode",
         [](Doctor &t, DeviceFacts &d) {
             t.enable("systemd-timesyncd.service");
             t.enable("ds3231-systohc.timer", "timers.target");
             // The driver is bound as in the case before, but a kernel built without
             // CONFIG_RTC_SYSTOHC does not write the RTC by itself, so the timer is again the one
             // writer.
             t.write("boot/config-6.1", "CONFIG_RTC_HCTOSYS=y\n# CONFIG_RTC_SYSTOHC is not set\n");
             d.buses[0].chip = -EBUSY;
             d.rtc_device = "/dev/rtc0";
         },
         "writers", Verdict::ok, "ds3231-systohc", false},
    Case{"HwclockAtShutdownUnderSysvinit",
         [](Doctor &t, DeviceFacts &) {
             t.write("etc/init.d/hwclock.sh", "");
             // The K link in rc0.d is what runs the script at shutdown under sysvinit. The next
             // case adds the systemd file to the same set-up, and the script no longer counts.
             t.write("etc/rc0.d/K01hwclock.sh", "");
             t.enable("ds3231-systohc.timer", "timers.target");
         },
         "writers", Verdict::warning, "hwclock.sh at shutdown", false},
    Case{"HwclockScriptUnderSystemdWritesNothing",
         [](Doctor &t, DeviceFacts &) {
             t.write("lib/systemd/systemd", "");
             t.write("etc/init.d/hwclock.sh", "");
             t.write("etc/rc0.d/K01hwclock.sh", "");
             t.enable("ds3231-systohc.timer", "timers.target");
         },
         "writers", Verdict::ok, "ds3231-systohc", false},
    Case{"ChronyRtcfileTakesLocalTime",
         [](Doctor &t, DeviceFacts &) {
             t.write("usr/sbin/chronyd", "");
             // Put in conf.d and not in chrony.conf, so the check has to read the drop-in files
             // too.
             t.write("etc/chrony/conf.d/rtc.conf", "rtcfile /var/lib/chrony/rtc\nrtcautotrim 30\n");
             t.enable("ds3231-systohc.timer", "timers.target");
         },
         "writers", Verdict::warning, "without rtconutc it takes the RTC for local time", false},
    Case{"ChronyRtcsyncAndRtcfile",
         [](Doctor &t, DeviceFacts &) {
             t.write("usr/sbin/chronyd", "");
             t.write("etc/chrony/chrony.conf", "rtcsync\nrtcfile /var/lib/chrony/rtc\n");
         },
         "chrony", Verdict::fault, "rtcsync and rtcfile", false},
    // Also common: a chip far outside its rated accuracy.
    Case{"DriftBeyondRating",
         [](Doctor &t, DeviceFacts &) {
             CalibrationRecord r;
             // The 200.0 is the measured rate in ppm, which the finding prints as +200.00 ppm; a
             // DS3231 is rated at a few ppm.
             r.add_measurement({kNow - 100, 600, "i2c", 200.0, 0.5, 23.25, 0});
             fs::create_directories(t.at("var/lib"));
             ASSERT_EQ(save_record(record_path(t.at("var/lib/ds3231ctl")), r), 0);
         },
         "drift", Verdict::warning, "+200.00 ppm", false},
    Case{"NoStateFolder", [](Doctor &, DeviceFacts &) {}, "state", Verdict::warning,
         "does not exist", true},
    Case{"KeeperWithoutChronyConfig",
         [](Doctor &t, DeviceFacts &) {
             Doctor &x = t;
             x.write("usr/sbin/chronyd", "");
             x.write("etc/chrony/chrony.conf", "pool 2.debian.pool.ntp.org iburst\n");
             x.enable("ds3231-refclock.service", "multi-user.target");
         },
         "refclock", Verdict::fault, "no refclock SOCK", false},
    Case{"KeeperBesideTheUnitsItReplaces",
         [](Doctor &t, DeviceFacts &) {
             t.enable("ds3231-keep.service", "multi-user.target");
             // The timer is one of the units the keeper replaces, so the advice names it and the
             // repair is offered; the keeper without it is healthy.
             t.enable("ds3231-systohc.timer", "timers.target");
         },
         "keeper", Verdict::warning, "systemctl disable ds3231-systohc.timer", true},
    Case{"KeeperAlone",
         [](Doctor &t, DeviceFacts &) { t.enable("ds3231-keep.service", "multi-user.target"); },
         "keeper", Verdict::ok, "alone", false}};

// Gives names such as Problems/DoctorCases.Found/KeeperAlone instead of a running number, so one
// case can be picked with a filter.
std::string case_name(const ::testing::TestParamInfo<Case> &p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Problems, DoctorCases, ::testing::ValuesIn(kCases), case_name);

TEST_F(Doctor, RootChecksWithoutDevicesSaySo) {
    // Drops the healthy facts altogether. Checks that need the chip must then give no finding,
    // since a fault or an ok would claim something that was not looked at.
    devices_ = DeviceFacts{};
    devices_.skipped_why = "--root: skipped";
    const std::vector<Finding> all = check();
    const Finding *const f = find(all, "devices");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status, Verdict::note);
    EXPECT_EQ(find(all, "chip"), nullptr);
    EXPECT_EQ(find(all, "oscillator"), nullptr);
}

TEST(DoctorText, AdjtimeFixedKeepsTheCalibrationTimes) {
    // Just the drift factor and the last line change. The two times differ by one second, so a
    // mix-up between them would show.
    EXPECT_EQ(adjtime_fixed("1.250000 1797000000 0.000000\n1797000001\nLOCAL\n"),
              "0.000000 1797000000 0.000000\n1797000001\nUTC\n");
    // A file with one line is completed with 0 and UTC, while the third number is carried over as
    // written, 0.0 and not 0.000000.
    EXPECT_EQ(adjtime_fixed("0.0 0 0.0\n"), "0.000000 0 0.0\n0\nUTC\n");
    // Text that does not parse, and an empty file, give no result instead of a made-up one.
    EXPECT_EQ(adjtime_fixed("not adjtime\n"), std::nullopt);
    EXPECT_EQ(adjtime_fixed(""), std::nullopt);
}

TEST(DoctorText, DeviceLineReplacedOrAdded) {
    // The line is replaced where it stands, and the comment and the address setting around it are
    // kept.
    EXPECT_EQ(device_line_fixed("# bus\nDS3231CTL_DEVICE=/dev/i2c-0\nDS3231CTL_ADDRESS=0x68\n",
                                "/dev/i2c-1"),
              "# bus\nDS3231CTL_DEVICE=/dev/i2c-1\nDS3231CTL_ADDRESS=0x68\n");
    // A commented-out setting is not in force, so it is left alone and a new line is added at the
    // end.
    EXPECT_EQ(device_line_fixed("#DS3231CTL_DEVICE=/dev/i2c-3\n", "/dev/i2c-1"),
              "#DS3231CTL_DEVICE=/dev/i2c-3\nDS3231CTL_DEVICE=/dev/i2c-1\n");
    EXPECT_EQ(device_line_fixed("", "/dev/i2c-1"), "DS3231CTL_DEVICE=/dev/i2c-1\n");
}

TEST_F(Doctor, ConfiguredDeviceReadsTheDefaultsFile) {
    EXPECT_EQ(configured_device(root_).bus, 0);
    EXPECT_FALSE(configured_device(root_).in_file);
    // A bare number in quotes is accepted as well and turned into the full device path.
    write("etc/default/ds3231ctl", "DS3231CTL_DEVICE=\"2\"\n");
    EXPECT_EQ(configured_device(root_).bus, 2);
    EXPECT_EQ(configured_device(root_).path, "/dev/i2c-2");
    // The commented line comes last and names bus 5, so the result 1 shows that it does not
    // override the real one.
    write("etc/default/ds3231ctl", "DS3231CTL_DEVICE=/dev/i2c-1\n#DS3231CTL_DEVICE=/dev/i2c-5\n");
    EXPECT_EQ(configured_device(root_).bus, 1);
}

// Every repair applied, then undone as its plan says: the files come back
// byte for byte.
TEST_F(Doctor, RepairsKeepTheOldFileAndUndo) {
    const std::string defaults = "# Defaults\nDS3231CTL_DEVICE=/dev/i2c-0\n";
    const std::string adjtime = "1.250000 1797000000 0.000000\n1797000000\nLOCAL\n";
    write("etc/default/ds3231ctl", defaults);
    write("etc/adjtime", adjtime);
    write("sbin/fake-hwclock", "");
    enable("fake-hwclock.service");
    enable("ds3231-hctosys.service");
    // Makes the parent but not ds3231ctl itself, so that creating the state folder is one of the
    // planned repairs.
    fs::create_directories(at("var/lib"));
    const std::vector<FixStep> steps = plan();
    // One step each for the device line, adjtime, the fake-hwclock unit and the state folder.
    ASSERT_EQ(steps.size(), 4U);
    for (const FixStep &s : steps)
        ASSERT_EQ(apply_fix(root_, s), 0) << s.plan;

    EXPECT_EQ(read_file(at("etc/default/ds3231ctl")), "# Defaults\nDS3231CTL_DEVICE=/dev/i2c-1\n");
    EXPECT_EQ(read_file(at("etc/default/ds3231ctl.ds3231ctl-old")), defaults);
    EXPECT_EQ(read_file(at("etc/adjtime")), "0.000000 1797000000 0.000000\n1797000000\nUTC\n");
    EXPECT_EQ(read_file(at("etc/adjtime.ds3231ctl-old")), adjtime);
    EXPECT_TRUE(unit_links(root_, "fake-hwclock.service").empty());
    EXPECT_TRUE(fs::is_directory(at("var/lib/ds3231ctl")));
    // Checks the repaired root again: findings may remain, but none that a repair could still
    // settle.
    for (const Finding &f : check())
        EXPECT_FALSE(f.fixable) << f.check << ": " << f.seen;

    // A second run keeps the first original, not the repaired file.
    write("etc/adjtime", "0.0 0 0.0\n0\nLOCAL\n");
    // The step is made by hand, and the backup from the first run is already there. Overwriting it
    // would lose the file as it was before any repair.
    ASSERT_EQ(apply_fix(root_, {FixKind::adjtime_utc, "etc/adjtime", "", "", ""}), 0);
    EXPECT_EQ(read_file(at("etc/adjtime.ds3231ctl-old")), adjtime);

    // The rename puts the original over the repaired file and removes the backup in the same move.
    fs::rename(at("etc/default/ds3231ctl.ds3231ctl-old"), at("etc/default/ds3231ctl"));
    fs::rename(at("etc/adjtime.ds3231ctl-old"), at("etc/adjtime"));
    // Works because the repair removed the link; otherwise create_symlink would throw.
    enable("fake-hwclock.service");
    // fs::remove deletes a folder only when it is empty, so this also shows that the repair put
    // nothing in it.
    fs::remove(at("var/lib/ds3231ctl"));
    EXPECT_EQ(read_file(at("etc/default/ds3231ctl")), defaults);
    EXPECT_EQ(read_file(at("etc/adjtime")), adjtime);
    // The same four steps are planned again, so the undo brought back every condition the repairs
    // had settled.
    EXPECT_EQ(plan().size(), 4U);
}

TEST_F(Doctor, RepairRefusesWhatItCannotRead) {
    write("etc/adjtime", "garbage\n");
    // The contents are judged before anything is written: the refusal leaves the file as it was
    // and makes no backup.
    EXPECT_EQ(apply_fix(root_, {FixKind::adjtime_utc, "etc/adjtime", "", "", ""}), -EBADMSG);
    EXPECT_EQ(read_file(at("etc/adjtime")), "garbage\n");
    EXPECT_FALSE(fs::exists(at("etc/adjtime.ds3231ctl-old")));
}

} // namespace
