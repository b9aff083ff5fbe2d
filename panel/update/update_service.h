// The update service's protocol: the firmware check, the software check and
// the firmware image download, each one HTTP exchange, and the reading of
// their answers. Every failed exchange, and every answer that cannot be
// read as the type asked for, leaves as an exception derived from
// std::exception ("send data failed." for an exchange that did not end with
// a complete answer).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

// The control panel's identity towards the service.
struct UpdateIdentity {
    std::string pid;    // product id of the device model
    std::string hid;    // hardware id of the device model
    std::string rdate;  // release date of this program build
};
const UpdateIdentity& BuiltInUpdateIdentity();

// "http://" and the service's host, no trailing slash. The built-in value is
// empty: with no service configured every exchange fails at once.
extern const char kDefaultUpdateServiceBaseUrl[];
extern const char kUpdateUserAgent[];

constexpr std::int32_t kCheckTimeoutMs = 10000;
constexpr std::int32_t kStartupCheckTimeoutMs = 3000;
// The start-up check blocks the UI thread: its whole exchange, not only each
// wait, ends within the time-out.
constexpr std::int32_t kStartupCheckDeadlineMs = kStartupCheckTimeoutMs;
constexpr std::int32_t kImageTimeoutMs = 10000;
// A check's whole exchange, and the largest check answer read.
constexpr std::int32_t kCheckDeadlineMs = 10000;
constexpr std::uint64_t kCheckAnswerLimitBytes = 64 * 1024;
// An image download may take kCheckDeadlineMs plus one millisecond for
// every kImageBytesPerMs bytes of the announced size (16 KB/s and faster
// always finish).
constexpr std::int64_t kImageBytesPerMs = 16;
std::int32_t ImageDeadlineMs(std::int64_t fileSize);

struct FirmwareCheckAnswer {
    std::int32_t code = 0;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::string fileUrl;
    std::string fileMd5;
    std::string version;
    std::string pid;
    std::string hid;
    std::int32_t fileSize = 0;
};

struct SoftwareCheckAnswer {
    std::int32_t code = 0;
    std::int32_t releaseDate = 0;
};

struct FirmwareImage {
    std::string body;
    std::uint64_t contentLength = 0;  // the answer's Content-Length, 0 without one
    // The answer announced or brought more than FileSize bytes: refused
    // unread (the body is empty), its size differs from the offer's.
    bool oversized = false;
};

// The JSON value of an answer body; null when the body is not JSON or
// cannot be read whole (nested too deep, say): no part of an unreadable body
// is kept, and nothing is thrown.
Json::Value ParseUpdateAnswer(const std::string& body);
// "Code", and with Code 1 the member object's keys; a missing key reads 0 or
// empty. A value of another type throws (Json::LogicError).
FirmwareCheckAnswer ReadFirmwareCheckAnswer(const Json::Value& root);
SoftwareCheckAnswer ReadSoftwareCheckAnswer(const Json::Value& root);

// Empty when the offer's fields may become a URL and a file name: FileUrl
// starts with "/" and holds no "@", "://", backslash, blank or control
// character; FileSize above 0; PID and Version not empty, only letters,
// digits, ".", "_" and "-", and no ".."; FileMD5 32 hexadecimal digits.
// Otherwise the name of the first field refused, in that order (the order
// in which the download flow meets them).
std::string FirmwareOfferFault(const FirmwareCheckAnswer& offer);

FirmwareCheckAnswer RequestFirmwareCheck(const std::string& baseUrl, const UpdateIdentity& identity,
                                         std::int32_t timeoutMs = kCheckTimeoutMs,
                                         std::int32_t deadlineMs = kCheckDeadlineMs);
SoftwareCheckAnswer RequestSoftwareCheck(const std::string& baseUrl, const std::string& pid, const std::string& rdate,
                                         std::int32_t timeoutMs, std::int32_t deadlineMs = kCheckDeadlineMs);
// GET of base + FileUrl, refused before any connection when the offer has a
// fault; the body is read up to FileSize bytes at most: an answer with a
// larger Content-Length (or a larger body) is not read on and comes back
// oversized, without a body. A negative deadline means ImageDeadlineMs.
FirmwareImage DownloadFirmwareImage(const std::string& baseUrl, const FirmwareCheckAnswer& offer,
                                    std::int32_t timeoutMs = kImageTimeoutMs, std::int32_t deadlineMs = -1);
