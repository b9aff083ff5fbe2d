// The header map, the decimal rule and request encoding.
#include "http_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace {

using wnf::NQ_DecimalValue;
using wnf::NQ_HttpRequest;
using wnf::NQ_HttpResponse;

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Walk(const wnf::NQ_HttpMessage& message) {
    // This copies the header range in its iteration order, so the tests compare both names and
    // order.
    return Entries(message.headers().begin(), message.headers().end());
}

TEST(HttpMessageTest, NewMessagesHoldTheirFixedHeaders) {
    // A new request holds two headers, while a new response holds none.
    EXPECT_EQ(Walk(NQ_HttpRequest()), (Entries{{"Connection", "close"}, {"User-Agent", "VI_Zide"}}));
    EXPECT_TRUE(Walk(NQ_HttpResponse()).empty());
}

TEST(HttpMessageTest, SetHeaderReplacesAnyCaseButCookiesAccumulate) {
    NQ_HttpRequest request;
    request.setHeader("user-agent", "x");
    // The lower-case name replaces "User-Agent" and keeps its own spelling.
    EXPECT_EQ(Walk(request), (Entries{{"Connection", "close"}, {"user-agent", "x"}}));

    request.setHeader("SET-COOKIE", "a=1");
    request.setHeader("set-cookie", "b=2");
    request.setHeader("Cookie", "c=3");
    request.setHeader("cookie", "d=4");
    // "Cookie" and "Set-Cookie" entries accumulate under every spelling. They walk in
    // case-insensitive name order, with equal names in the order they were set: c=3 before d=4,
    // a=1 before b=2.
    EXPECT_EQ(Walk(request), (Entries{{"Connection", "close"},
                                      {"Cookie", "c=3"},
                                      {"cookie", "d=4"},
                                      {"SET-COOKIE", "a=1"},
                                      {"set-cookie", "b=2"},
                                      {"user-agent", "x"}}));
    std::string value;
    // With several entries under one name, the lookup returns the first, c=3.
    ASSERT_TRUE(request.headerValue("COOKIE", value));
    EXPECT_EQ(value, "c=3");
    request.removeHeader("COOKIE");
    // One removal drops every spelling of the name, since no "cookie" entry remains.
    EXPECT_FALSE(request.headerValue("cookie", value));
}

TEST(HttpMessageTest, HeadersWalkInCaseInsensitiveOrderWhateverTheCallOrder) {
    NQ_HttpRequest request;
    request.setHeader("User-Agent", "ua");
    request.setHeader("Content-Type", "t");
    request.setHeader("Cache-Control", "no-cache");
    request.setHeader("Content-Length", "1");
    request.setUrl("http://srv/");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers()) names.push_back(name);
    // Host is added by setUrl. Every name sorts by case-insensitive comparison, whatever order the
    // calls came in.
    EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Connection", "Content-Length", "Content-Type", "Host",
                                               "User-Agent"}));
    // Bytes compare unsigned, and a prefix sorts first.
    wnf::NQ_HeaderNameLess less;
    EXPECT_TRUE(less("X", "X-A"));
    // A byte with the high bit set sorts after the ASCII letters, as unsigned comparison gives.
    EXPECT_TRUE(less("x-a", "\xC3"));
    // Names equal but for case are not less in either direction.
    EXPECT_FALSE(less("content-length", "CONTENT-LENGTH"));
}

TEST(HttpMessageTest, DecimalValueFollowsItsTarget) {
    struct Row {
        const char* text;
        std::uint64_t u64;
        std::int32_t i32;
        std::uint32_t u32;
    };
    // Leading blanks are skipped, digits stop at the first non-digit, and a sign is accepted. A
    // negative value gives 0 for the unsigned targets. Overflow saturates at the target's limit:
    // 4294967296 fits 64 bits but saturates both 32-bit types. "080" reads as decimal 80.
    const Row rows[] = {
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"42", 42, 42, 42},
        {"  42", 42, 42, 42},
        {"\t\n42x", 42, 42, 42},
        {"-5", 0, -5, 0},
        {"+5", 0, 5, 0},
        {"99999999999999999999", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::uint32_t>::max()},
        {"-99999999999", 0, std::numeric_limits<std::int32_t>::min(), 0},
        {"4294967296", 4294967296u, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::uint32_t>::max()},
        {"080", 80, 80, 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(NQ_DecimalValue<std::uint64_t>(row.text), row.u64);
        EXPECT_EQ(NQ_DecimalValue<std::int32_t>(row.text), row.i32);
        EXPECT_EQ(NQ_DecimalValue<std::uint32_t>(row.text), row.u32);
    }
}

TEST(HttpMessageTest, ContentLengthHeaderReadsTheDecimalRule) {
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"", 0}, {"abc", 0}, {"42", 42}, {"  42", 42}, {"42x", 42}, {"-5", 0},
        {"99999999999999999999", std::numeric_limits<std::uint64_t>::max()},
    };
    // A response without the header reads 0, the same as an unreadable value.
    EXPECT_EQ(NQ_HttpResponse().contentLengthHeader(), 0u);
    for (const auto& [text, value] : rows) {
        SCOPED_TRACE(text);
        NQ_HttpResponse response;
        // The header is found by lower-case name and read by the 64-bit decimal rule.
        response.setHeader("content-length", text);
        EXPECT_EQ(response.contentLengthHeader(), value);
    }
}

