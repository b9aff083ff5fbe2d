/*
 * Builds the simulated machine that the device tests run on. SetUp installs a driver service whose
 * entry creates the framework driver and whose AddDevice makes a RecordingDevice, and Plug
 * attaches a profile's model to the simulated USB bus so the driver loads on it. RecordingDevice
 * logs interrupt messages and stop times into namespace-level vectors, which SetUp clears and
 * Received, ForwardInterrupts and StopDurations expose. The other helpers look up a port's device,
 * KS child and interface link, read and write the device's registry values, send IOCTLs through
 * user-mode buffers, and build or patch USB descriptor bytes. TearDown drops the bus and model
 * before it shuts the machine down, and it fails the test on any reported leak.
 */
#include "device_harness.h"
#include <algorithm>

#include <driver_object.h>
#include <errors.h>
#include <registry.h>

#include <cstdio>
#include <cstring>

#include "recording_ks_driver.h"
#include "simdevices/audio_class.h"

namespace devtest {

namespace {

// Shared by every RecordingDevice and kept at namespace scope across tests, which is why SetUp
// clears all three.
std::vector<ReceivedMessage> g_received;
bool g_forwardInterrupts = false;
std::vector<simk::Ticks> g_stopDurations;

// nembra's driver object with the AddDevice that creates the device object.
class TestNembraDriver : public ZivIduroDriver {
public:
    // Creates the device from pool. If InitDevice fails, the half-built device is destroyed here.
    // Either way its status goes back to the caller.
    NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) override {
        auto* device = NewPoolObject<RecordingDevice>(pooltag::kGeneral);
        if (device == nullptr) {
            WriteErrorLogText(driverObject, u"Insufficient memory.", STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = device->InitDevice(driverObject, pdo);
        if (!NT_SUCCESS(status)) device->Destroy(kDestroyFree);
        return status;
    }
};

// Four upper-case hex digits, zero padded: 0x00AB gives "00AB". The 8-char buffer holds them and
// the terminator.
std::string Hex4(u16 v) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", v);
    return text;
}

}  // namespace

// Times only the base class's stop, in simulator ticks, and appends the result to StopDurations.
void RecordingDevice::OnStopDevice() {
    const simk::Ticks start = simk::Now();
    ZivIduroDevice::OnStopDevice();
    g_stopDurations.push_back(simk::Now() - start);
}

// The fixed-length message is copied first, so a record exists even when forwarding is off and the
// base class never sees the message.
void RecordingDevice::OnUac1StatusInterrupt(const u8* message) {
    g_received.push_back({1, Bytes(message, message + kUac1StatusWordLength)});
    if (g_forwardInterrupts) ZivIduroDevice::OnUac1StatusInterrupt(message);
}

void RecordingDevice::OnUac2InterruptMessage(const u8* message) {
    g_received.push_back({2, Bytes(message, message + kUac2InterruptMessageLength)});
    if (g_forwardInterrupts) ZivIduroDevice::OnUac2InterruptMessage(message);
}

bool& ForwardInterrupts() { return g_forwardInterrupts; }

std::vector<ReceivedMessage>& Received() { return g_received; }
std::vector<simk::Ticks>& StopDurations() { return g_stopDurations; }

// The framework driver object is set before Init and cleared again if Init fails. Dispatch
// routines are installed only after Init succeeds.
extern "C" NTSTATUS TestNembraDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    auto* driver = NewPoolObject<TestNembraDriver>(pooltag::kGeneral);
    if (driver == nullptr) return STATUS_UNSUCCESSFUL;
    driver->m_driverObject = driverObject;
    SetFrameworkDriverObject(driver);
    NTSTATUS status = driver->Init(registryPath);
    if (!NT_SUCCESS(status)) {
        driver->Destroy(kDestroyFree);
        SetFrameworkDriverObject(nullptr);
        return status;
    }
    InstallFrameworkDispatch(driverObject, false);
    return STATUS_SUCCESS;
}

