// HTTP messages: the header map, request encoding and the incremental
// response parser.
#include "http_message.h"

#include <algorithm>

namespace wnf {
namespace {

// Plain ASCII only: bytes outside a..z, including non-ASCII bytes, are returned unchanged, so no
// locale is involved.
unsigned char Upper(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}

std::string UpperCopy(const std::string& text) {
    std::string copy = text;
    for (char& c : copy) c = static_cast<char>(Upper(c));
    return copy;
}

// False when the text is shorter than the prefix.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() || Upper(text[i]) != Upper(prefix[i])) return false;
    return true;
}

const char kStatusBlanks[] = " \r\n\t";
const std::string kParserPrefix = "[NQ_HttpResponse_Exception::parseResponeHeader] ";

// Every parser failure throws, with the same prefix on each message.
[[noreturn]] void Refuse(const std::string& what) { throw NQ_HttpResponse_Exception(kParserPrefix + what); }

// A chunk-size line read as the C library's base-16 conversion would read it
// with a 32-bit long: leading white space, a sign and "0x" accepted, reading
// stops at the first other character, the value clamped to the 32-bit range.
struct ChunkSize {
    bool digits = false;
    std::int64_t value = 0;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// For example, "1a;ext" reads 26 and stops at ';'. "0xg" does not skip the "0x", so it reads the 0
// and stops at 'x', giving digits true and value 0.
ChunkSize ReadChunkSize(const std::string& line) {
    ChunkSize size;
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    // "0x" is skipped only when a hex digit follows it.
    if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
        HexDigit(line[i + 2]) >= 0)
        i += 2;
    // The clamp on each digit keeps value * 16 far from 64-bit overflow for lines of any length.
    const std::int64_t limit = negative ? 0x80000000LL : 0x7FFFFFFFLL;
    std::int64_t value = 0;
    for (; i < line.size() && HexDigit(line[i]) >= 0; ++i) {
        size.digits = true;
        value = std::min<std::int64_t>(value * 16 + HexDigit(line[i]), limit);
    }
    size.value = negative ? -value : value;
    return size;
}

}  // namespace

