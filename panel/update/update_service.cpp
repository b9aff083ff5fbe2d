// The update service's protocol over the HTTP client.
#include "update_service.h"

#include "http_message.h"

#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

const char kDefaultUpdateServiceBaseUrl[] = "";
const char kUpdateUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/76.0.3809.132 "
    "Safari/537.36";

const UpdateIdentity& BuiltInUpdateIdentity() {
    static const UpdateIdentity identity{"000E", "k24p2", "20260629"};
    return identity;
}

// Example: a fileSize of 1600000 gives 10000 + 100000 = 110000 ms. A negative size counts as 0,
// and the sum is capped at the int32 maximum.
std::int32_t ImageDeadlineMs(std::int64_t fileSize) {
    const std::int64_t ms = kCheckDeadlineMs + std::max<std::int64_t>(fileSize, 0) / kImageBytesPerMs;
    return static_cast<std::int32_t>(std::min<std::int64_t>(ms, 0x7fffffff));
}

namespace {

[[noreturn]] void ExchangeFailed() { throw std::runtime_error("send data failed."); }

// The keep-alive set here is replaced by close in doRequest. Any non-zero result throws, and
// parser exceptions pass through. A body that is not JSON gives a null root, which the readers
// then see as Code 0.
Json::Value PostForm(const std::string& url, const std::string& body, std::int32_t timeoutMs,
                     std::int32_t deadlineMs) {
    wnf::NQ_HttpRequest request;
    wnf::NQ_HttpResponse response;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setHeader("Cache-Control", "no-cache");
    request.setHeader("Connection", "keep-alive");
    request.setHeader("User-Agent", kUpdateUserAgent);
    request.preparePost(url, body);
    if (request.doRequest(response, timeoutMs, wnf::NQ_ExchangeLimits{kCheckAnswerLimitBytes, deadlineMs}) != 0)
        ExchangeFailed();
    return ParseUpdateAnswer(response.body());
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// ".." is refused anywhere in the text, so "a..b" fails as well as a path step.
bool IsFileNamePart(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsNameCharacter) &&
           text.find("..") == std::string::npos;
}

bool IsUrlPath(const std::string& text) {
    if (text.empty() || text[0] != '/') return false;
    if (text.find('@') != std::string::npos || text.find("://") != std::string::npos) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // The unsigned cast keeps bytes above 0x7f positive, so they pass; the test catches space,
        // the controls and DEL.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
    });
}

// Exactly 32 hexadecimal digits, upper or lower case.
bool IsDigest(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

Json::Value ParseUpdateAnswer(const std::string& body) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Besides a false result the reader throws for some bodies it cannot
    // read (one nested deeper than its stack limit): no answer either way.
    try {
        // A false result returns a null value rather than a partly filled root.
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) return Json::Value();
    } catch (const Json::Exception&) {
        return Json::Value();
    }
    return root;
}

FirmwareCheckAnswer ReadFirmwareCheckAnswer(const Json::Value& root) {
    FirmwareCheckAnswer answer;
    // Indexing a const value yields null for a missing key, and asInt of null is 0. Any Code other
    // than 1 returns with the other fields at their defaults.
    answer.code = root["Code"].asInt();
    if (answer.code != 1) return answer;
    const Json::Value firmware = root["Firmware"];
    answer.major = firmware["Major"].asInt();
    answer.minor = firmware["Minor"].asInt();
    answer.fileUrl = firmware["FileUrl"].asString();
    answer.fileMd5 = firmware["FileMD5"].asString();
    answer.version = firmware["Version"].asString();
    answer.pid = firmware["PID"].asString();
    answer.hid = firmware["HID"].asString();
    answer.fileSize = firmware["FileSize"].asInt();
    return answer;
}

SoftwareCheckAnswer ReadSoftwareCheckAnswer(const Json::Value& root) {
    SoftwareCheckAnswer answer;
    answer.code = root["Code"].asInt();
    if (answer.code != 1) return answer;
    const Json::Value software = root["Software"];
    answer.releaseDate = software["ReleaseDate"].asInt();
    return answer;
}

std::string FirmwareOfferFault(const FirmwareCheckAnswer& offer) {
    if (!IsUrlPath(offer.fileUrl)) return "FileUrl";
    if (offer.fileSize <= 0) return "FileSize";
    if (!IsFileNamePart(offer.pid)) return "PID";
    if (!IsFileNamePart(offer.version)) return "Version";
    if (!IsDigest(offer.fileMd5)) return "FileMD5";
    return {};
}

FirmwareCheckAnswer RequestFirmwareCheck(const std::string& baseUrl, const UpdateIdentity& identity,
                                         std::int32_t timeoutMs, std::int32_t deadlineMs) {
    // The form body is built as is, with no URL encoding of the identity values.
    const Json::Value root = PostForm(baseUrl + "/api/checkfirmware",
                                      "pid=" + identity.pid + "&hid=" + identity.hid, timeoutMs, deadlineMs);
    return ReadFirmwareCheckAnswer(root);
}

SoftwareCheckAnswer RequestSoftwareCheck(const std::string& baseUrl, const std::string& pid, const std::string& rdate,
                                         std::int32_t timeoutMs, std::int32_t deadlineMs) {
    const Json::Value root =
        PostForm(baseUrl + "/api/CheckSoftWare", "pid=" + pid + "&rdate=" + rdate, timeoutMs, deadlineMs);
    return ReadSoftwareCheckAnswer(root);
}

FirmwareImage DownloadFirmwareImage(const std::string& baseUrl, const FirmwareCheckAnswer& offer,
                                    std::int32_t timeoutMs, std::int32_t deadlineMs) {
    const std::string fault = FirmwareOfferFault(offer);
    // The offer is checked before any request object exists, so a refused offer opens no
    // connection.
    if (!fault.empty()) throw std::invalid_argument("firmware answer refused: " + fault);
    wnf::NQ_HttpRequest request;
    wnf::NQ_HttpResponse response;
    request.setHeader("User-Agent", kUpdateUserAgent);
    request.prepareGet(baseUrl + offer.fileUrl);
    // The body limit is the offered FileSize. A negative deadline is replaced by one scaled to
    // that size.
    const wnf::NQ_ExchangeLimits limits{static_cast<std::uint64_t>(offer.fileSize),
                                        deadlineMs < 0 ? ImageDeadlineMs(offer.fileSize) : deadlineMs};
    try {
        if (request.doRequest(response, timeoutMs, limits) != 0) ExchangeFailed();
    } catch (const wnf::NQ_HttpResponse_Exception&) {
        // More than FileSize bytes announced or arriving: the size check's
        // to report, not a failed exchange; the rest is not read.
        if (response.bodyTooLarge()) return FirmwareImage{std::string(), response.contentLengthHeader(), true};
        throw;
    }
    // contentLengthHeader is 0 when the answer carried no Content-Length, such as a chunked body.
    return FirmwareImage{response.body(), response.contentLengthHeader(), false};
}
