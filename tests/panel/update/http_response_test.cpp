// The incremental response parser, fed directly.
#include "http_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using wnf::NQ_HttpResponse;

// A 38-byte header block (17 + 19 + 2) followed by a 5-byte body.
const std::string kP1 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// A chunked body of 5 and 3 bytes, ended by a zero chunk with one trailer line.
const std::string kP5 =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";

std::string Header(const NQ_HttpResponse& response, const char* name) {
    std::string value;
    return response.headerValue(name, value) ? value : std::string("<none>");
}

// An answer's header block of `bytes` bytes, up to and with its blank line,
// declaring a body of one byte.
std::string HeadOf(std::size_t bytes) {
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Fill: ";
    // The 4 is the "\r\n\r\n" appended after the filler, so the result is exactly `bytes` long.
    // `bytes` must be at least start.size() + 4, or the unsigned subtraction wraps.
    return start + std::string(bytes - start.size() - 4, 'f') + "\r\n\r\n";
}

// complete is what parseResponeHeader returned, and contentLength is -1 where none was declared.
// lengthHeader shows the Content-Length header after parsing: it equals the body size read so far,
// e.g. "8" for the chunked hello and abc, even where none was sent.
struct Row {
    const char* name;
    std::string bytes;
    bool complete;
    std::int32_t status;
    const char* reason;
    std::int64_t contentLength;
    const char* body;
    const char* lengthHeader;
    const char* left;  // bytes left in the buffer
};

