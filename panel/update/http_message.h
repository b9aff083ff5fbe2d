// The HTTP client's messages (namespace wnf): the header map shared by
// request and response, the request with its encoding and exchange, and the
// response with its incremental parser.
#pragma once

#include "url.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace wnf {

// Decimal text to a number: leading white space skipped, a sign only for a
// signed target, digits up to the first other character; 0 without digits,
// the type's limit beyond its range.
template <typename T>
T NQ_DecimalValue(std::string_view text) {
    static_assert(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int32_t> ||
                  std::is_same_v<T, std::uint32_t>);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    }
    // Magnitude limit: the type's maximum, or one more for a negative signed value.
    using U = std::make_unsigned_t<T>;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    std::uint64_t value = 0;
    bool clamped = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (clamped || value > (limit - digit) / 10) {
            clamped = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (clamped) value = limit;
    if (negative) return static_cast<T>(-static_cast<std::int64_t>(value));
    return static_cast<T>(static_cast<U>(value));
}

// Header names compare as their ASCII upper-cased bytes, unsigned; equal
// names keep their order of insertion.
struct NQ_HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using NQ_HeaderMap = std::multimap<std::string, std::string, NQ_HeaderNameLess>;

class NQ_HttpMessage {
public:
    NQ_HttpMessage();

    // Replaces every entry of the name (any case) by one with this name and
    // value; names that upper-case to "SET-COOKIE" or "COOKIE" accumulate.
    void setHeader(const std::string& name, const std::string& value);
    // The first entry of the name in map order.
    bool headerValue(const std::string& name, std::string& value) const;
    void removeHeader(const std::string& name);
    void setContentLengthHeader(std::uint64_t bytes);
    // The Content-Length value as a number; 0 when absent or empty.
    std::uint64_t contentLengthHeader() const;

    const NQ_HeaderMap& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    void setBody(std::string body) { body_ = std::move(body); }
    std::uint64_t headLength() const { return headLength_; }

    // "Name: value\r\n" for each entry with a non-empty value, in map order.
    std::string headerText() const;
    // One line from `cursor` up to CR, LF or NUL (not included); the cursor
    // moves past the terminator, and past the byte after a CR.
    static std::string readLine(const std::string& text, std::size_t& cursor);
    // Replaces the headers with the lines read up to the empty line.
    void parseHeaderLines(const std::string& text, std::size_t& cursor);

protected:
    NQ_HeaderMap headers_;
    std::uint64_t headLength_ = 0;
    std::string body_;
};

class NQ_HttpResponse;

// Bounds of one exchange besides the wait for each network step.
struct NQ_ExchangeLimits {
    // The largest body accepted; a larger declared or received body fails.
    std::uint64_t maxBodyBytes = 64 * 1024;
    // The whole exchange, from the connect to the last byte.
    std::int32_t deadlineMs = 10000;
};

class NQ_HttpRequest : public NQ_HttpMessage {
public:
    enum RequestKind : std::int32_t { kGet = 0, kPost = 1 };

    NQ_HttpRequest();

    // Parses the URL and adds Host unless a non-empty Host entry exists.
    void setUrl(const std::string& url);
    void prepareGet(const std::string& url);
    void preparePost(const std::string& url, const std::string& body);

    std::string requestHead(const std::string& method) const;
    // The request as it goes on the wire (a POST sets its Content-Length).
    std::string requestText();

    // One exchange over TCP; 0 or a negative NQ_RESULT_* value (tcp_client.h).
    // Raises NQ_HttpResponse_Exception for an answer that cannot be read.
    std::int32_t doRequest(NQ_HttpResponse& response, std::int32_t timeoutMs);
    std::int32_t doRequest(NQ_HttpResponse& response, std::int32_t timeoutMs, const NQ_ExchangeLimits& limits);

    const NQ_URL& url() const { return url_; }
    RequestKind kind() const { return kind_; }

private:
    NQ_URL url_;
    RequestKind kind_ = kGet;
};

class NQ_HttpResponse : public NQ_HttpMessage {
public:
    // A header block longer than this, or a chunk-size line longer than
    // kMaxChunkLineBytes, is a format error.
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
    static constexpr std::size_t kMaxChunkLineBytes = 1024;

    NQ_HttpResponse();

    void resetForReceive();
    // Moves what it can of `buffer` into the response; true when the response
    // is complete. Raises NQ_HttpResponse_Exception for a status line without
    // a space, a header block or chunk-size line too long, a chunk size that
    // is no number or negative, and a body beyond the body limit.
    bool parseResponeHeader(std::string& buffer);
    // Whether a close of the connection now ends the response: its header
    // block is read and its body is delimited by the close (no Content-Length
    // and no chunked coding).
    bool endsAtClose() const;

    // The largest body accepted (kept by resetForReceive).
    void setBodyLimit(std::uint64_t bytes) { bodyLimit_ = bytes; }
    std::uint64_t bodyLimit() const { return bodyLimit_; }

    std::int32_t status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::string& version() const { return version_; }
    const std::string& statusLine() const { return statusLine_; }
    std::int64_t contentLength() const { return contentLength_; }
    // The answer was refused for a body beyond the body limit (announced or
    // arriving); its header block is read. Cleared by resetForReceive.
    bool bodyTooLarge() const { return bodyTooLarge_; }

private:
    bool parseChunks(std::string& buffer);

    std::int32_t status_ = 200;
    std::string reason_ = "OK";
    std::string version_ = "HTTP/1.1";
    std::string statusLine_;
    std::int64_t contentLength_ = 0;
    std::uint64_t bodyLimit_ = 64 * 1024;
    bool chunked_ = false;
    std::uint64_t chunkLeft_ = 0;      // data bytes of the current chunk still to come
    bool chunkEndPending_ = false;     // the two bytes after a chunk's data
    bool bodyTooLarge_ = false;
};

}  // namespace wnf
