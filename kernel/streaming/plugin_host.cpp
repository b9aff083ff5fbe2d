#include "plugin_host.h"

#include <errors.h>
#include <registry.h>

namespace {

const WCHAR kConfigSubkey[] = u"Config";
const WCHAR kEnablePluginValue[] = u"EnablePlugin";
const WCHAR kPluginSubkey[] = u"Plugin";

bool IsDsd(u32 code) { return code == sampleformat::kDsd32 || code == sampleformat::kDsd64; }

XSTATUS CheckValueArguments(const WCHAR* name, const void* data, ULONG length) {
    if (name == nullptr || name[0] == 0) return XSTATUS_INVALID_PARAMETER;
    if (length != 0 && data == nullptr) return XSTATUS_INVALID_PARAMETER;
    return XSTATUS_SUCCESS;
}

// Copies `words` words of every buffer of one list into the buffer of the
// same index of another (the lists were filled in step, so their counts
// agree; the shorter count bounds the copy all the same).
void CopyLists(const PluginBufferList& from, PluginBufferList* to, u32 words) {
    const u32 count = from.count < to->count ? from.count : to->count;
    for (u32 b = 0; b < count; ++b) {
        RtlCopyMemory(to->buffers[b], from.buffers[b], static_cast<SIZE_T>(words) * sizeof(u32));
    }
}

float* const* FloatBuffers(PluginBufferList& list) {
    // The channel buffers are plain words; on a float path they hold float
    // bits, which the plug-in reads through float pointers.
    return reinterpret_cast<float* const*>(list.buffers);
}

}  // namespace

// ---------------------------------------------------------------------------
// The host object

void DeviceDspPluginHost::CloseKey() {
    if (m_key == nullptr) return;
    ZwClose(m_key);
    m_key = nullptr;
}

