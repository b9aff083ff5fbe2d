// Any bytes as the update service's answer body: read as a firmware and as a
// software answer. Only jsoncpp's conversion errors may leave the reading,
// and an offer that passes the field check is safe to turn into a URL path
// and a file name.
#include "update_service.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool SafeName(const std::string& text) {
    if (text.empty() || text.find("..") != std::string::npos) return false;
    for (char c : text)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const Json::Value root = ParseUpdateAnswer(body);
    try {
        const FirmwareCheckAnswer firmware = ReadFirmwareCheckAnswer(root);
        if (firmware.code != 1 && (firmware.major != 0 || !firmware.fileUrl.empty() || firmware.fileSize != 0))
            std::abort();
        if (FirmwareOfferFault(firmware).empty()) {
            if (firmware.fileUrl.empty() || firmware.fileUrl[0] != '/' || firmware.fileSize <= 0 ||
                firmware.fileMd5.size() != 32 || !SafeName(firmware.pid) || !SafeName(firmware.version))
                std::abort();
            for (char c : firmware.fileUrl)
                if (c == '@' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) std::abort();
        }
    } catch (const Json::Exception&) {
    }
    try {
        const SoftwareCheckAnswer software = ReadSoftwareCheckAnswer(root);
        if (software.code != 1 && software.releaseDate != 0) std::abort();
    } catch (const Json::Exception&) {
    }
    return 0;
}
