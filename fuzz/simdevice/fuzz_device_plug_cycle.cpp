// A device that sends arbitrary descriptor bytes, taken through the whole
// plug-start-stop-unplug-unload cycle of simhost's default scenario: the
// device model and its audio class answers read the bytes, the USB stack
// enumerates the device, and nembra.sys starts, stops and removes it. A
// crash, a sanitizer report, a verifier stop (it aborts) or a run that leaves
// pool or the driver behind is a finding.
//
// Input: byte 0 picks the bus speed (0 full, 1 high, 2 super, 3 high), then
// chunks of a 2-byte little-endian length and that many bytes (a short last
// chunk keeps what is there): the device descriptor, then up to four
// configuration blocks in GET_DESCRIPTOR index order. The device has the
// language 0x0409 and the strings 1 to 5.
//
// libFuzzer keeps the coverage counters of every instrumented image it has
// seen, and the machine unloads nembra.sys at the end of each run; so the
// target holds one reference to the image for the life of the process, which
// keeps it (and its counters) mapped. The image's globals therefore carry
// over from one run to the next, where a fresh load would start them anew.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

constexpr std::size_t kMaxInput = 16384;
constexpr std::size_t kMaxConfigurations = 4;

simdev::Profile ProfileOf(const std::uint8_t* data, std::size_t size) {
    simdev::Profile p;
    p.name = "fuzz";
    static const usbsim::Speed kSpeeds[] = {usbsim::Speed::Full, usbsim::Speed::High, usbsim::Speed::Super,
                                            usbsim::Speed::High};
    p.speed = kSpeeds[data[0] & 3];
    std::size_t at = 1;
    std::vector<simdev::Bytes> chunks;
    while (at + 2 <= size && chunks.size() < 1 + kMaxConfigurations) {
        const std::size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        chunks.emplace_back(data + at, data + at + take);
        at += take;
    }
    if (!chunks.empty()) p.device = chunks[0];
    for (std::size_t i = 1; i < chunks.size(); ++i) p.configurations.push_back(chunks[i]);
    p.languages = {0x0409};
    p.strings = {{1, u"Maker"}, {2, u"Product"}, {3, u"SN-0001"}, {4, u"Audio"}, {5, u"DFU"}};
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (dlopen(NEMBRA_DRIVER_IMAGE, RTLD_NOW | RTLD_LOCAL) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    sim::ScenarioConfig config;
    config.profile = ProfileOf(data, size);
    config.profilePath = "fuzz";
    config.driverImage = NEMBRA_DRIVER_IMAGE;
    config.service = u"nembra";
    config.scenario = "default";
    std::string inputError;
    const int status = sim::RunScenario(config, [](const Json::Value&) {}, &inputError);
    if (status != sim::kExitOk) std::abort();  // a leak (kExitLeak) or bad input that is no input
    return 0;
}
