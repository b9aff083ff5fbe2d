// The host side of the DSP plug-in contract (dsp_plugin.h): the device's
// plug-in binding, the host object the plug-in keeps its settings through,
// and the steps the streaming engine runs around the plug-in.
//
// One DspPluginBinding lives in every device object for the device's whole
// life. The device start binds the plug-in driver's instance once
// (BindDspPlugin); the instance then stays bound across stops and starts of
// the device and is shut down and destroyed only when the device is removed
// (Unbind). While nothing is bound the active plug-in is the built-in
// NullDspPlugin.
//
// Each activation of the streams the engine:
//   1. BeginChannelRegistration, then allocates every group's buffers (two
//      per stream channel when TwoBuffers()) and RegisterChannels for the
//      OUT stream group, the IN stream group and both virtual groups;
//   2. NegotiateFormat: the processor of the active plug-in, the converters
//      and the float flags for the activated formats;
//   3. SelectStreamClientOperations on the stream groups, so clients and the
//      plug-in exchange samples of the processing type.
// Per period the pump calls ProcessCapture and ProcessPlayback; at every
// stream stop DestroyProcessor.
//
// Binding, unbinding, negotiation and the processor's creation and
// destruction run at PASSIVE_LEVEL under the driver mutex, while nothing
// streams. ProcessCapture and ProcessPlayback run at DISPATCH_LEVEL under the
// driver spin lock; they allocate nothing and call the plug-in once each.
#pragma once

#include <dsp_plugin.h>

#include "channel_group.h"
#include "null_dsp_plugin.h"
#include "plugin_channel_table.h"
#include "streaming_base.h"

// The DspPluginHost of one device: the plug-in's values are REG_BINARY
// values of the "Plugin" subkey of the device's hardware key. The key is
// opened (created when missing) on first use and stays open until the device
// is removed. PASSIVE_LEVEL only.
class DeviceDspPluginHost final : public DspPluginHost {
public:
    DeviceDspPluginHost() = default;
    DeviceDspPluginHost(const DeviceDspPluginHost&) = delete;
    DeviceDspPluginHost& operator=(const DeviceDspPluginHost&) = delete;
    ~DeviceDspPluginHost() { CloseKey(); }

    // The PDO whose device key holds the plug-in's values; null: every value
    // operation answers XSTATUS_INTERNAL_ERROR.
    void SetPhysicalDevice(PDEVICE_OBJECT pdo) { m_pdo = pdo; }

    ULONG GetVersion() override { return DSP_PLUGIN_VERSION; }
    XSTATUS SetValue(const WCHAR* name, const void* data, ULONG length) override;
    XSTATUS GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* lengthRead) override;

    bool KeyOpen() const { return m_key != nullptr; }
    void CloseKey();

private:
    XSTATUS OpenKey();

    PDEVICE_OBJECT m_pdo = nullptr;
    HANDLE m_key = nullptr;
};

// Whether a stream of this sample format code goes past the plug-in: DSD
// and IEC 61937 carry no samples the plug-in can mix.
bool FormatSkipsPlugin(u32 sampleFormatCode);
// Bits of a sample format code as CreateProcessor takes them: 8, 16 and 24
// stay, 32 and 755 (Q31 in the channels) give 32, 754 gives 754, anything
// else 0.
u32 PluginSampleBits(u32 sampleFormatCode);

struct DspPluginBinding {
    DspPluginBinding() = default;
    DspPluginBinding(const DspPluginBinding&) = delete;
    DspPluginBinding& operator=(const DspPluginBinding&) = delete;

    // ---- Binding (device start and removal) ----------------------------------
    // The instance of a factory the query answered: CreateInstance with this
    // binding's host, the version check and Init. XSTATUS_NO_MEMORY when no
    // instance is made; XSTATUS_VERSION_MISMATCH or Init's status after the
    // instance was destroyed again. On success the instance is bound and
    // active. Must not be called while an instance is bound.
    XSTATUS BindInstance(DspPluginFactory* factory, USHORT vendorId, USHORT productId);
    // Device removal: the NullDspPlugin becomes active, the bound instance
    // (if any) is shut down and destroyed through its factory, and the
    // plug-in key is closed. Nothing may stream.
    void Unbind();

