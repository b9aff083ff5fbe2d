/*
 * Builds recording implementations of KsHostInterface and DspPluginInterface, plus driver
 * functions that call every operation of KsCallbackInterface, DspPluginHost and
 * DspPluginInterface. The recorders append each call to a caller-owned Log as an op number and up
 * to ten widened arguments. Tests create a recorder with a Make function, call it across the
 * interface, compare the records, and free it with the matching Free function. DSP factory calls
 * record as ops 100 and 101, apart from the instance's own 0 to 18. The drivers run a fixed call
 * order with arguments a test can pick out, and stop early where a result tells them to.
 */
#include "kernel_side.h"

#include <new>

namespace kernel_side {

namespace {

// Each record holds exactly ten argument slots. Arguments a call does not pass default to 0, so
// unused slots in a record read 0 rather than stale values.
void Add(Log* log, int op, ULONG64 a0 = 0, ULONG64 a1 = 0, ULONG64 a2 = 0, ULONG64 a3 = 0, ULONG64 a4 = 0,
         ULONG64 a5 = 0, ULONG64 a6 = 0, ULONG64 a7 = 0, ULONG64 a8 = 0, ULONG64 a9 = 0) {
    // Once 32 records exist, further calls are dropped silently and count stays at 32. A test that
    // asserts the count can therefore see the overflow.
    if (log->count >= Log::kCapacity) return;
    // The post-increment claims the slot before it is filled, so count always equals the number of
    // stored records.
    Record& r = log->records[log->count++];
    r.op = op;
    const ULONG64 args[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    for (int i = 0; i < 10; ++i) r.args[i] = args[i];
}

// Turns a pointer into its integer value so it can sit in a record. A null pointer records as 0.
ULONG64 P(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// Every operation records itself and then answers success. Out values are fixed and recognisable:
// 1003 for the sample rate, 1009 for the volume, and 1 for mute and jack state.
class RecordingKsHost final : public KsHostInterface {
public:
    explicit RecordingKsHost(Log* log) : log_(log) {}

    ULONG GetVersion() override {
        Add(log_, 0);
        return KS_HOST_INTERFACE_VERSION;
    }
    void Release() override { Add(log_, 1); }
    NTSTATUS Connect() override {
        Add(log_, 2);
        return 0;
    }
    // `rate` must point to writable storage; it receives 1003.
    NTSTATUS GetSampleRate(ULONG64 ownerId, ULONG* rate) override {
        Add(log_, 3, ownerId);
        *rate = 1003;
        return 0;
    }
    NTSTATUS SetStreamFormat(ULONG64 ownerId, ULONG rate, ULONG sampleType, ULONG formatCode) override {
        Add(log_, 4, ownerId, rate, sampleType, formatCode);
        return 0;
    }
    // The returned stream handle is the integer 1005, not an object. The later stream calls only
    // record it and never dereference it.
    NTSTATUS OpenAudioStream(KsStreamClient** stream, ULONG64 ownerId, KsPin* pin, ULONG rate, ULONG sampleType,
                             ULONG formatCode) override {
        Add(log_, 5, ownerId, P(pin), rate, sampleType, formatCode);
        *stream = reinterpret_cast<KsStreamClient*>(static_cast<ULONG_PTR>(1005));
        return 0;
    }
    void CloseAudioStream(KsStreamClient* stream) override { Add(log_, 6, P(stream)); }
    NTSTATUS StartAudioStream(KsStreamClient* stream, const KsChannelMap* map) override {
        // Only the two counts and the first and last of the 64 map entries are recorded. A LONG
        // entry widens with its sign, so an entry of -1 records as all ones.
        Add(log_, 7, P(stream), map->DeviceChannels, map->StreamChannels, static_cast<ULONG64>(map->Map[0]),
            static_cast<ULONG64>(map->Map[63]));
        return 0;
    }
    void StopAudioStream(KsStreamClient* stream) override { Add(log_, 8, P(stream)); }
    NTSTATUS GetVolume(ULONG64 ownerId, LONG channel, LONG* volume) override {
        // A negative channel such as -1 sign-extends to all ones in the record.
        Add(log_, 9, ownerId, static_cast<ULONG64>(channel));
        *volume = 1009;
        return 0;
    }
    NTSTATUS SetVolume(ULONG64 ownerId, LONG channel, LONG volume) override {
        Add(log_, 10, ownerId, static_cast<ULONG64>(channel), static_cast<ULONG64>(volume));
        return 0;
    }
    NTSTATUS GetMute(ULONG64 ownerId, LONG channel, UCHAR* mute) override {
        Add(log_, 11, ownerId, static_cast<ULONG64>(channel));
        *mute = 1;
        return 0;
    }
    NTSTATUS SetMute(ULONG64 ownerId, LONG channel, ULONG mute) override {
        Add(log_, 12, ownerId, static_cast<ULONG64>(channel), mute);
        return 0;
    }
    NTSTATUS GetJackState(ULONG64 ownerId, ULONG jackIndex, UCHAR* connected) override {
        Add(log_, 13, ownerId, jackIndex);
        *connected = 1;
        return 0;
    }
    // As with audio streams, the MIDI handle 1014 is a bare integer that the other MIDI operations
    // merely record.
    NTSTATUS OpenMidiStream(KsMidiStream** stream, ULONG64 ownerId, KsPin* pin) override {
        Add(log_, 14, ownerId, P(pin));
        *stream = reinterpret_cast<KsMidiStream*>(static_cast<ULONG_PTR>(1014));
        return 0;
    }
    void CloseMidiStream(KsMidiStream* stream) override { Add(log_, 15, P(stream)); }
    NTSTATUS StartMidiStream(KsMidiStream* stream) override {
        Add(log_, 16, P(stream));
        return 0;
    }
    void StopMidiStream(KsMidiStream* stream) override { Add(log_, 17, P(stream)); }
    void KickMidiOutput(KsMidiStream* stream) override { Add(log_, 18, P(stream)); }

private:
    Log* log_;
};

// Records DSP plug-in calls as ops 0 to 18 and answers success, except where a method returns a
// fixed status.
class RecordingDspInstance final : public DspPluginInterface {
public:
    explicit RecordingDspInstance(Log* log) : log_(log) {}

    // The call is recorded first, because with DSP_PLUGIN_DESTROY_FREE the object deletes itself.
    // Nothing may touch it after the delete.
    void Destroy(ULONG flags) override {
        Add(log_, 0, flags);
        if ((flags & DSP_PLUGIN_DESTROY_FREE) != 0) delete this;
    }
    ULONG GetVersion() override {
        Add(log_, 1);
        return DSP_PLUGIN_VERSION;
    }
    XSTATUS Init(USHORT vendorId, USHORT productId) override {
        Add(log_, 2, vendorId, productId);
        return 0;
    }
    void Shutdown() override { Add(log_, 3); }
    XSTATUS CreateProcessor(ULONG devOut, ULONG devIn, ULONG virtIn, ULONG virtOut, ULONG rate, ULONG maxFrames,
                            ULONG formatA, ULONG formatB, LONG typeA, LONG typeB) override {
        Add(log_, 4, devOut, devIn, virtIn, virtOut, rate, maxFrames, formatA, formatB, static_cast<ULONG64>(typeA),
            static_cast<ULONG64>(typeB));
        return 0;
    }
    void DestroyProcessor() override { Add(log_, 5); }
    void Reset() override { Add(log_, 6); }
    void Start() override { Add(log_, 7); }
    void ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut, ULONG frames) override {
        Add(log_, 8, P(devIn), P(appOut), P(virtOut), frames);
    }
    void ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut, ULONG frames) override {
        Add(log_, 9, P(appIn), P(virtIn), P(devOut), frames);
    }
    void ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut,
                             ULONG frames) override {
        Add(log_, 10, P(devIn), P(appOut), P(virtOut), frames);
    }
    void ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut,
                              ULONG frames) override {
        Add(log_, 11, P(appIn), P(virtIn), P(devOut), frames);
    }
    // Always answers XSTATUS_INVALID_INDEX after recording. CallDspInstanceAsHost discards this
    // result and carries on.
    XSTATUS SetProperty(PVOID context, PVOID block, ULONG length) override {
        Add(log_, 12, P(context), P(block), length);
        return XSTATUS_INVALID_INDEX;
    }
    // Always answers XSTATUS_REGISTRY_ACCESS_FAILED after recording.
    XSTATUS SaveState() override {
        Add(log_, 13);
        return XSTATUS_REGISTRY_ACCESS_FAILED;
    }
    XSTATUS PrepareGetProperty(PVOID context, PVOID block, ULONG length) override {
        Add(log_, 14, P(context), P(block), length);
        return 0;
    }
    XSTATUS GetProperty(PVOID context, PVOID block, ULONG length) override {
        Add(log_, 15, P(context), P(block), length);
        return 0;
    }
    // Returns 1, so a caller sizing the handle context from this needs one byte.
    ULONG GetHandleContextSize() override {
        Add(log_, 16);
        return 1;
    }
    // The call is recorded even when `context` is null, which is then rejected with
    // XSTATUS_INVALID_PARAMETER.
    XSTATUS OpenHandle(PVOID context) override {
        Add(log_, 17, P(context));
        return context == nullptr ? XSTATUS_INVALID_PARAMETER : 0;
    }
    void CloseHandle(PVOID context) override { Add(log_, 18, P(context)); }

private:
    Log* log_;
};