TEST(HttpMessageTest, SetUrlAddsHostOnlyWhenNoneIsSet) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://srv/x", "srv"}, {"http://SRV:8080/x", "srv:8080"}, {"http://srv:080/", "srv:080"},
        {"https://srv/", "srv"}, {"https://srv:80/", "srv:80"},
    };
    for (const auto& [url, host] : rows) {
        SCOPED_TRACE(url);
        NQ_HttpRequest request;
        request.setUrl(url);
        std::string value;
        ASSERT_TRUE(request.headerValue("host", value));
        EXPECT_EQ(value, host);
    }
    NQ_HttpRequest request;
    request.setHeader("Host", "kept");
    request.setUrl("http://srv:8080/");
    std::string value;
    request.headerValue("Host", value);
    // A Host set before setUrl is kept; setUrl does not replace it.
    EXPECT_EQ(value, "kept");

    // A refused URL leaves the headers as they were.
    NQ_HttpRequest blank;
    EXPECT_THROW(blank.prepareGet("  "), wnf::NQ_URL_Exception);
    // The whitespace-only URL throws before any header changes, so the two fixed headers remain.
    EXPECT_EQ(Walk(blank), (Entries{{"Connection", "close"}, {"User-Agent", "VI_Zide"}}));
}

TEST(HttpMessageTest, PrepareGetAfterPostDropsBodyAndLength) {
    NQ_HttpRequest request;
    request.preparePost("http://srv/a", "abc");
    std::string value;
    ASSERT_TRUE(request.headerValue("Content-Length", value));
    // preparePost sets Content-Length to the body's byte count, 3 for "abc".
    EXPECT_EQ(value, "3");
    EXPECT_EQ(request.kind(), NQ_HttpRequest::kPost);
    request.prepareGet("http://srv/b");
    // The later GET removes the length header and the body and switches the kind back.
    EXPECT_FALSE(request.headerValue("Content-Length", value));
    EXPECT_EQ(request.body(), "");
    EXPECT_EQ(request.kind(), NQ_HttpRequest::kGet);
}

const char kUa[] = "Mozilla/5.0";

TEST(HttpMessageTest, RequestTextIsExactOnTheWire) {
    // The form requests as the update flows fill them (User-Agent shortened).
    const auto form = [](const std::string& url, const std::string& body) {
        NQ_HttpRequest request;
        request.setHeader("Content-Type", "application/x-www-form-urlencoded");
        request.setHeader("Cache-Control", "no-cache");
        request.setHeader("Connection", "keep-alive");
        request.setHeader("User-Agent", kUa);
        request.preparePost(url, body);
        // The last setHeader wins, so the text shows close and not keep-alive.
        request.setHeader("Connection", "close");
        return request.requestText();
    };
    // The request line carries the absolute URL. Headers follow in case-insensitive order, each
    // ending in CRLF, then a blank line and the body. Content-Length 18 is the byte count of the
    // body.
    EXPECT_EQ(form("http://127.0.0.1:8123/api/checkfirmware", "pid=000E&hid=k24p2"),
              "POST http://127.0.0.1:8123/api/checkfirmware HTTP/1.1\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "Content-Length: 18\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Host: 127.0.0.1:8123\r\n"
              "User-Agent: Mozilla/5.0\r\n"
              "\r\n"
              "pid=000E&hid=k24p2");
    EXPECT_EQ(form("http://srv/api/CheckSoftWare", "pid=000E&rdate=20260629"),
              "POST http://srv/api/CheckSoftWare HTTP/1.1\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "Content-Length: 23\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Host: srv\r\n"
              "User-Agent: Mozilla/5.0\r\n"
              "\r\n"
              "pid=000E&rdate=20260629");

    NQ_HttpRequest image;
    image.setHeader("User-Agent", kUa);
    // A GET carries no Content-Length, and its query string stays in the request line.
    image.prepareGet("http://127.0.0.1:8123/fw/P000E_V105.bin?x=1");
    EXPECT_EQ(image.requestText(),
              "GET http://127.0.0.1:8123/fw/P000E_V105.bin?x=1 HTTP/1.1\r\n"
              "Connection: close\r\n"
              "Host: 127.0.0.1:8123\r\n"
              "User-Agent: Mozilla/5.0\r\n"
              "\r\n");

    NQ_HttpRequest plain;
    plain.prepareGet("srv");
    EXPECT_EQ(plain.requestText(), "GET http://srv/ HTTP/1.1\r\nConnection: close\r\nHost: srv\r\nUser-Agent: VI_Zide\r\n\r\n");
}

TEST(HttpMessageTest, GetSendsNoBodyAndEmptyValuesAreLeftOut) {
    NQ_HttpRequest request;
    request.prepareGet("http://srv/");
    request.setBody("secret");
    request.setHeader("User-Agent", "");
    // A GET leaves its body out even when one is set. A header with an empty value, here
    // User-Agent, is written not at all.
    EXPECT_EQ(request.requestText(), "GET http://srv/ HTTP/1.1\r\nConnection: close\r\nHost: srv\r\n\r\n");
    // A POST's length follows the body it sends.
    request.preparePost("http://srv/", "ab");
    request.setBody("abcd");
    // Content-Length is computed from the body at the time the text is built: 4 for "abcd", not
    // the 2 prepared.
    EXPECT_EQ(request.requestText(),
              "POST http://srv/ HTTP/1.1\r\nConnection: close\r\nContent-Length: 4\r\nHost: srv\r\n\r\nabcd");
}

}  // namespace
