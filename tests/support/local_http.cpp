/*
 * Finds a loopback port for a test server, fetches a page from it over a blocking socket, and
 * encodes text for use in a query. A failed port search throws, whereas a failed fetch gives an
 * empty string, so a caller can poll until the server answers.
 */
#include "local_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

} // namespace

int free_port() {
    // Binding to port 0 makes the kernel pick a port, and getsockname reads it back. The socket is
    // closed before returning so that the server can bind the same port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!bound)
        throw std::runtime_error("no free port");
    return ntohs(a.sin_port);
}

std::string http_get(int port, std::string_view target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    const timeval limit{5, 0}; // for each send and receive
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in a = loopback(port);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
        const std::string get =
            "GET " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size())) {
            char buf[8192];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // "HTTP/1.x 200 ..." and a body after the header.
    const std::size_t body = reply.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the first space is at index 8 and the status starts at 9. Checking the
    // space first also proves the reply has at least 9 characters, without which compare at 9
    // would throw.
    if (reply.compare(0, 5, "HTTP/") != 0 || reply.find(' ') != 8 ||
        reply.compare(9, 4, "200 ") != 0 || body == std::string::npos)
        return "";
    return reply.substr(body + 4);
}

std::string url_encoded(std::string_view text) {
    std::string s;
    for (const char c : text) {
        // A negative char is not a valid argument for isalnum and would print as more than two hex
        // digits. As unsigned, byte 0xC3 becomes %C3 and a space %20.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            s += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            s += hex;
        }
    }
    return s;
}

} // namespace testsupport
