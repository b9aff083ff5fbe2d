// Arbitrary requests of a program to the kernel-streaming class: property,
// method and event requests to a filter and a pin, and pin-create names, on
// the simulated machine with the class's test minidriver started. A crash,
// a sanitizer report or a verifier stop (it aborts; among them a handler
// answer that reports more bytes than the buffer holds) is a finding.
//
// The machine boots once and stays up. Every input opens its own filter (and
// render pin) and closes them at the end, so registrations do not carry over.
//
// Input: a sequence of requests, each
//   byte 0      what: 0 property to the filter, 1 property to the pin, 2
//               method to the filter, 3 event enable to the filter, 4 event
//               disable, 5 pin create with the input as the whole name
//   bytes 1-2   input length (little-endian, at most 2048)
//   bytes 3-4   output length (little-endian, at most 4096)
//   byte 5      flags: bit 0 input unaligned, bit 1 input without access, bit
//               2 output read-only, bit 3 output null, bit 4 a real event
//               handle at output offset 8
//   then        input-length bytes of input (missing bytes are 0)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <simkernel.h>

#include "machine.h"
#include "simks.h"
#include "test_minidriver.h"

namespace {

constexpr std::uint32_t kMaxInput = 2048;
constexpr std::uint32_t kMaxOutput = 4096;
constexpr int kMaxRequests = 16;

struct Bench {
    std::unique_ptr<sim::Machine> machine;
    PDEVICE_OBJECT pdo = nullptr;
    PEPROCESS process = nullptr;
    HANDLE event = nullptr;
    UCHAR* input = nullptr;     // read-write user memory
    UCHAR* output = nullptr;
    UCHAR* readOnly = nullptr;
    UCHAR* noAccess = nullptr;
};

Bench& TheBench() {
    static Bench* bench = [] {
        auto* b = new Bench;
        b->machine = std::make_unique<sim::Machine>();
        sim::DriverService service;
        service.name = u"kstest";
        service.entry = ksmini::DriverEntry;
        service.hardwareIds = {u"KSTEST\\DEVICE"};
        b->machine->InstallDriver(service);
        sim::SimBusDeviceConfig config;
        config.deviceId = u"KSTEST\\DEVICE";
        config.hardwareIds = {u"KSTEST\\DEVICE"};
        b->pdo = b->machine->Bus().Plug(config);
        b->process = simk::CreateProcess("fuzz");
        b->event = simk::CreateUserEvent(b->process, NotificationEvent, false);
        b->input = static_cast<UCHAR*>(simk::UserAllocate(b->process, kMaxInput + 8));
        b->output = static_cast<UCHAR*>(simk::UserAllocate(b->process, kMaxOutput + 8));
        b->readOnly = static_cast<UCHAR*>(simk::UserAllocate(b->process, kMaxOutput + 8, simk::UserAccess::ReadOnly));
        b->noAccess = static_cast<UCHAR*>(simk::UserAllocate(b->process, kMaxInput + 8, simk::UserAccess::NoAccess));
        return b;
    }();
    return *bench;
}

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bench& b = TheBench();
    simks::Object filter, pin;
    if (!NT_SUCCESS(simks::OpenFilter(b.pdo, ksmini::kReference, &filter))) return 0;
    KSDATAFORMAT_WAVEFORMATEX format = ksmini::PcmFormat(2, 48000);
    simks::CreatePin(filter, ksmini::kRenderPin, &format.DataFormat, &pin);
    std::vector<simks::Object> created;

    std::size_t at = 0;
    for (int n = 0; n < kMaxRequests && size - at >= 6; ++n) {
        const std::uint8_t what = data[at] % 6;
        const std::uint32_t inLength = Read16(data + at + 1) % (kMaxInput + 1);
        const std::uint32_t outLength = Read16(data + at + 3) % (kMaxOutput + 1);
        const std::uint8_t flags = data[at + 5];
        at += 6;
        const std::size_t available = std::min<std::size_t>(inLength, size - at);

        if (what == 5) {  // a pin-create name of any bytes
            simks::Object made;
            if (NT_SUCCESS(simks::CreateNamed(filter, data + at, available, &made))) created.push_back(made);
            at += available;
            continue;
        }
        UCHAR* input = b.input + ((flags & 1) ? 1 : 0);
        std::memset(b.input, 0, kMaxInput + 8);
        std::memcpy(input, data + at, available);
        at += available;
        if (flags & 2) input = b.noAccess;
        UCHAR* output = (flags & 4) ? b.readOnly : b.output;
        std::memset(b.output, 0, kMaxOutput + 8);
        if ((flags & 16) && outLength >= 16) {
            const ULONG type = KSEVENTF_EVENT_HANDLE;
            std::memcpy(b.output, &type, sizeof type);
            std::memcpy(b.output + 8, &b.event, sizeof b.event);
        }
        if (flags & 8) output = nullptr;

        static const ULONG kCodes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_PROPERTY, IOCTL_KS_METHOD, IOCTL_KS_ENABLE_EVENT,
                                       IOCTL_KS_DISABLE_EVENT};
        const simks::Object& target = (what == 1 && pin) ? pin : filter;
        simk::SetCurrentProcess(b.process);
        ULONG_PTR returned = 0;
        simks::Control(target, kCodes[what], input, inLength, output, outLength, &returned, UserMode);
        simk::SetCurrentProcess(simk::SystemProcess());
    }
    for (simks::Object& o : created) simks::Close(&o);
    simks::Close(&pin);
    simks::Close(&filter);
    ksmini::Log().clear();
    return 0;
}
