// One HTTP exchange over loopback TCP against the scripted peer.
#include "tcp_client.h"

#include "http_message.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using peer::Answer;
using peer::Script;
using peer::ScriptedPeer;
using wnf::NQ_HttpRequest;
using wnf::NQ_HttpResponse;
using Clock = std::chrono::steady_clock;

// The per-receive timeout passed to every doRequest here; the timing checks below are stated
// against it.
constexpr std::int32_t kTimeoutMs = 300;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A peer that answers every path with `script`.
struct Exchange {
    // Routing "*" sends every path to the script, so the "/x" path used by run needs no route of
    // its own.
    explicit Exchange(Script script) {
        server.route("*", std::move(script));
        server.start();
    }
    // With default limits the client's own limits apply; tests that pass limits set the exchange's
    // overall deadline through the second value.
    std::int32_t run(NQ_HttpResponse& response, wnf::NQ_ExchangeLimits limits = {}) {
        request.prepareGet(server.baseUrl() + "/x");
        return request.doRequest(response, kTimeoutMs, limits);
    }
    ScriptedPeer server;
    NQ_HttpRequest request;
};

TEST(TcpClientTest, CompleteAnswerEndsTheExchangeWithConnectionClose) {
    // The sleep keeps the connection open for two seconds, so finishing under one second shows the
    // client stopped at Content-Length rather than at the close.
    Exchange exchange(Script().send(Answer("hello")).sleep(2000));
    exchange.request.setHeader("Connection", "keep-alive");
    NQ_HttpResponse response;
    const auto start = Clock::now();
    EXPECT_EQ(exchange.run(response), 0);
    EXPECT_LT(MsSince(start), 1000);  // complete at its length, not at the close
    EXPECT_EQ(response.body(), "hello");
    std::string value;
    // The request's own Connection header has been rewritten from keep-alive to close, and the
    // peer's record below shows it was sent that way.
    exchange.request.headerValue("Connection", value);
    EXPECT_EQ(value, "close");
    exchange.server.stop();
    ASSERT_EQ(exchange.server.requests().size(), 1u);
    EXPECT_NE(exchange.server.requests()[0].find("\r\nConnection: close\r\n"), std::string::npos);
    // One exchange uses exactly one connection.
    EXPECT_EQ(exchange.server.connections(), 1);
}

TEST(TcpClientTest, AnswersArrivingInPiecesAndDelimitedByTheClose) {
    const std::string p1 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";
    struct Row {
        const char* name;
        Script script;
        const char* body;
        const char* lengthHeader;
    };
    // Each row expects the body and the Content-Length header that the client leaves on the
    // response; for chunked and close-delimited answers that header holds the received body size
    // ("8" for "helloabc", "13" for "until the end").
    const Row rows[] = {
        {"one byte a time", Script().sendSplit(p1, std::vector<std::size_t>(p1.size(), 1)), "hello", "5"},
        {"chunked in pieces", Script().sendSplit(chunked, {20, 30, 3, 4, 5}), "helloabc", "8"},
        {"no length, then close", Script().send("HTTP/1.0 200 OK\r\n\r\nuntil the end"), "until the end", "13"},
        {"no length, 404, close", Script().send("HTTP/1.0 404\r\n\r\n"), "", "0"},
        {"302 with Location", Script().send("HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 3\r\n\r\n").sleep(2000),
         "", "3"},
    };
    // The 302 row expects an empty body, although its header announces 3 bytes and the peer then
    // stays silent for two seconds, so the client ends a redirect at its header.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh peer, started by the Exchange constructor and stopped by its
        // destructor.
        Exchange exchange(row.script);
        NQ_HttpResponse response;
        EXPECT_EQ(exchange.run(response), 0);
        EXPECT_EQ(response.body(), row.body);
        std::string value;
        response.headerValue("Content-Length", value);
        EXPECT_EQ(value, row.lengthHeader);
    }
}

