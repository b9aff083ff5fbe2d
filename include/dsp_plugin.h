// The DSP plug-in contract between nembra (the host) and nembradsp_mixer.
//
// At device start nembra sends IRP_MN_QUERY_INTERFACE for
// GUID_DSP_PLUGIN_INTERFACE to the top of its own device stack with a
// DspPluginInterfaceRecord; the plug-in driver, an upper filter of the
// device, answers on the way back up with its DspPluginFactory. nembra then
// creates the device's one plug-in instance (DspPluginInterface) with its
// DspPluginHost, through which the plug-in keeps its settings in the
// registry, and drives every processing period and DSP property request
// through the instance.
//
// Both drivers compile their side against this header, so the tables agree
// by construction; no code addresses an operation by its position in the
// table. None of these objects is deleted through a contract pointer with
// C++ delete: the factory and the host live embedded in their driver's
// device objects, and the instance goes through DspPluginFactory::
// DestroyInstance (or its own Destroy operation).
//
// Status results are XSTATUS codes (0 success). The host's registry
// operations pass a failing kernel status through unchanged in the same
// 32-bit result.
#pragma once

#include <cstddef>

#include <ntdef.h>
#include <wdm.h>

#include "dsp_mixer_request.h"
#include "xstatus.h"

// {EA47CD8B-ED19-429E-A183-AF9F8E3E33EE}
inline constexpr GUID GUID_DSP_PLUGIN_INTERFACE = {
    0xEA47CD8Bu, 0xED19u, 0x429Eu, {0xA1u, 0x83u, 0xAFu, 0x9Fu, 0x8Eu, 0x3Eu, 0x33u, 0xEEu}};

// Size and Version of the query record and of the query's stack location.
inline constexpr USHORT DSP_PLUGIN_INTERFACE_RECORD_SIZE = 40u;
inline constexpr USHORT DSP_PLUGIN_INTERFACE_RECORD_VERSION = 0x060Bu;  // 1547
// Version of the instance and of the host (GetVersion of both).
inline constexpr ULONG DSP_PLUGIN_VERSION = 0x0006000Bu;

// DspPluginInterface::CreateProcessor sample formats (bits) and types.
inline constexpr ULONG DSP_PLUGIN_FORMAT_FLOAT = 754u;  // 32-bit float; 8, 16, 24, 32 are integer PCM
inline constexpr LONG DSP_PLUGIN_TYPE_INT32 = 1;
inline constexpr LONG DSP_PLUGIN_TYPE_FLOAT = 2;

// Bit of the flags passed to DspPluginInterface::Destroy: free the object's
// memory after destroying it.
inline constexpr ULONG DSP_PLUGIN_DESTROY_FREE = 0x1u;

// Implemented by nembra, one per device; handed to the plug-in at instance
// creation. Called at PASSIVE_LEVEL only (registry access).
class DspPluginHost {
public:
    // DSP_PLUGIN_VERSION.
    virtual ULONG GetVersion() = 0;
    // Writes `length` bytes as a REG_BINARY value of the device's "Plugin"
    // subkey. A null or empty name, or a non-zero length with null data:
    // XSTATUS_INVALID_PARAMETER.
    virtual XSTATUS SetValue(const WCHAR* name, const void* data, ULONG length) = 0;
    // Reads a value of the "Plugin" subkey whatever its type: copies at most
    // `length` bytes and reports the count in *lengthRead. A missing value
    // answers STATUS_OBJECT_NAME_NOT_FOUND.
    virtual XSTATUS GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* lengthRead) = 0;

protected:
    ~DspPluginHost() = default;
};

