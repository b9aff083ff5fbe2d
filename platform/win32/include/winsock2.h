// WinSock 2 of the Win32 stand-in: the stream-socket subset that the control
// panel's HTTP client calls, over the host's POSIX sockets. Handles are the
// host's descriptors; errors are WinSock's numbers (WSAGetLastError), kept
// per thread. Every call but WSAStartup needs a started library.
//
// Host differences taken care of here: a send never raises SIGPIPE (Windows
// has no such signal), a non-blocking connect reports WSAEWOULDBLOCK, and a
// connect to the all-zero address fails with WSAEADDRNOTAVAIL as on Windows
// instead of reaching the local host.
//
// USHORT and ULONG stand where Windows writes u_short and u_long (the host
// C library takes those names for types of other sizes).
//
// The calls whose names the host's C library uses as well (socket, connect,
// send, recv, ...) are declared with C++ linkage, so their symbols never stand
// in for the host's own calls made elsewhere in the same process.
#pragma once

#include "windows.h"

typedef UINT_PTR SOCKET;
typedef short SHORT;

#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

#ifndef MAKEWORD
#define MAKEWORD(low, high) (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#endif

// Address families, socket types, protocols.
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define IPPROTO_TCP 6

// Socket options and controls.
#define SOL_SOCKET 0xffff
#define SO_ERROR 0x1007
#define FIONBIO (static_cast<LONG>(0x8004667Eu))

// WinSock errors.
#define WSAEINTR 10004L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

struct in_addr {
    ULONG s_addr;  // network byte order
};
typedef struct in_addr IN_ADDR;

struct sockaddr {
    USHORT sa_family;
    char sa_data[14];
};
typedef struct sockaddr SOCKADDR;

struct sockaddr_in {
    SHORT sin_family;
    USHORT sin_port;  // network byte order
    struct in_addr sin_addr;
    char sin_zero[8];
};
typedef struct sockaddr_in SOCKADDR_IN;
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");

struct in6_addr {
    BYTE s6_addr[16];
};

struct sockaddr_in6 {
    SHORT sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    struct in6_addr sin6_addr;
    ULONG sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");

// WSAPoll.
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004
#define POLLWRNORM 0x0010
#define POLLOUT POLLWRNORM
#define POLLRDNORM 0x0100

typedef struct pollfd {
    SOCKET fd;
    SHORT events;
    SHORT revents;
} WSAPOLLFD, *LPWSAPOLLFD;

inline USHORT htons(USHORT value) { return static_cast<USHORT>((value << 8) | (value >> 8)); }
inline USHORT ntohs(USHORT value) { return htons(value); }
inline ULONG htonl(ULONG value) { return __builtin_bswap32(value); }
inline ULONG ntohl(ULONG value) { return htonl(value); }

extern "C" {
// Version 2.2 and below 2.0 down to 1.1 are served; 2.2 is reported. Each
// successful call needs one WSACleanup; 0 or an error number.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// SOCKET_ERROR with WSANOTINITIALISED when no start-up is left to release.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);
int closesocket(SOCKET s);
// FIONBIO only.
int ioctlsocket(SOCKET s, LONG command, ULONG* argument);
// Waits up to `timeout` milliseconds (negative: no limit) for POLLRDNORM or
// POLLWRNORM; the number of ready entries, 0 on time-out, SOCKET_ERROR.
int WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout);
}  // extern "C"

// AF_INET or AF_INET6 stream sockets (any other type is made a stream too).
SOCKET socket(int family, int type, int protocol);
// AF_INET and AF_INET6 addresses. A non-blocking socket answers
// WSAEWOULDBLOCK while the connection is being made.
int connect(SOCKET s, const struct sockaddr* name, int nameLength);
// Flags 0 only; never raises a signal.
int send(SOCKET s, const char* buffer, int length, int flags);
// Flags 0 only; 0 when the peer has closed.
int recv(SOCKET s, char* buffer, int length, int flags);
// SOL_SOCKET / SO_ERROR (the pending error as a WinSock number, then cleared).
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
