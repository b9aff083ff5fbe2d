// WinSock 2 of the Win32 stand-in (winsock2.h, ws2tcpip.h) on the host's
// sockets through winsock_host.h.
#include "winsock2.h"
#include "ws2tcpip.h"

#include "winsock_host.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace hostsock = win32impl::hostsock;

namespace {

// Count of WSAStartup calls not yet matched by WSACleanup; calls that check Started fail with
// WSANOTINITIALISED while it is zero.
std::atomic<int> g_startups{0};
// Per-thread last error read by WSAGetLastError; only failing paths and WSASetLastError write it,
// so a success leaves an earlier error in place.
thread_local int t_lastError = 0;

// Records the error and returns SOCKET_ERROR, so a caller can end with return Fail(code).
int Fail(int error) {
    t_lastError = error;
    return SOCKET_ERROR;
}

bool Started() {
    if (g_startups.load() > 0) return true;
    t_lastError = WSANOTINITIALISED;
    return false;
}

// The host descriptor of a handle, or -1 with WSAENOTSOCK.
int Descriptor(SOCKET s) {
    // A SOCKET is the host descriptor itself; a value that cannot be a non-negative int,
    // INVALID_SOCKET included, is rejected.
    if (s == INVALID_SOCKET || s > 0x7fffffffu) {
        t_lastError = WSAENOTSOCK;
        return -1;
    }
    return static_cast<int>(s);
}

// Only the first argument is folded to lower case, so the second must already be lower case, as
// "localhost" is.
bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        if (x != *b) return false;
    }
    return *a == 0 && *b == 0;
}

}  // namespace

extern "C" {

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    // The low byte is the major version and the high byte the minor: MAKEWORD(2,2) is 0x0202.
    // Versions 0.x and 1.0 are refused, 3.0 is granted 2.2, and 1.1 or 2.0 is granted as asked.
    const BYTE major = static_cast<BYTE>(versionRequested & 0xff);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (!data) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    // Each successful start adds one, and WSACleanup must be called as many times before calls
    // fail again.
    g_startups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int n = g_startups.load();
    // Decrements only while the count is positive; a failed compare reloads n, so racing
    // WSACleanup calls never take the count below zero.
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0 ? 0 : Fail(WSANOTINITIALISED);
}

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int error) { t_lastError = error; }

int closesocket(SOCKET s) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    int error = 0;
    return hostsock::Close(fd, &error) == 0 ? 0 : Fail(error);
}

int ioctlsocket(SOCKET s, LONG command, ULONG* argument) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    // Only FIONBIO is supported: a nonzero *argument turns non-blocking mode on and zero turns it
    // off.
    if (command != FIONBIO || !argument) return Fail(WSAEINVAL);
    int error = 0;
    return hostsock::SetNonBlocking(fd, *argument != 0, &error) == 0 ? 0 : Fail(error);
}

int WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout) {
    if (!Started()) return SOCKET_ERROR;
    // At most 1024 entries, the size of the stack array below.
    if (!fds || count == 0 || count > 1024) return Fail(WSAEINVAL);
    hostsock::PollEntry entries[1024];
    for (ULONG i = 0; i < count; ++i) {
        // Only POLLRDNORM and POLLWRNORM may be requested; any other bit fails the whole call
        // before anything is polled.
        if ((fds[i].events & ~(POLLRDNORM | POLLWRNORM)) != 0) return Fail(WSAEINVAL);
        entries[i] = {};
        // A handle that does not fit an int becomes -1, which the host poll skips, so its revents
        // stays 0.
        entries[i].fd = fds[i].fd > 0x7fffffffu ? -1 : static_cast<int>(fds[i].fd);
        entries[i].read = (fds[i].events & POLLRDNORM) != 0;
        entries[i].write = (fds[i].events & POLLWRNORM) != 0;
    }
    int error = 0;
    // Any negative timeout means waiting without a limit.
    const int ready = hostsock::Poll(entries, count, timeout < 0 ? -1 : timeout, &error);
    if (ready < 0) return Fail(error);
    for (ULONG i = 0; i < count; ++i) {
        SHORT r = 0;
        if (entries[i].readable) r |= POLLRDNORM;
        if (entries[i].writable) r |= POLLWRNORM;
        // Error and hang-up are reported together, because the host side merges them into one
        // flag.
        if (entries[i].failed) r |= POLLERR | POLLHUP;
        if (entries[i].invalid) r |= POLLNVAL;
        fds[i].revents = r;
    }
    return ready;
}

}  // extern "C"

