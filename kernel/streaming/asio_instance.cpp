/*
 * Creates the driver's ASIO instances and answers their buffer-size questions, then binds each
 * instance to at most one device. Creation must run in order: ReadSettings reads the limits and
 * the mode, LoadMapping then builds the mapping from those limits, and ReadPreferredSizes checks
 * the multiply size against that mapping. The size, range, list and depth queries all branch on
 * bufferSizeMode: a constant size, a predefined table per rate, or a mapping size scaled by
 * AsioRateFactor. SetBufferSize and the preferred-device functions save their choice under
 * PersistentState through InstanceWriter. They then restart devices, reset clients and broadcast a
 * notification; AssignAsioInstancesToDevices redoes the whole binding on each call.
 */
#include "asio_instance.h"

#include "asio_client.h"

#include <errors.h>
#include <nembra_ioctl.h>

#include <new>

namespace {

constexpr u32 kPreferredDeviceChars = 1024;  // PrefAsioDevice, terminator included
// Bounds a stored constant-mode size must meet to be taken at all; whether it fits the mapping is
// checked later, in ClampedConstantSize.
constexpr u32 kConstantSizeLowest = 8;
constexpr u32 kConstantSizeHighest = 262144;
constexpr u32 kHighestWorkerPriority = 31;

// Caps a 64-bit product at the u32 maximum instead of letting it wrap; 0x100000000 becomes
// 0xFFFFFFFF. Every product of a size with a rate or DSD factor goes through it.
u32 Saturate(u64 value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(value); }

// A value of a key pair: PersistentState first, then Parameters. False when
// neither side has it with the right type.
bool ReadPairDword(const DriverKeyPair& keys, const WCHAR* name, u32* value) {
    if (keys.persistentState != nullptr && NT_SUCCESS(ReadRegistryDword(keys.persistentState, name, value))) {
        return true;
    }
    return keys.parameters != nullptr && NT_SUCCESS(ReadRegistryDword(keys.parameters, name, value));
}

// ReadPairDword for a value the code takes only within [low, high]: one
// outside keeps *value and is written to the driver's event log.
bool ReadPairDwordInRange(const DriverKeyPair& keys, const WCHAR* name, u32 low, u32 high, u32* value,
                          PDRIVER_OBJECT logObject) {
    // Only the Parameters side of the pair is consulted here; the PersistentState key is not read.
    return keys.parameters != nullptr &&
           NT_SUCCESS(ReadRegistryDwordInRange(keys.parameters, name, low, high, value, logObject));
}

// Exact, case-sensitive comparison of two terminated strings. A null on either side never matches,
// not even another null. The loop stops at the first difference, so "ab" against "abc" fails at
// index 2 (0 against 'c') without reading past either string.
bool SameString(const WCHAR* a, const WCHAR* b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != 0 || *b != 0; ++a, ++b) {
        if (*a != *b) return false;
    }
    return true;
}

// Writes to (or deletes from) Settings\AsioInstance%d of PersistentState,
// creating the keys. Write failures are not reported.
class InstanceWriter {
public:
    // Opens the Settings\AsioInstance%d pair for writing. Set and Delete test
    // instance_.persistentState, so when that key did not open every write is silently dropped.
    InstanceWriter(PDRIVER_OBJECT driverObject, u32 index) {
        driverKeys_.driverObject = driverObject;
        OpenAsioInstanceKeys(&driverKeys_, &instance_, WIDE("Settings"), index, true, true);
    }
    // Both pairs are closed however the writer is left, the instance keys first.
    ~InstanceWriter() {
        instance_.Close();
        driverKeys_.Close();
    }
    InstanceWriter(const InstanceWriter&) = delete;
    InstanceWriter& operator=(const InstanceWriter&) = delete;

    void Dword(const WCHAR* name, u32 value) { Set(name, REG_DWORD, &value, sizeof(value)); }
    // An empty string is not written, so the stored value keeps whatever it held before.
    void String(const WCHAR* name, const PoolWideString& text) {
        if (!text.IsEmpty()) Set(name, REG_SZ, text.buffer, text.sizeBytes);
    }
    void Delete(const WCHAR* name) {
        if (instance_.persistentState == nullptr) return;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        ZwDeleteValueKey(instance_.persistentState, &valueName);
    }

private:
    void Set(const WCHAR* name, ULONG type, const void* data, u32 bytes) {
        if (instance_.persistentState == nullptr) return;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        ZwSetValueKey(instance_.persistentState, &valueName, 0, type, const_cast<void*>(data), bytes);
    }

