// The ASIO driver object: one per host object, bound to the ASIO instance
// of "custom.ini" whose CLSID it was created under and, through the
// driver's ASIO instance index, to the one device of nembra serving it.
//
// States: 0 created, 1 initialised (device open, lists known), 2 prepared
// (buffers made, buffer-switch thread idle), 3 running (thread streaming).
// Host threads call the IASIO methods; the buffer-switch thread calls the
// host. Nothing the thread uses is freed while it may run: stop, start,
// disposeBuffers and the last Release made on the thread itself (inside a
// host callback) are deferred or refused, and otherwise wait until the
// thread has really ended.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <iasiodrv.h>
#include <nembra_asio.h>
#include <nembra_ioctl.h>

#include "custom_ini.h"
#include "nembra_device.h"
#include "wnbase.h"

// The 40-byte block shared with the driver while registered.
struct AsioTimingStats {
    std::uint32_t bufferCounter;  // driver: periods completed since the stream started
    std::uint32_t lostBuffers;    // library, interlocked
    std::uint32_t timingEnable;   // driver: non-zero while durations are wanted
    std::uint32_t callbackUs;     // library: the last host callback
    std::uint32_t waitUs[3];      // library: last, minimum, maximum
    std::uint32_t requestUs[3];   // library: BUFFER_DONE last, minimum, maximum
};
static_assert(sizeof(AsioTimingStats) == 40);
static_assert(offsetof(AsioTimingStats, timingEnable) == 8);
static_assert(offsetof(AsioTimingStats, waitUs) == 16);
static_assert(offsetof(AsioTimingStats, requestUs) == 28);

// Receives the system's suspend and resume (modern-standby systems only).
class SuspendResumeNotificationCallbackInterface {
public:
    virtual void OnSuspend() = 0;
    virtual void OnResume() = 0;

protected:
    ~SuspendResumeNotificationCallbackInterface() = default;
};

// nembra's device interface as the ASIO driver object uses it: found by the
// driver's ASIO instance index, with a second overlapped record for the
// per-buffer signal, which never waits behind the request lock.
class NembraAsioInterface : public NembraDeviceInterface {
public:
    NembraAsioInterface() = default;
    ~NembraAsioInterface() override;

    // Opens the first present interface of the configured class whose driver
    // serves ASIO instance `instance`; XSTATUS_OBJECT_NOT_FOUND when none.
    std::uint32_t OpenByAsioIndex(const CustomIniConfig& config, std::uint32_t instance);
    // XSTATUS_NOT_OPENED when not open; else one request without limit.
    std::uint32_t IoctlSync(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                            std::uint32_t outputSize, std::uint32_t* bytes = nullptr);
    // IOCTL_NEMBRA_ASIO_BUFFER_DONE on the second record.
    std::uint32_t SignalBufferDone();
    // The device instance id into buffer[size] (characters).
    std::uint32_t GetInstanceIdString(WCHAR* buffer, std::uint32_t size);

private:
    WnOverlappedRecord signal_;
    WnManualResetEvent signalEvent_;
};

// One channel as the host numbers it, with its double buffer.
struct AsioChannel {
    AsioChannelDescriptor descriptor{};
    std::uint8_t* buffer = nullptr;   // both halves (VirtualAlloc)
    std::uint32_t bufferBytes = 0;    // both halves
    bool placeholder = false;

    AsioChannel() = default;
    ~AsioChannel() { FreeBuffers(); }
    AsioChannel(const AsioChannel&) = delete;
    AsioChannel& operator=(const AsioChannel&) = delete;

    bool IsDsd() const { return descriptor.SampleType == NEMBRA_ASIO_SAMPLE_DSD; }
    std::uint8_t Silence() const { return IsDsd() ? 0x96 : 0x00; }
    // Half size in bytes for a buffer of `samples` samples of this type.
    std::uint32_t HalfBytes(std::uint32_t samples) const { return IsDsd() ? samples / 8 : samples * 4; }
    bool AllocateBuffers(std::uint32_t halfBytes);
    void ClearBuffers();
    void FreeBuffers();
};

class AsioChannelLists {
public:
    void Add(const AsioChannelDescriptor& descriptor, bool placeholder);
    std::shared_ptr<AsioChannel> FindInput(std::int32_t number) const;
    std::shared_ptr<AsioChannel> FindOutput(std::int32_t number) const;
    bool Activate(const std::shared_ptr<AsioChannel>& channel, std::uint32_t halfBytes);
    void ReleaseAtDriver(NembraAsioInterface& device);
    void ClearActive();
    void Clear();
    bool IsActive(const AsioChannel* channel) const;

    std::vector<std::shared_ptr<AsioChannel>> inputs, outputs, activeInputs, activeOutputs;
};