// Holds the most recently created instance in instance_. Either DestroyInstance or the factory's
// destructor frees it.
class RecordingDspFactory final : public DspPluginFactory {
public:
    explicit RecordingDspFactory(Log* log) : log_(log) {}
    // Frees an instance still outstanding when the factory goes away, through the instance's own
    // Destroy so that op 0 is recorded.
    ~RecordingDspFactory() {
        if (instance_ != nullptr) instance_->Destroy(DSP_PLUGIN_DESTROY_FREE);
    }

    // The host pointer is recorded before allocation. With nothrow new a failed allocation returns
    // null to the caller unchanged.
    DspPluginInterface* CreateInstance(DspPluginHost* host) override {
        Add(log_, 100, P(host));
        instance_ = new (std::nothrow) RecordingDspInstance(log_);
        return instance_;
    }
    // The argument is only logged; the instance freed is the one held in instance_. Clearing
    // instance_ afterwards stops the destructor from destroying it a second time.
    void DestroyInstance(DspPluginInterface* instance) override {
        Add(log_, 101, P(instance));
        if (instance_ != nullptr) instance_->Destroy(DSP_PLUGIN_DESTROY_FREE);
        instance_ = nullptr;
    }

private:
    Log* log_;
    RecordingDspInstance* instance_ = nullptr;
};

}  // namespace