    DriverKeyPair driverKeys_{};
    DriverKeyPair instance_{};
};

}  // namespace

// Doubles the factor while halving the rate until the rate is at most 48000. So 44100 and 48000
// give 1, 88200 and 96000 give 2, 192000 gives 4, 352800 gives 8, and 0 gives 1. The division
// truncates, so 96001 also gives 2.
u32 AsioRateFactor(u32 rate) {
    u32 k = 1;
    while (rate > 48000) {
        k *= 2;
        rate /= 2;
    }
    return k;
}

// ---- Creation ----------------------------------------------------------------

AsioInstance::AsioInstance(PDRIVER_OBJECT driver, u32 instanceIndex)
    : driverLink{},
      driverObject(driver),
      index(instanceIndex),
      startedClientCount(0),
      previousDevice(nullptr),
      chosenDevice(nullptr),
      bindingChanged(0),
      bufferSizeMode(kAsioSizeMultiply),
      multiplySize(512),
      constantSize(512),
      mapping(instanceIndex),
      pcmTable(instanceIndex, false),
      dsdTable(instanceIndex, true),
      workerPriority(26),
      reportSingleSize(0),
      sharing(1),
      ksSharing(1),
      safeMode(1),
      additionalSafeBuffers(0),
      minOutBuffersPendingSafe(2) {
    // The two intrusive lists are told where the link fields lie inside a client object. The
    // defaults set above stay in force for every value the registry lacks.
    clients.Init(AsioClientInstanceLinkOffset());
    startedClients.Init(AsioClientStartedLinkOffset());
}

// The object lives in zeroed non-paged pool and is built there with placement new; null when the
// allocation fails. It may only be released through Destroy.
AsioInstance* AsioInstance::Create(PDRIVER_OBJECT driverObject, u32 index) {
    void* memory = AllocateZeroedPool(NonPagedPoolNx, sizeof(AsioInstance), pooltag::kGeneral);
    if (memory == nullptr) return nullptr;
    return new (memory) AsioInstance(driverObject, index);
}

// The destructor runs before the memory is freed with the same tag it was allocated with; the
// object must not be touched afterwards.
void AsioInstance::Destroy() {
    this->~AsioInstance();  // frees the tables, the mapping and the string
    ExFreePoolWithTag(this, pooltag::kGeneral);
}