class AsioDriver : public SuspendResumeNotificationCallbackInterface,
                   public IASIO,
                   public IAsioChannelIdentification,
                   public CUnknown {
public:
    // The class factory's creation function: a new object (one not yet
    // referenced) as its non-delegating IUnknown, or null when out of
    // memory; *result S_OK.
    static CUnknown* CreateInstance(const CLSID& clsid, IUnknown* outer, HRESULT* result);

    AsioDriver(const CLSID& clsid, IUnknown* outer);
    ~AsioDriver() override;

    // IUnknown of IASIO and IAsioChannelIdentification: the owner's.
    HRESULT QueryInterface(REFIID riid, void** object) override { return GetOwner()->QueryInterface(riid, object); }
    ULONG AddRef() override { return GetOwner()->AddRef(); }
    ULONG Release() override { return GetOwner()->Release(); }

    // The object's CLSID gives IASIO, IID_IAsioChannelIdentification that
    // interface, anything else goes to CUnknown.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
    // The last release made on the buffer-switch thread leaves the
    // destruction to the thread's end.
    ULONG NonDelegatingRelease() override;

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

    // IAsioChannelIdentification
    HRESULT GetChannelIdentification(std::uint32_t isInput, std::uint32_t index, char* buffer,
                                     std::uint32_t size) override;

    // SuspendResumeNotificationCallbackInterface
    void OnSuspend() override;
    void OnResume() override;

    static constexpr LONG kDriverVersion = 0x060B;  // interface 6.11
    static constexpr std::uint32_t kThreadWaitMs = 5000;

    std::int32_t State() const { return state_.load(); }

private:
    std::uint32_t UpdateDeviceState();
    std::uint32_t UpdateChannelLists();
    void CloseDevice();
    ASIOError StartStreaming();
    void StopStreaming();
    void EndThread();            // exit event, wait for the thread (not on it)
    void ReleaseActiveChannels();
    bool OnBufferSwitchThread() const;
    bool HasChannels() const;
    bool TimingEnabled() const;
    void ServeDueBuffers();
    std::uint32_t CurrentRate();
    bool RateInList(std::uint32_t rate, bool dsdList);
    void SetErrorText(const WCHAR* text);
    void PostHostMessage(LONG selector);
    std::uint32_t RegisterSuspendResume();
    void UnregisterSuspendResume();

    std::uint32_t WorkerThreadRoutine();
    void StreamingLoop();
    void CallBufferSwitch();
    std::uint32_t SignalBufferDone();
    std::uint32_t MicrosecondsSince(LONGLONG start) const;

    CLSID clsid_;
    NembraAsioInterface device_;
    WnCriticalSection deviceLock_;
    DeviceProperties properties_{};
    WCHAR errorText_[128] = {};
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    std::atomic<std::int32_t> state_{0};
    std::atomic<bool> dsdMode_{false};
    std::atomic<bool> suppressNextReset_{false};
    std::atomic<bool> hostResetRequest_{false};
    std::atomic<bool> hostTimeInfo_{false};
    std::atomic<bool> hostLatenciesChanged_{false};
    bool timerPeriodActive_ = false;
    std::uint32_t timerPeriodMs_ = 1;
    std::uint64_t samplePosition_ = 0;

    WnThreadCallbackForwarderT<AsioDriver> threadForwarder_;
    WnThread thread_;
    std::atomic<DWORD> threadId_{0};
    WnManualResetEvent startEvent_, stopEvent_, startedEvent_, stoppedEvent_, exitEvent_;
    WnAutoResetEvent bufferReadyEvent_, resetRequestEvent_, latenciesChangedEvent_;

    ASIOTime time_{};
    WnCriticalSection timeLock_;
    AsioTimingStats* stats_ = nullptr;
    AsioChannelLists lists_;
    WnCriticalSection stateLock_;
    AsioDeviceState deviceState_{};
    std::uint32_t bufferSize_ = 0;
    std::uint32_t bufferCounter_ = 0;
    AsioInstanceConfig instance_{};
    bool floatIdentity_ = false;
    bool proTools_ = false;

    LONGLONG frequency_ = 0;
    std::uint32_t callbackUs_ = 0;
    std::uint32_t requestMin_ = 0, requestMax_ = 0;
    std::uint32_t waitMin_ = 0, waitMax_ = 0;
    bool waitFirst_ = true;

    HANDLE powerRegistration_ = nullptr;
    SuspendResumeNotificationCallbackInterface* powerContext_ = nullptr;
    std::atomic<bool> destroyOnThreadEnd_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<bool> stopPending_{false};  // a stop made on the thread, not yet seen by it
    bool stoppedInCallback_ = false;        // the thread's own: the host stopped inside this loop's callback
    HMODULE keepLibrary_ = nullptr;          // held while the thread ends the object
    std::atomic<std::uint32_t> startResult_{0};
};
