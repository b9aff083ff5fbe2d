// Scenarios of the USB request exports: audio class requests to the audio
// control interface, class and vendor requests, and descriptors, each on the
// first enumerated device.
#include "api_probe.h"

#include <cstring>
#include <string>

using namespace apiprobe;

namespace {

std::string Bytes(const std::uint8_t* data, std::uint32_t n) {
    std::string s;
    char b[4];
    for (std::uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", data[i]);
        s += b;
    }
    return s;
}

}  // namespace

// Audio class requests: the current sampling frequency of clock source 16
// (CUR of SAM_FREQ_CONTROL), a request the device stalls, a set that the
// driver refuses for a clock entity, and the master mute of feature unit 2
// set and read back.
API_PROBE_SCENARIO("audio-control") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    std::uint8_t data[4] = {};
    std::uint32_t bytes = 0xFFFFFFFF;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_AudioControlRequestGet)(h, 0x10, 0x01, 0x01, 0x00, data, 4, &bytes, 500);
    Say("get rate %s bytes %u data %s", Hex(status), bytes, Bytes(data, 4).c_str());
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_AudioControlRequestGet)(h, 0x0A, 0x81, 0x02, 0x01, data, 2, &bytes, 500);
    Say("get 0A %s bytes %u", Hex(status), bytes);
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_AudioControlRequestSet)(h, 0x10, 0x01, 0x01, 0x00, data, 4, &bytes, 500);
    Say("set clock %s bytes %u", Hex(status), bytes);
    std::uint8_t mute = 1;
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_AudioControlRequestSet)(h, 0x02, 0x01, 0x01, 0x00, &mute, 1, &bytes, 500);
    Say("set mute %s bytes %u", Hex(status), bytes);
    std::uint8_t back = 0;
    status = NEMBRA_CALL(NEMBRA_AudioControlRequestGet)(h, 0x02, 0x01, 0x01, 0x00, &back, 1, nullptr, 500);
    Say("get mute %s %u", Hex(status), back);
    return 0;
}

// Vendor requests: an OUT request with one data byte, an IN request the
// device answers with three bytes, and one it stalls.
API_PROBE_SCENARIO("vendor") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    std::uint8_t out = 0x5A;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_ClassVendorRequestOut)(h, 0, 0, 3, 0x0010, 0x0101, 1, &out, nullptr, 500);
    Say("out %s", Hex(status));
    std::uint8_t in[8] = {};
    std::uint32_t bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_ClassVendorRequestIn)(h, 0, 0, 4, 0x0002, 0x0007, 8, in, &bytes, 500);
    Say("in %s bytes %u data %s", Hex(status), bytes, Bytes(in, bytes <= 8 ? bytes : 0).c_str());
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_ClassVendorRequestIn)(h, 0, 0, 5, 0, 0, 8, in, &bytes, 500);
    Say("stalled %s bytes %u", Hex(status), bytes);
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_ClassVendorRequestIn)(h, 9, 0, 4, 0, 0, 8, in, &bytes, 500);
    Say("recipient 9 %s bytes %u", Hex(status), bytes);
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_ClassVendorRequestIn)(0x12340000, 0, 0, 4, 0, 0, 8, in, &bytes, 500);
    Say("bad handle %s bytes %X", Hex(status), bytes);
    return 0;
}

// Descriptors: the configuration descriptor into a 9-byte and a large
// buffer, and string descriptors (first argument: the string index).
API_PROBE_SCENARIO("descriptors") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    std::uint8_t small[9] = {};
    std::uint32_t bytes = 0xFFFFFFFF;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetUsbConfigDescriptor)(h, small, sizeof small, &bytes);
    Say("config 9 %s bytes %u", Hex(status), bytes);
    static std::uint8_t large[4096];
    bytes = 0xFFFFFFFF;
    status = NEMBRA_CALL(NEMBRA_GetUsbConfigDescriptor)(h, large, sizeof large, &bytes);
    Say("config %s bytes %u head %s", Hex(status), bytes, Bytes(large, 4).c_str());
    Say("config null %s", Hex(NEMBRA_CALL(NEMBRA_GetUsbConfigDescriptor)(h, nullptr, 16, &bytes)));
    Say("config 0 %s", Hex(NEMBRA_CALL(NEMBRA_GetUsbConfigDescriptor)(h, large, 0, &bytes)));

    const auto index = static_cast<std::uint8_t>(Args().empty() ? 2 : std::stoul(Args()[0]));
    WCHAR text[64] = {};
    status = NEMBRA_CALL(NEMBRA_GetUsbStringDescriptorString)(h, index, 0, text, 64);
    std::string narrow;
    for (const WCHAR* c = text; *c != 0; ++c) narrow += static_cast<char>(*c);
    Say("string %s %s", Hex(status), narrow.c_str());
    WCHAR cut[4];
    for (auto& c : cut) c = u'x';
    status = NEMBRA_CALL(NEMBRA_GetUsbStringDescriptorString)(h, index, 0x0409, cut, 4);
    Say("string 4 %s %c%c%c %d", Hex(status), static_cast<char>(cut[0]), static_cast<char>(cut[1]),
        static_cast<char>(cut[2]), cut[3] == 0);
    Say("string 0 %s", Hex(NEMBRA_CALL(NEMBRA_GetUsbStringDescriptorString)(h, 0, 0, text, 64)));
    Say("string null %s", Hex(NEMBRA_CALL(NEMBRA_GetUsbStringDescriptorString)(h, 2, 0, nullptr, 64)));
    return 0;
}
