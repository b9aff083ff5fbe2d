// The host side of the WinSock stand-in: POSIX socket calls behind plain
// types, so that winsock.cpp never sees the host's socket headers (their
// names are WinSock's names). Every call gives -1 and a WinSock error number
// on failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win32impl::hostsock {

int Socket(bool ipv6, int* error);
int Close(int fd, int* error);
int SetNonBlocking(int fd, bool on, int* error);
// Addresses and ports in network byte order.
int ConnectV4(int fd, std::uint32_t address, std::uint16_t port, int* error);
int ConnectV6(int fd, const std::uint8_t (&address)[16], std::uint16_t port, std::uint32_t scope, int* error);
// Whole-or-part send without SIGPIPE; the count sent.
long Send(int fd, const void* data, std::size_t length, int* error);
long Recv(int fd, void* data, std::size_t length, int* error);
// The socket's pending error (SO_ERROR) as a WinSock number, 0 for none.
int PendingError(int fd, int* pending, int* error);

struct PollEntry {
    int fd;
    bool read;
    bool write;
    bool readable;
    bool writable;
    bool failed;   // error or hang-up
    bool invalid;  // no such descriptor
};
// Ready entries, 0 on time-out; retried on EINTR with the time left.
int Poll(PollEntry* entries, std::size_t count, int timeoutMs, int* error);

// 1 for a literal of the family, 0 otherwise.
int ParseV4(const char* text, std::uint8_t (&address)[4]);
int ParseV6(const char* text, std::uint8_t (&address)[16]);

}  // namespace win32impl::hostsock
