// Test bench for the driver images as they ship: a simulated machine with its
// USB bus, nembra.sys (and, when asked, nembradsp_mixer.sys as an upper
// filter) installed by path for a shipped device profile, and the device
// plugged into the bus.
//
// What an installer would write for the device is written before the plug:
// the service for the product's hardware id and the device interface classes
// in the device's hardware key.
//
// Two spies look at the images from outside without changing what they do:
// one wraps a driver's DriverUnload to see whether device objects were left
// when it ran; the other wraps a driver's PnP dispatch to trace how an
// IRP_MN_QUERY_INTERFACE travels through the stack (down on entry, up on
// return).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <simkernel.h>
#include <simregistry.h>

#include "dsp_plugin.h"
#include "machine.h"
#include "simdevices/device_model.h"
#include "simdevices/profile.h"
#include "simdevices/usb_plug.h"

namespace e2e {

// A shipped device profile and what the machine makes of it.
struct ShippedDevice {
    const char* file;            // under sim/devices/profiles
    const char16_t* hardwareId;  // USB\VID_xxxx&PID_xxxx, served by nembra
    const char16_t* instanceId;  // serial number string, or the port-based id
    USHORT vendorId;
    USHORT productId;
};
// Both shipped profiles: the class 2.0 high-speed and the class 1.0
// full-speed product.
const std::vector<ShippedDevice>& ShippedDevices();

inline const std::u16string kNembraService = u"nembra";
inline const std::u16string kDspService = u"nembradsp_mixer";
inline const std::string kNembraModule = "nembra.sys";
inline const std::string kDspModule = "nembradsp_mixer.sys";

// Device interface classes the installer writes for the device.
inline const std::u16string kAudioInterfaceGuid = u"{6c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f}";
inline const std::u16string kDfuInterfaceGuid = u"{6c1d2e40-4a5b-4c6d-8e7f-9a0b1c2d3e4f}";  // first field + 1
inline const std::u16string kOptionalInterfaceGuid = u"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}";
// The identity class nembra registers for every device and never enables.
inline const std::u16string kIdentityInterfaceGuid = u"{3a5b7c1e-9d24-4f6a-b8e3-51c0d2a47f96}";

// ---------------------------------------------------------------------------
// DriverUnload spy

struct UnloadCall {
    std::string module;
    bool deviceObjectsLeft;  // the driver still had device objects when its unload ran
};
// Wraps the driver object's DriverUnload; the original still runs.
void SpyOnUnload(PDRIVER_OBJECT driver);
std::vector<UnloadCall> UnloadCalls();
void ResetUnloadSpy();

// ---------------------------------------------------------------------------
// IRP_MN_QUERY_INTERFACE trace

struct QueryHop {
    PDEVICE_OBJECT device;
    bool leaving;            // false: the dispatch was entered; true: it returned
    NTSTATUS status;         // entering: IoStatus.Status as it came; leaving: the dispatch's result
    const GUID* interfaceType;
    USHORT size;
    USHORT version;
    PINTERFACE buffer;
};
// Wraps the driver object's PnP dispatch while the trace is on; every other
// minor passes straight through.
void TraceQueryInterface(PDRIVER_OBJECT driver);
// Puts every wrapped dispatch back.
void StopQueryTrace();
std::vector<QueryHop> QueryHops();

// ---------------------------------------------------------------------------
// The plug-in query, as nembra sends it at device start

// Sends IRP_MN_QUERY_INTERFACE for GUID_DSP_PLUGIN_INTERFACE to the top of
// the PDO's stack from a new system thread at PASSIVE_LEVEL (a synchronous
// FSD request, IoStatus preset to STATUS_NOT_SUPPORTED) and waits on the
// simulated machine for its answer. *senderIrql gets the IRQL it ran at.
NTSTATUS QueryPluginInterface(PDEVICE_OBJECT pdo, USHORT size, USHORT version, DspPluginInterfaceRecord* record,
                              KIRQL* senderIrql = nullptr);

// A host that keeps no values: reads answer "not found", writes are counted.
class NullPluginHost final : public DspPluginHost {
public:
    ULONG GetVersion() override { return DSP_PLUGIN_VERSION; }
    XSTATUS SetValue(const WCHAR* name, const void* data, ULONG length) override;
    XSTATUS GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* lengthRead) override;
    int writes = 0;
    int reads = 0;
};

// ---------------------------------------------------------------------------
// The machine

class ImageMachineTest : public ::testing::Test {
protected:
    void TearDown() override;

    // A fresh machine with its USB bus (the earlier one, if any, is shut
    // down and checked first).
    void Boot();
    // nembra for the device's hardware id, and the interface classes in the
    // device's hardware key.
    void InstallNembra(const ShippedDevice& device);
    // nembradsp_mixer as an upper filter of the device.
    void InstallDspFilter(const ShippedDevice& device);
    usbsim::Port& Plug(const ShippedDevice& device);
    void Unplug(usbsim::Port& port) { usb_->Unplug(port); }
    // Removes the USB bus, shuts the machine down and returns what was still
    // held (pool per tag and module, drivers with device objects).
    std::vector<std::string> PowerOff();

    sim::DeviceNode* NodeOf(usbsim::Port& port) { return machine_->Node(port.Pdo()); }
    // Interfaces registered for the PDO, by class GUID text -> enabled.
    std::map<std::u16string, bool> InterfacesOf(PDEVICE_OBJECT pdo) const;
    // Pool a driver image still holds, per tag.
    static std::map<std::string, std::size_t> PoolOf(const std::string& module) {
        return simk::OutstandingPoolByTag(module);
    }
    // Error-log texts since the last call, in order.
    static std::vector<std::u16string> TakeLogTexts();
    // The transcript since the last call, as "device MAJOR MINOR(detail) -> status".
    std::vector<std::string> TakeTranscript();
    // Whether the driver's service has been unloaded by now ("unload <name>").
    bool Unloaded(const std::u16string& service) const;

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<simdev::UsbBus> usb_;
    std::shared_ptr<simdev::DeviceModel> model_;
};

}  // namespace e2e