// A failed load is reported as a non-fatal failure with its error text and yields an empty
// Profile, so the caller still gets a value.
simdev::Profile LoadShippedProfile(const std::string& file) {
    simdev::ProfileResult loaded = simdev::LoadProfileFile(simdev::ProfileDirectory() + "/" + file);
    EXPECT_TRUE(loaded) << loaded.error;
    return loaded ? *loaded.profile : simdev::Profile{};
}

// Prepends a configuration descriptor and fills in wTotalLength (little-endian, bytes 2 and 3) and
// bNumInterfaces (byte 4). Only interface descriptors (type 4) with alternate setting 0 are
// counted, so the alternates of one interface count once. Example: a body of two 9-byte interface
// descriptors for interface 0, with alternates 0 and 1, gives a total length of 27 and one
// interface.
Bytes ConfigurationBlock(const std::vector<Bytes>& body) {
    Bytes out{9, 2, 0, 0, 0, 1, 0, 0x80, 50};
    u8 interfaces = 0;
    for (const Bytes& b : body) {
        if (b.size() >= 4 && b[1] == 4 && b[3] == 0) ++interfaces;
        out.insert(out.end(), b.begin(), b.end());
    }
    out[2] = static_cast<u8>(out.size());
    out[3] = static_cast<u8>(out.size() >> 8);
    out[4] = interfaces;
    return out;
}

Bytes InterfaceDescriptor(u8 number, u8 alternate, u8 endpoints, u8 cls, u8 subClass, u8 protocol) {
    return {9, 4, number, alternate, endpoints, cls, subClass, protocol, 0};
}

// Lays out a nine-byte descriptor, then cuts it or zero-pads it to length, never below 2 bytes.
// Length 7 drops the two bcdDfu bytes, length 12 adds three zeros, and length 0 gives just {0,
// 0x21}.
Bytes DfuFunctional(u8 length, u8 attributes, u16 bcdDfu) {
    const u8 full[9] = {length, 0x21, attributes, 0xE8, 0x03, 0x00, 0x04, static_cast<u8>(bcdDfu),
                        static_cast<u8>(bcdDfu >> 8)};
    Bytes d(length < 2 ? 2 : length, 0);
    std::copy_n(full, std::min<std::size_t>(d.size(), sizeof full), d.begin());
    return d;
}

// realTimeMachine_ and performanceFrequency_ are read here, so they must be set before SetUp runs.
// A frequency of 0 keeps the kernel's default.
void DeviceMachineTest::SetUp() {
    g_received.clear();
    g_forwardInterrupts = false;
    g_stopDurations.clear();
    sim::MachineOptions options;
    options.kernel.realTime = realTimeMachine_;
    if (performanceFrequency_ != 0) options.kernel.performanceFrequency = performanceFrequency_;
    machine_ = std::make_unique<sim::Machine>(options);
    usb_ = std::make_unique<simdev::UsbBus>(*machine_);
    sim::DriverService service;
    service.name = u"nembra";
    service.entry = TestNembraDriverEntry;
    service.hardwareIds = {u"USB\\VID_7A11&PID_0A26", u"USB\\VID_7A11&PID_0A12"};
    machine_->InstallDriver(service);
    // The error log starts empty in each test, so TakeLog returns only what the test's own steps
    // logged.
    simk::ClearErrorLog();
}

void DeviceMachineTest::TearDown() {
    // The bus was built on *machine_, so the bus and the model go before the machine shuts down.
    // Shutdown returns leak reports, and only the first one is printed.
    usb_.reset();
    model_.reset();
    if (machine_ != nullptr) {
        std::vector<std::string> leaks = machine_->Shutdown();
        EXPECT_TRUE(leaks.empty()) << (leaks.empty() ? std::string() : leaks.front());
        machine_.reset();
    }
}

// The model is kept in model_ so it outlives the plug. The audio class responder is attached
// before the bus sees the device.
usbsim::Port& DeviceMachineTest::Plug(const simdev::Profile& profile) {
    model_ = std::make_shared<simdev::DeviceModel>(profile);
    simdev::AudioClassResponder::Attach(*model_);
    return usb_->Plug(model_);
}

