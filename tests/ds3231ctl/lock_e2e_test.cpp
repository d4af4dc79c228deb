// The chip's lock between ds3231ctl's runs and other programs: who takes
// it, who finds it held, and what a command that finds it held leaves.
#include "ctl_fixture.h"
#include "ds3231_lock.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

class Lock : public Ctl {
protected:
    void SetUp() override {
        fs::create_directory(lock_dir());
        // Every run of the tool in this test (the fixture's, spawned ones)
        // inherits it.
        ::setenv("DS3231CTL_LOCK_DIR", lock_dir().c_str(), 1);
    }
    std::string lock_dir() const { return file("lock"); }
    // Waits until somebody holds the chip's lock; its pid, 0 on a timeout.
    int holder_pid() const {
        for (auto until = Clock::now() + 20s; Clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
            ds3231_lock_holder h{};
            if (ds3231_lock_holder_of(lock_dir().c_str(), "/dev/i2c-0", 0x68, &h) == 1 && h.pid > 0)
                return h.pid;
        }
        return 0;
    }
};

// Which commands a held lock stops (exit 75, nothing written to the chip)
// and which single reads go on beside it.
TEST_F(Lock, AHeldLockStopsWhatWritesOrMeasuresAndLetsSingleReadsBy) {
    set_chip("2026-06-01T12:00:00Z");
    ds3231_lock held = DS3231_LOCK_RELEASED;
    ASSERT_EQ(
        ds3231_lock_acquire(&held, lock_dir().c_str(), "/dev/i2c-0", 0x68, "my-script --set", 0),
        0);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"--wait", "0", "set", "2027-01-01T00:00:00Z"}, 75},
        {{"--wait", "0", "systohc"}, 75},
        {{"--wait", "0", "hctosys"}, 75},
        {{"--wait", "0", "alarm", "set", "1", "daily", "07:30", "--interrupt"}, 75},
        {{"--wait", "0", "aging", "5"}, 75},
        {{"--wait", "0", "sqw", "1hz"}, 75},
        {{"--wait", "0", "temp", "--convert"}, 75},
        {{"--wait", "0.2", "--state-dir", file("state"), "drift", "--ignore-sync"}, 75},
        {{"show"}, 0},
        {{"status", "--state-dir", file("state")}, 0},
        {{"temp"}, 0},
        {{"alarm", "show"}, 0},
    };
    for (const Case &c : cases) {
        clear_transcript();
        const Result r = ctl(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.err;
        if (c.exit_code == 75) {
            EXPECT_NE(r.err.find("in use by my-script --set (pid " + std::to_string(getpid())),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("kill " + std::to_string(getpid())), std::string::npos) << r.err;
            // Refused before the device was opened: no transaction at all.
            EXPECT_EQ(transcript(), "") << c.args.back();
        }
    }
    ds3231_lock_release(&held);
    const Result after = ctl({"--wait", "0", "set", "2027-01-01T00:00:00Z"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
}

// A user's alarm set while drift measures is refused while the drift runs,
// and the drift's end (its restore of what it changed) cannot undo a
// setting made after it: the set waits for it.
TEST_F(Lock, AnAlarmSetDuringADriftWaitsForItOrSaysWhoHoldsTheChip) {
    set_chip("2026-06-01T12:00:00Z");
    // Through the square wave: the drift switches INT/SQW to 1 Hz and puts
    // the control register back as it found it when it ends.
    testsupport::Child drift = testsupport::Child::spawn(
        testsupport::on_board({"--state", file("chip.state"), "--int-gpio", "17"},
                              {DS3231CTL, "--sqw-line", "gpiochip0:17", "--state-dir",
                               file("state"), "drift", "--ignore-sync", "--duration", "30"}));
    const int pid = holder_pid();
    ASSERT_EQ(pid, drift.pid());

    const Result refused =
        ctl({"--wait", "0", "alarm", "set", "1", "daily", "07:30", "--interrupt"});
    EXPECT_EQ(refused.exit_code, 75) << refused.err;
    EXPECT_NE(refused.err.find("drift --ignore-sync --duration 30 (pid " + std::to_string(pid)),
              std::string::npos)
        << refused.err;

    // One that may wait long enough gets the chip once the drift ended.
    drift.send(SIGINT);
    const Result waited =
        ctl({"--wait", "30", "alarm", "set", "1", "daily", "07:30", "--interrupt"});
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    drift.wait(30s);
    const Result shown = ctl({"--json", "alarm", "show", "1"});
    EXPECT_NE(shown.out.find("\"interrupt\": true"), std::string::npos) << shown.out;
}

// The lock is advisory: a folder that cannot hold it is noted, and the
// command goes on; a killed holder leaves it free.
TEST_F(Lock, AFolderThatCannotHoldItIsNotedAndAKilledHolderLeavesItFree) {
    const Result noted = ctl({"--lock-dir", file("missing"), "set", "2026-06-01T12:00:00Z"});
    EXPECT_EQ(noted.exit_code, 0) << noted.err;
    EXPECT_NE(noted.err.find("cannot take the chip's lock " + file("missing") +
                             "/ds3231-i2c-0-0x68.lock (No such file or directory)"),
              std::string::npos)
        << noted.err;

    testsupport::Child drift = testsupport::Child::spawn(testsupport::on_board(
        {"--state", file("chip.state")},
        {DS3231CTL, "--state-dir", file("state"), "drift", "--ignore-sync", "--duration", "30"}));
    ASSERT_EQ(holder_pid(), drift.pid());
    drift.send(SIGKILL);
    drift.wait(10s);
    const Result after = ctl({"--wait", "0", "set", "2026-06-01T12:00:00Z"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
}

} // namespace
} // namespace ds3231ctl_e2e