    bool Bound() const { return bound; }
    DspPluginInterface* Active() const { return activePlugin; }
    // The bound instance, or null; what handles and the engine reach the
    // plug-in through.
    DspPluginInterface* BoundInstance() const { return boundInstance; }

    // ---- Activation ------------------------------------------------------------
    // Empties the six buffer lists and the four channel counts.
    void BeginChannelRegistration() { channels.ClearCounts(); }
    // Stream channels get a second buffer (the plug-in's output) only while
    // an instance is bound.
    bool TwoBuffers() const { return bound; }
    // Enters the buffers of every channel of the group into the lists.
    void RegisterChannels(ChannelGroup* group);
    // The processor of the active plug-in for the activated streams, and the
    // converters and float flags of both paths. playbackCode is the OUT
    // stream's sample format code (the IN stream's without an OUT stream),
    // captureCode the IN stream's (the OUT stream's without an IN stream);
    // the processing settings are 2 for float, anything else integer. A DSD
    // or IEC 61937 code on either side skips the plug-in: no processor is
    // created. CreateProcessor's failure is returned unchanged.
    XSTATUS NegotiateFormat(u32 sampleRate, u32 maxFrames, u32 playbackCode, u32 captureCode,
                            u32 playbackProcessing, u32 recordingProcessing);
    // With a bound instance that processes a path in float, the stream group
    // of that path mixes and distributes floats; otherwise Q31 (or floats
    // when the group's own format carries floats). Null groups are passed
    // over. Call after NegotiateFormat, before the streams run.
    void SelectStreamClientOperations(ChannelGroup* outGroup, ChannelGroup* inGroup) const;
    // The processor's end at a stream stop (also after a failed activation
    // that got past NegotiateFormat); nothing when the plug-in was skipped.
    void DestroyProcessor();
    // Reset right before the streams start; Start once they have stopped or
    // failed to start. Nothing when the plug-in is skipped.
    void ResetProcessor();
    void StartProcessor();

    // ---- Per period (pump, DISPATCH_LEVEL) ---------------------------------------
    // The capture side of one period of `frames` samples, when an instance
    // is bound: skipped streams have their DevIn words copied to AppOut
    // (two words per frame for 64-bit DSD); otherwise the capture converter
    // runs over DevIn and the plug-in's capture processing of the path's
    // type fills AppOut and VirtOut. Nothing without a bound instance: the
    // channels then have one buffer.
    void ProcessCapture(u32 frames, u32 inFormatCode);
    // The playback side: skipped streams have AppIn copied to DevOut;
    // otherwise the plug-in's playback processing fills DevOut from AppIn
    // and VirtIn, and the playback converter runs over DevOut.
    void ProcessPlayback(u32 frames, u32 outFormatCode);

    NullDspPlugin nullPlugin;
    DeviceDspPluginHost host;
    // The bound instance, else &nullPlugin; every caller goes through it.
    DspPluginInterface* activePlugin = &nullPlugin;
    DspPluginInterface* boundInstance = nullptr;
    DspPluginFactory* factory = nullptr;
    bool bound = false;
    PluginChannelTable channels{};
    bool captureFloat = false;
    bool playbackFloat = false;
    bool skipPlugin = false;
    // A processor of the active plug-in exists (between a successful
    // CreateProcessor and DestroyProcessor).
    bool processorCreated = false;
};

// EnablePlugin of the device key's "Config" subkey: true only for a
// REG_DWORD that is not 0. Every key opened is closed; any failure is false.
bool IsDspPluginEnabled(PDEVICE_OBJECT pdo);

// The device start's binding step. deviceObject is the device's own device
// object (the query goes to the top of its stack), pdo the PDO whose device
// key holds EnablePlugin and the plug-in's values. An instance already bound
// by an earlier start is kept: the query is not sent again and 0 is
// returned. Without EnablePlugin, or when nobody answers the query:
// STATUS_UNSUCCESSFUL, nothing sent or bound; an answer without a factory
// is logged ("Plugin driver returned nullptr interface."). Otherwise
// BindInstance's result. The start goes on whatever this returns.
// PASSIVE_LEVEL, driver mutex held.
NTSTATUS BindDspPlugin(DspPluginBinding* binding, PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT pdo, USHORT vendorId,
                       USHORT productId);
