// The board's settings table: what each kind of value accepts, the
// environment read through it, and the READMEs' option tables kept to it.
#include "settings.h"
#include "subprocess.h"
#include "tcxo_residual.h"
#include "temperature_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using emuboard::find_option;
using emuboard::parse_value;
using emuboard::setting_table;

// The documentation tests below join this root to paths that bring their own leading slash, such
// as "/emulator/README.md".
const std::string source_dir = BOARD_SOURCE_DIR;

// A row may have an option, an environment variable or both. The checks on each half are skipped
// when that half is empty, so a row with only a variable passes without help text.
TEST(SettingsTable, RowsAreWellFormed) {
    std::set<std::string_view> options;
    std::set<std::string_view> variables;
    for (const auto &row : setting_table()) {
        // Only a label for the failure messages: the option where there is one, else the variable.
        const std::string name(row.option.empty() ? row.variable : row.option);
        EXPECT_FALSE(row.option.empty() && row.variable.empty()) << "a row with no name";
        if (!row.option.empty()) {
            // insert() gives false in `second` when the name is already in the set, which is how a
            // name used by two rows shows up.
            EXPECT_TRUE(options.insert(row.option).second) << name << " twice";
            EXPECT_EQ(row.option.substr(0, 2), "--") << name;
            EXPECT_FALSE(row.help.empty()) << name;
            // Holds both ways: a flag must have no metavar, and an option of another kind must
            // have one. The README check builds its cells on the same distinction.
            EXPECT_EQ(row.metavar.empty(), row.kind == emuboard::Kind::flag) << name;
        }
        if (!row.variable.empty()) {
            EXPECT_TRUE(variables.insert(row.variable).second) << name << " twice";
            EXPECT_NE(row.store, nullptr) << name << ": read from the environment, never stored";
        }
        // A default goes through the same parser as a user's value, so narrowing a row's range
        // without moving its default fails here.
        if (!row.fallback.empty()) {
            EXPECT_TRUE(parse_value(row, row.fallback).has_value())
                << name << ": default " << row.fallback << " is not a value of its own";
        }
        // `clears` refers to another setting by variable name, so renaming a variable without
        // updating the rows that clear it fails here.
        if (!row.clears.empty()) {
            EXPECT_TRUE(std::any_of(setting_table().begin(), setting_table().end(),
                                    [&](const auto &r) { return r.variable == row.clears; }))
                << name << " clears an unknown variable";
        }
    }
}

// One text given to one option. `integer` is left out for refused texts and for real-valued
// options, where it isn't compared. Other accepted texts that leave it out, such as a clock
// schedule, expect the parsed integer to be 0.
struct ValueCase {
    const char *option;
    const char *text;
    bool accepted;
    // Temperatures count quarters of a degree, so 127.75 is 511 and -10.5 is -42; a choice counts
    // from 0 in the order of the row's choices, so "short-read" is the fifth.
    long long integer = 0; // integer, temperature (quarters), choice (index)
};

