// WinSock of the Win32 stand-in, in this process (no machine): the library's
// start-up, the resolver, connects, sends and receives against host sockets
// on 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "winsock_test_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace host = winsock_test_host;

// The library started for the test's body.
class WinSockTest : public ::testing::Test {
protected:
    // Every test of this fixture runs with exactly one start-up held. SetUp asserts that it
    // succeeded, and TearDown's WSACleanup must balance it and return 0.
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data_), 0); }
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }

    static sockaddr_in Loopback(USHORT port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, "127.0.0.1", &address.sin_addr), 1);
        return address;
    }
    // Passes sizeof sockaddr_in as the length and returns connect's own result, 0 or SOCKET_ERROR,
    // leaving the error in WSAGetLastError.
    static int Connect(SOCKET s, const sockaddr_in& address) {
        return connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }

    WSADATA data_{};
};

// This is a plain TEST with no fixture, so nothing has started the library. Calls fail with
// WSANOTINITIALISED until a start-up succeeds, and each successful start-up needs its own
// WSACleanup.
TEST(WinSockStartupTest, CallsNeedAStartedLibraryAndStartupsPair) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data{};
    // Version 1.0 is refused outright and version 1.1 is accepted below. A null data pointer is
    // refused with WSAEFAULT even for 2.2.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // A second start-up succeeds and reports the version it asked for. It is counted, so one
    // cleanup leaves the library usable.
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    EXPECT_EQ(WSACleanup(), 0);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);  // one start-up still holds
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
    // This cleanup releases the last start-up, so the extra cleanup after it fails again.
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

// Each row gives a node, a family hint, the expected return, and the first IPv4 entry as dotted
// text. Matching ignores case, but a trailing dot, an empty node, other names, and "::1" under
// AF_INET are all not found.
TEST_F(WinSockTest, ResolverAnswersLocalhostAndLiteralsOnly) {
    struct Row {
        const char* node;
        int family;
        INT result;
        const char* first;  // the first IPv4 entry, or ""
    };
    const Row rows[] = {
        {"localhost", AF_UNSPEC, 0, "127.0.0.1"},
        {"LocalHost", AF_INET, 0, "127.0.0.1"},
        {"localhost", AF_INET6, 0, ""},
        {"127.0.0.1", AF_UNSPEC, 0, "127.0.0.1"},
        {"10.1.2.3", AF_UNSPEC, 0, "10.1.2.3"},  // a literal is answered, not looked up
        {"::1", AF_UNSPEC, 0, ""},
        {"::1", AF_INET, WSAHOST_NOT_FOUND, ""},
        {"srv", AF_UNSPEC, WSAHOST_NOT_FOUND, ""},
        {"localhost.", AF_UNSPEC, WSAHOST_NOT_FOUND, ""},
        {"", AF_UNSPEC, WSAHOST_NOT_FOUND, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.node) + " family " + std::to_string(row.family));
        ADDRINFOA hints{};
        hints.ai_family = row.family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        PADDRINFOA list = nullptr;
        // ASSERT here stops the row before walking a list that may be null.
        ASSERT_EQ(getaddrinfo(row.node, nullptr, &hints, &list), row.result);
        // On failure the list stays null and the same code is also reported by WSAGetLastError.
        if (row.result != 0) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(WSAGetLastError(), row.result);
            continue;
        }
        ASSERT_NE(list, nullptr);
        std::string first;
        // Every entry must carry the hinted socket type. Only the first AF_INET entry is turned
        // into text, and AF_INET6 entries are checked only for their length.
        for (PADDRINFOA e = list; e; e = e->ai_next) {
            EXPECT_EQ(e->ai_socktype, SOCK_STREAM);
            if (e->ai_family == AF_INET && first.empty()) {
                ASSERT_EQ(e->ai_addrlen, sizeof(sockaddr_in));
                const auto* a = reinterpret_cast<const sockaddr_in*>(e->ai_addr);
                const auto* b = reinterpret_cast<const BYTE*>(&a->sin_addr.s_addr);
                first = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                        std::to_string(b[3]);
            } else if (e->ai_family == AF_INET6) {
                EXPECT_EQ(e->ai_addrlen, sizeof(sockaddr_in6));
            }
        }
        // Rows expecting "" (an AF_INET6 hint, or "::1") must produce no IPv4 entry at all.
        EXPECT_EQ(first, row.first);
        // The list is freed only on success, because the failure path leaves it null.
        freeaddrinfo(list);
    }
}

