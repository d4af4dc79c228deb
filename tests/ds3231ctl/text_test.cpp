// ds3231ctl's texts for scripts and people: the JSON record, and the
// failure messages.
#include "failure_text.h"
#include "json_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace ds3231ctl;

// Compares the whole text, so key order, the space after each colon and comma, and the single
// newline at the end of the outer record are all fixed. The nested record must come out without a
// newline of its own.
TEST(JsonRecord, KeysInOrderNestedFixedDecimalsOnOneLine) {
    JsonRecord inner;
    inner.boolean("fired", true);
    // Three decimals inside a record whose own numbers have two: the nested 1.000 shows that the
    // decimals belong to each value, not to the record.
    inner.number("x", 1.0, 3);
    inner.string("spec", "daily 07:30:00");
    JsonRecord j;
    j.string("time", "2026-12-22T05:41:07Z");
    j.boolean("lost_power", false);
    j.integer("aging", -5);
    j.number("temperature", 19.5, 2);
    // Rounds to zero at two decimals but keeps its sign, hence the -0.00 expected below.
    j.number("drift_ppm", -0.004, 2);
    j.object("alarm1", inner);
    j.null("none");
    // JSON has no form for NaN, so the value becomes null and the key stays.
    j.number("nan", std::nan(""), 2);
    EXPECT_EQ(j.text(), "{\"time\": \"2026-12-22T05:41:07Z\", \"lost_power\": false, "
                        "\"aging\": -5, \"temperature\": 19.50, \"drift_ppm\": -0.00, "
                        "\"alarm1\": {\"fired\": true, \"x\": 1.000, \"spec\": "
                        "\"daily 07:30:00\"}, \"none\": null, \"nan\": null}\n");
    // A key set again keeps its place and takes the new value and form.
    j.number("temperature", 20, 1);
    // Set in the opposite order to the first time, so a record that moved a key to the end when it
    // was set again would fail the search below.
    j.integer("aging", 3);
    // One search covers place and form: aging still comes just before temperature, and 19.50 has
    // become 20.0 because the second call asked for one decimal.
    EXPECT_NE(j.text().find("\"aging\": 3, \"temperature\": 20.0, "), std::string::npos)
        << j.text();
    // An array of objects keeps each one's decimals; set again, the new ones.
    JsonRecord a, b;
    a.number("celsius", 25, 2);
    b.number("celsius", 25.5, 1);
    b.string("source", "measured");
    JsonRecord list;
    list.array("bins", {a, b});
    EXPECT_EQ(list.text(), "{\"bins\": [{\"celsius\": 25.00}, {\"celsius\": 25.5, \"source\": "
                           "\"measured\"}]}\n");
    list.array("bins", {b});
    EXPECT_EQ(list.text(), "{\"bins\": [{\"celsius\": 25.5, \"source\": \"measured\"}]}\n");
}

// Whatever a message holds (quotes, control characters, bytes that are
// not UTF-8, a long path), the record is one valid JSON line that reads
// back to the same keys.
TEST(JsonRecord, AnyTextGivesValidJson) {
    struct Case {
        std::string text;
        bool utf8; // reads back byte for byte; else with U+FFFD for the bad bytes
    };
    // The second text needs its explicit length, or it would end at the zero after "nul". Its 10
    // bytes are the nine written out plus the literal's own terminating zero, so a zero byte is
    // tested both inside and at the end.
    const std::vector<Case> cases = {
        {"a \"quoted\" \\ path\n", true},   {std::string("nul\0and\x01\x1f", 10), true},
        {"\xff\xfe not UTF-8 \xc3", false}, {"caf\xc3\xa9 \xe2\x84\x83", true},
        {std::string(5000, 'x'), true},
    };
    for (const Case &c : cases) {
        JsonRecord j;
        j.string("error", c.text);
        j.integer("errno", EINVAL);
        const std::string line = j.text();
        ASSERT_EQ(line.back(), '\n');
        // The first newline found must be the last character, which proves that the newline within
        // the first case's text was escaped.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "more than one line";
        // The false turns exceptions off: invalid JSON comes back as a discarded value, which the
        // next check reports together with the line.
        const auto back = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << line;
        ASSERT_TRUE(back.is_object());
        EXPECT_EQ(back["errno"], EINVAL);
        const std::string error = back["error"].get<std::string>();
        if (c.utf8) {
            EXPECT_EQ(error, c.text);
        } else {
            // The text starts with two bad bytes and ends with a cut-off sequence. The search asks
            // for one U+FFFD directly before and after the readable part, so it passes whether the
            // first two bytes gave one replacement or two.
            EXPECT_NE(error.find("\xef\xbf\xbd not UTF-8 \xef\xbf\xbd"), std::string::npos)
                << error;
        }
    }
}