// Implemented by the plug-in (DspPluginInstance), called by nembra. Between a
// successful CreateProcessor and DestroyProcessor the process operations of
// the processor's type run once per period at DISPATCH_LEVEL under nembra's
// driver-wide spin lock; they neither block nor allocate and fill every
// output buffer for `frames` samples. Property calls run under the same spin
// lock; SaveState and PrepareGetProperty at PASSIVE_LEVEL outside it.
//
// Channel buffers are arrays of per-channel pointers (one per channel, each
// buffer at least `frames` 32-bit samples); the array lengths follow from
// the counts given to CreateProcessor.
class DspPluginInterface {
public:
    // Destroys the instance (its processor without saving, the host
    // forgotten); with DSP_PLUGIN_DESTROY_FREE also frees its memory.
    virtual void Destroy(ULONG flags) = 0;
    // DSP_PLUGIN_VERSION.
    virtual ULONG GetVersion() = 0;
    virtual XSTATUS Init(USHORT vendorId, USHORT productId) = 0;
    virtual void Shutdown() = 0;
    // formatA/formatB: 8, 16, 24, 32 or DSP_PLUGIN_FORMAT_FLOAT, both integer
    // or both float; typeA == typeB, DSP_PLUGIN_TYPE_INT32 or _FLOAT.
    // nembra passes playback as A and capture as B.
    virtual XSTATUS CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG virtualInChannels,
                                    ULONG virtualOutChannels, ULONG sampleRate, ULONG maxFrames, ULONG formatA,
                                    ULONG formatB, LONG typeA, LONG typeB) = 0;
    virtual void DestroyProcessor() = 0;
    virtual void Reset() = 0;
    virtual void Start() = 0;
    // Capture: devIn has deviceInChannels entries, appOut deviceInChannels,
    // virtOut virtualOutChannels.
    virtual void ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut,
                                     ULONG frames) = 0;
    // Playback: appIn has deviceOutChannels entries, virtIn
    // virtualInChannels, devOut deviceOutChannels.
    virtual void ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut,
                                      ULONG frames) = 0;
    virtual void ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut,
                                     ULONG frames) = 0;
    virtual void ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut,
                                      ULONG frames) = 0;
    // handleContext: the calling handle's block of GetHandleContextSize()
    // bytes; block: a DspMixerRequest of `length` bytes.
    virtual XSTATUS SetProperty(PVOID handleContext, PVOID block, ULONG length) = 0;
    virtual XSTATUS SaveState() = 0;
    virtual XSTATUS PrepareGetProperty(PVOID handleContext, PVOID block, ULONG length) = 0;
    // Answers in place, in the same block.
    virtual XSTATUS GetProperty(PVOID handleContext, PVOID block, ULONG length) = 0;
    virtual ULONG GetHandleContextSize() = 0;
    // handleContext: a zeroed block of GetHandleContextSize() bytes.
    virtual XSTATUS OpenHandle(PVOID handleContext) = 0;
    virtual void CloseHandle(PVOID handleContext) = 0;

protected:
    ~DspPluginInterface() = default;
};

// Implemented by the plug-in driver (embedded in its device), called by
// nembra at device start and removal.
class DspPluginFactory {
public:
    // The device's instance bound to `host`, or null when memory runs out.
    virtual DspPluginInterface* CreateInstance(DspPluginHost* host) = 0;
    // Destroys the instance the factory holds; the argument is not used.
    virtual void DestroyInstance(DspPluginInterface* instance) = 0;

protected:
    ~DspPluginFactory() = default;
};

// The buffer of the GUID_DSP_PLUGIN_INTERFACE query: the standard INTERFACE
// header (Size, Version; Context and the two reference routines are not
// used), then the factory the answering driver writes (null on entry).
struct DspPluginInterfaceRecord {
    INTERFACE Header;
    DspPluginFactory* Factory;  // out
};
static_assert(offsetof(DspPluginInterfaceRecord, Header) == 0);
static_assert(offsetof(DspPluginInterfaceRecord, Header.Size) == 0);
static_assert(offsetof(DspPluginInterfaceRecord, Header.Version) == 2);
static_assert(offsetof(DspPluginInterfaceRecord, Header.Context) == 8);
static_assert(offsetof(DspPluginInterfaceRecord, Header.InterfaceReference) == 16);
static_assert(offsetof(DspPluginInterfaceRecord, Header.InterfaceDereference) == 24);
static_assert(offsetof(DspPluginInterfaceRecord, Factory) == 32);
static_assert(sizeof(DspPluginInterfaceRecord) == DSP_PLUGIN_INTERFACE_RECORD_SIZE);