// A value that is absent or of the wrong type keeps its default, and the flags are stored as 0 or
// 1. When the Settings pair cannot be opened the defaults stay and the result is success. The only
// failures returned are a lack of memory and the failure of the predefined tables.
NTSTATUS AsioInstance::ReadSettings() {
    FW_PASSIVE_CODE();
    DriverKeyPair driverKeys{};
    driverKeys.driverObject = driverObject;
    DriverKeyPair keys{};
    NTSTATUS result = STATUS_SUCCESS;
    if (NT_SUCCESS(OpenAsioInstanceKeys(&driverKeys, &keys, WIDE("Settings"), index, false, false))) {
        u32 v = 0;
        if (ReadPairDword(keys, WIDE("ReportSingleAsioBufferSize"), &v)) reportSingleSize = v != 0 ? 1 : 0;
        if (ReadPairDword(keys, WIDE("EnableAsioSharing"), &v)) sharing = v != 0 ? 1 : 0;
        if (ReadPairDword(keys, WIDE("EnableAsioKsSharing"), &v)) ksSharing = v != 0 ? 1 : 0;
        if (ReadPairDword(keys, WIDE("AsioSafeMode"), &v)) safeMode = v != 0 ? 1 : 0;
        // An out-of-range value leaves additionalSafeBuffers unchanged and is logged.
        ReadPairDwordInRange(keys, WIDE("AdditionalBuffersInSafeMode"), 0, kMaxSafeModeBuffers, &additionalSafeBuffers,
                             driverObject);
        if (ReadPairDwordInRange(keys, WIDE("MinOutBuffersPendingInSafeMode"), 0, kMaxSafeModeBuffers, &v,
                                 driverObject)) {
            // A stored 0 becomes 1, so at least one output buffer is kept pending in safe mode.
            minOutBuffersPendingSafe = v == 0 ? 1 : v;
        }
        if (ReadPairDword(keys, WIDE("AsioWorkerThreadPriority"), &v)) {
            // Taken as unsigned: a negative value is a huge one and is capped too.
            workerPriority = static_cast<i32>(v > kHighestWorkerPriority ? kHighestWorkerPriority : v);
        }

        // The value is read into temporary paged memory, and only a non-empty result is copied
        // into the non-paged preferredDevice.
        auto* text = static_cast<WCHAR*>(
            AllocateZeroedPool(PagedPool, kPreferredDeviceChars * sizeof(WCHAR), pooltag::kString));
        if (text == nullptr) {
            result = XSTATUS_NO_MEMORY;
        } else {
            bool found = keys.persistentState != nullptr &&
                         NT_SUCCESS(ReadRegistryString(keys.persistentState, WIDE("PrefAsioDevice"), text,
                                                       kPreferredDeviceChars));
            if (!found && keys.parameters != nullptr) {
                found = NT_SUCCESS(
                    ReadRegistryString(keys.parameters, WIDE("PrefAsioDevice"), text, kPreferredDeviceChars));
            }
            text[kPreferredDeviceChars - 1] = 0;
            // An empty value counts as no preference. If the copy fails, the limits and the mode
            // are skipped below and the function returns XSTATUS_NO_MEMORY.
            if (found && text[0] != 0 && !preferredDevice.Assign(text, NonPagedPoolNx)) result = XSTATUS_NO_MEMORY;
            ExFreePoolWithTag(text, pooltag::kString);
        }
        if (result == STATUS_SUCCESS) {
            // The limits are taken as stored, with no check that lower is at most upper;
            // SetDefault then reports XSTATUS_INVALID_CONFIGURATION when no built-in size fits
            // between them.
            ReadPairDword(keys, WIDE("AsioBufferSizeLowerLimit_48k"), &mapping.lowerLimit48k);
            ReadPairDword(keys, WIDE("AsioBufferSizeUpperLimit_48k"), &mapping.upperLimit48k);
            // Values of 3 or more are ignored, so the mode stays as it was.
            if (ReadPairDword(keys, WIDE("AsioBufferSizeMode"), &v) && v < 3) bufferSizeMode = v;
        }
    }
    keys.Close();
    // The predefined mode always reports one size; its tables are loaded only after the instance
    // keys are closed, through the driver pair that is still open.
    if (result == STATUS_SUCCESS && bufferSizeMode == kAsioSizePredefined) {
        reportSingleSize = 1;
        result = LoadPredefinedTables(&driverKeys);
    }
    driverKeys.Close();
    return result;
}

// A missing Predefined key, or a missing table subkey, leaves that table with only its default
// size, and the result is success. The DSD table is not read once the PCM table has failed.
NTSTATUS AsioInstance::LoadPredefinedTables(DriverKeyPair* driverKeys) {
    DriverKeyPair predefined{};
    OpenAsioInstanceKeys(driverKeys, &predefined, WIDE("Predefined"), index, false, false);
    NTSTATUS result = STATUS_SUCCESS;
    // The installation's tables: the Parameters side only.
    if (predefined.parameters != nullptr) {
        RegistryKey table;
        if (NT_SUCCESS(table.Open(predefined.parameters, WIDE("PredefinedBufferSizesPCM"), kKeyReadAccess))) {
            result = pcmTable.Load(table.Get());
        }
        if (NT_SUCCESS(result) &&
            NT_SUCCESS(table.Open(predefined.parameters, WIDE("PredefinedBufferSizesDSD"), kKeyReadAccess))) {
            result = dsdTable.Load(table.Get());
        }
    }
    predefined.Close();
    return result;
}

// The mapping from the registry comes first. The built-in mapping, cut to the limits read by
// ReadSettings, is used only when the registry gave no entries at all.
XSTATUS AsioInstance::LoadMapping() {
    DriverKeyPair driverKeys{};
    driverKeys.driverObject = driverObject;
    mapping.LoadFromRegistry(&driverKeys);
    driverKeys.Close();
    if (!mapping.Empty()) return XSTATUS_SUCCESS;
    return mapping.SetDefault();
}

