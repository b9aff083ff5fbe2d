// The TCP client and the HTTP exchange.
#include "tcp_client.h"

#include "http_message.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

namespace wnf {

// Each socket object starts Winsock 2.2 by itself. started_ records whether that start succeeded,
// so the destructor calls WSACleanup only for a start that took.
NQ_Socket::NQ_Socket() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// The descriptor is closed before the library is released, because closesocket needs Winsock still
// started.
NQ_Socket::~NQ_Socket() {
    if (owner_) close();
    if (started_) WSACleanup();
}

// close runs first, so a second call does not leave the previous descriptor open. The type
// argument is ignored and SOCK_STREAM is always used.
void NQ_Socket::createSocket(int, int family) {
    close();
    family_ = family;
    descriptor_ = ::socket(family, SOCK_STREAM, 0);
    if (descriptor_ == INVALID_SOCKET) throw NQ_Socket_Exception("[NQ_Socket::createSocket] create socket error!");
}

void NQ_Socket::close() {
    if (descriptor_ != INVALID_SOCKET) {
        closesocket(descriptor_);
        descriptor_ = INVALID_SOCKET;
    }
}

// The host is tried as an IPv4 dotted literal first. inet_pton returns 1 for a literal and 0 for
// any other text, and 0 falls through to name resolution.
void NQ_Socket::parseAddr(const std::string& host, IN_ADDR& address) {
    address.s_addr = 0;
    const INT literal = inet_pton(AF_INET, host.c_str(), &address);
    if (literal < 0) throw NQ_Socket_Exception("[NQ_Socket::parseAddr] inet_pton error", WSAGetLastError());
    if (literal == 0) {
        // AF_UNSPEC asks for every family, but only the first AF_INET entry of the answer list is
        // taken. IPv6 entries are passed over.
        ADDRINFOA hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        PADDRINFOA answer = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0)
            throw NQ_Socket_Exception("[NQ_Socket::parseAddr] gethostbyname error! :");
        for (PADDRINFOA entry = answer; entry; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addr) {
                address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
                break;
            }
        }
        // The resolver's list is released whether or not an IPv4 entry was found.
        freeaddrinfo(answer);
    }
    // A name without an IPv4 address, or the all-zero address, names no host.
    if (address.s_addr == 0) throw NQ_Socket_Exception("[NQ_Socket::parseAddr] no IPv4 address for " + host);
}

// The socket is made non-blocking so that connect returns at once and the wait can be bounded by
// WSAPoll. It stays non-blocking, which is why send and recv handle WSAEWOULDBLOCK and poll.
void NQ_Socket::connect(const std::string& host, std::uint32_t port, std::int32_t timeoutMs) {
    if (host.empty()) throw NQ_Socket_Exception("[NQ_Socket::connect] server address is empty error!");
    sockaddr_in address{};
    address.sin_family = static_cast<SHORT>(family_);
    address.sin_port = htons(static_cast<USHORT>(port));
    // A failed lookup raises NQ_Socket_Exception, not NQ_SocketConnect_Exception, so
    // ensureConnected handles it as a socket error rather than a failed connect.
    parseAddr(host, address.sin_addr);

    ULONG nonBlocking = 1;
    if (ioctlsocket(descriptor_, FIONBIO, &nonBlocking) != 0)
        throw NQ_SocketConnect_Exception("[NQ_Socket::connect] connect error", WSAGetLastError());
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    int error = WSAGetLastError();
    // WSAEWOULDBLOCK means the connect is under way. The socket turns writable when it ends either
    // way, so SO_ERROR is read to tell success from refusal.
    if (error == WSAEWOULDBLOCK) {
        WSAPOLLFD entry{descriptor_, POLLWRNORM, 0};
        // A negative time-out becomes 0, a poll that returns at once.
        const int ready = WSAPoll(&entry, 1, std::max<std::int32_t>(timeoutMs, 0));
        if (ready < 0) {
            error = WSAGetLastError();
        } else if (ready == 0) {
            // A poll that returns 0 ran out of time. It is reported as WSAETIMEDOUT so the
            // exception carries a code.
            error = WSAETIMEDOUT;
        } else {
            int pending = 0;
            int size = sizeof pending;
            error = getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) == 0
                        ? pending
                        : WSAGetLastError();
            if (error == 0) return;
        }
    }
    throw NQ_SocketConnect_Exception("[NQ_Socket::connect] connect error", error);
}

// Any open connection is closed so that the next ensureConnected connects to the new peer.
void NQ_TCPClient::setPeer(const std::string& host, std::uint32_t port, std::int32_t timeoutMs) {
    socket_.close();
    host_ = host;
    port_ = port;
    timeout_ = timeoutMs;
    connectFailed_ = false;
}

