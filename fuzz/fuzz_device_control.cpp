// Arbitrary device I/O control requests of a user program, sent through the
// device interface of a started nembra.sys device on the simulated machine:
// any control code, any buffer sizes and contents, unaligned addresses,
// ranges the program cannot access, 32-bit callers. A crash, a sanitizer
// report or a verifier stop (it aborts; among them an answer that reports
// more bytes than the caller's buffer holds) is a finding.
//
// The machine boots once, with the high-speed UAC 2.0 profile plugged and
// nembra.sys serving it, and stays up for the whole run (it also keeps the
// image and its coverage counters mapped). Every input opens its own handle
// and closes it at the end, so a registration or event of one input does
// not reach the next; meter and channel state of the device carries over.
// The device streams all the time (streaming mode 2), nembraks.sys serves
// its kernel-streaming child, and an ASIO client of another program (one
// input and one output channel, halves of 64 frames) is started before the
// first request of every input; it answers every half the driver signals.
// The clock moves on by a millisecond after every request, so requests meet
// the pump, the ASIO client's halves and the isochronous completions in
// every phase. A request that sends the device away (into its
// firmware-update mode) is followed by a fresh plug, and the ASIO client
// starts again on the new device.
//
// Input: a sequence of requests, each
//   byte 0      the code: below 0xF0 an index into the table of the
//               interface's codes (modulo its size); 0xF0 and above: the
//               next 4 bytes are the code itself
//   bytes 1-2   input length (little-endian, at most 4096)
//   bytes 3-4   output length (little-endian, at most 16384)
//   byte 5      flags: bit 0 input unaligned, bit 1 output unaligned, bit 2
//               input without access, bit 3 output read-only, bit 4 output
//               null, bit 5 the program is 32-bit for this request, bit 6 a
//               real event handle at input offset 4, bit 7 every 20-byte
//               record names a real channel of its list type
//   then        input-length bytes of input (missing bytes are 0)
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <nembra_ioctl.h>
#include <simkernel.h>
#include <simregistry.h>

#include "machine.h"
#include "simdevices/audio_class.h"
#include "simdevices/device_model.h"
#include "simdevices/profile.h"
#include "simdevices/usb_plug.h"

