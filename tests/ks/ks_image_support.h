// Bench of the shipped images for nembraks: nembra.sys for a shipped device
// profile and nembraks.sys for the hardware ids of nembra's kernel-streaming
// child, both loaded by path on the e2e machine; what the child registered,
// and the test signal the streaming tests play.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <simks.h>

#include "image_machine.h"

namespace kstest {

inline const std::u16string kKsService = u"nembraks";

class KsImageTest : public e2e::ImageMachineTest {
protected:
    // nembra for the device, nembraks for its kernel-streaming child
    // (<enumerator>\VID_xxxx&PID_xxxx&KS, nembra's default enumerator name
    // unless a test set KsEnumeratorName); the device is plugged and the
    // filters of nembra's connect work item are there.
    usbsim::Port& Start(const e2e::ShippedDevice& device, const std::u16string& enumerator = u"NEMBRA_ENUM") {
        Boot();
        InstallNembra(device);
        InstallKs(device, enumerator);
        usbsim::Port& port = Plug(device);
        machine_->Settle(simk::kTicksPerSecond / 10);
        return port;
    }
    void InstallKs(const e2e::ShippedDevice& device, const std::u16string& enumerator) {
        sim::DriverService ks;
        ks.name = kKsService;
        ks.imagePath = NEMBRAKS_IMAGE;
        const std::u16string usb = u"USB\\";
        ks.hardwareIds = {enumerator + u"\\" + std::u16string(device.hardwareId).substr(usb.size()) + u"&KS"};
        machine_->InstallDriver(ks);
    }
    sim::DeviceNode* KsChild(usbsim::Port& port) {
        for (sim::DeviceNode* n : machine_->Nodes()) {
            if (n->parent == NodeOf(port) && n->functionService == kKsService) return n;
        }
        return nullptr;
    }
    // Reference string -> the classes of its interfaces on the child, and
    // whether every one is enabled.
    struct Endpoint {
        std::set<std::u16string> classes;
        bool enabled = true;
    };
    std::map<std::u16string, Endpoint> Endpoints(PDEVICE_OBJECT child) const {
        std::map<std::u16string, Endpoint> out;
        for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
            if (r.pdo != child) continue;
            Endpoint& e = out[r.referenceString];
            e.classes.insert(simpnp::GuidText(r.classGuid));
            e.enabled = e.enabled && r.enabled;
        }
        return out;
    }
    // The first reference string (in order) that starts with `prefix`, or empty.
    std::u16string FirstEndpoint(PDEVICE_OBJECT child, const std::u16string& prefix) const {
        for (const auto& [reference, e] : Endpoints(child)) {
            if (reference.rfind(prefix, 0) == 0) return reference;
        }
        return {};
    }
    static std::set<std::u16string> Classes(const GUID& second) {
        return {simpnp::GuidText(KSCATEGORY_AUDIO), simpnp::GuidText(second)};
    }
};

// The words of a test signal: stream channel 0 counts the frames from 1,
// channel 1 scrambles the count; the low byte stays 0, below the 24 bits a
// 32-bit container carries of a 24-bit format.
inline std::uint32_t SignalWord(std::uint32_t frame, std::uint32_t channel) {
    if (channel == 0) return (frame + 1) << 16;
    std::uint64_t x = (frame + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::uint32_t>(x >> 32) & 0xFFFFFF00u;
}

}  // namespace kstest
