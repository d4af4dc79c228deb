// Debian's servers beside the emulated board, for the tests that read
// ds3231ctl metrics --output through them: finding them, and node exporter
// with its text-file collector alone on a free port of 127.0.0.1.
#pragma once

#include "ctl_fixture.h"
#include "local_http.h"

#include <memory>
#include <thread>

namespace ds3231ctl_e2e {

// The host's `name` of Debian's `package`, looked for on PATH and then in
// /usr/bin (where Debian puts the servers).
inline testsupport::HostTools find_server(const std::string &name, const std::string &package) {
    const char *path = std::getenv("PATH");
    return testsupport::find_host_tools({name}, package,
                                        std::string(path != nullptr ? path : "") + ":/usr/bin");
}

// Node exporter (`program`) reading the *.prom files of `folder`, answering
// its first scrape; killed when destroyed.
class TextfileExporter {
public:
    TextfileExporter(const std::string &program, const std::string &folder)
        : port_(testsupport::free_port()),
          child_(testsupport::Child::spawn(
              {program, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
               "--collector.disable-defaults", "--collector.textfile",
               "--collector.textfile.directory=" + folder})) {}

    // Waits until it answers a scrape; false when 20 s passed first.
    bool answers() const {
        const auto end = Clock::now() + 20s;
        while (scrape().empty()) {
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    int port() const { return port_; }
    std::string scrape() const { return testsupport::http_get(port_, "/metrics"); }
    const std::string &err() const { return child_.err(); }

private:
    int port_;
    testsupport::Child child_;
};

} // namespace ds3231ctl_e2e
