// The host side of the WinSock stand-in (see winsock_host.h).
#include "winsock_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace win32impl::hostsock {
namespace {

// WinSock's numbers for the host's errors (the values of winsock2.h).
int WinSockError(int e) {
    // Maps the host errno to the number winsock2.h uses. Several host errors share one number, and
    // any unlisted error gets the number given for EINVAL.
    switch (e) {
    case EINTR: return 10004;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN:
    case EINPROGRESS: return 10035;
    case EALREADY: return 10037;
    case EBADF:
    case ENOTSOCK: return 10038;
    case EAFNOSUPPORT: return 10047;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: return 10058;  // a send after the connection went: WSAESHUTDOWN
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
    }
}

// Reads errno at once, so it must be called straight after the failing system call.
int Fail(int* error) {
    *error = WinSockError(errno);
    return -1;
}

}  // namespace

int Socket(bool ipv6, int* error) {
    // Always a stream socket; SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? Fail(error) : fd;
}

int Close(int fd, int* error) { return ::close(fd) == 0 ? 0 : Fail(error); }

int SetNonBlocking(int fd, bool on, int* error) {
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(error);
    if (::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) return Fail(error);
    return 0;
}

int ConnectV4(int fd, std::uint32_t address, std::uint16_t port, int* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = address;
    int r;
    // Address and port arrive in network order and are stored as they are; a connect interrupted
    // by a signal is retried.
    do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : Fail(error);
}

int ConnectV6(int fd, const std::uint8_t (&address)[16], std::uint16_t port, std::uint32_t scope, int* error) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = port;
    std::memcpy(&sa.sin6_addr, address, 16);
    sa.sin6_scope_id = scope;
    int r;
    do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : Fail(error);
}

long Send(int fd, const void* data, std::size_t length, int* error) {
    ssize_t n;
    // With MSG_NOSIGNAL, a send on a closed connection fails with EPIPE instead of raising
    // SIGPIPE, which would end the process.
    do n = ::send(fd, data, length, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Fail(error) : static_cast<long>(n);
}

long Recv(int fd, void* data, std::size_t length, int* error) {
    ssize_t n;
    // Retried on EINTR; a return of 0 is passed through as is.
    do n = ::recv(fd, data, length, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? Fail(error) : static_cast<long>(n);
}

int PendingError(int fd, int* pending, int* error) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &size) != 0) return Fail(error);
    *pending = value == 0 ? 0 : WinSockError(value);
    return 0;
}

int Poll(PollEntry* entries, std::size_t count, int timeoutMs, int* error) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        fds[i].events = static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0));
    }
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once; with a negative timeout it is ignored and each wait has no
    // limit.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int r;
    for (;;) {
        // After an EINTR the wait shrinks to what is left: a 500 ms timeout interrupted at 200 ms
        // waits about 300 ms more.
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        r = ::poll(fds.data(), fds.size(), wait);
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) return Fail(error);
    for (std::size_t i = 0; i < count; ++i) {
        const short re = fds[i].revents;
        entries[i].readable = (re & POLLIN) != 0;
        entries[i].writable = (re & POLLOUT) != 0;
        // POLLERR and POLLHUP are merged into failed; the host may report them even though they
        // were not requested.
        entries[i].failed = (re & (POLLERR | POLLHUP)) != 0;
        entries[i].invalid = (re & POLLNVAL) != 0;
    }
    return r;
}

// Both parsers return 1 on success and 0 for any other result of inet_pton.
int ParseV4(const char* text, std::uint8_t (&address)[4]) { return ::inet_pton(AF_INET, text, address) == 1 ? 1 : 0; }

int ParseV6(const char* text, std::uint8_t (&address)[16]) {
    return ::inet_pton(AF_INET6, text, address) == 1 ? 1 : 0;
}

}  // namespace win32impl::hostsock