TEST(FailureText, NamesDeviceAddressErrnoAndFix) {
    struct Case {
        Stage stage;
        int err;
        const char *device;
        const char *hint;
    };
    // Each row checks one hint, so a failure whose message must hold several appears several
    // times, such as EBUSY at select with the driver's name, the unbind command and --force.
    const Case cases[] = {
        {Stage::open, ENOENT, "/dev/i2c-0", "modprobe i2c-dev"},
        {Stage::open, ENOENT, "/dev/i2c-0", "i2cdetect -l"},
        {Stage::open, EACCES, "/dev/i2c-0", "i2c group"},
        {Stage::transfer, ENXIO, "/dev/i2c-0", "i2cdetect -y 0"},
        {Stage::transfer, EREMOTEIO, "/dev/i2c-0", "wiring"},
        {Stage::select, EBUSY, "/dev/i2c-0", "The kernel driver rtc-ds1307 holds the address"},
        {Stage::select, EBUSY, "/dev/i2c-0",
         "echo 0-0068 | sudo tee /sys/bus/i2c/devices/0-0068/driver/unbind"},
        {Stage::select, EBUSY, "/dev/i2c-0", "--force"},
        {Stage::transfer, EBADMSG, "/dev/i2c-0", "no valid time"},
        {Stage::transfer, EBADMSG, "/dev/i2c-0", "ds3231ctl systohc"},
        {Stage::write, EIO, "/dev/i2c-0", "may be wrong"},
        {Stage::transfer, EIO, "/dev/other", "i2cdetect -l lists the buses"},
        {Stage::open, EISDIR, "/tmp", "Is this an I2C bus device?"},
        {Stage::open, EOPNOTSUPP, "/dev/i2c-0", "only SMBus"},
        {Stage::adapter, EOPNOTSUPP, "/dev/i2c-0", "cannot make plain I2C transfers"},
    };
    for (const Case &c : cases) {
        FailureContext ctx;
        ctx.device = c.device;
        // Taken from the path, as the hints depend on it: /dev/i2c-0 must give "i2cdetect -y 0",
        // while /dev/other has no number to put there and must point to the list of buses.
        ctx.bus = bus_number_of(c.device);
        ctx.driver = "rtc-ds1307";
        char text[600];
        ASSERT_GT(describe_failure(c.stage, c.err, ctx, text, sizeof text), 0U);
        const std::string s = text;
        // Position 0 makes this a check of how the message begins, not just of what it contains.
        EXPECT_EQ(s.rfind(std::string(c.device) + " address 0x68: ", 0), 0U) << s;
        // Asks the C library for the error's text instead of spelling it out, so the check follows
        // the wording of the system it runs on.
        EXPECT_NE(s.find(std::strerror(c.err)), std::string::npos) << s;
        EXPECT_NE(s.find(c.hint), std::string::npos) << s;
    }
    // A message that doesn't fit is cut, and the return is the length kept: 15 characters in 16
    // bytes, one being left for the terminating zero. Unlike snprintf(), it doesn't give the
    // length the full text would have had.
    char small[16];
    FailureContext ctx;
    ctx.device = "/dev/i2c-0";
    EXPECT_EQ(describe_failure(Stage::open, ENOENT, ctx, small, sizeof small), 15U);
    EXPECT_EQ(bus_number_of("/dev/i2c-12"), 12);
    // The number must be there and run to the end of the path: no digits, or a letter after them,
    // gives -1, just as a path of another form does.
    EXPECT_EQ(bus_number_of("/dev/i2c-"), -1);
    EXPECT_EQ(bus_number_of("/dev/i2c-1x"), -1);
    EXPECT_EQ(bus_number_of("/tmp/bus"), -1);
}

