// URL parsing and the client's exception classes.
#include "url.h"

#include <cstring>
#include <utility>

namespace wnf {

NQ_Exception::NQ_Exception(std::string message) : message_(std::move(message)) {}
NQ_Exception::NQ_Exception(std::string message, std::int32_t error) : message_(std::move(message)), error_(error) {}
NQ_Exception::~NQ_Exception() = default;
const char* NQ_Exception::what() const noexcept { return message_.c_str(); }

namespace {

std::string WithErrorText(const std::string& message, std::int32_t error) {
    std::string text = message + " :" + std::strerror(error);
    if (text.size() > 249) text.resize(249);
    return text;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Lower(text[i]) != prefix[i]) return false;
    return true;
}

}  // namespace

NQ_Socket_Exception::NQ_Socket_Exception(std::string message) : NQ_Exception(std::move(message)) {}
NQ_Socket_Exception::NQ_Socket_Exception(const std::string& message, std::int32_t error)
    : NQ_Exception(WithErrorText(message, error), error) {}

std::string trimChars(const std::string& text, const std::string& set) {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

void NQ_URL::clear() {
    fields_.clear();
    text_.clear();
}

std::string NQ_URL::schemeText() const {
    switch (type_) {
    case kHttps: return "https";
    case kFtp: return "ftp";
    default: return "http";
    }
}

std::string NQ_URL::defaultPortText() const {
    switch (type_) {
    case kHttps: return "443";
    case kFtp: return "21";
    default: return "80";
    }
}

std::string NQ_URL::field(const std::string& key) const {
    const auto it = fields_.find(key);
    return it == fields_.end() ? std::string() : it->second;
}

bool NQ_URL::usesDefaultPort() const { return port() == defaultPortText(); }

std::string NQ_URL::pathPart() const {
    std::string part = field("path");
    const std::string query = field("query");
    const std::string ref = field("ref");
    if (!query.empty()) part.append(1, '?').append(query);
    if (!ref.empty()) part.append(1, '#').append(ref);
    return part;
}

std::string NQ_URL::buildURL() const {
    std::string url = schemeText() + "://";
    const std::string user = field("user");
    if (!user.empty()) {
        url += user;
        const std::string pass = field("pass");
        if (!pass.empty()) url.append(1, ':').append(pass);
        url += "@";
    }
    url += domain();
    if (!usesDefaultPort()) url.append(1, ':').append(port());
    return url + pathPart();
}

void NQ_URL::parseURL(const std::string& url) {
    const std::string stripped = trimChars(url, " ");
    if (stripped.empty()) throw NQ_URL_Exception("[NQ_URL::parseURL] Url is invalid, url:" + url);
    clear();

    std::string rest = stripped;
    type_ = kHttp;
    if (StartsWithNoCase(stripped, "http://")) {
        rest = stripped.substr(7);
    } else if (StartsWithNoCase(stripped, "https://")) {
        type_ = kHttps;
        rest = stripped.substr(8);
    } else if (StartsWithNoCase(stripped, "ftp://")) {
        type_ = kFtp;
        rest = stripped.substr(6);
    }

    if (rest.find('/') == std::string::npos) {
        std::size_t at = rest.find('?');
        if (at == std::string::npos) at = rest.find('#');
        if (at != std::string::npos) rest = rest.substr(0, at) + std::string(1, '/') + rest.substr(at);
    }

    const std::size_t slash = rest.find('/');
    const std::string hostPart = slash == std::string::npos ? rest : rest.substr(0, slash);
    std::string pathPart = slash == std::string::npos ? std::string() : rest.substr(slash);

    std::string query;
    std::string ref;
    const std::size_t question = pathPart.find('?');
    if (question != std::string::npos) {
        query = pathPart.substr(question + 1);
        pathPart.resize(question);
        const std::size_t hash = query.rfind('#');
        if (hash != std::string::npos) {
            ref = query.substr(hash + 1);
            query.resize(hash);
        }
    }
    const std::string path = pathPart.empty() ? std::string("/") : pathPart;

    std::string userInfo;
    std::string hostAndPort = hostPart;
    const std::size_t at = hostPart.find('@');
    if (at != std::string::npos) {
        userInfo = hostPart.substr(0, at);
        hostAndPort = hostPart.substr(at + 1);
    }
    std::string user = userInfo;
    std::string pass;
    const std::size_t userColon = userInfo.find(':');
    if (userColon != std::string::npos) {
        user = userInfo.substr(0, userColon);
        pass = userInfo.substr(userColon + 1);
    }
    std::string domain = hostAndPort;
    std::string port = defaultPortText();
    const std::size_t colon = hostAndPort.find(':');
    if (colon != std::string::npos) {
        domain = hostAndPort.substr(0, colon);
        port = hostAndPort.substr(colon + 1);
    }
    for (char& c : domain) c = Lower(c);

    fields_["scheme"] = schemeText();
    fields_["user"] = user;
    fields_["pass"] = pass;
    fields_["domain"] = domain;
    fields_["port"] = port;
    fields_["path"] = path;
    fields_["query"] = query;
    fields_["ref"] = ref;
    text_ = buildURL();
}

}  // namespace wnf