TEST(SettingsTable, KindsAcceptTheirRangeAndNothingElse) {
    // Limits are tried on both sides, for instance bus 1048575 accepted and 1048576 refused.
    // "20.1" is within the temperature range but refused, since it would be 80.4 quarters.
    const ValueCase cases[] = {
        {"--conv-ms", "0", true, 0},
        {"--conv-ms", "3600000", true, 3'600'000},
        {"--conv-ms", "3600001", false},
        {"--conv-ms", "-1", false},
        {"--conv-ms", "12ms", false},
        {"--conv-ms", "", false},
        {"--bus", "1048575", true, 1'048'575},
        {"--bus", "1048576", false},
        {"--gpio-pins", "0", false},
        {"--gpio-pins", "1048576", true, 1 << 20},
        {"--fault-count", "4611686018427387904", true, 1LL << 62},
        {"--fault-count", "4611686018427387905", false},
        {"--temperature", "-128", true, -512},
        {"--temperature", "127.75", true, 511},
        {"--temperature", "-10.5", true, -42},
        {"--temperature", "128", false},
        {"--temperature", "-128.25", false},
        {"--temperature", "20.1", false},
        {"--fault", "open-enoent", true, 0},
        {"--fault", "short-read", true, 4},
        {"--fault", "melt", false},
        {"--fault", "", false},
        {"--no-issue", "1", true, 1},
        {"--no-issue", "yes", false},
        {"--speed", "0", true},
        {"--speed", "2.5", true},
        {"--speed", "9000000", true},
        {"--speed", "9000000.5", false},
        {"--speed", "1e300", false},
        {"--speed", "-1", false},
        {"--speed", "inf", false},
        {"--speed", "nan", false},
        {"--speed", "fast", false},
        {"--time-scale", "3600", true},
        {"--time-scale", "0", false},
        {"--system-drift-ppm", "-1.5", true},
        {"--system-drift-ppm", "1001", false},
        {"--clock-sync", "host", true},
        {"--clock-sync", "synced,unsynced@6h,synced@12h", true},
        {"--clock-sync", "unsynced@0,synced@90", true},
        {"--clock-sync", "synced,unsynced@6h,synced@6h", false}, // times must rise
        {"--clock-sync", "synced,unsynced", false},              // a change needs its time
        {"--clock-sync", "host,synced@1h", false},               // host stands alone
        {"--clock-sync", "synced,host@1h", false},
        {"--clock-sync", "synced@5,unsynced@6", false}, // the first state holds from 0
        {"--clock-sync", "synced,unsynced@1w", false},
        {"--clock-sync", "", false},
        {"--tcxo-residual", "cubic:0.1,0,-2.5e-3,1e-4", true},
        {"--tcxo-residual", "cubic:-1000,0,0,1000", true},
        {"--tcxo-residual", "cubic:1,2,3", false},
        {"--tcxo-residual", "cubic:1,2,3,4,5", false},
        {"--tcxo-residual", "cubic:1,,3,4", false},
        {"--tcxo-residual", "cubic:1,2,3,x", false},
        {"--tcxo-residual", "cubic:1001,0,0,0", false},
        {"--tcxo-residual", "cubic:nan,0,0,0", false},
        {"--tcxo-residual", "chip.residual", true}, // a file, read by the launcher
        {"--tcxo-residual", "", false},
    };
    for (const auto &c : cases) {
        const auto *row = find_option(c.option);
        // Fatal, because the row is dereferenced just below.
        ASSERT_NE(row, nullptr) << c.option;
        auto v = parse_value(*row, c.text);
        EXPECT_EQ(v.has_value(), c.accepted) << c.option << " '" << c.text << "'";
        // A real-valued option keeps its result in `real`, so its integer says nothing. The other
        // kinds are compared here whenever the text was accepted, even if it should have been
        // refused.
        if (v && row->kind != emuboard::Kind::real) {
            EXPECT_EQ(v->integer, c.integer) << c.option << " '" << c.text << "'";
        }
    }
    // 2.5 has an exact binary form, so plain equality holds without a tolerance.
    EXPECT_EQ(parse_value(*find_option("--speed"), "2.5")->real, 2.5);
}

// The state before the first comma takes effect from the start and isn't listed among the changes;
// each later entry becomes one change, stamped in nanoseconds.
TEST(SettingsTable, ASyncScheduleGivesItsFirstStateAndItsChangesInBoardTime) {
    using emuboard::system_clock::Sync;
    using emuboard::system_clock::SyncChange;
    const auto s = emuboard::parse_sync_schedule("unsynced,synced@1.5m,unsynced@6h,synced@2d");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, Sync::unsynced);
    // 1.5m is 90 s, 6h is 21600 s and 2d is 172800 s, each times 1e9. The fraction must survive
    // the conversion: cutting 1.5 to 1 would give 60 s.
    const std::vector<SyncChange> expected{{90'000'000'000LL, Sync::synced},
                                           {21'600'000'000'000LL, Sync::unsynced},
                                           {172'800'000'000'000LL, Sync::synced}};
    EXPECT_EQ(s->changes, expected);
    // A schedule of one state is complete by itself and leaves the list of changes empty.
    const auto alone = emuboard::parse_sync_schedule("synced");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->first, Sync::synced);
    EXPECT_TRUE(alone->changes.empty());
}