namespace {

constexpr std::uint32_t kMaxInput = 4096;
constexpr std::uint32_t kMaxOutput = 16384;
constexpr int kMaxRequests = 16;

const std::uint32_t kCodes[] = {
    // Every code of the dispatch table, the inline ASIO code and every
    // extended-information index. The first ones keep their places: the
    // seeds select them by index.
    IOCTL_NEMBRA_GET_INTERFACE_VERSION, IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL,
    IOCTL_NEMBRA_NOP, IOCTL_NEMBRA_DRIVER_STATISTICS, IOCTL_NEMBRA_GET_DEVICE_STATISTICS,
    IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, IOCTL_NEMBRA_CONTROL_REQUEST_OUT, IOCTL_NEMBRA_CONTROL_REQUEST_IN,
    IOCTL_NEMBRA_GET_USB_DESCRIPTOR, IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, IOCTL_NEMBRA_DFU_SELECT_TARGET,
    IOCTL_NEMBRA_GET_DEVICE_USB_MODE, IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, IOCTL_NEMBRA_GET_CHANNEL_ID_STRING,
    IOCTL_NEMBRA_GET_CLIENT_INFO, IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION,
    IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE, IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE,
    IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, IOCTL_NEMBRA_GET_DSP_PROPERTY,
    IOCTL_NEMBRA_SET_DSP_PROPERTY, IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS,
    IOCTL_NEMBRA_SET_PEAK_METER_DECAY, IOCTL_NEMBRA_ENABLE_PEAK_METERS, IOCTL_NEMBRA_DISABLE_PEAK_METERS,
    IOCTL_NEMBRA_GET_PEAK_METERS, IOCTL_NEMBRA_GET_CHANNEL_INFO, IOCTL_NEMBRA_SET_VOLUME,
    IOCTL_NEMBRA_GET_CUSTOM_STRING, IOCTL_NEMBRA_GET_EXTENDED_INFO(0), IOCTL_NEMBRA_GET_EXTENDED_INFO(13),
    IOCTL_NEMBRA_ASIO_OPEN, IOCTL_NEMBRA_ASIO_GET_STATE, IOCTL_NEMBRA_ASIO_BUFFER_DONE,
    IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, IOCTL_NEMBRA_SET_DFU_MODE, IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS,
    IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES, IOCTL_NEMBRA_SET_SAMPLE_RATE,
    IOCTL_NEMBRA_SET_CURRENT_CLOCK_SOURCE, IOCTL_NEMBRA_GET_CLOCK_SOURCES, IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO,
    IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO, IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE,
    IOCTL_NEMBRA_SET_PREFERRED_ASIO_DEVICE, IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, IOCTL_NEMBRA_GET_ASIO_RELATION,
    IOCTL_NEMBRA_GET_STREAM_FORMATS_IN, IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT,
    IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_IN, IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT,
    IOCTL_NEMBRA_GET_STREAM_FORMAT_SELECTION_MODE, IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE,
    IOCTL_NEMBRA_GET_CHANNEL_COUNT, IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO,
    IOCTL_NEMBRA_GET_VOLUME, IOCTL_NEMBRA_GET_MUTE, IOCTL_NEMBRA_SET_MUTE, IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS,
    IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, IOCTL_NEMBRA_ASIO_GET_LATENCIES,
    IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX,
    IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL,
    IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, IOCTL_NEMBRA_ASIO_UNREGISTER_STATISTICS,
    IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, IOCTL_NEMBRA_ASIO_UNREGISTER_CHANNEL_BUFFER, IOCTL_NEMBRA_ASIO_START,
    IOCTL_NEMBRA_ASIO_STOP, IOCTL_NEMBRA_ASIO_PREPARE, IOCTL_NEMBRA_ASIO_SET_SUSPENDED,
    IOCTL_NEMBRA_ASIO_GET_THREAD_PRIORITY, IOCTL_NEMBRA_ASIO_SET_THREAD_BASE_PRIORITY,
    IOCTL_NEMBRA_ASIO_SHOW_HIDDEN_CHANNELS, IOCTL_NEMBRA_GET_EXTENDED_INFO(1), IOCTL_NEMBRA_GET_EXTENDED_INFO(2),
    IOCTL_NEMBRA_GET_EXTENDED_INFO(3), IOCTL_NEMBRA_GET_EXTENDED_INFO(4), IOCTL_NEMBRA_GET_EXTENDED_INFO(5),
    IOCTL_NEMBRA_GET_EXTENDED_INFO(6), IOCTL_NEMBRA_GET_EXTENDED_INFO(7), IOCTL_NEMBRA_GET_EXTENDED_INFO(8),
    IOCTL_NEMBRA_GET_EXTENDED_INFO(9), IOCTL_NEMBRA_GET_EXTENDED_INFO(10), IOCTL_NEMBRA_GET_EXTENDED_INFO(11),
    IOCTL_NEMBRA_GET_EXTENDED_INFO(12),
};
constexpr std::size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

struct Bench {
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<simdev::UsbBus> usb;
    std::shared_ptr<simdev::DeviceModel> model;
    simdev::Profile profile;
    usbsim::Port* port = nullptr;
    std::u16string link;
    PEPROCESS process = nullptr;
    PEPROCESS other = nullptr;
    HANDLE event = nullptr;
    void* otherMemory = nullptr;
    std::vector<std::uint64_t> channels[6];  // by list type
    // The ASIO client of its own program, on the device it was started on.
    PEPROCESS asioProcess = nullptr;
    HANDLE asioHandle = nullptr;
    HANDLE asioReady = nullptr;
    HANDLE asioReset = nullptr;
    HANDLE asioLatencies = nullptr;
    void* asioMemory = nullptr;  // both rings and the timing block
    std::u16string asioLink;
};

Bench* g_bench = nullptr;

constexpr const char16_t* kDeviceKey = u"\\USB\\VID_7A11&PID_0A26\\QA6-000123";

// The enabled device interface of the plugged device, or empty.
std::u16string FindLink(const Bench& b) {
    if (b.port == nullptr || !b.port->Connected()) return {};
    for (const simpnp::InterfaceRecord& r : simpnp::Interfaces()) {
        if (r.pdo == b.port->Pdo() && r.enabled) return r.symbolicLink;
    }
    return {};
}

constexpr std::uint32_t kAsioFrames = 64;
constexpr std::uint32_t kTimingBlockBytes = 40;  // the ASIO client's timing block

// A fresh device model on the bus (the old one unplugged when still there).
void PlugFresh(Bench& b) {
    if (b.port != nullptr && b.port->Connected()) b.usb->Unplug(*b.port);
    b.model = std::make_shared<simdev::DeviceModel>(b.profile);
    simdev::AudioClassResponder::Attach(*b.model);
    b.port = &b.usb->Plug(b.model);
    // The connect work item binds the kernel-streaming child.
    b.machine->Settle(simk::kTicksPerSecond / 10);
    b.link = FindLink(b);
}

NTSTATUS AsioSend(Bench& b, std::uint32_t code, const void* input, std::uint32_t inLength, void* output = nullptr,
                  std::uint32_t outLength = 0) {
    ULONG_PTR information = 0;
    void* in = nullptr;
    if (inLength != 0) {
        in = simk::UserAllocate(b.asioProcess, inLength);
        std::memcpy(in, input, inLength);
    }
    void* out = outLength != 0 ? simk::UserAllocate(b.asioProcess, outLength) : nullptr;
    const NTSTATUS status =
        simk::UserDeviceIoControl(b.asioProcess, b.asioHandle, code, in, inLength, out, outLength, &information);
    if (out != nullptr) {
        if (output != nullptr) std::memcpy(output, out, std::min<ULONG_PTR>(information, outLength));
        simk::UserFree(b.asioProcess, out);
    }
    if (in != nullptr) simk::UserFree(b.asioProcess, in);
    return status;
}

// The ASIO client's program closes its handle (its device went away).
void CloseAsioClient(Bench& b) {
    if (b.asioHandle == nullptr) return;
    simk::CloseUserHandle(b.asioProcess, b.asioHandle);
    b.asioHandle = nullptr;
}

// The ASIO client opened, given one input and one output channel with
// their buffers and its timing block and events, and prepared; false when
// the device refused a step.
bool ConfigureAsioClient(Bench& b) {
    const AsioOpenRequest open{0, 0};
    if (!NT_SUCCESS(AsioSend(b, IOCTL_NEMBRA_ASIO_OPEN, &open, sizeof open))) return false;
    auto list = std::make_unique<AsioChannelList>();
    if (!NT_SUCCESS(AsioSend(b, IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, nullptr, 0, list.get(), sizeof *list))) return false;
    if (list->InputCount == 0 || list->OutputCount == 0) return false;
    auto* rings = static_cast<std::uint8_t*>(b.asioMemory);
    const AsioChannelRef refs[2] = {list->Inputs[0], list->Outputs[0]};
    for (int i = 0; i < 2; ++i) {
        if (!NT_SUCCESS(AsioSend(b, IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, &refs[i], sizeof refs[i]))) return false;
        const AsioChannelBufferRegistration r{refs[i].ChannelId, kAsioFrames * 4, 32,
                                              reinterpret_cast<std::uintptr_t>(rings + i * kAsioFrames * 8)};
        if (!NT_SUCCESS(AsioSend(b, IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, &r, sizeof r))) return false;
    }
    const AsioStatisticsRegistration statistics{
        reinterpret_cast<std::uintptr_t>(rings + 2 * kAsioFrames * 8), reinterpret_cast<std::uintptr_t>(b.asioReady),
        reinterpret_cast<std::uintptr_t>(b.asioReset), reinterpret_cast<std::uintptr_t>(b.asioLatencies)};
    if (!NT_SUCCESS(AsioSend(b, IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, &statistics, sizeof statistics))) return false;
    return NT_SUCCESS(AsioSend(b, IOCTL_NEMBRA_ASIO_PREPARE, nullptr, 0));
}

// The ASIO client started: opened and configured on the current device when
// it is not yet there (first input, the device was plugged afresh, or the
// device refused a step last time: the program closes its handle and tries
// again with the next input), then started (a running client answers that
// it already is; one a request of the fuzzed program stopped starts again
// with what it still has, or stays stopped when that is gone).
void StartAsioClient(Bench& b) {
    if (b.asioLink != b.link) CloseAsioClient(b);
    if (b.asioHandle == nullptr) {
        if (simk::OpenDeviceInterface(b.asioProcess, b.link, &b.asioHandle) != STATUS_SUCCESS) std::abort();
        b.asioLink = b.link;
        if (!ConfigureAsioClient(b)) {
            CloseAsioClient(b);
            return;
        }
    }
    const std::uint32_t frames = kAsioFrames;
    AsioSend(b, IOCTL_NEMBRA_ASIO_START, &frames, sizeof frames);
}

// The ASIO client's streaming thread: a half the driver signalled is done.
void AnswerAsioClient(Bench& b) {
    if (b.asioHandle == nullptr) return;
    PKEVENT ready = simk::UserEventObject(b.asioProcess, b.asioReady);
    if (KeReadStateEvent(ready) == 0) return;
    KeClearEvent(ready);
    AsioSend(b, IOCTL_NEMBRA_ASIO_BUFFER_DONE, nullptr, 0);
}

// The device after an input that may have sent it away: back when it
// re-enumerates by itself, else plugged afresh.
void EnsureDevice(Bench& b) {
    b.link = FindLink(b);
    if (!b.link.empty()) return;
    CloseAsioClient(b);
    b.machine->Settle(3 * simk::kTicksPerSecond);
    b.link = FindLink(b);
    if (b.link.empty()) PlugFresh(b);
    if (b.link.empty()) std::abort();
}

Bench* Boot() {
    auto* b = new Bench;
    b->machine = std::make_unique<sim::Machine>(sim::MachineOptions{});
    b->usb = std::make_unique<simdev::UsbBus>(*b->machine);
    sim::DriverService service;
    service.name = u"nembra";
    service.imagePath = NEMBRA_DRIVER_IMAGE;
    service.hardwareIds = {u"USB\\VID_7A11&PID_0A26"};
    b->machine->InstallDriver(service);
    sim::DriverService ks;
    ks.name = u"nembraks";
    ks.imagePath = NEMBRAKS_DRIVER_IMAGE;
    ks.hardwareIds = {u"NEMBRA_ENUM\\VID_7A11&PID_0A26&KS"};
    b->machine->InstallDriver(ks);
    simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/quillon_q6_uac2_hs.json");
    if (!loaded) std::abort();
    simreg::SetValue(simreg::kEnum + kDeviceKey + u"\\Device Parameters", u"InterfaceGUID",
                     simreg::Sz(u"{5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3}"));
    // Always streaming, with or without clients.
    simreg::SetValue(simreg::kEnum + kDeviceKey + u"\\Device Parameters\\Settings", u"DeviceStreamingMode",
                     simreg::Dword(2));
    // ASIO halves of kAsioFrames frames at the device's 48 kHz.
    simreg::SetValue(simreg::ServiceKeyPath(u"nembra") + u"\\Parameters\\Settings\\AsioInstance0",
                     u"PrefAsioBufferSizeMultiplyMode_48k", simreg::Dword(kAsioFrames));
    b->profile = *loaded.profile;
    PlugFresh(*b);
    if (b->link.empty()) std::abort();
    b->process = simk::CreateProcess("fuzz.exe");
    b->other = simk::CreateProcess("other.exe");
    b->event = simk::CreateUserEvent(b->process, NotificationEvent, false);
    b->otherMemory = simk::UserAllocate(b->other, 4096);
    b->asioProcess = simk::CreateProcess("asioclient.exe");
    b->asioReady = simk::CreateUserEvent(b->asioProcess, SynchronizationEvent, false);
    b->asioReset = simk::CreateUserEvent(b->asioProcess, NotificationEvent, true);
    b->asioLatencies = simk::CreateUserEvent(b->asioProcess, NotificationEvent, true);
    b->asioMemory = simk::UserAllocate(b->asioProcess, 2 * kAsioFrames * 8 + kTimingBlockBytes);

    // The channel ids of every list, for records that name real channels.
    HANDLE h = nullptr;
    if (simk::OpenDeviceInterface(b->process, b->link, &h) != STATUS_SUCCESS) std::abort();
    auto* buffer = static_cast<std::uint8_t*>(simk::UserAllocate(b->process, 4096));
    for (std::uint32_t type : {0u, 1u, 4u, 5u}) {
        std::memcpy(buffer, &type, 4);
        ULONG_PTR n = 0;
        if (simk::UserDeviceIoControl(b->process, h, IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, buffer, 4, buffer, 4096, &n) !=
            STATUS_SUCCESS) {
            std::abort();
        }
        for (ULONG_PTR at = 0; at + 16 <= n; at += 16) {
            std::uint64_t id;
            std::memcpy(&id, buffer + at, 8);
            b->channels[type].push_back(id);
        }
    }
    simk::UserFree(b->process, buffer);
    simk::CloseUserHandle(b->process, h);
    return b;
}

std::uint32_t Read16(const std::uint8_t* p) { return p[0] | p[1] << 8; }

// User memory of `size` bytes placed `offset` bytes into a fresh allocation.
struct UserBuffer {
    PEPROCESS process = nullptr;
    std::uint8_t* base = nullptr;
    std::uint8_t* at = nullptr;