// Must run after LoadMapping. In predefined mode the mapping is empty, so HasSize rejects every
// multiply-mode preference and the default of 512 stays.
void AsioInstance::ReadPreferredSizes() {
    DriverKeyPair driverKeys{};
    driverKeys.driverObject = driverObject;
    DriverKeyPair keys{};
    if (NT_SUCCESS(OpenAsioInstanceKeys(&driverKeys, &keys, WIDE("Settings"), index, false, false))) {
        u32 v = 0;
        // The stored size is at 48 kHz and is accepted only if the mapping holds it exactly.
        if (ReadPairDword(keys, WIDE("PrefAsioBufferSizeMultiplyMode_48k"), &v) && mapping.HasSize(v)) {
            multiplySize = v;
        }
        // A constant size is taken at the stream's rate, without division by the rate factor.
        if (ReadPairDword(keys, WIDE("PrefAsioBufferSizeConstantMode"), &v) && v >= kConstantSizeLowest &&
            v <= kConstantSizeHighest) {
            constantSize = v;
        }
    }
    keys.Close();
    driverKeys.Close();
}

// ---- Buffer sizes --------------------------------------------------------------

u32 AsioInstance::GetBufferSizeForRate(u32 dsdFactor, u32 rate) const {
    // A dsdFactor of 0 means PCM. In constant mode the size does not depend on the rate. For DSD
    // the table is searched at rate times factor and the result is turned back into clock-rate
    // samples: at 44100 with factor 64 the lookup rate is 2822400, and a table size of 262144
    // returns 4096. Multiply mode gives 512 at 96000 as 2 × 512 = 1024.
    switch (bufferSizeMode) {
    case kAsioSizeConstant:
        return constantSize;
    case kAsioSizePredefined:
        if (dsdFactor != 0) {
            return dsdTable.GetSizeForRate(Saturate(static_cast<u64>(rate) * dsdFactor)) / dsdFactor;
        }
        return pcmTable.GetSizeForRate(rate);
    default:
        return Saturate(static_cast<u64>(AsioRateFactor(rate)) * multiplySize);
    }
}

// The constant size is brought back to 48 kHz and held between the mapping's ends. At 192000
// (factor 4) a constant 64 gives 16; if the mapping starts at 32, the result is 128. A size
// between the ends is returned unchanged even when the mapping does not list it, and an empty
// mapping changes nothing.
u32 AsioInstance::ClampedConstantSize(u32 rate) const {
    if (mapping.Empty()) return constantSize;
    const u32 k = AsioRateFactor(rate);
    const u32 s = constantSize / k;
    if (s < mapping.FirstSize()) return Saturate(static_cast<u64>(k) * mapping.FirstSize());
    if (s > mapping.LastSize()) return Saturate(static_cast<u64>(k) * mapping.LastSize());
    return constantSize;
}

// Writes the setting back and saves it only in constant mode, and only when clamping actually
// moved the value.
void AsioInstance::ClampConstantSize(u32 rate) {
    if (bufferSizeMode != kAsioSizeConstant) return;
    const u32 wanted = ClampedConstantSize(rate);
    if (wanted == constantSize) return;
    constantSize = wanted;
    SavePreferredSizes();
}

XSTATUS AsioInstance::SetBufferSize(AsioDeviceSet* devices, u32 rate, u32 size, const u32* options,
                                    const void* caller) {
    // Bit 16 of *options carries the requested safe mode; without options the current one is kept.
    FW_PASSIVE_CODE();
    AsioDeviceBinding* bound = FindBoundDevice(devices);
    if (bound == nullptr) return XSTATUS_NO_RELATED_DEVICE;
    const u8 wantedSafeMode = options != nullptr ? static_cast<u8>((*options >> 16) & 1) : safeMode;
    // A request that changes neither the size nor the safe mode succeeds before the mode check, so
    // even a predefined instance accepts its own current size.
    if (size == GetBufferSizeForRate(bound->AsioDsdFactor(), rate) && wantedSafeMode == safeMode) return 0;
    if (bufferSizeMode == kAsioSizePredefined) return XSTATUS_NOT_ALLOWED;
    const u32 k = AsioRateFactor(rate);
    // A size that is no multiple of the rate factor would be stored as
    // another size: refused like any size outside the mapping.
    if (mapping.Empty() || size % k != 0 || !mapping.HasSize(size / k)) return XSTATUS_PARAMETER_REJECTED;

    if (bufferSizeMode == kAsioSizeConstant) {
        // Constant mode keeps the size at the request's rate; multiply mode keeps it at 48 kHz.
        constantSize = size;
    } else {
        multiplySize = size / k;
    }
    safeMode = wantedSafeMode;
    SavePreferredSizes();

    XSTATUS first = 0;
    // Every device bound to this instance restarts. The value returned is the first non-zero
    // status among them, or 0 when all succeed.
    for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
        if (d->current != this) continue;
        const XSTATUS status = d->RestartForAsio();
        if (first == 0) first = status;
    }
    // Every other client of the instance sets itself up again.
    SignalClientResets(caller);
    devices->BroadcastAsioNotification(NEMBRA_NOTIFY_CATEGORY_ASIO_BUFFER, NEMBRA_NOTIFY_ASIO_BUFFER_SIZE, index);
    return first;
}

