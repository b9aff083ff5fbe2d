// The ASIO driver object: construction, interfaces, init and the binding
// to the device, identity, and the end of the object.
#include "asio_driver.h"

#include <xstatus.h>

#include <cstring>
#include <new>

#include "asio_library.h"
#include "asio_system.h"

namespace {

const WCHAR kNoDevice[] = u"No device is connected to the PC.";

}  // namespace

CUnknown* AsioDriver::CreateInstance(const CLSID& clsid, IUnknown* outer, HRESULT* result) {
    if (result != nullptr) *result = S_OK;
    // If new fails this returns null, yet *result stays S_OK.
    return new (std::nothrow) AsioDriver(clsid, outer);
}

AsioDriver::AsioDriver(const CLSID& clsid, IUnknown* outer)
    : CUnknown("ASIODRV", outer), clsid_(clsid), threadForwarder_(this, &AsioDriver::WorkerThreadRoutine) {}

AsioDriver::~AsioDriver() {
    // Checked before teardown: on the buffer-switch thread the stop is skipped, because that
    // thread cannot wait for itself.
    bool onThread = OnBufferSwitchThread();
    // State above 0 means init succeeded. Streaming is stopped and the thread ended before the
    // callbacks and pending host flags are dropped and the channels released at the driver.
    if (state_.load() > 0) {
        if (!onThread) StopStreaming();
        EndThread();
        callbacks_.store(nullptr);
        hostResetRequest_ = hostTimeInfo_ = hostLatenciesChanged_ = false;
        ReleaseActiveChannels();
        if (state_.load() > 1) state_.store(1);
    }
    if (timerPeriodActive_) {
        asiosys::TimerEndPeriod(timerPeriodMs_);
        timerPeriodActive_ = false;
    }
    // The device is closed after the channels are released, because ReleaseAtDriver needs the open
    // handle.
    CloseDevice();
    UnregisterSuspendResume();
}

HRESULT AsioDriver::NonDelegatingQueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Each object answers IASIO under its own CLSID, the one it was created with.
    if (IsEqualCLSID(riid, clsid_)) return GetInterface(static_cast<IASIO*>(this), object);
    if (IsEqualIID(riid, IID_IAsioChannelIdentification))
        return GetInterface(static_cast<IAsioChannelIdentification*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(riid, object);
}

ULONG AsioDriver::NonDelegatingRelease() {
    ULONG left = DropReference();
    if (left != 0) return left;
    if (OnBufferSwitchThread()) {
        // The thread is inside a host callback: it leaves its loops and
        // destroys the object once nothing of it runs any more. The library
        // stays loaded until the thread has left its code.
        if (HMODULE module = AsioLibrary().module) {
            WCHAR path[MAX_PATH];
            // Loading its own path takes an extra reference to the module, so the code stays
            // mapped while the thread finishes. If the path cannot be read, no reference is held.
            if (GetModuleFileNameW(module, path, MAX_PATH) != 0) keepLibrary_ = LoadLibraryW(path);
        }
        // The flag is set before the events, so the thread sees it once woken.
        destroyOnThreadEnd_.store(true);
        callbacks_.store(nullptr);
        SetEvent(stopEvent_.Get());
        SetEvent(exitEvent_.Get());
        return 0;
    }
    delete this;
    return 0;
}

bool AsioDriver::OnBufferSwitchThread() const {
    DWORD id = threadId_.load();
    // A threadId_ of 0 means no thread and never matches.
    return id != 0 && id == GetCurrentThreadId();
}

void AsioDriver::SetErrorText(const WCHAR* text) { WnStrCpyW(errorText_, 128, text); }

