// The one process-wide object behind every export of nembraapi: the API
// lock, the enumerator of nembra's interfaces, the table that turns open
// devices into 32-bit handles and the "custom.ini" configuration (loaded on
// first need). Built with the library's static objects, destroyed with them.
//
// Exports are written with the two helpers at the end of this header:
//
//   NEMBRAAPI NEMBRA_STATUS NEMBRA_GetX(NEMBRA_HANDLE h, T* out) {
//       if (out == nullptr) return XSTATUS_INVALID_PARAMETER;   // arguments first
//       *out = T{};                                            // "zeroed first" outputs
//       return WithOpenDevice(h, [&](NembraDevice& device) {   // lock, handle, open
//           return device.Ioctl(IOCTL_..., nullptr, 0, out, sizeof *out);
//       });
//   }
//
// and WithDriverDevice for the exports that talk to the driver as a whole.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <nembra_statistics.h>
#include <xstatus.h>

#include "custom_ini.h"
#include "dfu_worker.h"
#include "firmware_image.h"
#include "nembra_device.h"
#include "wn_pnp_notificator.h"
#include "wnbase.h"

// Open devices by handle: bits 31-16 the generation (1 to 65535), bits 15-0
// the slot. A handle stays valid until it is released or the table cleared;
// the generation counter is never reset, so an old handle is refused until
// its 16-bit generation comes round again.
class DeviceHandleTable {
public:
    static constexpr std::size_t kMaxSlots = 0x10000;

    DeviceHandleTable() = default;
    DeviceHandleTable(const DeviceHandleTable&) = delete;
    DeviceHandleTable& operator=(const DeviceHandleTable&) = delete;

    // A new handle for device, or 0 when the table has kMaxSlots slots (even
    // with free ones among them) or memory runs out.
    std::uint32_t Allocate(NembraDevice* device);
    // Frees the handle's slot when it holds exactly this handle, and drops
    // device from the set; true when the device was in it.
    bool Release(NembraDevice* device, std::uint32_t handle);
    // Frees every slot and destroys every device (which closes it).
    void Clear();
    // The device of a valid handle, else null.
    NembraDevice* Lookup(std::uint32_t handle) const;

    std::size_t SlotCount() const { return slots_.size(); }
    std::size_t DeviceCount() const { return devices_.size(); }

private:
    struct Slot {
        std::uint32_t handle;  // 0: free
        // A used slot's device; a free slot's next free index.
        union {
            NembraDevice* device;
            std::uint64_t nextFree;
        };
    };
    void FreeSlot(std::size_t index);

    std::vector<Slot> slots_;
    std::set<NembraDevice*> devices_;
    std::uint64_t freeHead_ = 0;  // == slots_.size() when no slot is free
    std::uint32_t generation_ = 0;
};

// Where the library passes on a device arrival or removal of the configured
// interface class; all zero while no PnP registration is active.
struct PnpNotificationTarget {
    HANDLE arrivalEvent;
    HANDLE removalEvent;
    HWND window;
    std::uint32_t message;
};

class NembraDriverApi {
public:
    NembraDriverApi();
    ~NembraDriverApi();
    NembraDriverApi(const NembraDriverApi&) = delete;
    NembraDriverApi& operator=(const NembraDriverApi&) = delete;

    CRITICAL_SECTION* Lock() { return &lock_; }
    NembraEnumerator& Enumerator() { return enumerator_; }
    DeviceHandleTable& Handles() { return handles_; }
    // Enumerated while the enumerator holds a device information set.
    bool IsEnumerated() const { return enumerator_.HasSet(); }

    // Under the API lock: loads "custom.ini" unless it is loaded; 0, or the
    // reader's failure (a later call tries again).
    std::uint32_t LoadConfiguration();
    const CustomIniConfig& Configuration() const { return config_; }

    void SetInstance(HINSTANCE instance) { instance_ = instance; }
    HINSTANCE Instance() const { return instance_; }