// Predefined mode saves no size, but the safe-mode flag is saved in every mode.
void AsioInstance::SavePreferredSizes() {
    InstanceWriter writer(driverObject, index);
    if (bufferSizeMode == kAsioSizeConstant) {
        writer.Dword(WIDE("PrefAsioBufferSizeConstantMode"), constantSize);
    } else if (bufferSizeMode != kAsioSizePredefined) {
        writer.Dword(WIDE("PrefAsioBufferSizeMultiplyMode_48k"), multiplySize);
    }
    writer.Dword(WIDE("AsioSafeMode"), safeMode != 0 ? 1 : 0);
}

// The constant size is clamped first, so the preferred size lies within the reported bounds. With
// several sizes reported, minimum and maximum are the mapping's ends times the rate factor: a
// mapping of 32 to 2048 at 96000 gives 64 to 4096, and an empty mapping gives 0. For DSD all three
// values are then multiplied by the factor.
AsioBufferSizeRange AsioInstance::GetBufferSizeRange(u32 dsdFactor, u32 rate) {
    ClampConstantSize(rate);
    AsioBufferSizeRange range{};
    range.preferred = GetBufferSizeForRate(dsdFactor, rate);
    if (reportSingleSize != 0) {
        range.minimum = range.maximum = range.preferred;
        range.granularity = 0;
    } else {
        const u64 k = AsioRateFactor(rate);
        range.granularity = 0xFFFFFFFFu;
        range.minimum = Saturate(k * mapping.FirstSize());
        range.maximum = Saturate(k * mapping.LastSize());
    }
    if (dsdFactor != 0) {
        range.preferred = Saturate(static_cast<u64>(range.preferred) * dsdFactor);
        range.minimum = Saturate(static_cast<u64>(range.minimum) * dsdFactor);
        range.maximum = Saturate(static_cast<u64>(range.maximum) * dsdFactor);
    }
    return range;
}

// Fills at most capacity sizes and silently drops the rest; the return value is the count written.
// Predefined mode lists only its one size.
u32 AsioInstance::GetBufferSizeList(u32 dsdFactor, u32 rate, u32* sizes, u32 capacity) {
    if (capacity == 0) return 0;
    ClampConstantSize(rate);
    if (bufferSizeMode == kAsioSizePredefined) {
        sizes[0] = GetBufferSizeForRate(dsdFactor, rate);
        return 1;
    }
    const u64 k = AsioRateFactor(rate);
    u32 count = 0;
    for (ULONG i = 0; i < mapping.entries.Count() && count < capacity; ++i) {
        sizes[count++] = Saturate(k * mapping.entries[i].size48k);
    }
    return count;
}

// Predefined mode derives milliseconds from the size: 4096 samples at 48000 give 4096000 / 48000 =
// 85 after truncation, capped at kMaxBufferDepthMs. The other modes look the depth up in the
// mapping at 48 kHz, so a clamped constant size that the mapping does not list gets fallback.
u32 AsioInstance::GetBufferDepth(u32 dsdFactor, u32 rate, u32 fallback) const {
    switch (bufferSizeMode) {
    case kAsioSizePredefined: {
        const u32 size = GetBufferSizeForRate(dsdFactor, rate);
        if (size == 0 || rate == 0) return fallback;
        const u64 depth = static_cast<u64>(size) * 1000 / rate;
        return depth > kMaxBufferDepthMs ? kMaxBufferDepthMs : static_cast<u32>(depth);
    }
    case kAsioSizeConstant:
        return mapping.DepthFor(ClampedConstantSize(rate) / AsioRateFactor(rate), fallback);
    default:
        return mapping.DepthFor(multiplySize, fallback);
    }
}