ASIOBool AsioDriver::init(void* sysHandle) {
    // A second init on an initialised object succeeds without doing anything.
    if (state_.load() > 0) return ASIOTrue;

    AsioLibraryState& library = AsioLibrary();
    bool isFloat = false;
    const AsioInstanceConfig* instance = library.config.FindByClsid(clsid_, &isFloat);
    if (instance == nullptr) return ASIOFalse;
    instance_ = *instance;
    floatIdentity_ = isFloat;
    proTools_ = WnStringEqualNoCase(library.hostProgram, u"ProTools.exe") != 0 ||
                WnStringEqualNoCase(library.hostProgram, u"ProToolsFirst.exe") != 0;

    // A zero frequency would leave the timing conversions without a divisor, so init fails.
    if (!asiosys::PerformanceFrequency(&frequency_) || frequency_ == 0) return ASIOFalse;

    for (WnEvent* event : {static_cast<WnEvent*>(&startEvent_), static_cast<WnEvent*>(&stopEvent_),
                           static_cast<WnEvent*>(&startedEvent_), static_cast<WnEvent*>(&stoppedEvent_),
                           static_cast<WnEvent*>(&exitEvent_), static_cast<WnEvent*>(&bufferReadyEvent_),
                           static_cast<WnEvent*>(&resetRequestEvent_),
                           static_cast<WnEvent*>(&latenciesChangedEvent_)}) {
        // CloseDevice closes every event, including ones not yet created.
        if (event->Create() != 0) {
            CloseDevice();
            return ASIOFalse;
        }
    }

    stats_ = static_cast<AsioTimingStats*>(
        VirtualAlloc(nullptr, sizeof(AsioTimingStats), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (stats_ == nullptr) {
        CloseDevice();
        return ASIOFalse;
    }
    // Zeroed because the block is shared with the driver once registered.
    std::memset(stats_, 0, sizeof *stats_);

    std::uint32_t status;
    {
        WnCriticalSectionLock lock(deviceLock_);
        status = device_.OpenByAsioIndex(library.config, instance_.instanceNumber);
        if (status == 0) {
            status = device_.IoctlSync(IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, nullptr, 0, &properties_,
                                       sizeof properties_);
        }
        if (status == 0) {
            // The open request carries the instance number and 1 for the float identity.
            AsioOpenRequest open{instance_.instanceNumber, floatIdentity_ ? 1u : 0u};
            status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_OPEN, &open, sizeof open, nullptr, 0);
        }
    }
    // A failure in any of the three requests reports the same message.
    if (status != 0) {
        SetErrorText(kNoDevice);
        CloseDevice();
        return ASIOFalse;
    }

    AsioStatisticsRegistration registration{};
    // The pointer and the handles travel to the driver as 64-bit values.
    registration.TimingBlock = reinterpret_cast<std::uint64_t>(stats_);
    registration.BufferReadyEvent = reinterpret_cast<std::uint64_t>(bufferReadyEvent_.Get());
    registration.ResetRequestEvent = reinterpret_cast<std::uint64_t>(resetRequestEvent_.Get());
    registration.LatenciesChangedEvent = reinterpret_cast<std::uint64_t>(latenciesChangedEvent_.Get());
    status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, &registration, sizeof registration, nullptr, 0);
    if (status == 0) status = UpdateDeviceState();
    if (status == 0) status = UpdateChannelLists();
    if (status != 0) {
        CloseDevice();
        return ASIOFalse;
    }

    samplePosition_ = 0;

    if (asiosys::SystemIsAoAc() && RegisterSuspendResume() != 0) {
        CloseDevice();
        return ASIOFalse;
    }
    // State becomes 1 only here, so a failed init leaves 0 and may be tried again.
    state_.store(1);
    return ASIOTrue;
}

void AsioDriver::getDriverName(char* name) {
    // The name is converted to narrow characters and cut to 32.
    if (name != nullptr) WnStrCpyWToA(name, 32, instance_.displayName);
}

LONG AsioDriver::getDriverVersion() { return kDriverVersion; }

void AsioDriver::getErrorMessage(char* string) {
    if (string != nullptr) WnStrCpyWToA(string, 124, errorText_);
}

std::uint32_t AsioDriver::UpdateDeviceState() {
    AsioDeviceState answer{};
    std::uint32_t status = device_.IoctlSync(IOCTL_NEMBRA_ASIO_GET_STATE, nullptr, 0, &answer, sizeof answer);
    WnCriticalSectionLock lock(stateLock_);
    // A failed query stores an all-zero state. A driver reporting 40 rates keeps 32.
    if (status != 0) answer = AsioDeviceState{};
    // Counts from the driver are read as outside input.
    if (answer.PcmRateCount > 32) answer.PcmRateCount = 32;
    if (answer.DsdRateCount > 32) answer.DsdRateCount = 32;
    deviceState_ = answer;
    dsdMode_.store((answer.CurrentMode & 2u) != 0);
    return status;
}

void AsioDriver::CloseDevice() {
    UnregisterSuspendResume();
    {
        WnCriticalSectionLock lock(deviceLock_);
        device_.Close();
    }
    // The handle's close has unregistered the block and the buffers at the
    // driver; only now may their memory go.
    for (WnEvent* event : {static_cast<WnEvent*>(&startEvent_), static_cast<WnEvent*>(&stopEvent_),
                           static_cast<WnEvent*>(&startedEvent_), static_cast<WnEvent*>(&stoppedEvent_),
                           static_cast<WnEvent*>(&exitEvent_), static_cast<WnEvent*>(&bufferReadyEvent_),
                           static_cast<WnEvent*>(&resetRequestEvent_),
                           static_cast<WnEvent*>(&latenciesChangedEvent_)})
        event->Close();
    if (stats_ != nullptr) {
        VirtualFree(stats_, 0, MEM_RELEASE);
        stats_ = nullptr;
    }
    lists_.Clear();
}

void AsioDriver::ReleaseActiveChannels() {
    // The driver release comes first because ReleaseAtDriver walks the active lists that
    // ClearActive empties.
    lists_.ReleaseAtDriver(device_);
    lists_.ClearActive();
}