// Names are compared in ASCII upper case, so names that differ only in case are equivalent. When
// one name is a prefix of the other, the shorter sorts first.
bool NQ_HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = Upper(a[i]);
        const unsigned char y = Upper(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Every message starts with Connection: close.
NQ_HttpMessage::NQ_HttpMessage() { setHeader("Connection", "close"); }

// The name is compared in upper case, so any casing of Set-Cookie or Cookie skips the erase; every
// other name has its earlier entry removed first.
void NQ_HttpMessage::setHeader(const std::string& name, const std::string& value) {
    const std::string upper = UpperCopy(name);
    if (upper != "SET-COOKIE" && upper != "COOKIE") headers_.erase(name);
    headers_.emplace(name, value);
}

bool NQ_HttpMessage::headerValue(const std::string& name, std::string& value) const {
    const auto it = headers_.find(name);
    if (it == headers_.end()) return false;
    value = it->second;
    return true;
}

void NQ_HttpMessage::removeHeader(const std::string& name) { headers_.erase(name); }

void NQ_HttpMessage::setContentLengthHeader(std::uint64_t bytes) { setHeader("Content-Length", std::to_string(bytes)); }

// Absent and empty both give 0, so 0 alone does not show whether the header exists;
// parseResponeHeader checks presence with headerValue.
std::uint64_t NQ_HttpMessage::contentLengthHeader() const {
    std::string value;
    if (!headerValue("Content-Length", value) || value.empty()) return 0;
    return NQ_DecimalValue<std::uint64_t>(value);
}

std::string NQ_HttpMessage::headerText() const {
    std::string text;
    for (const auto& [name, value] : headers_)
        if (!value.empty()) text += name + ": " + value + "\r\n";
    return text;
}

// A line ends at CR, LF or NUL. CR is taken as the start of CR LF and two bytes are skipped. For
// "ab\r\ncd" from cursor 0 the result is "ab" with cursor 4. The cursor is clamped to the text
// size.
std::string NQ_HttpMessage::readLine(const std::string& text, std::size_t& cursor) {
    std::string line;
    while (cursor < text.size() && text[cursor] != '\r' && text[cursor] != '\n' && text[cursor] != '\0')
        line.push_back(text[cursor++]);
    if (cursor < text.size()) cursor += text[cursor] == '\r' ? 2 : 1;
    cursor = std::min(cursor, text.size());
    return line;
}

// Reading stops at the first empty line. Request and status lines are skipped, lines without a
// colon are ignored, and names and values are trimmed of spaces only.
void NQ_HttpMessage::parseHeaderLines(const std::string& text, std::size_t& cursor) {
    headers_.clear();
    while (cursor < text.size()) {
        const std::string line = readLine(text, cursor);
        if (line.empty()) break;
        if (StartsWithNoCase(line, "GET ") || StartsWithNoCase(line, "POST ") || StartsWithNoCase(line, "HTTP/"))
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        headers_.emplace(trimChars(line.substr(0, colon), " "), trimChars(line.substr(colon + 1), " "));
    }
}

NQ_HttpRequest::NQ_HttpRequest() { setHeader("User-Agent", "VI_Zide"); }

// Host is added only when missing or empty; a non-default port is appended after a colon.
void NQ_HttpRequest::setUrl(const std::string& url) {
    url_.parseURL(url);
    std::string host;
    if (!headerValue("Host", host) || host.empty()) {
        host = url_.domain();
        if (!url_.usesDefaultPort()) host.append(1, ':').append(url_.port());
        setHeader("Host", host);
    }
}

void NQ_HttpRequest::prepareGet(const std::string& url) {
    setUrl(url);
    kind_ = kGet;
    body_.clear();
    removeHeader("Content-Length");
}

void NQ_HttpRequest::preparePost(const std::string& url, const std::string& body) {
    setUrl(url);
    kind_ = kPost;
    body_ = body;
    setContentLengthHeader(body_.size());
}

std::string NQ_HttpRequest::requestHead(const std::string& method) const {
    return method + " " + url_.text() + " HTTP/1.1\r\n" + headerText() + "\r\n";
}

// Content-Length is recomputed from the body on each call, so it always matches the body sent.
std::string NQ_HttpRequest::requestText() {
    if (kind_ == kGet) return requestHead("GET");
    setContentLengthHeader(body_.size());
    return requestHead("POST") + body_;
}

NQ_HttpResponse::NQ_HttpResponse() { resetForReceive(); }

void NQ_HttpResponse::resetForReceive() {
    headers_.clear();
    headLength_ = 0;
    body_.clear();
    status_ = 200;
    reason_ = "OK";
    version_ = "HTTP/1.1";
    contentLength_ = 0;
    chunked_ = false;
    chunkLeft_ = 0;
    chunkEndPending_ = false;
    bodyTooLarge_ = false;
}

// A parsed head that is neither chunked nor has a Content-Length: the body runs until the
// connection closes.
bool NQ_HttpResponse::endsAtClose() const { return headLength_ > 0 && !chunked_ && contentLength_ == -1; }

// Consumes the buffer and returns true once the response is complete. The head is parsed once
// (while headLength_ is 0). "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found", and
// "HTTP/1.1 200" gives status 200 with an empty reason.
bool NQ_HttpResponse::parseResponeHeader(std::string& buffer) {
    if (headLength_ == 0) {
        if (buffer.size() < 4) return false;
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer.size() > kMaxHeadBytes) Refuse("http response header too long");
            return false;
        }
        if (end + 4 > kMaxHeadBytes) Refuse("http response header too long");
        const std::string head = buffer.substr(0, end + 4);
        std::size_t cursor = 0;
        statusLine_ = trimChars(readLine(head, cursor), kStatusBlanks);
        const std::size_t space = statusLine_.find(' ');
        if (space == std::string::npos) {
            version_ = statusLine_;
            status_ = 0;
            reason_.clear();
            Refuse("http response format error : " + statusLine_);
        }
        version_ = statusLine_.substr(0, space);
        const std::string rest = trimChars(statusLine_.substr(space + 1), kStatusBlanks);
        const std::size_t restSpace = rest.find(' ');
        if (restSpace == std::string::npos) {
            status_ = NQ_DecimalValue<std::int32_t>(rest);
            reason_.clear();
        } else {
            status_ = NQ_DecimalValue<std::int32_t>(rest.substr(0, restSpace));
            reason_ = trimChars(rest.substr(restSpace + 1), kStatusBlanks);
        }
        parseHeaderLines(head, cursor);

        std::string value;
        const bool hasLength = headerValue("Content-Length", value);
        const std::uint64_t declared = contentLengthHeader();
        contentLength_ = hasLength ? static_cast<std::int64_t>(declared) : -1;
        headLength_ = end + 4;
        buffer.erase(0, headLength_);
        chunked_ = headerValue("Transfer-Encoding", value) && value == "chunked";

        std::string location;
        // A redirect with a Location returns at once, leaving any body bytes unread in the buffer.
        if ((status_ == 301 || status_ == 302) && headerValue("Location", location) && !location.empty()) return true;
        // A declared body beyond the limit is refused before any of it is read.
        if (!chunked_ && hasLength && declared > bodyLimit_) {
            bodyTooLarge_ = true;
            Refuse("http response too large : Content-Length " + std::to_string(declared));
        }
    }

    if (chunked_) return parseChunks(buffer);

    if (contentLength_ == -1) {
        // The min keeps the subtraction from wrapping when the body already exceeds the limit.
        // With limit 100, a 90-byte body and a 20-byte buffer, 20 > 10 is refused.
        if (buffer.size() > bodyLimit_ - std::min<std::uint64_t>(bodyLimit_, body_.size())) {
            bodyTooLarge_ = true;
            Refuse("http response too large : more than " + std::to_string(bodyLimit_) + " bytes");
        }
        body_ += buffer;
        buffer.clear();
        // The Content-Length header follows the body as it grows.
        setContentLengthHeader(body_.size());
        return false;
    }
    // Reading stops at the declared length; bytes past it are dropped.
    const std::uint64_t declared = static_cast<std::uint64_t>(contentLength_);
    // With 10 declared bytes, 6 read and 8 arriving, 4 are appended and 4 dropped.
    const std::uint64_t missing = declared - std::min<std::uint64_t>(declared, body_.size());
    body_.append(buffer, 0, static_cast<std::size_t>(std::min<std::uint64_t>(missing, buffer.size())));
    buffer.clear();
    // A declared length of 0 completes at once.
    if (declared == 0) setContentLengthHeader(body_.size());
    return body_.size() >= declared;
}