// Each client on the instance's list except `skip` is told to reset; `skip` is compared only as a
// pointer.
void AsioInstance::SignalClientResets(const void* skip) {
    for (void* c = clients.first; c != nullptr; c = clients.Next(c)) {
        if (c != skip) static_cast<StreamingClient*>(c)->SignalReset();
    }
}

// The first listed device whose current instance is this one, or null.
AsioDeviceBinding* AsioInstance::FindBoundDevice(AsioDeviceSet* devices) const {
    for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
        if (d->current == this) return d;
    }
    return nullptr;
}

// ---- The driver's instances ------------------------------------------------------

NTSTATUS ReadAsioDriverSettings(PDRIVER_OBJECT driverObject, u32* instanceCount, u32* bufferDepthMs) {
    // Both outputs are in/out and keep the caller's values when the registry lacks them. The count
    // is capped at kMaxAsioInstances and may be 0; a depth above kMaxBufferDepthMs is logged and
    // ignored. Only a failure to open the driver keys is returned; a missing Settings key still
    // gives success.
    FW_PASSIVE_CODE();
    DriverKeyPair driverKeys{};
    driverKeys.driverObject = driverObject;
    NTSTATUS status = driverKeys.OpenDriverKeys(false);
    if (!NT_SUCCESS(status)) return status;
    DriverKeyPair settings{};
    if (NT_SUCCESS(settings.OpenSubkey(driverKeys, WIDE("Settings"), false, false))) {
        u32 count = *instanceCount;
        if (ReadPairDword(settings, WIDE("AsioInstanceCount"), &count)) {
            *instanceCount = count > kMaxAsioInstances ? kMaxAsioInstances : count;
        }
        u32 depth = 0;
        if (ReadPairDword(settings, WIDE("BufferDepthMillisecs"), &depth)) {
            if (depth <= kMaxBufferDepthMs) {
                *bufferDepthMs = depth;
            } else {
                LogRegistryValueOutOfRange(driverObject, WIDE("BufferDepthMillisecs"), depth);
            }
        }
    }
    settings.Close();
    driverKeys.Close();
    return STATUS_SUCCESS;
}