TEST(SettingsTable, ForeignWritesAreKindTimeAndValueInRisingTime) {
    using emuboard::ForeignWrite;
    using Target = ForeignWrite::Target;
    // Given as 600 s, 300 s and 120 s, to show that the parser sorts by time. A clock schedule
    // differs here: it refuses times that don't rise.
    const auto w = emuboard::parse_foreign_writes("time@10m=+1.5,aging@300=-3,control@120=0x1C");
    ASSERT_TRUE(w);
    const std::vector<ForeignWrite> expected{{Target::control, 120'000'000'000LL, 0x1c},
                                             {Target::aging, 300'000'000'000LL, -3},
                                             {Target::time, 600'000'000'000LL, 1.5}};
    EXPECT_EQ(*w, expected);
    // In turn: nothing at all, no value, no time, an unknown kind, an aging value just above a
    // signed byte, a control value just above a byte, a negative control value, a negative time,
    // and a trailing comma that leaves an empty entry.
    for (const char *bad : {"", "time@600", "time=1", "clock@60=1", "aging@60=128",
                            "control@60=0x100", "control@60=-1", "time@-5=1", "aging@60=5,"}) {
        EXPECT_FALSE(emuboard::parse_foreign_writes(bad)) << bad;
        // The option table must refuse the same texts as the parser called directly, so the two
        // can't drift apart.
        EXPECT_FALSE(emuboard::parse_value(*emuboard::find_option("--foreign-write"), bad)) << bad;
    }
}

// The sample mixes a comment line, a comment after a point and a blank line, all of which the
// parser has to pass over.
TEST(TemperatureProfile, ParsesRisingPointsAndInterpolatesInQuarters) {
    std::string why;
    const auto p =
        emuboard::parse_temperature_profile("# a day\n0 20\n6h 30.5 # noon\n\n1d 20\n", why);
    ASSERT_TRUE(p) << why;
    EXPECT_FALSE(p->repeat);
    // 20 degrees is 80 quarters and 30.5 is 122. Three hours is halfway to the 6h point, giving
    // (80 + 122) / 2 = 101; 15 hours is halfway from 6h to 24h, giving 101 again on the way down.
    // Two days is past the last point, whose 80 is held.
    const struct {
        long long at_s;
        int quarters;
    } at[] = {{0, 80}, {3 * 3600, 101}, {6 * 3600, 122}, {15 * 3600, 101}, {2 * 86400, 80}};
    for (const auto &a : at)
        EXPECT_EQ(p->quarters_at(a.at_s * 1'000'000'000LL), a.quarters) << a.at_s;
    // The message is compared whole, so its wording and its line number, counted from 1, are part
    // of what the parser must keep.
    const struct {
        const char *text, *why;
    } bad[] = {{"", "it holds no TIME CELSIUS line"},
               {"0 20\n10 hot\n", "line 2 is not TIME CELSIUS"},
               {"0 20\n10\n", "line 2 is not TIME CELSIUS"},
               {"10 20\n10 25\n", "line 2: the times must rise"},
               {"-5 20\n", "line 1 is not TIME CELSIUS"}};
    for (const auto &b : bad) {
        // Emptied for each case, so that a message left by the one before can't stand in for one
        // the parser failed to set.
        why.clear();
        EXPECT_FALSE(emuboard::parse_temperature_profile(b.text, why)) << b.text;
        EXPECT_EQ(why, b.why) << b.text;
    }
}

// The cubic's four coefficients are the constant, linear, square and cube terms of the temperature
// less 25. The table goes in straight lines between its points and keeps its end values beyond
// them.
TEST(TcxoResidual, ACubicInTheDistanceFrom25CAndATableInterpolatedAndHeldFlat) {
    std::string why;
    const auto cubic = emuboard::parse_cubic_residual("cubic:0.5,0.1,-0.01,0.001", why);
    ASSERT_TRUE(cubic) << why;
    const auto table =
        emuboard::parse_residual_table("# chip 7\n0 -0.4\n25 0.1 # room\n\n40\t0.4\n", why);
    ASSERT_TRUE(table) << why;
    // The expected values are written out term by term. At 35 the distance is 10, so the cubic
    // gives 0.5 + 1 - 1 + 1 = 1.5, while the table is 10/15 of the way from 0.1 to 0.4, which is
    // 0.3. At -10 the distance is -35: the linear and cube terms turn negative with it and the
    // square term keeps its sign.
    const struct {
        double celsius, cubic_ppm, table_ppm;
    } at[] = {
        {25, 0.5, 0.1},
        {35, 0.5 + 1 - 1 + 1, 0.1 + 0.3 * 10 / 15},
        {15, 0.5 - 1 - 1 - 1, -0.4 + 0.5 * 15 / 25},
        {-10, 0.5 - 3.5 - 12.25 - 42.875, -0.4}, // before the table's first line
        {60, 0.5 + 3.5 - 12.25 + 42.875, 0.4},   // after its last
    };
    // Decimal coefficients such as 0.1 have no exact binary form, hence a tolerance rather than
    // equality.
    for (const auto &a : at) {
        EXPECT_NEAR(cubic->ppm_at(a.celsius), a.cubic_ppm, 1e-9) << a.celsius;
        EXPECT_NEAR(table->ppm_at(a.celsius), a.table_ppm, 1e-9) << a.celsius;
    }
    // Two lines at the same temperature are refused as well: the temperatures must strictly rise.
    const struct {
        const char *text, *why;
    } bad[] = {{"# nothing\n", "it holds no CELSIUS PPM line"},
               {"20 0.1\n30 warm\n", "line 2 is not CELSIUS PPM (ppm within +-1000)"},
               {"20\n", "line 1 is not CELSIUS PPM (ppm within +-1000)"},
               {"20 1001\n", "line 1 is not CELSIUS PPM (ppm within +-1000)"},
               {"20 0.1\n20 0.2\n", "line 2: the temperatures must rise"}};
    for (const auto &b : bad) {
        why.clear();
        EXPECT_FALSE(emuboard::parse_residual_table(b.text, why)) << b.text;
        EXPECT_EQ(why, b.why) << b.text;
    }
}

// A value that doesn't parse is no error for the caller: the setting keeps its default and
// `problems` gains a note.
TEST(SettingsTable, EnvironmentOverridesDefaultsAndBadValuesAreNoted) {
    // Read before any setenv below. These expectations need a test process started without
    // EMUBOARD_ variables that change them.
    const auto defaults = emuboard::settings_from_environment();
    EXPECT_EQ(defaults.bus, 0);
    EXPECT_EQ(defaults.gpio_pins, 2048);
    EXPECT_EQ(defaults.chip.conversion_ms, 125U);
    EXPECT_EQ(defaults.chip.temperature_quarters, 93);
    EXPECT_EQ(defaults.chip.speed, 1.0);
    EXPECT_EQ(defaults.fault_count, -1);
    EXPECT_TRUE(defaults.problems.empty());

    // The third argument makes setenv replace a value that is already there.
    setenv("EMUBOARD_CONV_MS", "250", 1);
    setenv("EMUBOARD_FAULT", "xfer-eio", 1);
    setenv("EMUBOARD_GPIO_DIR", "/some/dir//", 1);
    setenv("EMUBOARD_BUS", "many", 1);
    setenv("EMUBOARD_TEMPERATURE", "-40.25", 1);
    const auto s = emuboard::settings_from_environment();
    // The environment belongs to the whole process, so the variables are removed as soon as they
    // have been read; later tests in the same run would otherwise see them.
    for (const char *name : {"EMUBOARD_CONV_MS", "EMUBOARD_FAULT", "EMUBOARD_GPIO_DIR",
                             "EMUBOARD_BUS", "EMUBOARD_TEMPERATURE"})
        unsetenv(name);
    EXPECT_EQ(s.chip.conversion_ms, 250U);
    EXPECT_EQ(s.fault, emuboard::Fault::xfer_eio);
    // The two trailing slashes given above are gone.
    EXPECT_EQ(s.gpio_dir, "/some/dir");
    EXPECT_EQ(s.bus, 0); // the default stays
    // -40.25 times 4.
    EXPECT_EQ(s.chip.temperature_quarters, -161);
    // Comparing the whole list also shows that the four good values left no note.
    EXPECT_EQ(s.problems, std::vector<std::string>{"ignoring EMUBOARD_BUS=many"});
}

// The pin is a global number, valid from the base up to but not including base plus the number of
// lines.
TEST(SettingsTable, IntPinThatIsNoLineOfTheChipIsIgnoredAndNoted) {
    struct Case {
        const char *pin, *base, *pins;
        std::int32_t kept; // -1: ignored
    };
    // With 32 lines from 512 the last valid pin is 543, and 544 is the first one past it. 511
    // falls just below that base. 2047 and 2048 are the same upper edge for a base of 0.
    const Case cases[] = {
        {"2047", "0", "2048", 2047}, {"2048", "0", "2048", -1},   {"5000", "0", "2048", -1},
        {"511", "512", "2048", -1},  {"512", "512", "2048", 512}, {"543", "512", "32", 543},
        {"544", "512", "32", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pin) + " on " + c.pins + " lines from " + c.base);
        setenv("EMUBOARD_INT_GPIO", c.pin, 1);
        setenv("EMUBOARD_GPIO_BASE", c.base, 1);
        setenv("EMUBOARD_GPIO_PINS", c.pins, 1);
        const auto s = emuboard::settings_from_environment();
        // Cleared before the checks, since the ASSERT below leaves the test at once when it fails
        // and would skip a later cleanup.
        for (const char *name : {"EMUBOARD_INT_GPIO", "EMUBOARD_GPIO_BASE", "EMUBOARD_GPIO_PINS"})
            unsetenv(name);
        EXPECT_EQ(s.int_gpio, c.kept);
        if (c.kept >= 0) {
            EXPECT_TRUE(s.problems.empty());
        } else {
            ASSERT_EQ(s.problems.size(), 1U);
            // rfind with position 0 asks whether the note starts with this text; the reason after
            // the colon is left open.
            EXPECT_EQ(
                s.problems[0].rfind("ignoring EMUBOARD_INT_GPIO=" + std::string(c.pin) + ": ", 0),
                0U)
                << s.problems[0];
        }
    }
}

// The lines of `text` from the heading `section` to the next heading of its
// level that start with `prefix`.
std::vector<std::string> rows_in(const std::string &text, const std::string &section,
                                 const std::string &prefix) {
    std::vector<std::string> rows;
    bool inside = false;
    for (const auto &line : testsupport::lines_of(text)) {
        // A "### " heading doesn't match this prefix, so subsections stay part of their section.
        // The heading has to equal `section` in full, or no rows are found.
        if (line.rfind("## ", 0) == 0)
            inside = line == section;
        else if (inside && line.rfind(prefix, 0) == 0)
            rows.push_back(line);
    }
    return rows;
}

// The option as the README tables write it, in backticks with its metavar after a space, or alone
// for a flag. Both README tests search for this exact text, closing backtick included, so one
// option can't match a longer one that begins the same way.
std::string option_cell(const emuboard::Setting &row) {
    std::string cell = "`" + std::string(row.option);
    if (!row.metavar.empty())
        cell += " " + std::string(row.metavar);
    return cell + "`";
}

TEST(SettingsTable, BoardReadmeListsEveryOptionWithItsVariableAndDefault) {
    const std::string readme = testsupport::read_file(source_dir + "/emulator/README.md");
    ASSERT_FALSE(readme.empty());
    const auto rows = rows_in(readme, "## The launcher", "| `--");
    std::size_t options = 0;
    for (const auto &row : setting_table()) {
        if (row.option.empty())
            continue;
        ++options;
        // The expected start of the row: the option's cell, then the variable's. For an option
        // without a variable it ends after the first cell, leaving the second unchecked.
        std::string head = "| " + option_cell(row) + " | ";
        // A flag's variable is documented with the value that turns it on, as NAME=1.
        if (!row.variable.empty())
            head += "`" + std::string(row.variable) +
                    (row.kind == emuboard::Kind::flag ? "=1" : "") + "` |";
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const auto &r) { return r.rfind(head, 0) == 0; });
        ASSERT_NE(it, rows.end()) << "no row starting with " << head;
        // The default has to stand in the option's own row, not merely somewhere in the README.
        if (!row.fallback.empty()) {
            EXPECT_NE(it->find("default " + std::string(row.fallback)), std::string::npos) << *it;
        }
    }
    // Each option has found a row by now, so a larger number means the README still lists an
    // option that the table dropped.
    EXPECT_EQ(rows.size(), options) << "rows for options the launcher does not have";

    auto faults = rows_in(readme, "## Faults", "| `");
    std::erase_if(faults, [](const auto &r) { return r.rfind("| `--", 0) == 0; }); // the header
    const auto &kinds = find_option("--fault")->choices;
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(faults.size(), kinds.size());
    // The order counts too: the README must list the faults as the choices do, whose positions are
    // the integers parse_value returns.
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(faults[i].rfind("| `" + std::string(kinds[i]) + "` |", 0), 0U) << faults[i];
}

TEST(SettingsTable, TopReadmeMentionsEveryOptionAndNoOther) {
    const std::string readme = testsupport::read_file(source_dir + "/README.md");
    ASSERT_FALSE(readme.empty());
    const auto rows = rows_in(readme, "## Running without hardware", "| `--");
    std::string table;
    for (const auto &r : rows)
        table += r + "\n";
    for (const auto &row : setting_table()) {
        // --help may be left out of this README, though the reverse check below accepts it if it
        // is named.
        if (!row.option.empty() && row.option != "--help") {
            EXPECT_NE(table.find(option_cell(row)), std::string::npos) << row.option;
        }
    }
    // Every option named in the table is one of the launcher's.
    for (std::size_t at = table.find("`--"); at != std::string::npos;
         at = table.find("`--", at + 1)) {
        // `at` is the opening backtick, so the name starts one further on and ends at a space or
        // the closing backtick: a cell holding an option and its metavar yields the option alone.
        const auto end = table.find_first_of(" `", at + 1);
        const std::string option = table.substr(at + 1, end - at - 1);
        EXPECT_NE(find_option(option), nullptr) << option;
    }
}

TEST(SettingsTable, ManualPageDescribesEveryOption) {
    const std::string page = testsupport::read_file(source_dir + "/packaging/man/emuboard.1");
    ASSERT_FALSE(page.empty());
    const auto lines = testsupport::lines_of(page);
    for (const auto &row : setting_table()) {
        if (row.option.empty())
            continue;
        std::string roff; // "--gpio-dir" is written "\-\-gpio\-dir"
        for (char c : row.option)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        // An entry is either a whole ".B" line with the option alone, or a ".BI" line where a
        // space and a quote follow it. Both forms fix where the name ends, so the entry for
        // "--gpio-pins" can't pass for an option named "--gpio".
        const bool described = std::any_of(lines.begin(), lines.end(), [&](const auto &l) {
            return l == ".B " + roff || l.rfind(".BI " + roff + " \"", 0) == 0;
        });
        EXPECT_TRUE(described) << row.option << " has no entry";
        // Looked for anywhere in the page right after an opening parenthesis, so it needn't stand
        // within the option's own entry.
        if (!row.variable.empty()) {
            EXPECT_NE(page.find("(" + std::string(row.variable)), std::string::npos)
                << row.variable;
        }
    }
}

} // namespace