// Each Make returns null when allocation fails. The matching Free deletes through the concrete
// type, so it must receive a pointer from its own Make.
KsHostInterface* MakeRecordingKsHost(Log* log) { return new (std::nothrow) RecordingKsHost(log); }

void FreeRecordingKsHost(KsHostInterface* host) { delete static_cast<RecordingKsHost*>(host); }

DspPluginFactory* MakeRecordingDspFactory(Log* log) { return new (std::nothrow) RecordingDspFactory(log); }

void FreeRecordingDspFactory(DspPluginFactory* factory) { delete static_cast<RecordingDspFactory*>(factory); }

// Besides the callback, needs a pin with a queued frame and a filter blob for CreateFilter.
KsFilter* CallEveryKsCallbackOperation(KsCallbackInterface* callback, KsPin* pin, const KsFilterBlob* blob) {
    (void)callback->GetVersion();
    (void)callback->Reserved1();
    callback->SetDiagnosticLevel(7);
    (void)callback->Reserved3();
    KsFilter* filter = nullptr;
    // The owner id has a distinct value in every byte, so a truncated or reordered argument shows
    // up. A non-zero status forces filter to null, so the notifications receive null and
    // DestroyFilter is skipped.
    if (callback->CreateFilter(&filter, 0x1122334455667788ull, blob) != 0) filter = nullptr;
    KsStreamBuffer* buffer = callback->GetBuffer(pin);
    // The four bytes are written only when the borrowed buffer can hold them; a smaller buffer is
    // released with its BytesUsed untouched.
    if (buffer != nullptr && buffer->Size >= 4) {
        buffer->Data[0] = 0x11;
        buffer->Data[1] = 0x22;
        buffer->Data[2] = 0x33;
        buffer->Data[3] = 0x44;
        buffer->BytesUsed = 4;
    }
    // ReleaseBuffer is called only for a buffer GetBuffer actually handed out.
    if (buffer != nullptr) callback->ReleaseBuffer(pin, buffer);
    callback->NotifyVolumeChange(filter);
    callback->NotifyMuteChange(filter);
    callback->NotifyJackChange(filter);
    callback->Reserved11(11);
    // The handle is returned even after DestroyFilter, so tests can compare it with what the
    // callback recorded; it is not valid for use.
    if (filter != nullptr) callback->DestroyFilter(filter);
    return filter;
}