// Instances get indices 0 to count-1 in list order, and the result of ReadSettings is not checked.
// When a mapping cannot be set up, only the failing instance is destroyed; the earlier ones stay
// on the list, so the caller must still call DestroyAsioInstances.
NTSTATUS CreateAsioInstances(PDRIVER_OBJECT driverObject, u32 count, IntrusiveList* list) {
    FW_PASSIVE_CODE();
    for (u32 i = 0; i < count && i < kMaxAsioInstances; ++i) {
        AsioInstance* instance = AsioInstance::Create(driverObject, i);
        if (instance == nullptr) {
            WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        instance->ReadSettings();
        if (instance->bufferSizeMode != kAsioSizePredefined) {
            const XSTATUS status = instance->LoadMapping();
            if (status != XSTATUS_SUCCESS) {
                WriteErrorLogText(driverObject, WIDE("Insufficient memory."), static_cast<NTSTATUS>(status));
                WriteErrorLogText(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
                instance->Destroy();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        instance->ReadPreferredSizes();
        list->Append(instance);
    }
    return STATUS_SUCCESS;
}

// Pops and destroys until the list is empty.
void DestroyAsioInstances(IntrusiveList* list) {
    while (auto* instance = static_cast<AsioInstance*>(list->PopFront())) instance->Destroy();
}

// Linear search by index; null when no instance has it.
AsioInstance* FindAsioInstance(const IntrusiveList& list, u32 index) {
    for (void* p = list.first; p != nullptr; p = list.Next(p)) {
        auto* instance = static_cast<AsioInstance*>(p);
        if (instance->index == index) return instance;
    }
    return nullptr;
}

namespace {

AsioInstance* NextInstance(const IntrusiveList& list, AsioInstance* instance) {
    return static_cast<AsioInstance*>(list.Next(instance));
}

// Links the instance and the device both ways. Choosing the same device the instance had before
// does not count as a change.
void Choose(AsioInstance* instance, AsioDeviceBinding* device) {
    instance->chosenDevice = device;
    device->chosen = instance;
    if (device != instance->previousDevice) instance->bindingChanged = 1;
}

// A device is open only to the first instance that chooses it in a round, and only if it allows
// that instance's index.
bool Eligible(AsioDeviceBinding* device, const AsioInstance* instance) {
    return device->chosen == nullptr && device->AllowsAsioInstance(instance->index);
}

// Compares pointers only, so the instance's previous device can be checked after it has left the
// set without being dereferenced.
bool IsListed(AsioDeviceSet* devices, AsioDeviceBinding* device) {
    for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
        if (d == device) return true;
    }
    return false;
}

// Clears the preferred device of one instance: the string, the saved value
// and a notification when one was set.
void ForgetPreferredDevice(AsioInstance* instance, AsioDeviceSet* devices) {
    const bool wasSet = !instance->preferredDevice.IsEmpty();
    instance->preferredDevice.Free();
    // The saved value is deleted even when no preference was set; only the notification depends on
    // wasSet.
    InstanceWriter(instance->driverObject, instance->index).Delete(WIDE("PrefAsioDevice"));
    if (wasSet) {
        devices->BroadcastAsioNotification(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_PREFERRED_DEVICE,
                                           instance->index);
    }
}

}  // namespace

void AssignAsioInstancesToDevices(IntrusiveList& instances, AsioDeviceSet* devices) {
    FW_PASSIVE_CODE();
    auto* first = static_cast<AsioInstance*>(instances.first);
    // The device each instance counted for: the listed device that has it
    // as its current instance, or the one it had before, which may have
    // left the list since (then it is only compared).
    for (AsioInstance* i = first; i != nullptr; i = NextInstance(instances, i)) {
        AsioDeviceBinding* listed = i->FindBoundDevice(devices);
        // An instance whose device is no longer listed keeps its older previousDevice, so the
        // passes below can tell whether the binding changed.
        if (listed != nullptr) i->previousDevice = listed;
        i->chosenDevice = nullptr;
        i->bindingChanged = 0;
    }
    // Every device starts the round unchosen; only the `current` fields carry over.
    for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
        d->chosen = nullptr;
    }

    // The preferred devices, in index order.
    for (AsioInstance* i = first; i != nullptr; i = NextInstance(instances, i)) {
        if (i->preferredDevice.IsEmpty()) continue;
        for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
            if (!SameString(d->AsioIdentity(), i->preferredDevice.buffer)) continue;
            // Only the first device with a matching identity is tried. When an earlier instance
            // already holds it, or it refuses this index, the instance gets nothing here and falls
            // through to the later passes.
            if (Eligible(d, i)) Choose(i, d);
            break;
        }
    }
    // Every other instance keeps its device while it may.
    for (AsioInstance* i = first; i != nullptr; i = NextInstance(instances, i)) {
        // Example: instance 0 prefers B while instance 1 had B. Instance 0 takes B in the first
        // pass, so B is not eligible here, and instance 1 takes the first free device in the next
        // pass, marked as changed.
        if (i->bindingChanged != 0 || i->chosenDevice != nullptr || i->previousDevice == nullptr) continue;
        if (IsListed(devices, i->previousDevice) && Eligible(i->previousDevice, i)) Choose(i, i->previousDevice);
    }
    // The rest take the first free eligible device.
    for (AsioInstance* i = first; i != nullptr; i = NextInstance(instances, i)) {
        if (i->chosenDevice != nullptr) continue;
        for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
            if (Eligible(d, i)) {
                Choose(i, d);
                break;
            }
        }
        // An instance that finds no device loses the one it had.
        if (i->chosenDevice == nullptr && i->previousDevice != nullptr) i->bindingChanged = 1;
    }

    // A device whose instance changed, including one left with none, gets the new one and
    // restarts; the restart status is not checked.
    for (AsioDeviceBinding* d = devices->FirstAsioDevice(); d != nullptr; d = devices->NextAsioDevice(d)) {
        if (d->chosen == d->current) continue;
        d->current = d->chosen;
        d->RestartForAsio();
    }
    for (AsioInstance* i = first; i != nullptr; i = NextInstance(instances, i)) {
        // Records this round's result as the baseline for the next call. Only changed instances
        // reset their clients and notify.
        i->previousDevice = i->chosenDevice;
        if (i->bindingChanged == 0) continue;
        i->SignalClientResets();
        devices->BroadcastAsioNotification(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_DEVICE_BOUND, i->index);
    }
}

