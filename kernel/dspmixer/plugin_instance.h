// DspPluginInstance: the object nembra drives, one per USB audio device.
//
// It creates and destroys the MixerProcessor at every start and stop of the
// device's streams, passes the processing periods and DSP property requests
// to it, and keeps what outlives a processor: the per-handle meter
// subscriptions (a one-byte flag per open handle and the count of subscribed
// handles) and the gains set while no processor runs.
//
// IRQL: CreateProcessor, DestroyProcessor, SaveState, Init, Shutdown and
// Destroy at PASSIVE_LEVEL; the process entries, the property calls and
// Open/CloseHandle at DISPATCH_LEVEL under nembra's driver-wide spin lock.
#pragma once

#include "dsp_pool.h"
#include "mixer_processor.h"

#include <dsp_plugin.h>

namespace dspmixer {

class DspPluginInstance final : public DspPluginInterface {
public:
    static void* operator new(SIZE_T size) noexcept { return AllocateZeroed(size, kTagPlugin); }
    static void operator delete(void* p) { FreeTagged(p, kTagPlugin); }

    // A new instance bound to host ("dspp"), or null when memory runs out.
    static DspPluginInstance* Create(DspPluginHost* host) { return new DspPluginInstance(host); }

    void Destroy(ULONG flags) override;
    ULONG GetVersion() override { return DSP_PLUGIN_VERSION; }
    XSTATUS Init(USHORT vendorId, USHORT productId) override { return 0; }
    void Shutdown() override {}
    XSTATUS CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG virtualInChannels,
                            ULONG virtualOutChannels, ULONG sampleRate, ULONG maxFrames, ULONG formatA,
                            ULONG formatB, LONG typeA, LONG typeB) override;
    void DestroyProcessor() override;
    void Reset() override;
    void Start() override;
    void ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut, ULONG frames) override;
    void ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut, ULONG frames) override;
    void ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut, ULONG frames) override;
    void ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut, ULONG frames) override;
    XSTATUS SetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    XSTATUS SaveState() override;
    XSTATUS PrepareGetProperty(PVOID handleContext, PVOID block, ULONG length) override { return 0; }
    XSTATUS GetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    ULONG GetHandleContextSize() override { return 1; }
    XSTATUS OpenHandle(PVOID handleContext) override;
    void CloseHandle(PVOID handleContext) override;

    DspPluginHost* Host() const { return host_; }
    MixerProcessor* Processor() const { return processor_; }
    LONG MeterClientCount() const { return clients_.count; }
    bool HasDetachedGains() const { return detached_ != nullptr; }

private:
    explicit DspPluginInstance(DspPluginHost* host) : host_(host) {}
    ~DspPluginInstance();
    void SetPropertyWithoutProcessor(PVOID handleContext, PVOID block, ULONG length);

    DspPluginHost* host_;
    MixerProcessor* processor_ = nullptr;
    MeterClients clients_{0};
    DetachedGains* detached_ = nullptr;
};

}  // namespace dspmixer