    // Process detach: tells the library's threads to end and returns at once
    // (the loader lock is held; nothing here may wait for a thread).
    // processExit: the process is exiting, and its other threads are gone.
    void SignalStopOnUnload(bool processExit);

    // Under the API lock: a new device opened at an enumerated position and
    // its handle.
    std::uint32_t OpenAtPosition(std::uint32_t position, std::uint32_t* handle);

    // Firmware update: the image the program loaded and the worker of the
    // update run (both under the API lock).
    nembra::FirmwareImage& Firmware() { return firmware_; }
    NembraDfuWorker& DfuWorker() { return dfuWorker_; }
    // Under the API lock: the DeviceStatistics buffer of
    // NEMBRA_QueryDeviceStatistics, allocated zeroed on first use and kept
    // until the object goes; null when the allocation fails.
    DeviceStatistics* StatisticsBuffer();
    // Plug and Play notification (driver_api_pnp.cpp). Register and
    // unregister exclude each other through their own lock; the device-change
    // handler takes only the target lock, never the API lock, so unregister
    // stops the notification thread outside the API lock without waiting
    // for anyone who waits for it.
    std::uint32_t RegisterPnpNotification(HANDLE arrivalEvent, HANDLE removalEvent, HWND window,
                                          std::uint32_t message);
    void UnregisterPnpNotification();
    void OnDeviceChange(std::uint32_t eventType, DEV_BROADCAST_HDR* header);
    // Detach: nothing is passed on any more and the thread is told to end
    // (at a process's exit: the thread has ended).
    void SignalPnpStop(bool processExit);

private:
    CRITICAL_SECTION lock_;
    NembraEnumerator enumerator_;
    DeviceHandleTable handles_;
    CustomIniConfig config_;
    HINSTANCE instance_ = nullptr;
    nembra::FirmwareImage firmware_;
    NembraDfuWorker dfuWorker_;
    std::unique_ptr<DeviceStatistics> statistics_;  // see StatisticsBuffer()

    // Plug and Play notification. The notificator comes last: it is
    // destroyed first, while the target and its lock still exist.
    WnCriticalSection pnpRegistrationLock_;
    WnCriticalSection pnpTargetLock_;
    PnpNotificationTarget pnpTarget_{};
    std::atomic<bool> pnpUnloading_{false};
    WnPnPNotificatorCallbackForwarderT<NembraDriverApi> pnpForwarder_{this, &NembraDriverApi::OnDeviceChange};
    WnPnPNotificator pnpNotificator_;
};

// The library's API object.
NembraDriverApi& NembraApi();

// Per-device export: under the API lock, the device of a valid handle
// (XSTATUS_INVALID_HANDLE) is handed to body; body's status is returned.
template <typename Body>
std::uint32_t WithDevice(std::uint32_t handle, Body&& body) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    NembraDevice* device = api.Handles().Lookup(handle);
    if (device == nullptr) return XSTATUS_INVALID_HANDLE;
    return body(*device);
}

// The same for a device that must be open (XSTATUS_NOT_OPENED).
template <typename Body>
std::uint32_t WithOpenDevice(std::uint32_t handle, Body&& body) {
    return WithDevice(handle, [&](NembraDevice& device) -> std::uint32_t {
        if (!device.IsOpen()) return XSTATUS_NOT_OPENED;
        return body(device);
    });
}

// Driver-wide export: under the API lock, once enumerated
// (XSTATUS_ENUM_REQUIRED), a device opened for the call on position 0 with
// the handshake (its failure is returned: XSTATUS_INVALID_INDEX with no
// interface present) is handed to body, then closed. The handle table is
// not touched.
template <typename Body>
std::uint32_t WithDriverDevice(Body&& body) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    if (!api.IsEnumerated()) return XSTATUS_ENUM_REQUIRED;
    NembraDevice device;
    if (std::uint32_t status = device.Open(api.Enumerator(), 0)) return status;
    std::uint32_t status = device.IsOpen() ? body(device) : XSTATUS_NOT_OPENED;
    device.Close();
    return status;
}