XSTATUS SetPreferredAsioDevice(IntrusiveList& instances, AsioDeviceSet* devices, AsioDeviceBinding* device,
                               u32 index) {
    FW_PASSIVE_CODE();
    // Every check comes before any change, so a rejected request changes nothing.
    if (!device->HasAsioStreaming()) return XSTATUS_NOT_POSSIBLE;
    AsioInstance* instance = FindAsioInstance(instances, index);
    if (instance == nullptr) return XSTATUS_INVALID_PARAMETER;
    if (!device->AllowsAsioInstance(index)) return XSTATUS_NOT_ALLOWED;
    const WCHAR* identity = device->AsioIdentity();
    if (identity == nullptr || identity[0] == 0) return XSTATUS_NOT_POSSIBLE;

    // The copy is made before anything changes, so a failure changes nothing.
    const bool changed = !SameString(instance->preferredDevice.buffer, identity);
    PoolWideString copy;
    if (changed && !copy.Assign(identity, NonPagedPoolNx)) return XSTATUS_NO_MEMORY;
    for (void* p = instances.first; p != nullptr; p = instances.Next(p)) {
        auto* other = static_cast<AsioInstance*>(p);
        // After this loop no other instance prefers the same identity; each of them loses its
        // preference, its saved value and gets a notification.
        if (other != instance && SameString(other->preferredDevice.buffer, identity)) {
            ForgetPreferredDevice(other, devices);
        }
    }
    if (changed) {
        instance->preferredDevice.Free();
        // Ownership of the buffer moves to the instance, and `copy` is left empty so it no longer
        // refers to it.
        instance->preferredDevice.buffer = copy.buffer;
        instance->preferredDevice.sizeBytes = copy.sizeBytes;
        instance->preferredDevice.poolType = copy.poolType;
        copy.buffer = nullptr;
        copy.sizeBytes = 0;
        copy.poolType = PoolWideString::kNoPool;
    }
    // The value is saved even when it did not change.
    InstanceWriter(instance->driverObject, instance->index).String(WIDE("PrefAsioDevice"), instance->preferredDevice);
    if (changed) {
        devices->BroadcastAsioNotification(NEMBRA_NOTIFY_CATEGORY_ASIO_DEVICE, NEMBRA_NOTIFY_ASIO_PREFERRED_DEVICE,
                                           index);
    }
    AssignAsioInstancesToDevices(instances, devices);
    return XSTATUS_SUCCESS;
}

XSTATUS ClearPreferredAsioDevice(IntrusiveList& instances, AsioDeviceSet* devices, u32 index) {
    FW_PASSIVE_CODE();
    AsioInstance* instance = FindAsioInstance(instances, index);
    if (instance == nullptr) return XSTATUS_INVALID_PARAMETER;
    // Works whether or not a preference was set, then redoes the whole binding.
    ForgetPreferredDevice(instance, devices);
    AssignAsioInstancesToDevices(instances, devices);
    return XSTATUS_SUCCESS;
}

void ComputeAsioLatencies(u32 rate, u32 bufferSize, u32 inLatencyUs, u32 outLatencyUs, u32 periodMs, u32 queuedPeriods,
                          u32 dsdFactor, u32* inLatency, u32* outLatency) {
    *inLatency = 0;
    *outLatency = 0;
    // With a rate of 0 both latencies stay 0.
    if (rate == 0) return;
    // Turns microseconds into samples at the rate, rounding half up: at 44100, 10 µs gives 441000
    // / 1000000, which is 0, while 20 µs gives 882000, whose remainder above 499999 makes it 1.
    auto scaled = [rate](u64 microseconds) {
        const u64 product = static_cast<u64>(rate) * microseconds;
        u64 quotient = product / 1000000u;
        if (product % 1000000u > 499999u) ++quotient;
        return quotient;
    };
    const u64 period = static_cast<u64>(periodMs) * 1000u;
    // Output counts every queued period but the first; 0 queued periods counts as none.
    const u64 queuedAhead = queuedPeriods > 0 ? static_cast<u64>(queuedPeriods - 1) * period : 0;
    // At 48000 with a buffer of 512, an input latency of 1000 µs and a 1 ms period, this is 512 +
    // 96 = 608 samples. An output latency of 500 µs with 3 queued periods gives 2500 µs, which is
    // 120 samples.
    u64 in = bufferSize + scaled(inLatencyUs + period);
    u64 out = scaled(outLatencyUs + queuedAhead);
    // For DSD both results are in DSD samples, that is, multiplied by the factor.
    if (dsdFactor != 0) {
        in *= dsdFactor;
        out *= dsdFactor;
    }
    *inLatency = Saturate(in);
    *outLatency = Saturate(out);
}