// Any failed step, including a version mismatch, returns 0 early. A later step then never runs,
// and lengthRead is written only by GetValue.
ULONG CallEveryDspHostOperation(DspPluginHost* host, ULONG* lengthRead) {
    if (host->GetVersion() != DSP_PLUGIN_VERSION) return 0;
    const UCHAR data[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    if (host->SetValue(WIDE("KernelValue"), data, sizeof(data)) != 0) return 0;
    // The buffer is twice the stored size and zeroed, so lengthRead reports how many bytes came
    // back rather than the buffer size.
    UCHAR buffer[8] = {};
    if (host->GetValue(WIDE("KernelValue"), buffer, sizeof(buffer), lengthRead) != 0) return 0;
    // Reassembles the first four bytes little-endian. For {0xD4, 0xC3, 0xB2, 0xA1} this gives
    // 0xA1B2C3D4.
    return static_cast<ULONG>(buffer[0]) | static_cast<ULONG>(buffer[1]) << 8 | static_cast<ULONG>(buffer[2]) << 16 |
           static_cast<ULONG>(buffer[3]) << 24;
}

void CallDspInstanceAsHost(DspPluginInterface* plugin, LONG* const* devIn, LONG* const* appOut,
                           LONG* const* virtOut, LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut,
                           PVOID context, PVOID block, ULONG length) {
    // A version mismatch or failed Init returns before any handle is opened.
    if (plugin->GetVersion() != DSP_PLUGIN_VERSION) return;
    if (plugin->Init(0x1234, 0x5678) != 0) return;
    (void)plugin->GetHandleContextSize();
    (void)plugin->OpenHandle(context);
    // Arguments are 2 device and 1 virtual channel each way, 48000 Hz, at most 64 frames, formats
    // 24 and 24, both int32. A failure returns here without DestroyProcessor, CloseHandle or
    // Shutdown.
    if (plugin->CreateProcessor(2, 2, 1, 1, 48000, 64, 24, 24, DSP_PLUGIN_TYPE_INT32, DSP_PLUGIN_TYPE_INT32) != 0) {
        return;
    }
    plugin->Reset();
    // Both process calls use 64 frames, which equals the maxFrames passed to CreateProcessor.
    plugin->ProcessCaptureInt32(devIn, appOut, virtOut, 64);
    plugin->ProcessPlaybackInt32(appIn, virtIn, devOut, 64);
    // GetProperty runs only when PrepareGetProperty succeeded; its own status is ignored.
    if (plugin->PrepareGetProperty(context, block, length) == 0) (void)plugin->GetProperty(context, block, length);
    (void)plugin->SetProperty(context, block, length);
    (void)plugin->SaveState();
    plugin->Start();
    // Teardown runs in reverse of setup: processor, then handle, then the plug-in itself.
    plugin->DestroyProcessor();
    plugin->CloseHandle(context);
    plugin->Shutdown();
}

}  // namespace kernel_side