XSTATUS DeviceDspPluginHost::OpenKey() {
    FW_PASSIVE_CODE();
    if (m_key != nullptr) return XSTATUS_SUCCESS;
    if (m_pdo == nullptr) return XSTATUS_INTERNAL_ERROR;
    HANDLE deviceKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(m_pdo, PLUGPLAY_REGKEY_DEVICE, kKeyReadWriteAccess, &deviceKey);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    HANDLE key = nullptr;
    status = OpenOrCreateRegistryKey(&key, deviceKey, kPluginSubkey, kKeyReadWriteAccess, true);
    ZwClose(deviceKey);
    if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
    m_key = key;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceDspPluginHost::SetValue(const WCHAR* name, const void* data, ULONG length) {
    FW_PASSIVE_CODE();
    XSTATUS result = CheckValueArguments(name, data, length);
    if (result != XSTATUS_SUCCESS) return result;
    result = OpenKey();
    if (result != XSTATUS_SUCCESS) return result;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return static_cast<XSTATUS>(ZwSetValueKey(m_key, &valueName, 0, REG_BINARY, const_cast<void*>(data), length));
}

XSTATUS DeviceDspPluginHost::GetValue(const WCHAR* name, void* buffer, ULONG length, ULONG* lengthRead) {
    FW_PASSIVE_CODE();
    if (lengthRead == nullptr) return XSTATUS_INVALID_PARAMETER;
    *lengthRead = 0;
    XSTATUS result = CheckValueArguments(name, buffer, length);
    if (result != XSTATUS_SUCCESS) return result;
    result = OpenKey();
    if (result != XSTATUS_SUCCESS) return result;
    u32 read = 0;
    const NTSTATUS status = ReadRegistryBinary(m_key, name, buffer, length, &read);
    if (NT_SUCCESS(status)) *lengthRead = read;
    return static_cast<XSTATUS>(status);
}

// ---------------------------------------------------------------------------
// Format helpers

bool FormatSkipsPlugin(u32 code) {
    return IsDsd(code) || code == sampleformat::kIec61937 || code == sampleformat::kIec61937Custom;
}

u32 PluginSampleBits(u32 code) {
    switch (code) {
    case sampleformat::kPcm8:
    case sampleformat::kPcm16:
    case sampleformat::kPcm24:
        return code;
    case sampleformat::kPcm32:
    case sampleformat::kFloatAsQ31:
        return 32;
    case sampleformat::kFloat:
        return DSP_PLUGIN_FORMAT_FLOAT;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Binding

XSTATUS DspPluginBinding::BindInstance(DspPluginFactory* newFactory, USHORT vendorId, USHORT productId) {
    FW_PASSIVE_CODE();
    if (newFactory == nullptr || bound) return XSTATUS_INTERNAL_ERROR;
    DspPluginInterface* instance = newFactory->CreateInstance(&host);
    if (instance == nullptr) return XSTATUS_NO_MEMORY;
    if (instance->GetVersion() != DSP_PLUGIN_VERSION) {
        newFactory->DestroyInstance(instance);
        return XSTATUS_VERSION_MISMATCH;
    }
    const XSTATUS initResult = instance->Init(vendorId, productId);
    if (initResult != XSTATUS_SUCCESS) {
        newFactory->DestroyInstance(instance);
        return initResult;
    }
    boundInstance = instance;
    factory = newFactory;
    activePlugin = instance;
    bound = true;
    return XSTATUS_SUCCESS;
}

void DspPluginBinding::Unbind() {
    FW_PASSIVE_CODE();
    DspPluginInterface* instance = boundInstance;
    DspPluginFactory* owner = factory;
    bound = false;
    activePlugin = &nullPlugin;
    boundInstance = nullptr;
    factory = nullptr;
    processorCreated = false;
    if (instance != nullptr) {
        instance->Shutdown();
        if (owner != nullptr) owner->DestroyInstance(instance);
    }
    host.CloseKey();
}

// ---------------------------------------------------------------------------
// Activation

void DspPluginBinding::RegisterChannels(ChannelGroup* group) {
    if (group == nullptr) return;
    for (AudioChannel* c = group->First(); c != nullptr; c = group->Next(c)) c->RegisterProcessingBuffers(&channels);
}

XSTATUS DspPluginBinding::NegotiateFormat(u32 sampleRate, u32 maxFrames, u32 playbackCode, u32 captureCode,
                                          u32 playbackProcessing, u32 recordingProcessing) {
    FW_PASSIVE_CODE();
    // A processor left from an earlier activation goes first: the plug-in
    // would otherwise lose it when the new one is stored.
    DestroyProcessor();
    skipPlugin = false;
    channels.playbackConverter = nullptr;
    channels.captureConverter = nullptr;
    if (FormatSkipsPlugin(playbackCode) || FormatSkipsPlugin(captureCode)) {
        skipPlugin = true;
        captureFloat = false;
        playbackFloat = false;
        return XSTATUS_SUCCESS;
    }

    const bool playbackIsFloat = playbackProcessing == 2;
    const bool captureIsFloat = recordingProcessing == 2;
    const XSTATUS created = activePlugin->CreateProcessor(
        channels.streamOutputChannels, channels.streamInputChannels, channels.virtualPlaybackChannels,
        channels.virtualCaptureChannels, sampleRate, maxFrames, PluginSampleBits(playbackCode),
        PluginSampleBits(captureCode), playbackIsFloat ? DSP_PLUGIN_TYPE_FLOAT : DSP_PLUGIN_TYPE_INT32,
        captureIsFloat ? DSP_PLUGIN_TYPE_FLOAT : DSP_PLUGIN_TYPE_INT32);
    if (created != XSTATUS_SUCCESS) return created;
    processorCreated = true;

    // The playback converter turns the processed DevOut samples into what
    // the OUT stream's channels carry; the capture converter turns the IN
    // stream's DevIn samples into the processing type.
    playbackFloat = playbackIsFloat;
    if (playbackIsFloat) {
        if (playbackCode != sampleformat::kFloat) channels.playbackConverter = ConvertFloatToInt32;
    } else if (playbackCode == sampleformat::kFloat) {
        channels.playbackConverter = ConvertInt32ToFloat;
    }
    captureFloat = captureIsFloat;
    if (captureIsFloat) {
        if (captureCode != sampleformat::kFloat) channels.captureConverter = ConvertInt32ToFloat;
    } else if (captureCode == sampleformat::kFloat) {
        channels.captureConverter = ConvertFloatToInt32;
    }
    return XSTATUS_SUCCESS;
}

void DspPluginBinding::SelectStreamClientOperations(ChannelGroup* outGroup, ChannelGroup* inGroup) const {
    // With a plug-in in the path the clients' side of the channel buffers
    // (AppIn, AppOut) is what the plug-in reads and writes, so it takes the
    // processing type; otherwise it is the stream's own.
    const bool pluginInPath = bound && !skipPlugin;
    struct Side {
        ChannelGroup* group;
        bool pathFloat;
    } sides[] = {{outGroup, playbackFloat}, {inGroup, captureFloat}};
    for (const Side& side : sides) {
        if (side.group == nullptr) continue;
        const u32 code = side.group->layout.sampleFormatCode;
        if (IsDsd(code)) continue;  // DSD keeps its own pair
        side.group->SelectClientOperations(pluginInPath ? side.pathFloat : code == sampleformat::kFloat);
    }
}

void DspPluginBinding::DestroyProcessor() {
    if (!processorCreated) return;
    processorCreated = false;
    activePlugin->DestroyProcessor();
}

void DspPluginBinding::ResetProcessor() {
    if (!skipPlugin) activePlugin->Reset();
}

void DspPluginBinding::StartProcessor() {
    if (!skipPlugin) activePlugin->Start();
}

// ---------------------------------------------------------------------------
// Per period

void DspPluginBinding::ProcessCapture(u32 frames, u32 inFormatCode) {
    if (!bound) return;
    if (skipPlugin) {
        const u32 words = inFormatCode == sampleformat::kDsd64 ? frames * 2 : frames;
        CopyLists(channels.devIn, &channels.appOut, words);
        return;
    }
    if (!processorCreated) return;
    if (channels.captureConverter != nullptr) channels.captureConverter(&channels.devIn, frames);
    if (captureFloat) {
        activePlugin->ProcessCaptureFloat(FloatBuffers(channels.devIn), FloatBuffers(channels.appOut),
                                          FloatBuffers(channels.virtOut), frames);
    } else {
        activePlugin->ProcessCaptureInt32(channels.devIn.buffers, channels.appOut.buffers, channels.virtOut.buffers,
                                          frames);
    }
}

void DspPluginBinding::ProcessPlayback(u32 frames, u32 outFormatCode) {
    if (!bound) return;
    if (skipPlugin) {
        const u32 words = outFormatCode == sampleformat::kDsd64 ? frames * 2 : frames;
        CopyLists(channels.appIn, &channels.devOut, words);
        return;
    }
    if (!processorCreated) return;
    if (playbackFloat) {
        activePlugin->ProcessPlaybackFloat(FloatBuffers(channels.appIn), FloatBuffers(channels.virtIn),
                                           FloatBuffers(channels.devOut), frames);
    } else {
        activePlugin->ProcessPlaybackInt32(channels.appIn.buffers, channels.virtIn.buffers, channels.devOut.buffers,
                                           frames);
    }
    if (channels.playbackConverter != nullptr) channels.playbackConverter(&channels.devOut, frames);
}

// ---------------------------------------------------------------------------
// The EnablePlugin gate and the query

bool IsDspPluginEnabled(PDEVICE_OBJECT pdo) {
    FW_PASSIVE_CODE();
    if (pdo == nullptr) return false;
    HANDLE deviceKey = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, kKeyReadAccess, &deviceKey))) return false;
    HANDLE configKey = nullptr;
    const NTSTATUS opened = OpenOrCreateRegistryKey(&configKey, deviceKey, kConfigSubkey, kKeyReadAccess, false);
    ZwClose(deviceKey);
    if (!NT_SUCCESS(opened)) return false;
    u8 enabled = 0;
    (void)ReadRegistryDwordRow(configKey, {kEnablePluginValue, RegistryStore::Flag, &enabled, 0, 0}, nullptr);
    ZwClose(configKey);
    return enabled != 0;
}