// Chunk data moves into the body as it arrives, so the buffer never holds
// more than a size line and the bytes of one receive.
bool NQ_HttpResponse::parseChunks(std::string& buffer) {
    for (;;) {
        if (chunkLeft_ > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, buffer.size()));
            body_.append(buffer, 0, take);
            buffer.erase(0, take);
            chunkLeft_ -= take;
            if (chunkLeft_ > 0) return false;
            chunkEndPending_ = true;
        }
        if (chunkEndPending_) {
            // The two bytes after the data are taken as its CR LF.
            if (buffer.size() < 2) return false;
            buffer.erase(0, 2);
            chunkEndPending_ = false;
            setContentLengthHeader(body_.size());
        }
        // At least two bytes are needed before a size line can end in CR LF.
        if (buffer.size() < 2) return false;
        const std::size_t end = buffer.find("\r\n");
        if (end == std::string::npos) {
            if (buffer.size() > kMaxChunkLineBytes) Refuse("http response chunk size line too long");
            return false;
        }
        if (end > kMaxChunkLineBytes) Refuse("http response chunk size line too long");
        const std::string line = buffer.substr(0, end);
        const ChunkSize size = ReadChunkSize(line);
        // No hex digits, or a sign that makes the value negative such as "-5", is refused.
        if (!size.digits || size.value < 0) Refuse("http response chunk size error : " + line);
        if (size.value == 0) {
            // The last chunk: trailers and anything after them are dropped.
            buffer.clear();
            // A Content-Length header is replaced only when it was absent (-1) or 0.
            if (contentLength_ == 0 || contentLength_ == -1) setContentLengthHeader(body_.size());
            return true;
        }
        // Room is what the limit still allows; the min keeps it from wrapping below zero.
        const std::uint64_t room = bodyLimit_ - std::min<std::uint64_t>(bodyLimit_, body_.size());
        if (static_cast<std::uint64_t>(size.value) > room) {
            bodyTooLarge_ = true;
            Refuse("http response too large : chunk of " + std::to_string(size.value) + " bytes");
        }
        // The size line and its CR LF are removed, and the loop goes on to take any data already
        // in the buffer.
        buffer.erase(0, end + 2);
        chunkLeft_ = static_cast<std::uint64_t>(size.value);
    }
}

}  // namespace wnf
