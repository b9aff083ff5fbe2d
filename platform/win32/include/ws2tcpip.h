// WinSock 2 TCP/IP helpers of the Win32 stand-in: address text conversion and
// name resolution. The resolver answers "localhost" and address literals
// only; every other name fails with WSAHOST_NOT_FOUND without any look-up
// on the network, so a program on this platform never asks a name service.
#pragma once

#include "winsock2.h"

typedef const char* PCSTR;

#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004

typedef struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    SIZE_T ai_addrlen;
    char* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;

// 1 and the address in network byte order for a literal of the family
// (AF_INET: dotted quad; AF_INET6), 0 for a text that is no such literal,
// -1 with WSAEAFNOSUPPORT for another family.
INT inet_pton(INT family, PCSTR text, PVOID address);
// 0 and a list to free with freeaddrinfo, or the error number (also set as
// the last error): WSAHOST_NOT_FOUND for any name but "localhost" (any
// case, 127.0.0.1) and literals. The service must be null or a port number.
INT getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result);
void freeaddrinfo(PADDRINFOA list);