SOCKET socket(int family, int type, int protocol) {
    if (!Started()) return INVALID_SOCKET;
    // Only IPv4 and IPv6 are accepted; type and protocol are not looked at, and the host always
    // makes a stream socket.
    if (family != AF_INET && family != AF_INET6) {
        t_lastError = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    int error = 0;
    const int fd = hostsock::Socket(family == AF_INET6, &error);
    if (fd < 0) {
        t_lastError = error;
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const struct sockaddr* name, int nameLength) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    // The two bytes of sa_family must be present before it is read.
    if (!name || nameLength < 2) return Fail(WSAEFAULT);
    int error = 0;
    if (name->sa_family == AF_INET) {
        if (nameLength < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
        sockaddr_in a;
        // Copied into a local before any field is read, so the caller's buffer needs no particular
        // alignment.
        std::memcpy(&a, name, sizeof a);
        // Windows refuses the all-zero address and port 0 as destinations.
        if (a.sin_addr.s_addr == 0 || a.sin_port == 0) return Fail(WSAEADDRNOTAVAIL);
        return hostsock::ConnectV4(fd, a.sin_addr.s_addr, a.sin_port, &error) == 0 ? 0 : Fail(error);
    }
    if (name->sa_family == AF_INET6) {
        if (nameLength < static_cast<int>(sizeof(sockaddr_in6))) return Fail(WSAEFAULT);
        sockaddr_in6 a;
        std::memcpy(&a, name, sizeof a);
        static const BYTE zero[16] = {};
        // The IPv6 address of all zero bytes and port 0 are refused, as their IPv4 counterparts
        // are above.
        if (std::memcmp(a.sin6_addr.s6_addr, zero, 16) == 0 || a.sin6_port == 0) return Fail(WSAEADDRNOTAVAIL);
        return hostsock::ConnectV6(fd, a.sin6_addr.s6_addr, a.sin6_port, a.sin6_scope_id, &error) == 0 ? 0
                                                                                                       : Fail(error);
    }
    return Fail(WSAEAFNOSUPPORT);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    // No flags are supported, and a null buffer is allowed only with length 0.
    if (flags != 0 || length < 0 || (!buffer && length > 0)) return Fail(WSAEINVAL);
    int error = 0;
    // The count returned is at most length, so it fits back into an int.
    const long n = hostsock::Send(fd, buffer, static_cast<std::size_t>(length), &error);
    return n < 0 ? Fail(error) : static_cast<int>(n);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    if (flags != 0 || length < 0 || (!buffer && length > 0)) return Fail(WSAEINVAL);
    int error = 0;
    const long n = hostsock::Recv(fd, buffer, static_cast<std::size_t>(length), &error);
    return n < 0 ? Fail(error) : static_cast<int>(n);
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    if (!Started()) return SOCKET_ERROR;
    const int fd = Descriptor(s);
    if (fd < 0) return SOCKET_ERROR;
    // Only SOL_SOCKET with SO_ERROR is answered; the pending error comes back already as a WinSock
    // number, or 0 when there is none.
    if (level != SOL_SOCKET || name != SO_ERROR) return Fail(WSAEINVAL);
    if (!value || !length || *length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
    int pending = 0;
    int error = 0;
    if (hostsock::PendingError(fd, &pending, &error) != 0) return Fail(error);
    std::memcpy(value, &pending, sizeof pending);
    *length = sizeof pending;
    return 0;
}

INT inet_pton(INT family, PCSTR text, PVOID address) {
    if (!text || !address) return Fail(WSAEFAULT);
    if (family == AF_INET) {
        std::uint8_t a[4];
        // Unparsable text gives 0 without touching the last error; only a null pointer or a bad
        // family sets it and returns SOCKET_ERROR.
        if (hostsock::ParseV4(text, a) != 1) return 0;
        std::memcpy(address, a, 4);
        return 1;
    }
    if (family == AF_INET6) {
        std::uint8_t a[16];
        if (hostsock::ParseV6(text, a) != 1) return 0;
        std::memcpy(address, a, 16);
        return 1;
    }
    return Fail(WSAEAFNOSUPPORT);
}

namespace {

// One answer entry with its address in the same allocation.
struct Entry {
    // Must stay the first member: getaddrinfo hands out &info, and freeaddrinfo casts it back to
    // the Entry.
    ADDRINFOA info;
    // Room for either family; ai_addr points here, so a single delete frees both the entry and its
    // address.
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } address;
};

// With null hints the socket type and protocol are 0; port is already in network order. It returns
// null when allocation fails.
PADDRINFOA NewEntry(const ADDRINFOA* hints, bool ipv6, const std::uint8_t* bytes, USHORT port) {
    Entry* e = new (std::nothrow) Entry{};
    if (!e) return nullptr;
    e->info.ai_family = ipv6 ? AF_INET6 : AF_INET;
    e->info.ai_socktype = hints ? hints->ai_socktype : 0;
    e->info.ai_protocol = hints ? hints->ai_protocol : 0;
    if (ipv6) {
        e->address.v6.sin6_family = AF_INET6;
        e->address.v6.sin6_port = port;
        std::memcpy(e->address.v6.sin6_addr.s6_addr, bytes, 16);
        e->info.ai_addrlen = sizeof(sockaddr_in6);
    } else {
        e->address.v4.sin_family = AF_INET;
        e->address.v4.sin_port = port;
        std::memcpy(&e->address.v4.sin_addr.s_addr, bytes, 4);
        e->info.ai_addrlen = sizeof(sockaddr_in);
    }
    e->info.ai_addr = reinterpret_cast<sockaddr*>(&e->address);
    return &e->info;
}

// getaddrinfo returns its error code and also stores it as the last error.
INT ResolveFail(INT error) {
    t_lastError = error;
    return error;
}

}  // namespace

INT getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
    // A null result fails before anything else, even before the started check; otherwise *result
    // is cleared, so every later failure leaves it null.
    if (!result) return ResolveFail(WSAEINVAL);
    *result = nullptr;
    if (!Started()) return ResolveFail(WSANOTINITIALISED);
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return ResolveFail(WSAEAFNOSUPPORT);
    if (!node || !*node) return ResolveFail(WSAHOST_NOT_FOUND);
    USHORT port = 0;
    if (service) {
        unsigned long value = 0;
        const char* c = service;
        // Digits only, stopping once the value passes 65535: "80" gives port 80, "70000" stops at
        // 70000 and fails, and "80x" and "" fail the check below.
        for (; *c >= '0' && *c <= '9' && value <= 65535; ++c) value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (c == service || *c || value > 65535) return ResolveFail(WSAEINVAL);
        port = htons(static_cast<USHORT>(value));
    }
    std::uint8_t v4[4];
    std::uint8_t v6[16];
    const bool isV4 = hostsock::ParseV4(node, v4) == 1;
    const bool isV6 = !isV4 && hostsock::ParseV6(node, v6) == 1;
    // No name lookup is made: only numeric addresses and "localhost", in any case, resolve.
    const bool local = !isV4 && !isV6 && EqualNoCase(node, "localhost");
    if (!isV4 && !isV6 && !local) return ResolveFail(WSAHOST_NOT_FOUND);
    if (local) {
        static const std::uint8_t loop4[4] = {127, 0, 0, 1};
        static const std::uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        PADDRINFOA first = nullptr;
        PADDRINFOA* tail = &first;
        if (family != AF_INET) {
            *tail = NewEntry(hints, true, loop6, port);
            if (!*tail) return ResolveFail(WSAENOBUFS);
            tail = &(*tail)->ai_next;
        }
        if (family != AF_INET6) {
            *tail = NewEntry(hints, false, loop4, port);
            if (!*tail) {
                // The IPv6 entry already made is freed, so a failure hands back nothing.
                freeaddrinfo(first);
                return ResolveFail(WSAENOBUFS);
            }
        }
        *result = first;
        return 0;
    }
    // A literal of the other family than the hints ask for is treated as not found.
    if ((isV4 && family == AF_INET6) || (isV6 && family == AF_INET)) return ResolveFail(WSAHOST_NOT_FOUND);
    *result = NewEntry(hints, isV6, isV6 ? v6 : v4, port);
    return *result ? 0 : ResolveFail(WSAENOBUFS);
}

// Takes only lists made by getaddrinfo here, since every node is deleted as an Entry; a null list
// does nothing.
void freeaddrinfo(PADDRINFOA list) {
    while (list) {
        PADDRINFOA next = list->ai_next;
        delete reinterpret_cast<Entry*>(list);
        list = next;
    }
}