TEST_F(WinSockTest, AddressTextConversion) {
    IN_ADDR v4{};
    EXPECT_EQ(inet_pton(AF_INET, "1.2.3.4", &v4), 1);
    EXPECT_EQ(v4.s_addr, htonl(0x01020304u));
    // Text that is not a full dotted quad returns 0, whether it has three parts or is a host name.
    // An unknown family returns -1 and sets WSAEAFNOSUPPORT.
    EXPECT_EQ(inet_pton(AF_INET, "1.2.3", &v4), 0);
    EXPECT_EQ(inet_pton(AF_INET, "localhost", &v4), 0);
    in6_addr v6{};
    EXPECT_EQ(inet_pton(AF_INET6, "::1", &v6), 1);
    EXPECT_EQ(v6.s6_addr[15], 1);
    EXPECT_EQ(inet_pton(99, "1.2.3.4", &v4), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

// Windows never reaches the local host through the all-zero address.
TEST_F(WinSockTest, ZeroAddressAndPortAreNoDestination) {
    std::uint16_t port = 0;
    // A real listener exists, so a refusal below cannot come from an empty port.
    const int listener = host::Listen(&port);
    ASSERT_GE(listener, 0);
    const std::pair<const char*, USHORT> rows[] = {{"0.0.0.0", port}, {"127.0.0.1", 0}};
    for (const auto& [address, p] : rows) {
        SCOPED_TRACE(address);
        const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = Loopback(p);
        // Replaces the loopback address from Loopback with the row's address and keeps the row's
        // port.
        inet_pton(AF_INET, address, &to.sin_addr);
        EXPECT_EQ(Connect(s, to), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
        closesocket(s);
    }
    // A 50 ms accept that times out shows that neither attempt reached the listener.
    EXPECT_EQ(host::Accept(listener, 50), -1);
    host::Close(listener);
}

// A send on a socket whose connect was refused, or whose peer reset it,
// fails with an error and never stops the process with a signal.
TEST_F(WinSockTest, SendAfterRefusalOrResetFailsWithoutSignal) {
    const SOCKET refused = socket(AF_INET, SOCK_STREAM, 0);
    // RefusedPort's listener is already closed, so connect is refused. A send on the failed socket
    // then fails too.
    EXPECT_EQ(Connect(refused, Loopback(host::RefusedPort())), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    EXPECT_EQ(send(refused, "x", 1, 0), SOCKET_ERROR);
    EXPECT_NE(WSAGetLastError(), 0);
    closesocket(refused);

    std::uint16_t port = 0;
    const int listener = host::Listen(&port);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(Connect(s, Loopback(port)), 0);
    // The host end accepts, then closes with a reset.
    host::Reset(host::Accept(listener, 1000));
    const std::string block(4096, 'r');
    int result = 0;
    // Early sends can still be buffered before the reset arrives, so up to 100 blocks of 4096
    // bytes are tried until one fails.
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) result = send(s, block.data(), static_cast<int>(block.size()), 0);
    EXPECT_EQ(result, SOCKET_ERROR);
    const int error = WSAGetLastError();
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << error;
    closesocket(s);
    host::Close(listener);
}

TEST_F(WinSockTest, NonBlockingConnectPollAndExchange) {
    std::uint16_t port = 0;
    const int listener = host::Listen(&port);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ULONG on = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    // A non-blocking connect may complete at once or report WSAEWOULDBLOCK. Either way,
    // writability within 1 s followed by SO_ERROR 0 shows it succeeded.
    if (Connect(s, Loopback(port)) != 0) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    WSAPOLLFD entry{s, POLLWRNORM, 0};
    ASSERT_EQ(WSAPoll(&entry, 1, 1000), 1);
    EXPECT_EQ(entry.revents & POLLWRNORM, POLLWRNORM);
    int pending = -1;
    int size = sizeof pending;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size), 0);
    EXPECT_EQ(pending, 0);

    // The connection is already queued, so accepting it after the poll loses nothing.
    const int server = host::Accept(listener, 1000);
    ASSERT_GE(server, 0);
    EXPECT_EQ(send(s, "ping", 4, 0), 4);
    EXPECT_EQ(host::Read(server, 4, 1000), "ping");

    entry = {s, POLLRDNORM, 0};
    // A timeout of 0 checks without waiting, and recv on the empty socket returns WSAEWOULDBLOCK
    // instead of blocking.
    EXPECT_EQ(WSAPoll(&entry, 1, 0), 0);  // nothing yet
    char buffer[8];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(host::Write(server, "pong"));
    // The host closes right after "pong", so end of stream follows the data.
    host::Close(server);
    ASSERT_EQ(WSAPoll(&entry, 1, 1000), 1);
    EXPECT_EQ(entry.revents & POLLRDNORM, POLLRDNORM);
    std::string got;
    // The bytes may arrive in pieces. When recv returns nothing, the loop waits up to 100 ms for
    // more, at most 10 times.
    for (int i = 0; i < 10 && got.size() < 4; ++i) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else {
            WSAPoll(&entry, 1, 100);
        }
    }
    EXPECT_EQ(got, "pong");
    ASSERT_EQ(WSAPoll(&entry, 1, 1000), 1);
    // The peer's orderly close reads as 0 bytes.
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0);  // closed
    EXPECT_EQ(closesocket(s), 0);
    host::Close(listener);
}

TEST_F(WinSockTest, WrongArgumentsAreRefused) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    char buffer[4];
    // A flags value of 1 is refused with WSAEINVAL, as is an unknown ioctl code below. An option
    // buffer of 2 bytes, smaller than SO_ERROR's int, fails with WSAEFAULT.
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    ULONG on = 1;
    EXPECT_EQ(ioctlsocket(s, 0x1234, &on), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    int value = 0;
    int size = 2;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &size), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // AF_UNSPEC is refused for socket creation, and closing INVALID_SOCKET reports WSAENOTSOCK.
    EXPECT_EQ(socket(AF_UNSPEC, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace
