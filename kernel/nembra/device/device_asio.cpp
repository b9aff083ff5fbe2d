// The USB audio device's side of the ASIO instance bindings, and the
// driver's started devices as the instances see them.
#include <driver_object.h>
#include <nembra_ioctl.h>

#include "ziv_iduro_device.h"

namespace {

// The driver's device list, in order, and the notification of every open
// handle of every device on it.
class DriverAsioDevices final : public AsioDeviceSet {
public:
    explicit DriverAsioDevices(PEPROCESS skip) : list_(TheDriver()->m_deviceList), skipProcess_(skip) {}

    AsioDeviceBinding* FirstAsioDevice() override { return Binding(list_.first); }
    AsioDeviceBinding* NextAsioDevice(AsioDeviceBinding* device) override {
        return Binding(list_.Next(static_cast<ZivIduroDevice::AsioSide*>(device)->device));
    }
    void BroadcastAsioNotification(u32 category, u32 event, u32 instanceIndex) override {
        DeviceNotification notification{};
        notification.Category = category;
        notification.Event = event;
        notification.PayloadSize = sizeof instanceIndex;
        RtlCopyMemory(notification.Payload, &instanceIndex, sizeof instanceIndex);
        for (void* p = list_.first; p != nullptr; p = list_.Next(p)) {
            static_cast<ZivIduroDevice*>(p)->PostNotification(notification, skipProcess_);
        }
    }

private:
    static AsioDeviceBinding* Binding(void* device) {
        return device != nullptr ? &static_cast<ZivIduroDevice*>(device)->m_asio : nullptr;
    }
    IntrusiveList& list_;
    PEPROCESS skipProcess_;
};

}  // namespace

bool ZivIduroDevice::AsioSide::HasAsioStreaming() {
    return device->m_runMode == kRunModeAudio && device->m_audioFunction.Created() &&
           (device->m_audioFunction.InTerminalStream() != nullptr ||
            device->m_audioFunction.OutTerminalStream() != nullptr);
}

bool ZivIduroDevice::AsioSide::AllowsAsioInstance(u32 index) { return device->IsAsioInstanceAllowed(index); }

const WCHAR* ZivIduroDevice::AsioSide::AsioIdentity() {
    return device->m_identityString.IsEmpty() ? u"" : device->m_identityString.buffer;
}

u32 ZivIduroDevice::AsioSide::AsioDsdFactor() {
    return device->m_audioFunction.DsdMode() ? device->m_streaming.dsdFactor : 0;
}

// Streaming starts again at the current rate; the kernel-streaming filters
// go first while kernel-streaming users exist and come back after a
// successful activation.
XSTATUS ZivIduroDevice::AsioSide::RestartForAsio() {
    // The device's own start binds its instance before it activates
    // streaming: that activation takes the instance as it is.
    if (starting) return XSTATUS_SUCCESS;
    StreamingEngine& engine = device->m_streaming;
    const bool filtersDeleted = engine.ksUsers > 0;
    if (filtersDeleted) {
        for (KsHostService* host = engine.ksHosts.First(); host != nullptr; host = engine.ksHosts.NextOf(host)) {
            host->DestroyKsFilters();
        }
    }
    engine.StopStreaming();
    const XSTATUS status = engine.ActivateStreaming(device->m_audioFunction.CurrentRate());
    if (status == XSTATUS_SUCCESS && filtersDeleted) {
        for (KsHostService* host = engine.ksHosts.First(); host != nullptr; host = engine.ksHosts.NextOf(host)) {
            host->CreateKsFilters();
        }
    }
    return status;
}

void ZivIduroDevice::AssignAsioInstances() {
    DriverAsioDevices devices(nullptr);
    AssignAsioInstancesToDevices(TheDriver()->m_asioInstanceList, &devices);
}

XSTATUS ZivIduroDevice::SetPreferredAsioDevice(u32 instanceIndex) {
    DriverAsioDevices devices(IoGetCurrentProcess());
    return ::SetPreferredAsioDevice(TheDriver()->m_asioInstanceList, &devices, &m_asio, instanceIndex);
}

XSTATUS ZivIduroDevice::ClearPreferredAsioDevice(u32 instanceIndex) {
    DriverAsioDevices devices(IoGetCurrentProcess());
    return ::ClearPreferredAsioDevice(TheDriver()->m_asioInstanceList, &devices, instanceIndex);
}

XSTATUS ZivIduroDevice::SetAsioBufferSize(u32 instanceIndex, u32 rate, u32 size, const u32* options,
                                          StreamingClient* caller) {
    AsioInstance* instance = FindAsioInstance(TheDriver()->m_asioInstanceList, instanceIndex);
    if (rate == 0 || instance == nullptr) return XSTATUS_INVALID_PARAMETER;
    DriverAsioDevices devices(IoGetCurrentProcess());
    return instance->SetBufferSize(&devices, rate, size, options, caller);
}

AsioInstance* ZivIduroDevice::StreamingAsioInstance() { return m_asio.current; }
