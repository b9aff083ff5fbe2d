// The built-in DSP plug-in: the device's plug-in while no plug-in driver's
// instance is bound. It processes nothing (without a bound instance the
// channels keep one buffer, which the pump hands on as it is), keeps no
// settings and opens no per-handle data. CreateProcessor remembers the rate
// and the two device channel counts so the engine's state can be read back;
// DestroyProcessor forgets them.
#pragma once

#include <dsp_plugin.h>

class NullDspPlugin final : public DspPluginInterface {
public:
    NullDspPlugin() = default;
    NullDspPlugin(const NullDspPlugin&) = delete;
    NullDspPlugin& operator=(const NullDspPlugin&) = delete;
    ~NullDspPlugin() = default;

    // The object lives embedded in the device's plug-in binding, so Destroy
    // only clears what it holds; it never frees itself, whatever the flags.
    void Destroy(ULONG flags) override;
    ULONG GetVersion() override { return DSP_PLUGIN_VERSION; }
    XSTATUS Init(USHORT, USHORT) override { return XSTATUS_SUCCESS; }
    void Shutdown() override {}
    XSTATUS CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG virtualInChannels,
                            ULONG virtualOutChannels, ULONG sampleRate, ULONG maxFrames, ULONG formatA, ULONG formatB,
                            LONG typeA, LONG typeB) override;
    void DestroyProcessor() override;
    void Reset() override {}
    void Start() override {}
    void ProcessCaptureInt32(LONG* const*, LONG* const*, LONG* const*, ULONG) override {}
    void ProcessPlaybackInt32(LONG* const*, LONG* const*, LONG* const*, ULONG) override {}
    void ProcessCaptureFloat(float* const*, float* const*, float* const*, ULONG) override {}
    void ProcessPlaybackFloat(float* const*, float* const*, float* const*, ULONG) override {}
    XSTATUS SetProperty(PVOID, PVOID, ULONG) override { return XSTATUS_NOT_SUPPORTED; }
    XSTATUS SaveState() override { return XSTATUS_SUCCESS; }
    XSTATUS PrepareGetProperty(PVOID, PVOID, ULONG) override { return XSTATUS_SUCCESS; }
    XSTATUS GetProperty(PVOID, PVOID, ULONG) override { return XSTATUS_NOT_SUPPORTED; }
    ULONG GetHandleContextSize() override { return 0; }
    XSTATUS OpenHandle(PVOID) override { return XSTATUS_SUCCESS; }
    void CloseHandle(PVOID) override {}

    ULONG SampleRate() const { return m_sampleRate; }
    ULONG DeviceOutChannels() const { return m_deviceOutChannels; }
    ULONG DeviceInChannels() const { return m_deviceInChannels; }

private:
    ULONG m_sampleRate = 0;
    ULONG m_deviceOutChannels = 0;
    ULONG m_deviceInChannels = 0;
};
