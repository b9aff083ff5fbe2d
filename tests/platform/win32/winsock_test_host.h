// Host-socket helpers of the WinSock stand-in's test: the other end of its
// connections, on 127.0.0.1 only (kept apart from winsock2.h, whose names
// the host's socket headers use as well).
#pragma once

#include <cstdint>
#include <string>

namespace winsock_test_host {

// A listener on 127.0.0.1 at an ephemeral port.
int Listen(std::uint16_t* port);
// -1 when nothing connects within `ms`.
int Accept(int listener, int ms);
// A loopback port with nothing listening on it.
std::uint16_t RefusedPort();
void Close(int fd);
// Close with a reset (SO_LINGER 0).
void Reset(int fd);
std::string Read(int fd, std::size_t count, int ms);
bool Write(int fd, const std::string& bytes);

}  // namespace winsock_test_host
