// The API object, the handle table, and the exports that enumerate, open
// and close devices.
#include "driver_api.h"

#include <cstring>
#include <new>

#include "nembraapi.h"

// ---------------------------------------------------------------------------
// Handle table

void DeviceHandleTable::FreeSlot(std::size_t index) {
    // Pushes the slot onto the free list: handle 0 marks it free, and nextFree shares storage with
    // device, so the slot's device pointer is overwritten here.
    slots_[index].handle = 0;
    slots_[index].nextFree = freeHead_;
    freeHead_ = index;
}

// The handle is built from freeHead_ before the slot is taken, so a reused slot and an appended
// one (where freeHead_ equals slots_.size()) both get their own index.
std::uint32_t DeviceHandleTable::Allocate(NembraDevice* device) {
    if (slots_.size() >= kMaxSlots) return 0;
    ++generation_;
    // Skips generation 0 so that no handle is ever 0: for example, 0xFFFF is incremented to
    // 0x10000, whose low half is 0, and then to 0x10001, giving generation 1.
    if ((generation_ & 0xFFFF) == 0) ++generation_;
    const std::uint32_t handle = ((generation_ & 0xFFFF) << 16) | static_cast<std::uint32_t>(freeHead_ & 0xFFFF);
    bool added = false;
    // Both the set insertion and push_back can throw bad_alloc; the catch removes a device the set
    // just gained, and the table is left as it was except that generation_ has moved on.
    try {
        added = devices_.insert(device).second;
        if (freeHead_ < slots_.size()) {
            Slot& slot = slots_[freeHead_];
            freeHead_ = slot.nextFree;
            slot.handle = handle;
            slot.device = device;
        } else {
            Slot slot;
            slot.handle = handle;
            slot.device = device;
            slots_.push_back(slot);
            // Restores the invariant that freeHead_ equals slots_.size() when no slot is free.
            freeHead_ = slots_.size();
        }
    } catch (const std::bad_alloc&) {
        if (added) devices_.erase(device);
        return 0;
    }
    return handle;
}

// The device is dropped from the set even when the handle does not match its slot; the device is
// not deleted here, which is left to the caller.
bool DeviceHandleTable::Release(NembraDevice* device, std::uint32_t handle) {
    const std::size_t index = handle & 0xFFFF;
    if (handle != 0 && index < slots_.size() && slots_[index].handle == handle) FreeSlot(index);
    return devices_.erase(device) != 0;
}

// Each device is taken out of the set before its slots are freed and it is deleted, so the loop
// ends once the set is empty; every slot is scanned once per device.
void DeviceHandleTable::Clear() {
    while (!devices_.empty()) {
        NembraDevice* device = *devices_.begin();
        devices_.erase(devices_.begin());
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].handle != 0 && slots_[i].device == device) FreeSlot(i);
        delete device;
    }
}

NembraDevice* DeviceHandleTable::Lookup(std::uint32_t handle) const {
    const std::size_t index = handle & 0xFFFF;
    // A handle from a freed slot is refused because the slot now holds 0 or a handle with a
    // different generation.
    if (handle == 0 || index >= slots_.size() || slots_[index].handle != handle) return nullptr;
    return slots_[index].device;
}

// ---------------------------------------------------------------------------
// API object

NembraDriverApi::NembraDriverApi() { InitializeCriticalSection(&lock_); }

NembraDriverApi::~NembraDriverApi() {
    // Devices are deleted while the API lock still exists.
    handles_.Clear();
    DeleteCriticalSection(&lock_);
}

NembraDriverApi& NembraApi() {
    static NembraDriverApi api;
    return api;
}

namespace {
// Built with the library's static objects, before DllMain runs.
[[maybe_unused]] NembraDriverApi& g_apiAtLoad = NembraApi();
}  // namespace

std::uint32_t NembraDriverApi::LoadConfiguration() {
    if (config_.IsLoaded()) return 0;
    // Nothing is marked loaded on failure, so the next export tries to load again.
    return config_.Load(instance_);
}

void NembraDriverApi::SignalStopOnUnload(bool processExit) {
    // End the DFU run: tell the firmware-update worker to stop (signal only;
    // its thread is not waited for here).
    dfuWorker_.SignalAbort();

    // Unregister PnP notification: tell the notification thread to quit
    // (signal only; it is not waited for here).
    SignalPnpStop(processExit);
}

// On any failure the new device is deleted and *handle is left untouched; callers zero it
// beforehand.
std::uint32_t NembraDriverApi::OpenAtPosition(std::uint32_t position, std::uint32_t* handle) {
    auto* device = new (std::nothrow) NembraDevice;
    if (device == nullptr) return XSTATUS_NO_MEMORY;
    if (std::uint32_t status = device->Open(enumerator_, position)) {
        delete device;
        return status;
    }
    std::uint32_t newHandle = handles_.Allocate(device);
    if (newHandle == 0) {
        delete device;
        return XSTATUS_NO_RESOURCES;
    }
    *handle = newHandle;
    return 0;
}

// ---------------------------------------------------------------------------
// Exports

NEMBRAAPI NEMBRA_STATUS NEMBRA_EnumerateDevices(void) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    // Re-enumerating closes and deletes every open device, so every handle given out before
    // becomes invalid.
    api.Handles().Clear();
    // The configuration supplies the interface GUID to enumerate, so it must be loaded first.
    if (std::uint32_t status = api.LoadConfiguration()) return status;
    return api.Enumerator().Enumerate(api.Configuration().InterfaceGuid(), true);
}

NEMBRAAPI uint32_t NEMBRA_GetDeviceCount(void) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    return api.Enumerator().DeviceCount();
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_OpenDeviceByIndex(uint32_t index, NEMBRA_HANDLE* handle) {
    if (handle == nullptr) return XSTATUS_INVALID_PARAMETER;
    *handle = 0;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    if (!api.IsEnumerated()) return XSTATUS_ENUM_REQUIRED;
    if (index >= api.Enumerator().DeviceCount()) return XSTATUS_INVALID_INDEX;
    return api.OpenAtPosition(index, handle);
}

// Only the text after the first '#' is used, as an instance id: for "abc#XYZ" the lookup is for
// L"XYZ".
NEMBRAAPI NEMBRA_STATUS NEMBRA_OpenDeviceByChannelIdString(const char* channelId, NEMBRA_HANDLE* handle) {
    if (channelId == nullptr || handle == nullptr) return XSTATUS_INVALID_PARAMETER;
    *handle = 0;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    if (!api.IsEnumerated()) return XSTATUS_ENUM_REQUIRED;
    const char* hash = std::strchr(channelId, '#');
    if (hash == nullptr) return XSTATUS_INVALID_PARAMETER;
    WCHAR instanceId[512];
    WnStrCpyAToW(instanceId, 512, hash + 1);
    std::uint32_t position = 0;
    std::uint32_t error = api.Enumerator().FindByInstanceId(instanceId, &position);
    if (error == ERROR_NOT_FOUND) return XSTATUS_OBJECT_NOT_FOUND;
    // Any other enumerator error is returned unchanged rather than as an XSTATUS code.
    if (error != 0) return error;
    return api.OpenAtPosition(position, handle);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_CloseDevice(NEMBRA_HANDLE handle) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    NembraDevice* device = api.Handles().Lookup(handle);
    if (device == nullptr) return XSTATUS_INVALID_HANDLE;
    // The handle is released before the device is closed and deleted, so the table never refers to
    // a freed device.
    api.Handles().Release(device, handle);
    device->Close();
    delete device;
    return 0;
}
