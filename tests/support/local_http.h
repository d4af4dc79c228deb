// Talking to a server a test started on the loopback interface: a free
// port to give it, and plain HTTP/1.0 GETs with a bounded wait.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A port nobody listens on now on 127.0.0.1 (the kernel's choice for port 0).
int free_port();

// The body of GET `target` (such as "/metrics") from 127.0.0.1:`port`; ""
// when nothing answers, the answer is not 200 OK or has no body, or it
// takes more than a few seconds.
std::string http_get(int port, std::string_view target);

// `text` as a URL's query value: everything but letters, digits and
// "-._~" percent-encoded.
std::string url_encoded(std::string_view text);

} // namespace testsupport
