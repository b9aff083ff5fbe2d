// Host-socket helpers of the WinSock stand-in's test.
#include "winsock_test_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winsock_test_host {

// Binding port 0 lets the host pick an ephemeral port, and getsockname reads it back into *port.
// On any failure the result is -1 and *port is left untouched.
int Listen(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

int Accept(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    // Returns -1 on a timeout or a poll error, and otherwise returns accept4's result.
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::uint16_t RefusedPort() {
    std::uint16_t port = 0;
    // The port was bound, then closed, so nothing listens on it when it is returned.
    const int fd = Listen(&port);
    ::close(fd);
    return port;
}

void Close(int fd) { ::close(fd); }

void Reset(int fd) {
    // l_onoff 1 with l_linger 0 makes close abort the connection with a reset instead of an
    // orderly shutdown.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

std::string Read(int fd, std::size_t count, int ms) {
    std::string bytes;
    char piece[256];
    // Stops at count bytes, at a poll that waits ms without data, or when recv returns 0 or an
    // error. It can return fewer bytes, and no piece reads past count.
    while (bytes.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        const ssize_t n = ::recv(fd, piece, std::min(sizeof piece, count - bytes.size()), 0);
        if (n <= 0) break;
        bytes.append(piece, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool Write(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The result is true only
    // if one call sent every byte.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace winsock_test_host