// Only an answer with neither Content-Length nor chunked coding may end at
// the close; any other close before the end fails the exchange.
TEST(TcpClientTest, CloseBeforeTheAnswerIsCompleteFails) {
    // Each row closes before the announced end: no bytes at all, a header cut mid-name, 5 of 10
    // body bytes, a chunked body without its last chunk, and a chunk cut inside its data.
    const std::pair<const char*, std::string> rows[] = {
        {"nothing sent", ""},
        {"mid-header", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf."},
        {"before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        // shutdownWrite gives the client an orderly end of stream, and the 200 ms sleep, shorter
        // than kTimeoutMs, keeps the socket open so the close is seen before any reset or timeout.
        Exchange exchange(Script().send(bytes).shutdownWrite().sleep(200));
        NQ_HttpResponse response;
        EXPECT_EQ(exchange.run(response), wnf::NQ_RESULT_PEER_CLOSED);
    }
}

TEST(TcpClientTest, ResetMidBodyFailsTheReceive) {
    // The 50 ms sleep lets the partial body reach the client before the reset, so the failure
    // comes from a receive and not from the connect.
    Exchange exchange(Script().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf.").sleep(50).reset());
    NQ_HttpResponse response;
    EXPECT_EQ(exchange.run(response), wnf::NQ_RESULT_RECV_FAILED);
}

TEST(TcpClientTest, SilenceAfterTheHeaderTimesOut) {
    // The header announces 5 bytes that never come, and the three-second sleep outlasts the
    // timeout.
    Exchange exchange(Script().send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n").sleep(3000));
    NQ_HttpResponse response;
    const auto start = Clock::now();
    EXPECT_EQ(exchange.run(response), wnf::NQ_RESULT_RECV_FAILED);
    const auto took = MsSince(start);
    // The bounds are at least 280 ms (20 ms of slack under the timeout) and under 460 ms (300 ×
    // 1.2 + 100).
    EXPECT_GE(took, kTimeoutMs - 20);
    EXPECT_LT(took, kTimeoutMs * 12 / 10 + 100);
}

// Each byte comes within the wait for one receive, yet the whole exchange
// has its own deadline.
TEST(TcpClientTest, SlowDripEndsAtTheOverallDeadline) {
    // The answer is 49 bytes, so at 25 ms a byte it needs about 1.2 s, while each byte arrives
    // well inside the 300 ms receive timeout.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    {
        Exchange exchange(Script().drip(answer, 25));
        NQ_HttpResponse response;
        const auto start = Clock::now();
        // A 600 ms deadline cuts the drip off; the 900 ms bound shows the exchange ends near the
        // deadline, not at the end of the drip.
        EXPECT_EQ(exchange.run(response, {64 * 1024, 600}), wnf::NQ_RESULT_RECV_FAILED);
        EXPECT_LT(MsSince(start), 900);
    }
    {
        // The same drip within a deadline that leaves it room succeeds.
        Exchange exchange(Script().drip(answer, 25));
        NQ_HttpResponse response;
        // With 5000 ms the whole 1.2 s drip fits.
        EXPECT_EQ(exchange.run(response, {64 * 1024, 5000}), 0);
        EXPECT_EQ(response.body(), "0123456789");
    }
}

TEST(TcpClientTest, OversizedAnswersFailAtOnceWithBoundedMemory) {
    struct Row {
        const char* name;
        Script script;
    };
    // Each row announces or streams more than can be held: chunk sizes 0x7fffffff and 0x100000005
    // (2^32 + 5), a Content-Length of 2^32 + 5 that would read as 5 if cut to 32 bits, and an
    // endless close-delimited body. The 64 MiB fills go out only as fast as the client reads.
    const Row rows[] = {
        {"chunk 7fffffff then a stream",
         Script().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n").sendFill('a', 64u << 20)},
        {"chunk 100000005", Script().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000005\r\nhello")},
        {"length past the limit", Script().send("HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello")},
        {"no length, endless stream", Script().send("HTTP/1.1 200 OK\r\n\r\n").sendFill('b', 64u << 20)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Exchange exchange(row.script);
        NQ_HttpResponse response;
        const auto start = Clock::now();
        // Failing within 2 s with at most 64 KiB of body shows the client refuses early rather
        // than buffering the stream.
        EXPECT_THROW(exchange.run(response), wnf::NQ_HttpResponse_Exception);
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_LE(response.body().size(), 64u * 1024);
    }
}

TEST(TcpClientTest, OneWordStatusLineLeavesAsTheFormatException) {
    // A status line without a code throws the response's format exception out of doRequest instead
    // of returning a result code.
    Exchange exchange(Script().send("HTTP/1.1\r\n\r\n").sleep(2000));
    NQ_HttpResponse response;
    EXPECT_THROW(exchange.run(response), wnf::NQ_HttpResponse_Exception);
    std::string value;
    // Connection is rewritten to close on the request even when the exchange ends in an exception.
    exchange.request.headerValue("Connection", value);
    EXPECT_EQ(value, "close");
}

TEST(TcpClientTest, RefusedConnectionFailsTheSendWithoutSignal) {
    NQ_HttpRequest request;
    // Nothing listens on the port, so the connect is refused, and the result is the send failure,
    // reached quickly.
    request.prepareGet("http://127.0.0.1:" + std::to_string(peer::RefusedPort()) + "/x");
    NQ_HttpResponse response;
    // The marker header shows that a failed send leaves the response as it was.
    response.setHeader("X-Untouched", "1");
    const auto start = Clock::now();
    EXPECT_EQ(request.doRequest(response, kTimeoutMs), wnf::NQ_RESULT_SEND_FAILED);
    EXPECT_LT(MsSince(start), 1000);
    std::string value;
    EXPECT_TRUE(response.headerValue("X-Untouched", value));
}

// No socket for these: nothing reaches any peer.
TEST(TcpClientTest, UnusableAddressesFailBeforeAnyConnection) {
    // The peer runs only so that any connection these URLs make would be counted.
    ScriptedPeer server;
    server.start();
    const std::string port = std::to_string(server.port());
    const std::string rows[] = {
        "/api/checkfirmware",                       // empty host (no service address)
        "http://srv:" + port + "/x",                // a name the resolver does not answer
        "http://0.0.0.0:" + port + "/x",            // the all-zero address
        "https://127.0.0.1:" + port + "/x",         // never sent as plain text
        "ftp://127.0.0.1:" + port + "/x",
        "http://127.0.0.1:0/x",
        "http://127.0.0.1:/x",
        "http://127.0.0.1:abc/x",
        "http://127.0.0.1:+" + port + "/x",
        "http://127.0.0.1:" + port + "x/x",  // a port not wholly digits
        "http://127.0.0.1:" + port + ".5/x",
        "http://127.0.0.1: " + port + "/x",
        "http://127.0.0.1:65536/x",
        "http://127.0.0.1:" + std::to_string(65536 + server.port()) + "/x",  // would wrap to the peer's port
    };
    for (const std::string& url : rows) {
        SCOPED_TRACE(url);
        NQ_HttpRequest request;
        request.prepareGet(url);
        NQ_HttpResponse response;
        EXPECT_EQ(request.doRequest(response, kTimeoutMs), wnf::NQ_RESULT_SOCKET_FAILED);
    }
    // "localhost" is answered, and reaches the peer.
    NQ_HttpRequest local;
    local.prepareGet("http://localhost:" + port + "/x");
    NQ_HttpResponse response;
    // localhost resolves and reaches the peer; with no routes the peer answers 404, which still
    // counts as a successful exchange.
    EXPECT_EQ(local.doRequest(response, kTimeoutMs), 0);
    EXPECT_EQ(response.status(), 404);
    server.stop();
    // The one connection is the localhost request, so none of the rows reached the peer.
    EXPECT_EQ(server.connections(), 1);
}

TEST(TcpClientTest, CloseBeforeReadingTheRequestIsAFailureNotACrash) {
    Exchange exchange(Script().closeBeforeReading());
    NQ_HttpResponse response;
    const std::int32_t result = exchange.run(response);
    // Timing decides whether the client's send or its receive meets the close first, so any of the
    // three failures passes; only success or a crash fails the test.
    EXPECT_TRUE(result == wnf::NQ_RESULT_SEND_FAILED || result == wnf::NQ_RESULT_RECV_FAILED ||
                result == wnf::NQ_RESULT_PEER_CLOSED)
        << result;
}

}  // namespace
