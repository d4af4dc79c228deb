// ds3231ctl doctor [--json] [--fix [--dry-run]] [--root DIR]: the
// checklist, and with --fix the plan of safe repairs and their results.
#include "commands.h"
#include "doctor.h"
#include "doctor_devices.h"
#include "doctor_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace ds3231ctl {

namespace {

// Each verdict name is copied into a std::string because printf needs a terminated string and a
// string_view need not be one. The status column is eight wide plus a space, so the nine spaces
// before the arrow line the advice up under the check's name.
void print_text(const std::vector<Finding> &findings) {
    for (const Finding &f : findings) {
        std::printf("%-8s %s: %s\n", std::string(verdict_name(f.status)).c_str(), f.check.c_str(),
                    f.seen.c_str());
        if (!f.advice.empty())
            std::printf("         -> %s%s\n", f.advice.c_str(), f.fixable ? " [--fix]" : "");
    }
}

void print_json(const std::vector<Finding> &findings) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Finding &f : findings)
        array.push_back({{"check", f.check},
                         {"status", std::string(verdict_name(f.status))},
                         {"seen", f.seen},
                         {"advice", f.advice},
                         {"fixable", f.fixable}});
    // With the replace handler, bytes in a finding that are not valid UTF-8 become the replacement
    // character; the default handler would throw out of dump and lose the whole report.
    const std::string text =
        array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int count(const std::vector<Finding> &findings, Verdict v) {
    int n = 0;
    for (const Finding &f : findings)
        n += f.status == v ? 1 : 0;
    return n;
}

std::string summary(const std::vector<Finding> &findings) {
    const int faults = count(findings, Verdict::fault);
    const int warnings = count(findings, Verdict::warning);
    return format_text("%d fault%s, %d warning%s, %d note%s", faults, faults == 1 ? "" : "s",
                       warnings, warnings == 1 ? "" : "s", count(findings, Verdict::note),
                       count(findings, Verdict::note) == 1 ? "" : "s");
}

// The plan's lines: on standard output as text, on standard error beside
// the JSON.
void say(bool json, const std::string &line) {
    std::fprintf(json ? stderr : stdout, "%s\n", line.c_str());
}

} // namespace

// Gathers the device facts, runs the checks over them, then plans and applies repairs if asked.
// The context holds plain pointers to root and devices, so both locals must outlive every use of
// c.
int cmd_doctor(const Options &o, Output &out) {
    const RootView root(o.root != nullptr ? o.root : "/");
    DoctorContext c;
    c.root = &root;
    c.now = static_cast<double>(std::time(nullptr));
    std::string_view state = o.state_dir;
    // Paths handed to RootView are relative to its root, so "/var/lib/x" becomes "var/lib/x" here.
    while (!state.empty() && state.front() == '/')
        state.remove_prefix(1);
    c.state_dir = std::string(state);

    DeviceFacts devices;
    if (o.root != nullptr && !o.device_given) {
        devices.skipped_why = "--root " + std::string(o.root) +
                              ": the device checks are skipped (they would see this machine, "
                              "not the image's; --bus N examines them too)";
    } else {
        // A line given as an option wins; the defaults file under the root is consulted only when
        // that is absent or empty, and an empty result means no line to watch.
        std::string line = o.sqw_line != nullptr ? o.sqw_line : "";
        if (line.empty())
            line = shell_value(root.read(kDefaultsFile).value_or(""), "DS3231CTL_SQW_LINE")
                       .value_or("");
        gather_devices(line, devices);
    }
    c.devices = &devices;

    std::vector<Finding> findings = run_checks(c);
    if (!out.json()) {
        print_text(findings);
        std::printf("%s\n", summary(findings).c_str());
    }
    bool failed = false;
    if (o.fix) {
        const std::vector<FixStep> steps = plan_fixes(c, findings);
        // The whole plan, undo commands included, is printed before the first change, so it is on
        // record even if a later step fails.
        say(out.json(),
            steps.empty() ? "--fix: nothing to mend that is safe to mend" : "--fix, the plan:");
        for (std::size_t i = 0; i < steps.size(); ++i)
            say(out.json(), format_text("  %zu. %s; undo: %s", i + 1, steps[i].plan.c_str(),
                                        steps[i].undo.c_str()));
        if (o.dry_run) {
            if (!steps.empty())
                say(out.json(), "--dry-run: nothing was changed");
        } else if (!steps.empty()) {
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const int e = apply_fix(root, steps[i]);
                // A failing step does not stop the ones after it; it is only remembered for the
                // exit code.
                failed = failed || e < 0;
                say(out.json(),
                    e < 0 ? format_text("  %zu. failed: %s%s", i + 1, std::strerror(-e),
                                        e == -EACCES || e == -EPERM ? " (run it as root)" : "")
                          : format_text("  %zu. done", i + 1));
            }
            // The checks run again so that the summary, the JSON and the exit code describe the
            // state after the repairs. The device facts are still those gathered before them.
            findings = run_checks(c);
            say(out.json(), "after the fixes: " + summary(findings));
        }
    }
    if (out.json())
        print_json(findings);
    // Warnings and notes alone still exit as done; a fault or a failed repair does not.
    return failed || count(findings, Verdict::fault) > 0 ? exit_failed : exit_done;
}

} // namespace ds3231ctl
