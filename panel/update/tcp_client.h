// The HTTP client's TCP side (namespace wnf): the socket wrapper, the client
// with its connect-on-demand rule, and the results of an exchange.
#pragma once

#include "url.h"

#include <winsock2.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace wnf {

constexpr std::int32_t NQ_RESULT_SEND_FAILED = -1;
constexpr std::int32_t NQ_RESULT_RECV_FAILED = -4;
// From NQ_TCPClient::recv: the server closed. From doRequest: the server
// closed before the answer was complete.
constexpr std::int32_t NQ_RESULT_PEER_CLOSED = -5;
constexpr std::int32_t NQ_RESULT_SOCKET_FAILED = -7;

constexpr std::int32_t kDefaultTimeoutMs = 3000;
constexpr std::size_t kReceiveBufferSize = 102400;

// One stream socket; each object starts the socket library and releases it
// once when destroyed.
class NQ_Socket {
public:
    NQ_Socket();
    virtual ~NQ_Socket();
    NQ_Socket(const NQ_Socket&) = delete;
    NQ_Socket& operator=(const NQ_Socket&) = delete;

    // Always a stream socket of `family`; the type is not used.
    void createSocket(int type, int family);
    // An IPv4 literal, or a name the resolver answers with an IPv4 address;
    // the all-zero address is refused (NQ_Socket_Exception).
    void parseAddr(const std::string& host, IN_ADDR& address);
    // Connects within `timeoutMs`; NQ_SocketConnect_Exception when the
    // connection is refused, unreachable or late. The socket stays
    // non-blocking afterwards.
    void connect(const std::string& host, std::uint32_t port, std::int32_t timeoutMs);
    void close();

    SOCKET descriptor() const { return descriptor_; }
    int family() const { return family_; }

private:
    SOCKET descriptor_ = INVALID_SOCKET;
    bool owner_ = true;
    int family_ = AF_INET;
    bool started_ = false;
};

class NQ_ClientSocket {
public:
    virtual ~NQ_ClientSocket() = default;
    virtual std::int32_t send(const char* data, std::size_t length) = 0;
    virtual std::int32_t recv(char* buffer, std::size_t& length) = 0;

protected:
    NQ_Socket socket_;
    std::string host_;
    std::uint32_t port_ = 0;
    std::int32_t timeout_ = kDefaultTimeoutMs;
};

class NQ_TCPClient : public NQ_ClientSocket {
public:
    using Clock = std::chrono::steady_clock;

    void setPeer(const std::string& host, std::uint32_t port, std::int32_t timeoutMs);
    // No wait of the client lasts beyond this point in time.
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    // 0 when a socket is open or has just been set up (a failed connect
    // included: the send that follows fails), -7 on any other socket error.
    std::int32_t ensureConnected();
    // The whole of `data`; 0, or -1 (the socket is closed).
    std::int32_t send(const char* data, std::size_t length) override;
    // One receive of at most `length` bytes; 0 with `length` the count, -4 on
    // an error or time-out, -5 when the server closed (the socket is closed).
    std::int32_t recv(char* buffer, std::size_t& length) override;

private:
    // The wait for one step: the time-out, cut to what is left before the deadline.
    std::int32_t waitMs() const;

    Clock::time_point deadline_ = Clock::time_point::max();
    bool connectFailed_ = false;
};

}  // namespace wnf
