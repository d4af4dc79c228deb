// SIGINT at random moments: clock_demo is started on the emulated board a
// few hundred times and interrupted at a random point of the start-up, the
// platform check, the clock setting, a report or a wait. The moments count
// from its first line, which it prints once its SIGINT handler is in place,
// so how fast a program gets to main (a sanitized build, a loaded machine)
// does not decide which phase a run reaches. Every run must stop cleanly:
// status 0, the stop message once and last, only whole expected lines before
// it, nothing on stderr, and no descriptor left open at exit.
#include "board_run.h"
#include "report_check.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using reliability::Expectation;

unsigned long env_number(const char *name, unsigned long fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

enum class Moment { anywhere, early, second_report, held };

struct Plan {
    Moment moment = Moment::anywhere;
    std::vector<std::string> settings; // EMUBOARD_* variables
    Expectation expect;
    std::chrono::microseconds delay{0};
    bool held = false;
};

const char *moment_name(Moment m) {
    switch (m) {
    case Moment::anywhere:
        return "anywhere in the first 1.5 s";
    case Moment::early:
        return "start-up, platform check, clock setting, first report";
    case Moment::second_report:
        return "around the second report and its temperature wait";
    default:
        return "held start-up";
    }
}

// Everything about run `index` follows from the seed and the index, so a
// failing run can be repeated alone.
Plan plan_for(unsigned long seed, unsigned index) {
    std::mt19937_64 rng(seed * 1000003ULL + index);
    auto uniform_us = [&rng](long lo_ms, long hi_ms) {
        return std::chrono::microseconds(
            std::uniform_int_distribution<long>(lo_ms * 1000, hi_ms * 1000)(rng));
    };
    Plan p;
    const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
    if (pick < 40) {
        p.moment = Moment::anywhere;
        p.delay = uniform_us(0, 1500);
    } else if (pick < 70) {
        p.moment = Moment::early;
        p.delay = uniform_us(0, 40);
    } else if (pick < 85) {
        p.moment = Moment::second_report;
        p.delay = uniform_us(1000, 1250);
    } else {
        p.moment = Moment::held;
        p.delay = uniform_us(0, 300);
    }
    if (p.moment == Moment::held) {
        p.held = true;
        p.expect.reports_allowed = false;
        if ((rng() & 1U) != 0) {
            p.settings.push_back("EMUBOARD_ISSUE=Rasp x\n");
            p.expect.startup = {"USE_DEV_LIB ", "Current environment: Rasp", "Unrecognizable",
                                "Device read failed or unrecognized!!!"};
        } else {
            p.settings.push_back("EMUBOARD_ISSUE_MISSING=1");
            p.expect.startup = {"USE_DEV_LIB ",
                                "Current environment: Device read failed or unrecognized!!!"};
        }
    } else if ((rng() & 1U) != 0) {
        p.settings.push_back("EMUBOARD_ISSUE=Raspbian GNU/Linux 11 \\n \\l\n");
        p.expect.startup = reliability::accepted_startup("Raspbian");
    } else {
        p.settings.push_back("EMUBOARD_ISSUE=Debian GNU/Linux 12 \\n \\l\n");
        p.expect.startup = reliability::accepted_startup("Debian");
    }
    return p;
}

struct Outcome {
    std::string failure; // empty when the run passed
};

// clock_demo's first line, printed after it installed its SIGINT handler.
constexpr const char *kFirstLine = "USE_DEV_LIB \r\n";

Outcome run_once(unsigned long seed, unsigned index) {
    const Plan plan = plan_for(seed, index);
    const testsupport::TempDir dir("reliability");
    const std::string probe = dir.file("exit-probe");
    const std::string transcript = dir.file("transcript");
    std::vector<std::string> settings = plan.settings;
    if (plan.held)
        settings.push_back("EMUBOARD_TRANSCRIPT=" + transcript);

    auto child = testsupport::Child::spawn({reliability::clock_demo_path()},
                                           reliability::board_environment(settings, probe));
    // A program that ends or hangs before its first line is found below.
    const bool started = child.wait_for_stdout(kFirstLine, 15s);
    if (started) {
        std::this_thread::sleep_for(plan.delay);
        child.send(SIGINT);
    }
    const testsupport::Result r = child.wait(15s);

    std::ostringstream why;
    auto fail = [&](const std::string &what) {
        why << "seed " << seed << " run " << index << " (" << moment_name(plan.moment)
            << ", SIGINT " << plan.delay.count() << " us after the first line): " << what
            << "\n--- stdout:\n"
            << reliability::visible(r.out) << "\n--- stderr:\n"
            << r.err << "\n";
        return Outcome{why.str()};
    };

    if (!started)
        return fail("no first line within 15 s of the start");
    if (r.timed_out)
        return fail("did not end within 15 s of the signal");
    if (r.term_signal != 0)
        return fail("killed by signal " + std::to_string(r.term_signal));
    if (r.exit_code != 0)
        return fail("exit status " + std::to_string(r.exit_code));
    if (!r.err.empty())
        return fail("something on stderr");

    const reliability::Transcript t = reliability::read_output(r.out, plan.expect);
    if (!t.error.empty())
        return fail(t.error);
    // The signal comes within 1.5 s of the setting: the reports show the
    // last seconds of 2099 (or, on a machine slow enough to pass midnight
    // first, the first minute of 2100).
    for (const auto &rep : t.reports) {
        const bool in_2099 = rep.year == 2099;
        if (rep.day >= 0 && rep.day != 7 && rep.day != 1)
            return fail("weekday is neither 7 nor 1");
        if (rep.day >= 0 && rep.year >= 0 && rep.day != (in_2099 ? 7 : 1))
            return fail("weekday is not that of the date");
        if (rep.year >= 0 && !(in_2099 && rep.month == 12 && rep.date == 31) &&
            !(rep.year == 2100 && rep.month == 1 && rep.date == 1))
            return fail("calendar is neither 2099 12 31 nor 2100 1 1");
        if (rep.hour >= 0 && !(rep.hour == 23 && rep.minute == 59 && rep.second >= 50) &&
            !(rep.hour == 0 && rep.minute == 0))
            return fail("time is not within seconds of the setting");
    }

    const reliability::ExitProbe p = reliability::read_exit_probe(probe);
    if (!p.present)
        return fail("the exit probe did not report");
    if (p.open != 0 || p.bus != 0)
        return fail("descriptors open at exit:\n" + p.text);
    if (plan.held && !reliability::read_file(transcript).empty())
        return fail("the bus saw transactions during a held start-up:\n" +
                    reliability::read_file(transcript));
    return {};
}

TEST(SigintAtRandom, EveryRunStopsCleanly) {
    const unsigned long seed = env_number("RELIABILITY_SEED", std::random_device{}());
    const unsigned runs = static_cast<unsigned>(env_number("RELIABILITY_RUNS", 300));
    const unsigned workers = std::clamp(2 * std::thread::hardware_concurrency(), 4U, 16U);
    RecordProperty("seed", std::to_string(seed));

    std::atomic<unsigned> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (unsigned i = next++; i < runs; i = next++) {
                Outcome o;
                try {
                    o = run_once(seed, i);
                } catch (const std::exception &e) {
                    o.failure = "seed " + std::to_string(seed) + " run " + std::to_string(i) +
                                ": " + e.what();
                }
                if (!o.failure.empty()) {
                    const std::lock_guard<std::mutex> g(lock);
                    failures.push_back(o.failure);
                }
            }
        });
    }
    for (auto &t : pool)
        t.join();

    std::ostringstream all;
    for (std::size_t i = 0; i < failures.size() && i < 5; ++i)
        all << failures[i] << "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs
                                  << " runs failed (repeat with RELIABILITY_SEED=" << seed
                                  << "); the first ones:\n"
                                  << all.str();
    std::printf("seed %lu: %u runs\n", seed, runs);
}

} // namespace