namespace {

// IRP_MN_QUERY_INTERFACE for the plug-in interface, sent synchronously to
// the top of the device's own stack: an upper filter that is a plug-in
// driver answers it on the way back up. *factory is null unless the query
// succeeded with a factory in the record.
NTSTATUS QueryPluginFactory(PDEVICE_OBJECT deviceObject, DspPluginFactory** factory) {
    *factory = nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    ioStatus.Status = STATUS_UNSUCCESSFUL;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &ioStatus);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_UNSUCCESSFUL;
    }
    DspPluginInterfaceRecord record{};
    record.Header.Size = DSP_PLUGIN_INTERFACE_RECORD_SIZE;
    record.Header.Version = DSP_PLUGIN_INTERFACE_RECORD_VERSION;
    record.Factory = nullptr;
    // Every PnP request starts as not supported, so a stack that leaves it
    // alone answers with a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_DSP_PLUGIN_INTERFACE;
    next->Parameters.QueryInterface.Size = DSP_PLUGIN_INTERFACE_RECORD_SIZE;
    next->Parameters.QueryInterface.Version = DSP_PLUGIN_INTERFACE_RECORD_VERSION;
    next->Parameters.QueryInterface.Interface = &record.Header;
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IofCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    ObDereferenceObject(top);
    if (NT_SUCCESS(status)) *factory = record.Factory;
    return status;
}

}  // namespace

NTSTATUS BindDspPlugin(DspPluginBinding* binding, PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT pdo, USHORT vendorId,
                       USHORT productId) {
    FW_PASSIVE_CODE();
    // One instance per device for its whole life: a later start keeps it,
    // with its settings and the per-handle data it gave the open handles.
    if (binding->Bound()) return STATUS_SUCCESS;
    if (!IsDspPluginEnabled(pdo)) return STATUS_UNSUCCESSFUL;
    DspPluginFactory* factory = nullptr;
    // A failure means no plug-in driver is installed: nothing to report.
    if (!NT_SUCCESS(QueryPluginFactory(deviceObject, &factory))) return STATUS_UNSUCCESSFUL;
    if (factory == nullptr) {
        WriteErrorLogText(deviceObject, WIDE("Plugin driver returned nullptr interface."), STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    binding->host.SetPhysicalDevice(pdo);
    return static_cast<NTSTATUS>(binding->BindInstance(factory, vendorId, productId));
}