TEST(HttpResponseTest, WholeAnswersInOnePiece) {
    const Row rows[] = {
        {"P1", kP1, true, 200, "OK", 5, "hello", "5", ""},
        {"P3 no reason, no length", "HTTP/1.0 404\r\n\r\n", false, 404, "", -1, "", "0", ""},
        {"P5 chunked with trailer", kP5, true, 200, "OK", -1, "helloabc", "8", ""},
        {"P7 Chunked is no chunked coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 200, "OK", -1,
         "5\r\nhello\r\n0\r\n\r\n", "15", ""},
        {"P8 302 with Location", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc", true, 302,
         "Found", 3, "", "3", "abc"},
        {"P9 302 without Location", "HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 3\r\n\r\nabc", true, 302,
         "Found", 3, "abc", "3", ""},
        {"303 takes the body rules", "HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc", true,
         303, "See Other", 3, "abc", "3", ""},
        // Reading stops at the declared length: a non-number declares 0.
        {"P10 Content-Length abc", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz", true, 200, "OK", 0, "", "0",
         ""},
        {"bytes past Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true, 200, "OK", 3, "abc",
         "3", ""},
        {"P15 status no number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", true, 0, "OK", 0, "", "0", ""},
        {"blanks around the status line", " \tHTTP/1.1  201  Made  Here \t\r\nContent-Length: 1\r\n\r\nz", true, 201,
         "Made  Here", 1, "z", "1", ""},
        {"P13 size with extension and 0x",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0x3\r\nabc\r\n0\r\n\r\n", true,
         200, "OK", -1, "helloabc", "8", ""},
        {"last chunk keeps a declared length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true,
         200, "OK", 99, "hi", "2", ""},
        // The header block's bound, its blank line included.
        {"header block of exactly 16 KiB", HeadOf(16 * 1024) + "z", true, 200, "OK", 1, "z", "1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NQ_HttpResponse response;
        std::string buffer = row.bytes;
        // The buffer is passed by reference, and each call removes the bytes it consumed from it.
        EXPECT_EQ(response.parseResponeHeader(buffer), row.complete);
        EXPECT_EQ(response.status(), row.status);
        EXPECT_EQ(response.reason(), row.reason);
        EXPECT_EQ(response.contentLength(), row.contentLength);
        EXPECT_EQ(response.body(), row.body);
        EXPECT_EQ(Header(response, "Content-Length"), row.lengthHeader);
        EXPECT_EQ(buffer, row.left);
    }
}

TEST(HttpResponseTest, P1ByteByByteCompletesOnTheLastByteOnly) {
    NQ_HttpResponse response;
    std::string buffer;
    for (std::size_t i = 0; i < kP1.size(); ++i) {
        buffer.push_back(kP1[i]);
        const bool complete = response.parseResponeHeader(buffer);
        // Only the call that receives the 43rd and last byte reports complete.
        ASSERT_EQ(complete, i + 1 == kP1.size()) << "byte " << i;
        // The header block is parsed once, when its last byte arrives.
        EXPECT_EQ(response.headLength(), i + 1 >= 38 ? 38u : 0u) << "byte " << i;
        // The header set after the block is parsed survives to the end, showing that later calls
        // parse only body bytes.
        if (i + 1 == 38) response.setHeader("X-Seen", "1");
    }
    EXPECT_EQ(response.body(), "hello");
    EXPECT_EQ(response.version(), "HTTP/1.1");
    EXPECT_EQ(Header(response, "X-Seen"), "1");  // not replaced by a second parse
    EXPECT_TRUE(buffer.empty());
}

TEST(HttpResponseTest, ChunkDataMovesIntoTheBodyAsItArrives) {
    NQ_HttpResponse response;
    std::string buffer = kP5.substr(0, kP5.find("hel") + 3);
    EXPECT_FALSE(response.parseResponeHeader(buffer));
    // The part of a chunk that has arrived moves into the body at once, and the buffer empties.
    EXPECT_EQ(response.body(), "hel");
    EXPECT_TRUE(buffer.empty());
    buffer = kP5.substr(kP5.find("hel") + 3);
    EXPECT_TRUE(response.parseResponeHeader(buffer));
    EXPECT_EQ(response.body(), "helloabc");
    // A size line without its end waits.
    NQ_HttpResponse waiting;
    buffer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1";
    EXPECT_FALSE(waiting.parseResponeHeader(buffer));
    // The lone size digit stays in the buffer until its line ends.
    EXPECT_EQ(buffer, "1");
}

TEST(HttpResponseTest, HeaderLinesAreTrimmedAndRepeatsKept) {
    NQ_HttpResponse response;
    std::string buffer =
        "HTTP/1.1 200 OK\r\nX-A:  b c  \r\nSet-Cookie: one\r\nno colon here\r\nSet-Cookie: two\r\n"
        "X-Tab:\tt\t\r\nContent-Length: 0\r\n\r\n";
    EXPECT_TRUE(response.parseResponeHeader(buffer));
    // Spaces around a value are trimmed, but tabs are kept, as in "\tt\t".
    EXPECT_EQ(Header(response, "x-a"), "b c");
    EXPECT_EQ(Header(response, "X-Tab"), "\tt\t");
    std::vector<std::string> cookies;
    for (const auto& [name, value] : response.headers())
        if (name == "Set-Cookie") cookies.push_back(value);
    // A line without a colon is skipped, and repeated names keep every value in arrival order.
    EXPECT_EQ(cookies, (std::vector<std::string>{"one", "two"}));
}

TEST(HttpResponseTest, IncompleteInputChangesNothing) {
    for (const std::string bytes : {"HTT", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}) {
        SCOPED_TRACE(bytes);
        NQ_HttpResponse response;
        std::string buffer = bytes;
        EXPECT_FALSE(response.parseResponeHeader(buffer));
        EXPECT_EQ(buffer, bytes);
        EXPECT_EQ(response.headLength(), 0u);
        // The status keeps its default 200, and no header is stored until the whole block is
        // present.
        EXPECT_EQ(response.status(), 200);
        EXPECT_TRUE(response.headers().empty());
    }
}

// Answers that cannot be read, or not within the limits, end with the
// format exception and never with a body the answer did not carry.
TEST(HttpResponseTest, RefusedAnswersRaiseTheFormatException) {
    struct Refusal {
        const char* name;
        std::string bytes;
        const char* endsWith;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A declared length of 65537 is refused. Chunk sizes beyond 2147483647 are clamped to it
    // before the check, so ffffffff and 100000005 report that number. A size that is not a number,
    // or is negative, is quoted in the message. A 16 KiB block plus one byte is refused.
    const Refusal rows[] = {
        {"P4 one-word status line", "HTTP/1.1\r\n\r\n", "format error : HTTP/1.1"},
        {"P16 length beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
         "Content-Length 18446744073709551615"},
        {"length one past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", "Content-Length 65537"},
        {"chunk 7fffffff", chunked + "7fffffff\r\nab", "chunk of 2147483647 bytes"},
        {"chunk ffffffff clamps", chunked + "ffffffff\r\nab", "chunk of 2147483647 bytes"},
        {"P14 chunk 100000005 clamps", chunked + "100000005\r\nhello\r\n0\r\n\r\n", "chunk of 2147483647 bytes"},
        {"chunk size no number", chunked + "xyz\r\nab", "chunk size error : xyz"},
        {"chunk size negative", chunked + "-5\r\nhello", "chunk size error : -5"},
        {"chunk size line without end", chunked + std::string(2000, '1'), "chunk size line too long"},
        {"header block without end", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), "header too long"},
        {"header block one byte past 16 KiB", HeadOf(16 * 1024 + 1) + "z", "header too long"},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        NQ_HttpResponse response;
        std::string buffer = row.bytes;
        try {
            response.parseResponeHeader(buffer);
            FAIL() << "no exception";
        } catch (const wnf::NQ_HttpResponse_Exception& e) {
            const std::string text = e.what();
            // Each message starts with the exception and method prefix and ends with the row's
            // suffix.
            EXPECT_EQ(text.rfind("[NQ_HttpResponse_Exception::parseResponeHeader] ", 0), 0u) << text;
            EXPECT_TRUE(text.size() >= std::strlen(row.endsWith) &&
                        text.compare(text.size() - std::strlen(row.endsWith), std::string::npos, row.endsWith) == 0)
                << text;
        }
        // A refused answer holds no body, even where chunk bytes such as P14's "hello" followed.
        EXPECT_TRUE(response.body().empty());
    }
}

TEST(HttpResponseTest, OneWordStatusKeepsBufferAndSetsVersion) {
    NQ_HttpResponse response;
    std::string buffer = "HTTP/1.1\r\n\r\nrest";
    EXPECT_THROW(response.parseResponeHeader(buffer), wnf::NQ_HttpResponse_Exception);
    // The one-word status line throws before anything is consumed, but the version is already
    // recorded.
    EXPECT_EQ(buffer, "HTTP/1.1\r\n\r\nrest");
    EXPECT_EQ(response.version(), "HTTP/1.1");
    EXPECT_EQ(response.status(), 0);
    EXPECT_EQ(response.headLength(), 0u);
}

TEST(HttpResponseTest, BodiesStopAtTheLimit) {
    // Up to the limit is fine: declared, delimited by the close, or chunked.
    NQ_HttpResponse exact;
    exact.setBodyLimit(4);
    std::string buffer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd";
    EXPECT_TRUE(exact.parseResponeHeader(buffer));

    NQ_HttpResponse open;
    open.setBodyLimit(4);
    buffer = "HTTP/1.1 200 OK\r\n\r\nabcd";
    // An answer with no length and no chunks reads until close, so it is not complete; 4 bytes
    // still fit the limit.
    EXPECT_FALSE(open.parseResponeHeader(buffer));
    EXPECT_TRUE(open.endsAtClose());
    buffer = "e";
    // The fifth byte passes the limit of 4 and throws.
    EXPECT_THROW(open.parseResponeHeader(buffer), wnf::NQ_HttpResponse_Exception);

    NQ_HttpResponse chunks;
    chunks.setBodyLimit(4);
    buffer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n";
    EXPECT_FALSE(chunks.parseResponeHeader(buffer));
    EXPECT_EQ(chunks.body(), "abcd");
    EXPECT_FALSE(chunks.endsAtClose());
    buffer = "1\r\ne\r\n0\r\n\r\n";
    // A further chunk that would exceed the limit throws, and the body keeps the 4 bytes it had.
    EXPECT_THROW(chunks.parseResponeHeader(buffer), wnf::NQ_HttpResponse_Exception);
    EXPECT_EQ(chunks.body(), "abcd");
}

TEST(HttpResponseTest, ResetForReceiveKeepsOnlyStatusLineAndLimit) {
    NQ_HttpResponse response;
    response.setBodyLimit(10);
    std::string buffer = "HTTP/1.0 500 Broken\r\nX: y\r\nContent-Length: 1\r\n\r\nz";
    ASSERT_TRUE(response.parseResponeHeader(buffer));
    // The reset returns status, reason and version to the defaults 200, OK and HTTP/1.1. It
    // empties the length, head, body and headers, but keeps the raw status line and the body
    // limit.
    response.resetForReceive();
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.reason(), "OK");
    EXPECT_EQ(response.version(), "HTTP/1.1");
    EXPECT_EQ(response.contentLength(), 0);
    EXPECT_EQ(response.headLength(), 0u);
    EXPECT_TRUE(response.body().empty());
    EXPECT_TRUE(response.headers().empty());
    EXPECT_EQ(response.statusLine(), "HTTP/1.0 500 Broken");
    EXPECT_EQ(response.bodyLimit(), 10u);
}

}  // namespace
