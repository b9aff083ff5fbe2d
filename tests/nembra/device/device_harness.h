// Test bench of the USB audio device object: a simulated machine with its
// USB bus, nembra's driver object and device object built into the test as
// an in-process driver, and device models made from the shipped profiles or
// from descriptors built here.
//
// The driver's AddDevice creates a RecordingDevice: the real device object,
// which also keeps the audio control interrupt messages its handlers
// received, in order, and how long each of its stops took.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <simregistry.h>

#include "child_ks.h"
#include "machine.h"
#include "simdevices/device_model.h"
#include "simdevices/profile.h"
#include "simdevices/usb_plug.h"
#include "ziv_iduro_device.h"

namespace kstest {
class RecordingKsDriver;
}

namespace devtest {

using simdev::Bytes;

class RecordingDevice : public ZivIduroDevice {
public:
    void OnStopDevice() override;
    void OnUac1StatusInterrupt(const u8* message) override;
    void OnUac2InterruptMessage(const u8* message) override;
};

// Messages every RecordingDevice received: {class, bytes}.
struct ReceivedMessage {
    int uacClass;
    Bytes bytes;
};
std::vector<ReceivedMessage>& Received();
// When set, a RecordingDevice also hands every message on to the device's
// own reactions (reset by SetUp).
bool& ForwardInterrupts();
// Simulated time each stop of any RecordingDevice took, in order.
std::vector<simk::Ticks>& StopDurations();

// Instance ids of the shipped Q6 (its serial number string) and Q2 (the
// hub's port id, no serial number), and the audio interface class the tests
// give their devices as InterfaceGUID.
inline const std::u16string kQ6Instance = u"QA6-000123";
inline const std::u16string kQ2Instance = u"6&1A2B3C4D&0&1";
inline const std::u16string kAudioGuid = u"{5A0B1C2D-3E4F-4A5B-8C6D-7E8F90A1B2C3}";

extern "C" NTSTATUS TestNembraDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

simdev::Profile LoadShippedProfile(const std::string& file);
// A configuration block: header (wTotalLength and bNumInterfaces filled in)
// and body.
Bytes ConfigurationBlock(const std::vector<Bytes>& body);
Bytes InterfaceDescriptor(u8 number, u8 alternate, u8 endpoints, u8 cls, u8 subClass, u8 protocol);
// DFU functional descriptor of `length` bytes (7 or 9 for a valid one).
Bytes DfuFunctional(u8 length, u8 attributes, u16 bcdDfu);

// The 32-bit settings (alternate setting 3) of both directions of a Q6
// profile become DSD in 32-bit containers (the DSD twins of the 16- and
// 24-bit formats); with `dsd64Out` playback's becomes DSD in 64-bit
// containers instead.
void MakeDsdTwins(simdev::Profile& profile, bool dsd64Out);

// The streaming interfaces and input terminals of a Q6 profile carry
// `channels` channels (the 32-bit settings become 24 bits in 3 bytes), each
// data endpoint the largest packet of 192 kHz that fits a high-speed
// microframe.
void MakeWide(simdev::Profile& profile, u8 channels);

// The device's kernel-streaming child, or null.
KsChildDevice* KsChildOf(ZivIduroDevice* device);

// A request's outcome as the caller sees it.
struct Answer {
    u32 status;
    ULONG_PTR information;
    std::vector<u8> bytes;  // the caller's output buffer after the request
};

// Sends the device I/O control request from the process with the input
// copied into its memory and an output buffer of outLength bytes filled
// with 0x5A, or holding `outData` (the data stage of an OUT control
// request; its size is then the output length).
Answer SendIoControl(PEPROCESS process, HANDLE h, u32 code, const void* input, u32 inLength, u32 outLength,
                     const Bytes* outData = nullptr);

class DeviceMachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh machine for the next row of a table: the fixture's own
    // TearDown and SetUp run again.
    void Restart() {
        TearDown();
        SetUp();
    }
    // Connects the model (nembra serves both shipped products) and waits
    // until PnP is idle.
    usbsim::Port& Plug(const simdev::Profile& profile);
    void Unplug(usbsim::Port& port) { usb_->Unplug(port); }
    // Plug, then the device object above the port and the symbolic link of
    // its enabled audio interface (see AudioInterfaceLink); a fatal failure
    // when either is missing.
    void PlugWithInterface(const simdev::Profile& profile, usbsim::Port*& port, ZivIduroDevice*& device,
                           std::u16string& link);
    // The device object above the port's PDO, or null.
    ZivIduroDevice* DeviceOf(usbsim::Port& port);
    sim::DeviceNode* NodeOf(usbsim::Port& port) { return machine_->Node(port.Pdo()); }
    // The shipped Q6 profile, its instance given the tests' audio interface
    // class as InterfaceGUID.
    simdev::Profile Q6WithAudioInterface();
    // Device key path of the node (for values set before plugging: the
    // instance path is USB\VID_xxxx&PID_yyyy\<serial or port id>).
    static std::u16string DeviceKeyPath(const simdev::Profile& profile, const std::u16string& instance);
    void SetDeviceDword(const simdev::Profile& profile, const std::u16string& instance, const std::u16string& subkey,
                        const std::u16string& name, ULONG value);
    void SetDeviceString(const simdev::Profile& profile, const std::u16string& instance, const std::u16string& name,
                         const std::u16string& value);
    std::optional<simreg::Value> DeviceValue(const simdev::Profile& profile, const std::u16string& instance,
                                             const std::u16string& subkey, const std::u16string& name);
    // Error-log texts since the last call (or SetUp), in order.
    std::vector<simk::ErrorLogRecord> TakeLog();
    std::vector<std::u16string> TakeLogTexts();
    std::vector<simpnp::InterfaceRecord> InterfacesOf(usbsim::Port& port);
    // Symbolic link of the port's enabled interface of the audio class the
    // tests give their devices as InterfaceGUID, or empty.
    std::u16string AudioInterfaceLink(usbsim::Port& port);
    // Binds `ks` to the device's kernel-streaming child through the child's
    // device object, then lets the connect work item run;
    // STATUS_NO_SUCH_DEVICE when the device has no such child.
    NTSTATUS BindToChild(ZivIduroDevice* device, kstest::RecordingKsDriver& ks);

    // Set before SetUp: the machine's clock follows wall time (benchmarks
    // that time the code's own path on the machine's clock).
    bool realTimeMachine_ = false;
    // Set before SetUp: the machine's performance-counter frequency (0: the
    // kernel's own).
    std::int64_t performanceFrequency_ = 0;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<simdev::UsbBus> usb_;
    std::shared_ptr<simdev::DeviceModel> model_;
};

// A started device and one handle on its audio interface, opened by a user
// program of the machine ("faderdeck.exe") as the control panel opens it.
class DeviceUserTest : public DeviceMachineTest {
protected:
    void TearDown() override;

    // PlugWithInterface, then the program's process and its handle.
    void PlugAndOpen(const simdev::Profile& profile);

    usbsim::Port* port_ = nullptr;
    ZivIduroDevice* device_ = nullptr;
    std::u16string link_;
    PEPROCESS process_ = nullptr;
    HANDLE h_ = nullptr;
};

}  // namespace devtest
