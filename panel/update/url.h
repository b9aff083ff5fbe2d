// The HTTP client's URL object, its exception classes and the text trimming
// they share (namespace wnf).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace wnf {

// Base of every exception of the client: a message and an error number.
class NQ_Exception : public std::exception {
public:
    explicit NQ_Exception(std::string message);
    ~NQ_Exception() override;
    const char* what() const noexcept override;
    std::int32_t errorNumber() const { return error_; }

protected:
    NQ_Exception(std::string message, std::int32_t error);

private:
    std::string message_;
    std::int32_t error_ = 0;
};

class NQ_URL_Exception : public NQ_Exception {
public:
    using NQ_Exception::NQ_Exception;
};

class NQ_Http_Exception : public NQ_Exception {
public:
    using NQ_Exception::NQ_Exception;
};

class NQ_HttpResponse_Exception : public NQ_Http_Exception {
public:
    using NQ_Http_Exception::NQ_Http_Exception;
};

class NQ_Socket_Exception : public NQ_Exception {
public:
    explicit NQ_Socket_Exception(std::string message);
    // The message becomes `message` + " :" + the C library's text of
    // `error`, cut to 249 characters.
    NQ_Socket_Exception(const std::string& message, std::int32_t error);
};

class NQ_SocketConnect_Exception : public NQ_Socket_Exception {
public:
    using NQ_Socket_Exception::NQ_Socket_Exception;
};

// `text` without the leading and trailing characters that belong to `set`.
std::string trimChars(const std::string& text, const std::string& set);

class NQ_URL {
public:
    enum UrlType : std::int32_t { kHttp = 0, kHttps = 1, kFtp = 2 };

    // Replaces the whole object by the parse of `url`; an empty or blank text
    // raises NQ_URL_Exception and leaves the object as it was.
    void parseURL(const std::string& url);
    void clear();

    std::string schemeText() const;
    std::string defaultPortText() const;
    bool usesDefaultPort() const;
    std::string buildURL() const;
    // Path, then "?" and the query, then "#" and the ref, each when not empty.
    std::string pathPart() const;

    std::string domain() const { return field("domain"); }
    std::string port() const { return field("port"); }
    std::string field(const std::string& key) const;
    const std::string& text() const { return text_; }
    UrlType type() const { return type_; }

private:
    std::string text_;
    UrlType type_ = kHttp;
    std::map<std::string, std::string> fields_;
};

}  // namespace wnf