// Returns null unless a device object is attached above the PDO and its framework extension
// carries the device-extension tag. A port where the driver did not load therefore yields null
// rather than a bad cast.
ZivIduroDevice* DeviceMachineTest::DeviceOf(usbsim::Port& port) {
    PDEVICE_OBJECT pdo = port.Pdo();
    if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
    auto* extension = FrameworkExtensionOf(pdo->AttachedDevice);
    if (extension == nullptr || extension->tag != pooltag::kDeviceExtension) return nullptr;
    return static_cast<ZivIduroDevice*>(static_cast<FdoDeviceBase*>(extension->classObject));
}

std::u16string DeviceMachineTest::DeviceKeyPath(const simdev::Profile& profile, const std::u16string& instance) {
    // idVendor and idProduct sit little-endian at bytes 8 to 11 of the device descriptor. The path
    // ends in the instance's Device Parameters key.
    const u16 vid = static_cast<u16>(profile.device[8] | profile.device[9] << 8);
    const u16 pid = static_cast<u16>(profile.device[10] | profile.device[11] << 8);
    return simreg::kEnum + u"\\" + simreg::ToU16("USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(pid)) + u"\\" + instance +
           u"\\Device Parameters";
}

void DeviceMachineTest::SetDeviceDword(const simdev::Profile& profile, const std::u16string& instance,
                                       const std::u16string& subkey, const std::u16string& name, ULONG value) {
    std::u16string path = DeviceKeyPath(profile, instance);
    // An empty subkey puts the value directly under Device Parameters.
    if (!subkey.empty()) path += u"\\" + subkey;
    simreg::SetValue(path, name, simreg::Dword(value));
}

void DeviceMachineTest::SetDeviceString(const simdev::Profile& profile, const std::u16string& instance,
                                        const std::u16string& name, const std::u16string& value) {
    simreg::SetValue(DeviceKeyPath(profile, instance), name, simreg::Sz(value));
}

std::optional<simreg::Value> DeviceMachineTest::DeviceValue(const simdev::Profile& profile,
                                                            const std::u16string& instance,
                                                            const std::u16string& subkey,
                                                            const std::u16string& name) {
    std::u16string path = DeviceKeyPath(profile, instance);
    if (!subkey.empty()) path += u"\\" + subkey;
    return simreg::GetValue(path, name);
}

// Returns the log and then empties it, so consecutive calls see only new records.
std::vector<simk::ErrorLogRecord> DeviceMachineTest::TakeLog() {
    std::vector<simk::ErrorLogRecord> log = simk::ErrorLog();
    simk::ClearErrorLog();
    return log;
}

std::vector<std::u16string> DeviceMachineTest::TakeLogTexts() {
    std::vector<std::u16string> texts;
    for (const auto& r : TakeLog()) texts.push_back(r.text);
    return texts;
}

// Keeps every interface record whose PDO is this port's, in the order simpnp lists them.
std::vector<simpnp::InterfaceRecord> DeviceMachineTest::InterfacesOf(usbsim::Port& port) {
    std::vector<simpnp::InterfaceRecord> out;
    for (const auto& r : simpnp::Interfaces()) {
        if (r.pdo == port.Pdo()) out.push_back(r);
    }
    return out;
}

// Scans the child list under its fast mutex and keeps the last KS child found. Returns null if
// there is none.
KsChildDevice* KsChildOf(ZivIduroDevice* device) {
    KsChildDevice* found = nullptr;
    ExAcquireFastMutex(&device->m_childListMutex);
    for (void* n = device->m_childList.first; n != nullptr; n = device->m_childList.Next(n)) {
        auto* child = static_cast<ChildPdoDevice*>(static_cast<PdoDeviceBase*>(n));
        if (child->IsKsChild()) found = static_cast<KsChildDevice*>(child);
    }
    ExReleaseFastMutex(&device->m_childListMutex);
    return found;
}

// Keeps the last enabled record with this class GUID. The result is empty when the interface is
// absent or disabled.
std::u16string DeviceMachineTest::AudioInterfaceLink(usbsim::Port& port) {
    std::u16string link;
    for (const auto& r : InterfacesOf(port)) {
        if (r.enabled && simpnp::GuidText(r.classGuid) == u"{5a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3}") {
            link = r.symbolicLink;
        }
    }
    return link;
}

Answer SendIoControl(PEPROCESS process, HANDLE h, u32 code, const void* input, u32 inLength, u32 outLength,
                     const Bytes* outData) {
    // When outData is given, its size replaces outLength and its bytes seed the output buffer.
    // Otherwise the output starts filled with 0x5A, so bytes the driver left untouched stand out
    // in a.bytes.
    if (outData != nullptr) outLength = static_cast<u32>(outData->size());
    void* in = inLength != 0 ? simk::UserAllocate(process, inLength) : nullptr;
    void* out = outLength != 0 ? simk::UserAllocate(process, outLength) : nullptr;
    if (inLength != 0) std::memcpy(in, input, inLength);
    if (outLength != 0) std::memset(out, 0x5A, outLength);
    if (outData != nullptr && outLength != 0) std::memcpy(out, outData->data(), outLength);
    Answer a{};
    a.status = static_cast<u32>(simk::UserDeviceIoControl(process, h, code, in, inLength, out, outLength, &a.information));
    // a.information gets the driver's byte count, while a.bytes always holds the whole output
    // buffer, not only that count.
    if (outLength != 0) a.bytes.assign(static_cast<u8*>(out), static_cast<u8*>(out) + outLength);
    if (in != nullptr) simk::UserFree(process, in);
    if (out != nullptr) simk::UserFree(process, out);
    return a;
}

void MakeDsdTwins(simdev::Profile& profile, bool dsd64Out) {
    // Finds each 6-byte format type descriptor with bSubslotSize 4 and bBitResolution 32 and
    // patches it together with the AS_GENERAL descriptor before it. The loop steps one past each
    // match so the search resumes after it.
    Bytes& block = profile.configurations[0];
    const Bytes format32 = {0x06, 0x24, 0x02, 0x01, 0x04, 0x20};
    int patched = 0;
    for (auto at = block.begin(); (at = std::search(at, block.end(), format32.begin(), format32.end())) != block.end();
         ++at) {
        // The AS_GENERAL descriptor (16 bytes) comes right before the format
        // type descriptor; bmFormats is at its offset 6, its terminal link
        // at 3 (1: playback).
        auto general = at - 16;
        ASSERT_EQ(general[1], 0x24);
        ASSERT_EQ(general[2], 0x01);
        const bool playback = general[3] == 0x01;
        // Playback in dsd64Out mode moves to the 0x20 bit in the low byte of bmFormats, with
        // 8-byte subslots and 64-bit resolution. Every other setting gets 0x80 in the top byte and
        // a cleared low byte.
        if (dsd64Out && playback) {
            general[6] = 0x20;
            general[9] = 0x00;
            at[4] = 8;
            at[5] = 64;
        } else {
            general[6] = 0x00;
            general[9] = 0x80;
        }
        ++patched;
    }
    // Exactly two matches are required, so a profile with any other layout fails here.
    ASSERT_EQ(patched, 2);
}

void MakeWide(simdev::Profile& profile, u8 channels) {
    Bytes& block = profile.configurations[0];
    u32 subslot = 0;
    int terminals = 0, generals = 0, endpoints = 0;
    // Walks descriptors by their bLength and stops at a zero length, which would otherwise never
    // advance. subslot carries the last format type's subslot size to the endpoints that follow
    // it.
    for (std::size_t at = 0; at + 2 <= block.size() && block[at] != 0; at += block[at]) {
        u8* d = block.data() + at;
        const u8 length = d[0];
        if (d[1] == 0x24 && d[2] == 0x02 && length == 17) {
            // Input terminal: bNrChannels, no spatial positions.
            d[8] = channels;
            std::fill_n(d + 9, 4, 0);
            ++terminals;
        } else if (d[1] == 0x24 && d[2] == 0x01 && length == 16) {
            // AS_GENERAL.
            d[10] = channels;
            std::fill_n(d + 11, 4, 0);
            ++generals;
        } else if (d[1] == 0x24 && d[2] == 0x02 && length == 6) {
            // Format type I. 32 slots of 4 bytes do not fit a microframe at
            // 192 kHz: the 32-bit settings carry 24 bits in 3 bytes.
            if (d[4] == 4) {
                d[4] = 3;
                d[5] = 24;
            }
            subslot = d[4];
        } else if (d[1] == 0x05 && length == 7 && (d[3] & 0x03) == 0x01 && (d[2] & 0x0F) != 0 && subslot != 0 &&
                   (d[2] == 0x01 || d[2] == 0x82)) {
            // The data endpoint of the setting: the largest packet of 192 kHz
            // with its margin, in up to three transactions of a microframe.
            const u32 bytes = std::min<u32>(29 * channels * subslot, 3 * 1024);
            const u32 transactions = (bytes + 1023) / 1024;
            const u32 each = (bytes + transactions - 1) / transactions;
            const u32 field = ((transactions - 1) << 11) | each;
            d[4] = static_cast<u8>(field);
            d[5] = static_cast<u8>(field >> 8);
            ++endpoints;
        }
    }
    // The counts tie the patch to the shipped layout: two input terminals, six AS_GENERAL
    // descriptors and six data endpoints.
    ASSERT_EQ(terminals, 2);
    ASSERT_EQ(generals, 6);
    ASSERT_EQ(endpoints, 6);
}

simdev::Profile DeviceMachineTest::Q6WithAudioInterface() {
    simdev::Profile profile = LoadShippedProfile("quillon_q6_uac2_hs.json");
    SetDeviceString(profile, kQ6Instance, u"InterfaceGUID", kAudioGuid);
    return profile;
}

// Its asserts return only from this helper, so a caller must wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well, as PlugAndOpen does.
void DeviceMachineTest::PlugWithInterface(const simdev::Profile& profile, usbsim::Port*& port,
                                          ZivIduroDevice*& device, std::u16string& link) {
    port = &Plug(profile);
    device = DeviceOf(*port);
    ASSERT_NE(device, nullptr);
    link = AudioInterfaceLink(*port);
    ASSERT_FALSE(link.empty());
}

// The user handle is closed and the process destroyed before the base teardown shuts the machine
// down.
void DeviceUserTest::TearDown() {
    if (process_ != nullptr) {
        simk::CloseUserHandle(process_, h_);
        simk::DestroyProcess(process_);
        process_ = nullptr;
    }
    DeviceMachineTest::TearDown();
}

void DeviceUserTest::PlugAndOpen(const simdev::Profile& profile) {
    ASSERT_NO_FATAL_FAILURE(PlugWithInterface(profile, port_, device_, link_));
    process_ = simk::CreateProcess("faderdeck.exe");
    ASSERT_EQ(simk::OpenDeviceInterface(process_, link_, &h_), STATUS_SUCCESS);
}

// Returns STATUS_NO_SUCH_DEVICE when no KS child exists. Otherwise it routes the recording
// driver's IRPs to the child's device object and lets the machine settle for 50 ms before
// returning the bind's status.
NTSTATUS DeviceMachineTest::BindToChild(ZivIduroDevice* device, kstest::RecordingKsDriver& ks) {
    KsChildDevice* child = KsChildOf(device);
    if (child == nullptr) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT target = child->DeviceObject();
    const NTSTATUS status = ks.Bind([target](PIRP irp) { return IoCallDriver(target, irp); });
    machine_->Settle(50 * simk::kTicksPerMs);
    return status;
}

}  // namespace devtest