// Example: a time-out of 3000 with 1200 ms left gives 1200. A negative time-out counts as 0, and a
// passed deadline gives 0, a poll that does not wait.
std::int32_t NQ_TCPClient::waitMs() const {
    const auto now = Clock::now();
    if (deadline_ <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    return static_cast<std::int32_t>(std::min<long long>(std::max<std::int32_t>(timeout_, 0), left));
}

// An open descriptor counts as connected, even one whose connect failed; connectFailed_ carries
// that failure on to send and recv.
std::int32_t NQ_TCPClient::ensureConnected() {
    if (socket_.descriptor() != INVALID_SOCKET) return 0;
    try {
        socket_.createSocket(SOCK_STREAM, AF_INET);
        connectFailed_ = false;
        // connectFailed_ is cleared before the connect, so a successful connect does not inherit
        // an earlier failure.
        socket_.connect(host_, port_, waitMs());
    } catch (const NQ_SocketConnect_Exception&) {
        // Left open and unconnected: the send that follows fails.
        connectFailed_ = true;
    } catch (const NQ_Socket_Exception&) {
        // A creation or address error closes the socket, so a later call starts over.
        socket_.close();
        return NQ_RESULT_SOCKET_FAILED;
    }
    return 0;
}

std::int32_t NQ_TCPClient::send(const char* data, std::size_t length) {
    const std::int32_t connected = ensureConnected();
    if (connected < 0) return connected;
    // The socket of a failed connect is closed here, so the next send or recv connects again.
    if (connectFailed_) {
        socket_.close();
        return NQ_RESULT_SEND_FAILED;
    }
    std::size_t done = 0;
    while (done < length) {
        // Pieces of at most 1 MiB keep each length within the int that ::send takes.
        const int piece = static_cast<int>(std::min<std::size_t>(length - done, 1u << 20));
        const int sent = ::send(socket_.descriptor(), data + done, piece, 0);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        // A full send buffer gives WSAEWOULDBLOCK; the send waits for room within waitMs and
        // retries. Any other error, a zero return or a poll that times out closes the socket and
        // fails.
        if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD entry{socket_.descriptor(), POLLWRNORM, 0};
            if (WSAPoll(&entry, 1, waitMs()) > 0) continue;
        }
        socket_.close();
        return NQ_RESULT_SEND_FAILED;
    }
    return 0;
}

std::int32_t NQ_TCPClient::recv(char* buffer, std::size_t& length) {
    const std::int32_t connected = ensureConnected();
    if (connected < 0) return connected;
    WSAPOLLFD entry{socket_.descriptor(), POLLRDNORM, 0};
    // Waiting for readable data first bounds each receive by waitMs. A poll that times out (0) or
    // fails counts as a receive failure.
    if (connectFailed_ || WSAPoll(&entry, 1, waitMs()) <= 0) {
        socket_.close();
        return NQ_RESULT_RECV_FAILED;
    }
    const int received =
        ::recv(socket_.descriptor(), buffer, static_cast<int>(std::min<std::size_t>(length, 0x7fffffff)), 0);
    if (received < 0) {
        socket_.close();
        return NQ_RESULT_RECV_FAILED;
    }
    // A zero-byte receive is the server's orderly close. It is kept apart from errors so that
    // doRequest can end an answer delimited by the close.
    if (received == 0) {
        socket_.close();
        return NQ_RESULT_PEER_CLOSED;
    }
    length = static_cast<std::size_t>(received);
    return 0;
}

// Default limits: a 64 KB body and a 10000 ms deadline for the whole exchange.
std::int32_t NQ_HttpRequest::doRequest(NQ_HttpResponse& response, std::int32_t timeoutMs) {
    return doRequest(response, timeoutMs, NQ_ExchangeLimits{});
}

std::int32_t NQ_HttpRequest::doRequest(NQ_HttpResponse& response, std::int32_t timeoutMs,
                                       const NQ_ExchangeLimits& limits) {
    // setHeader replaces every Connection entry, so each exchange goes out with close whatever the
    // caller set, and one connection carries one answer.
    setHeader("Connection", "close");
    const std::string text = requestText();
    // Only plain http is spoken: an https or ftp address is never sent in clear.
    if (url_.type() != NQ_URL::kHttp) return NQ_RESULT_SOCKET_FAILED;
    const std::string host = url_.domain();
    // A port that is empty, not wholly digits, 0 or beyond 65535 names no peer.
    const std::string portText = url_.port();
    if (portText.empty() || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return NQ_RESULT_SOCKET_FAILED;
    // The digits-only test keeps signs and blanks away from NQ_DecimalValue. Too many digits clamp
    // to the uint32 maximum, which the range test refuses: "99999999999" gives 4294967295, above
    // 65535.
    const std::uint32_t port = NQ_DecimalValue<std::uint32_t>(portText);
    if (port == 0 || port > 65535) return NQ_RESULT_SOCKET_FAILED;

    NQ_TCPClient client;
    client.setPeer(host, port, timeoutMs);
    // One deadline covers connect, send and every receive. Each step waits the smaller of
    // timeoutMs and the time remaining.
    client.setDeadline(NQ_TCPClient::Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(limits.deadlineMs, 0)));
    // A failed connect still returns 0 here; it surfaces as the send's failure on the next step.
    std::int32_t result = client.ensureConnected();
    if (result < 0) return result;
    if (client.send(text.data(), text.size()) != 0) return NQ_RESULT_SEND_FAILED;

    response.resetForReceive();
    response.setBodyLimit(limits.maxBodyBytes);
    // pending holds bytes the parser has not yet taken. parseResponeHeader moves out what it can,
    // and the rest waits for more data.
    std::string pending;
    std::vector<char> piece(kReceiveBufferSize);
    for (;;) {
        std::size_t length = piece.size();
        result = client.recv(piece.data(), length);
        if (result == NQ_RESULT_PEER_CLOSED) {
            // Only an answer delimited by the close may end with it.
            if (response.parseResponeHeader(pending) || response.endsAtClose()) return 0;
            return NQ_RESULT_PEER_CLOSED;
        }
        if (result != 0) return result;
        pending.append(piece.data(), length);
        // Exceptions from the parser are not caught here and reach the caller.
        if (response.parseResponeHeader(pending)) return 0;
    }
}

}  // namespace wnf