    UserBuffer(PEPROCESS p, std::size_t size, std::size_t offset) : process(p) {
        base = static_cast<std::uint8_t*>(simk::UserAllocate(p, size + offset));
        at = base + offset;
    }
    ~UserBuffer() { simk::UserFree(process, base); }
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;
};

void SendOne(Bench& b, HANDLE h, const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t code;
    const std::uint8_t selector = data[0];
    data += 1;
    size -= 1;
    if (selector >= 0xF0 && size >= 4) {
        std::memcpy(&code, data, 4);
        data += 4;
        size -= 4;
    } else {
        code = kCodes[selector % kCodeCount];
    }
    if (size < 5) {
        size = 0;
        return;
    }
    const std::uint32_t inLength = std::min(Read16(data), kMaxInput);
    const std::uint32_t outLength = std::min<std::uint32_t>(Read16(data + 2), kMaxOutput);
    const std::uint8_t flags = data[4];
    data += 5;
    size -= 5;

    UserBuffer in(b.process, inLength, (flags & 1) ? 1 + (inLength % 3) : 0);
    const std::size_t take = std::min<std::size_t>(inLength, size);
    if (take != 0) std::memcpy(in.at, data, take);
    data += take;
    size -= take;
    if ((flags & 0x40) && inLength >= 12) {
        const std::uint64_t event = reinterpret_cast<std::uintptr_t>(b.event);
        std::memcpy(in.at + 4, &event, 8);
    }
    if (flags & 0x80) {
        for (std::uint32_t at = 0; at + 20 <= inLength; at += 20) {
            std::uint32_t type;
            std::memcpy(&type, in.at + at + 8, 4);
            const std::vector<std::uint64_t>& list = b.channels[type % 6];
            if (list.empty()) continue;
            const std::uint64_t id = list[in.at[at] % list.size()];
            std::memcpy(in.at + at, &id, 8);
            type %= 6;
            std::memcpy(in.at + at + 8, &type, 4);
        }
    }
    const void* inAddress = in.at;
    if (flags & 4) {
        simk::UserProtect(b.process, in.base, inLength + 4, simk::UserAccess::NoAccess);
    }
    UserBuffer out(b.process, outLength, (flags & 2) ? 1 + (outLength % 7) : 0);
    void* outAddress = out.at;
    if (flags & 8) simk::UserProtect(b.process, out.base, outLength + 8, simk::UserAccess::ReadOnly);
    if (flags & 0x10) outAddress = (outLength & 1) ? nullptr : b.otherMemory;
    simk::SetProcess32Bit(b.process, (flags & 0x20) != 0);

    ULONG_PTR information = 0;
    const NTSTATUS status =
        simk::UserDeviceIoControl(b.process, h, code, inAddress, inLength, outAddress, outLength, &information);
    // A failed request answers no bytes; a successful one never more than
    // the caller's buffer (the I/O manager stops the machine otherwise).
    if (!NT_SUCCESS(status) && information != 0) std::abort();
    if ((code & 3) == 0 && information > outLength) std::abort();
    simk::UserProtect(b.process, in.base, inLength + 4, simk::UserAccess::ReadWrite);
    simk::UserProtect(b.process, out.base, outLength + 8, simk::UserAccess::ReadWrite);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One reference for the life of the process keeps the image's coverage
    // counters mapped.
    if (dlopen(NEMBRA_DRIVER_IMAGE, RTLD_NOW | RTLD_LOCAL) == nullptr) std::abort();
    if (dlopen(NEMBRAKS_DRIVER_IMAGE, RTLD_NOW | RTLD_LOCAL) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_bench == nullptr) g_bench = Boot();
    Bench& b = *g_bench;
    EnsureDevice(b);
    StartAsioClient(b);
    HANDLE h = nullptr;
    if (simk::OpenDeviceInterface(b.process, b.link, &h) != STATUS_SUCCESS) std::abort();
    for (int i = 0; i < kMaxRequests && size >= 1; ++i) {
        SendOne(b, h, data, size);
        b.machine->Settle(simk::kTicksPerMs);
        AnswerAsioClient(b);
    }
    simk::SetProcess32Bit(b.process, false);
    // The handle may outlive its device (sent away by a request): closing
    // it still succeeds.
    if (simk::CloseUserHandle(b.process, h) != STATUS_SUCCESS) std::abort();
    return 0;
}