// A failed write says what it may have left: the time only for the time.
TEST(FailureText, AFailedWriteSaysWhatItMayHaveLeft) {
    struct Case {
        Written written;
        const char *says;
    };
    const std::vector<Case> cases = {
        {Written::time, "The chip's time may be wrong now"},
        {Written::alarm, "The alarm may be half set now"},
        {Written::alarm_flag, "The alarm's flag may still be set"},
        {Written::alarm_interrupt, "The alarm's interrupt may not have changed"},
        {Written::aging, "The aging offset is unknown now"},
        {Written::square_wave, "The INT/SQW pin's setting is unknown now"},
        {Written::output_32khz, "The 32 kHz output's setting is unknown now"},
    };
    // Stage, error and device are the same in each round, so only the written field can account
    // for a different message.
    for (const Case &c : cases) {
        FailureContext ctx;
        ctx.device = "/dev/i2c-0";
        ctx.bus = 0;
        ctx.written = c.written;
        char text[900];
        ASSERT_GT(describe_failure(Stage::write, EIO, ctx, text, sizeof text), 0U);
        const std::string s = text;
        EXPECT_NE(s.find(c.says), std::string::npos) << s;
        // The other half of the rule: after a failed alarm or aging write, a warning about the
        // time would send the user to correct a clock that was never touched.
        if (c.written != Written::time) {
            EXPECT_EQ(s.find("time may be wrong"), std::string::npos) << s;
        }
    }
}

// A device named by DS3231CTL_DEVICE is said to come from there where the
// failure may come from naming the wrong device, and not elsewhere.
TEST(FailureText, TheEnvironmentsDeviceIsNamedAsSuch) {
    struct Case {
        Stage stage;
        int err;
        bool named;
    };
    // The stage alone doesn't decide: a transfer that fails with ENXIO must name the source, one
    // that fails with EIO must not.
    const std::vector<Case> cases = {
        {Stage::open, ENOENT, true},        {Stage::open, EACCES, true},
        {Stage::adapter, EOPNOTSUPP, true}, {Stage::select, EBUSY, true},
        {Stage::transfer, ENXIO, true},     {Stage::transfer, EIO, false},
        {Stage::write, EIO, false},         {Stage::settime, EPERM, false},
    };
    for (const Case &c : cases) {
        FailureContext ctx;
        ctx.device = "bogus";
        ctx.device_source = "DS3231CTL_DEVICE";
        char text[900];
        ASSERT_GT(describe_failure(c.stage, c.err, ctx, text, sizeof text), 0U);
        const std::string s = text;
        // Comparing the search's result with the flag checks both directions at once: the sentence
        // must be there where named is true and absent where it is false.
        EXPECT_EQ(s.find("The device bogus came from the environment (DS3231CTL_DEVICE)") !=
                      std::string::npos,
                  c.named)
            << s;
        // The same failure with no source set, so the message must not mention the environment,
        // even in the cases that named it a moment ago.
        ctx.device_source = nullptr;
        ASSERT_GT(describe_failure(c.stage, c.err, ctx, text, sizeof text), 0U);
        EXPECT_EQ(std::string(text).find("environment"), std::string::npos) << text;
    }
}

} // namespace
