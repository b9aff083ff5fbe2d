/*
 * A scripted KS minidriver that the tests load in place of real hardware. It describes one filter
 * with render, capture and bridge pins, a DAC and a volume node, filter properties, a method and
 * events. Every callback appends a short line to g_log, which tests read through Log() and count,
 * and the Behaviour in g_config can make chosen callbacks fail. DriverEntry registers the device
 * descriptor. DeviceAdd records the device, and DeviceStart can create the filter factory that
 * Device() and Factory() expose. Objects are handed to KS object bags with FreeItem, so their
 * frees appear in the log, and Reset restores every global between tests.
 */
#include "test_minidriver.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ksmini {
namespace {

Behaviour g_config;
std::vector<std::string> g_log;
// Set by DeviceAdd and cleared by DeviceRemove and Reset.
PKSDEVICE g_device = nullptr;
// Set when DeviceStart creates the factory. It is cleared by DeviceStop (if configured),
// DeviceRemove and Reset.
PKSFILTERFACTORY g_factory = nullptr;
// Holds the last value VolumeSet stored, with no range check, and starts at 0.
LONG g_volume = 0;

void Note(const std::string& s) { g_log.push_back(s); }

// Bag items: a named block whose free is logged.
struct Item {
    std::string name;
};
// This is the bag's free callback. It logs "free <name>" before deleting, so tests can see when
// and in what order each bag releases its items.
void FreeItem(PVOID p) {
    auto* item = static_cast<Item*>(p);
    Note("free " + item->name);
    delete item;
}
// Hands the item to the bag, which frees it through FreeItem. If the bag refuses it, ownership
// never passed, so it is deleted here.
NTSTATUS Keep(KSOBJECT_BAG bag, const std::string& name) {
    auto* item = new Item{name};
    NTSTATUS status = KsAddItemToObjectBag(bag, item, FreeItem);
    if (!NT_SUCCESS(status)) delete item;
    return status;
}

// Pin 1, for example, gives "Pin1", the prefix of log lines such as "Pin1:Process at 2".
std::string PinTag(PKSPIN pin) { return "Pin" + std::to_string(pin->Id); }

// ---------------------------------------------------------------------------
// Ranges

KSDATARANGE_AUDIO g_renderRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    kMaxChannels, 16, 16, kMinRate, kMaxRate};
// Follows g_renderRange, whose flags include KSDATARANGE_ATTRIBUTES, as the range's attribute
// list. Its header Size covers the header plus the one KSATTRIBUTE, and its Count is 1.
struct {
    KSMULTIPLE_ITEM head;
    KSATTRIBUTE attribute;
} g_renderAttributes = {{sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE), 1},
                        {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};
KSDATARANGE_AUDIO g_captureRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    kMaxChannels, 16, 16, kMinRate, kMaxRate};
KSDATARANGE g_bridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                              KSDATAFORMAT_SPECIFIER_NONE}};

// Holds two entries, the range and then its attribute list, which is why the render pin descriptor
// lists a range count of 2.
const PKSDATARANGE g_renderRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_renderRange),
                                       reinterpret_cast<PKSDATARANGE>(&g_renderAttributes)};
const PKSDATARANGE g_captureRanges[] = {reinterpret_cast<PKSDATARANGE>(&g_captureRange)};
const PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

// The intersection the pins use: the caller's audio range against ours,
// answered as a KSDATAFORMAT_WAVEFORMATEX with the caller's channels and
// highest rate that both allow.
NTSTATUS Intersect(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE ourRange, ULONG bufferSize,
                   PVOID data, PULONG dataSize) {
    // A null context marks a call made without a filter, and the log line says so.
    Note(std::string("Intersect") + (context == nullptr ? " without filter" : ""));
    // A shorter range lacks the channel and rate fields read below.
    if (callerRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    auto* caller = reinterpret_cast<PKSDATARANGE_AUDIO>(callerRange);
    auto* ours = reinterpret_cast<PKSDATARANGE_AUDIO>(ourRange);
    // The caller must allow at least one channel and no more than this range's maximum.
    if (caller->MaximumChannels == 0 || caller->MaximumChannels > ours->MaximumChannels) return STATUS_NO_MATCH;
    // The answer uses the top of the overlap. If the caller allows 44100 to 96000 and ours allowed
    // 8000 to 48000, then low is 44100, high is 48000 and the format is at 48000.
    const ULONG low = std::max(caller->MinimumSampleFrequency, ours->MinimumSampleFrequency);
    const ULONG high = std::min(caller->MaximumSampleFrequency, ours->MaximumSampleFrequency);
    if (low > high) return STATUS_NO_MATCH;
    *dataSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (bufferSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
    KSDATAFORMAT_WAVEFORMATEX f = PcmFormat(static_cast<USHORT>(caller->MaximumChannels), high);
    std::memcpy(data, &f, sizeof f);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Pins

NTSTATUS PinCreate(PKSPIN pin, PIRP irp) {
    PKSFILTER filter = KsGetFilterFromIrp(irp);
    // FilterCreate sets the filter's Context, and the pin is expected to start with the same
    // Context and to be the pin its create IRP resolves to. Otherwise the log line notes the
    // mismatch.
    const bool inherited = filter != nullptr && pin->Context == filter->Context && KsGetPinFromIrp(irp) == pin;
    Note(PinTag(pin) + ":Create" + (inherited ? "" : " (context not the filter's)"));
    // When failPinCreate is set, the pin fails before anything is bagged.
    if (g_config.failPinCreate) return STATUS_INSUFFICIENT_RESOURCES;
    return Keep(pin->Bag, PinTag(pin) + " context");
}

NTSTATUS PinProcess(PKSPIN pin) {
    // KeGetCurrentIrql is logged as a number, so dispatch-level processing reads "Process at 2".
    Note(PinTag(pin) + ":Process at " + std::to_string(KeGetCurrentIrql()));
    return STATUS_SUCCESS;
}

void PinReset(PKSPIN pin) { Note(PinTag(pin) + ":Reset"); }

NTSTATUS PinSetDataFormat(PKSPIN pin, PKSDATAFORMAT old, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                          const KSATTRIBUTE_LIST* attributes) {
    // A non-null old format means the format is being set again. Attributes appear when the
    // matched range carried the attribute list.
    Note(PinTag(pin) + ":SetDataFormat" + (old ? " again" : "") + (attributes ? " with attributes" : ""));
    const KSDATAFORMAT* f = pin->ConnectionFormat;
    // The new format is already in pin->ConnectionFormat and is checked against the matched range.
    // Anything shorter than a WAVEFORMATEX format is refused.
    if (f->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_NO_MATCH;
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(f);
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    // Channels must be 1 through the range's maximum, and the rate must lie within its bounds.
    if (wave->WaveFormatEx.nChannels == 0 || wave->WaveFormatEx.nChannels > audio->MaximumChannels) return STATUS_NO_MATCH;
    if (wave->WaveFormatEx.nSamplesPerSec < audio->MinimumSampleFrequency ||
        wave->WaveFormatEx.nSamplesPerSec > audio->MaximumSampleFrequency) {
        return STATUS_NO_MATCH;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
    // States are logged as numbers. A render pin moving from STOP to PAUSE logs "Pin0:State 2<-0".
    Note(PinTag(pin) + ":State " + std::to_string(to) + "<-" + std::to_string(from));
    // Refuses exactly the transition whose target matches failStateTo.
    if (static_cast<int>(to) == g_config.failStateTo) return STATUS_DEVICE_BUSY;
    return STATUS_SUCCESS;
}

// Render and capture share this table. It sets Create, Process, Reset, SetDataFormat and
// SetDeviceState, and leaves Close and the remaining slots null.
const KSPIN_DISPATCH g_pinDispatch = {PinCreate, nullptr, PinProcess, PinReset, PinSetDataFormat, PinSetDeviceState,
                                      nullptr, nullptr, nullptr, nullptr};

const KSPIN_INTERFACE g_standard = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};

// Pin ids follow this order, so render is Pin0 and capture is Pin1 in the log. Render cannot start
// processing by itself, while capture can, and both process at DISPATCH_LEVEL and only in RUN. The
// bridge has no dispatch table and no interfaces, and it communicates with nothing.
const KSPIN_DESCRIPTOR_EX g_pins[] = {
    {&g_pinDispatch, nullptr,
     {1, &g_standard, 0, nullptr, 2, g_renderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr, {0}},
     KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
         KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_USE_STANDARD_TRANSPORT,
     1, 0, nullptr, Intersect},
    {&g_pinDispatch, nullptr,
     {0, nullptr, 0, nullptr, 1, g_captureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH,
      &KSCATEGORY_CAPTURE, nullptr, {0}},
     KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 1, 0, nullptr, Intersect},
    {nullptr, nullptr,
     {0, nullptr, 0, nullptr, 1, g_bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER, nullptr, {0}},
     0, 0, 0, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Volume node: one channel, 1/65536 dB from -96 dB to 0 dB in 0.5 dB steps.

NTSTATUS VolumeGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
    *static_cast<LONG*>(data) = g_volume;
    // The property returns exactly one LONG.
    irp->IoStatus.Information = sizeof(LONG);
    return STATUS_SUCCESS;
}

NTSTATUS VolumeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const auto* channel = reinterpret_cast<const KSNODEPROPERTY_AUDIO_CHANNEL*>(request);
    // The node has one channel, so every channel other than 0 is refused.
    if (channel->Channel != 0) return STATUS_INVALID_PARAMETER;
    g_volume = *static_cast<const LONG*>(data);
    Note("VolumeSet " + std::to_string(g_volume));
    return STATUS_SUCCESS;
}

// With the node's units, -96 * 65536 (-6291456) is the lower bound and 0 the upper.
const KSPROPERTY_STEPPING_LONG g_volumeSteps[] = {{0x8000, 0, {-96 * 65536, 0}}};
const KSPROPERTY_MEMBERSLIST g_volumeMembers[] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, g_volumeSteps}};
const KSPROPERTY_VALUES g_volumeValues = {{KSPROPTYPESETID_General, VT_I4, 0}, 1, g_volumeMembers};

// The minimum property size is the channel-qualified node request and the data is one LONG. The
// values table answers basic-support queries.
const KSPROPERTY_ITEM g_volumeItems[] = {{KSPROPERTY_AUDIO_VOLUMELEVEL, VolumeGet, sizeof(KSNODEPROPERTY_AUDIO_CHANNEL),
                                          sizeof(LONG), VolumeSet, &g_volumeValues, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET g_volumeSets[] = {{&KSPROPSETID_Audio, 1, g_volumeItems, 0, nullptr}};
const KSEVENT_ITEM g_changeItems[] = {{KSEVENT_CONTROL_CHANGE, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET g_changeSets[] = {{&KSEVENTSETID_AudioControlChange, 1, g_changeItems}};
// The volume node has one property set, no methods and one control-change event set.
const KSAUTOMATION_TABLE g_volumeTable = {1, sizeof(KSPROPERTY_ITEM), g_volumeSets, 0, 0, nullptr,
                                          1, sizeof(KSEVENT_ITEM), g_changeSets};

const KSNODE_DESCRIPTOR g_nodes[] = {
    {nullptr, &KSNODETYPE_DAC, nullptr},
    {&g_volumeTable, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
};
// Render pin input enters the DAC, the DAC feeds the volume node, and the volume node leads out
// through the bridge pin.
const KSTOPOLOGY_CONNECTION g_connections[] = {
    {KSFILTER_NODE, kRenderPin, kDacNode, 1},
    {kDacNode, 0, kVolumeNode, 1},
    {kVolumeNode, 0, KSFILTER_NODE, kBridgePin},
};

// ---------------------------------------------------------------------------
// Filter properties: one jack (sizes answered by the handler itself) and a
// proposed format in the class's Pin set.

NTSTATUS JackDescription(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Information is set to the full size before the length check, so a short buffer gets
    // STATUS_BUFFER_OVERFLOW along with the size it needs.
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
    irp->IoStatus.Information = size;
    if (room < size) return STATUS_BUFFER_OVERFLOW;
    // Writes a KSMULTIPLE_ITEM with a Count of 1, followed directly by the one jack description.
    KSMULTIPLE_ITEM head{size, 1};
    KSJACK_DESCRIPTION jack{0x3, 0x00FF00, 1, 1, 0, 0, 1};
    std::memcpy(data, &head, sizeof head);
    std::memcpy(static_cast<UCHAR*>(data) + sizeof head, &jack, sizeof jack);
    return STATUS_SUCCESS;
}

NTSTATUS ProposedFormat(PIRP irp, PKSIDENTIFIER, PVOID data) {
    // Always proposes two channels at kMaxRate, whatever pin the request names.
    KSDATAFORMAT_WAVEFORMATEX f = PcmFormat(2, kMaxRate);
    std::memcpy(data, &f, sizeof f);
    irp->IoStatus.Information = sizeof f;
    return STATUS_SUCCESS;
}

const KSPROPERTY_ITEM g_jackItems[] = {
    {KSPROPERTY_JACK_DESCRIPTION, JackDescription, sizeof(KSP_PIN), 0, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_ITEM g_pinItems[] = {{KSPROPERTY_PIN_PROPOSEDATAFORMAT, ProposedFormat, sizeof(KSP_PIN),
                                       sizeof(KSDATAFORMAT_WAVEFORMATEX), nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET g_filterSets[] = {
    {&KSPROPSETID_Jack, 1, g_jackItems, 0, nullptr},
    {&KSPROPSETID_Pin, 1, g_pinItems, 0, nullptr},
};
// A method of the filter: doubles the ULONG in its data.
NTSTATUS Double(PIRP irp, PKSIDENTIFIER, PVOID data) {
    *static_cast<ULONG*>(data) *= 2;
    irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}
const KSMETHOD_ITEM g_methodItems[] = {{kDoubleMethod, Double, sizeof(KSMETHOD), sizeof(ULONG), nullptr, 0}};
const KSMETHOD_SET g_methodSets[] = {{&kTestMethodSet, 1, g_methodItems, 0, nullptr}};

const KSEVENT_ITEM g_jackEvents[] = {{KSEVENT_PINCAPS_JACKINFOCHANGE, sizeof(KSEVENTDATA), 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET g_filterEvents[] = {{&KSEVENTSETID_PinCapsChange, 1, g_jackEvents}};
// The filter has two property sets (jack and pin), one method set and one event set.
const KSAUTOMATION_TABLE g_filterTable = {2, sizeof(KSPROPERTY_ITEM), g_filterSets, 1, sizeof(KSMETHOD_ITEM), g_methodSets,
                                          1, sizeof(KSEVENT_ITEM), g_filterEvents};

NTSTATUS FilterCreate(PKSFILTER filter, PIRP irp) {
    Note("FilterCreate");
    // The context is stored in the filter only after the bag accepts it, so a failed create leaves
    // no dangling Context. The item is freed and logged as "free filter context" when the filter
    // goes.
    auto* context = new Item{"filter context"};
    NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeItem);
    if (!NT_SUCCESS(status)) {
        delete context;
        return status;
    }
    filter->Context = context;
    return STATUS_SUCCESS;
}

const KSFILTER_DISPATCH g_filterDispatch = {FilterCreate, nullptr, nullptr, nullptr};
const GUID g_categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};

// The counts must match the arrays: 3 pins, 2 categories, 2 nodes and 3 connections.
const KSFILTER_DESCRIPTOR g_filter = {&g_filterDispatch,
                                      &g_filterTable,
                                      KSFILTER_DESCRIPTOR_VERSION,
                                      0,
                                      &KSNAME_Filter,
                                      3,
                                      sizeof(KSPIN_DESCRIPTOR_EX),
                                      g_pins,
                                      2,
                                      g_categories,
                                      2,
                                      sizeof(KSNODE_DESCRIPTOR),
                                      g_nodes,
                                      3,
                                      g_connections,
                                      nullptr};

// ---------------------------------------------------------------------------
// Device

NTSTATUS DeviceAdd(PKSDEVICE device) {
    Note("Add");
    g_device = device;
    // The device context is bagged, so its free shows in the log when the device's bag goes.
    return Keep(device->Bag, "device context");
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PVOID, PVOID) {
    Note("Start");
    // If the configuration defers the factory, Start succeeds without one and the filter cannot be
    // opened.
    if (!g_config.createFactoryAtStart) return STATUS_SUCCESS;
    // The factory is created under the device mutex. Its bagged item then logs "free factory item"
    // when the factory is freed.
    KsAcquireDevice(device);
    NTSTATUS status = KsCreateFilterFactory(device->FunctionalDeviceObject, &g_filter, kReference, nullptr, 0, nullptr,
                                            nullptr, &g_factory);
    if (NT_SUCCESS(status)) status = Keep(g_factory->Bag, "factory item");
    KsReleaseDevice(device);
    return status;
}

void DeviceStop(PKSDEVICE device, PIRP) {
    Note("Stop");
    // Does nothing unless configured to delete, or if there is no factory left to delete.
    if (!g_config.deleteFactoryAtStop || g_factory == nullptr) return;
    KsAcquireDevice(device);
    // Frees the device-header create items whose context is g_factory. Clearing g_factory
    // afterwards keeps Factory() from returning the freed factory.
    KsFreeObjectCreateItemsByContext(KsGetDeviceHeader(device->FunctionalDeviceObject), g_factory);
    g_factory = nullptr;
    KsReleaseDevice(device);
}
void DeviceRemove(PKSDEVICE, PIRP) {
    Note("Remove");
    // Only forgets the pointers; nothing is freed here.
    g_device = nullptr;
    g_factory = nullptr;
}
void DeviceSetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
    // Subtracting 1 maps PowerDeviceD0 (value 1) to "D0", so waking from D3 logs "SetPower
    // D0<-D3".
    Note("SetPower D" + std::to_string(to - 1) + "<-D" + std::to_string(from - 1));
}

// Only Add, Start, Stop, Remove and SetPower are set; every other device callback is null.
const KSDEVICE_DISPATCH g_deviceDispatch = {DeviceAdd,  DeviceStart, nullptr, nullptr,      nullptr,
                                            DeviceStop, nullptr,     nullptr, DeviceRemove, nullptr,
                                            nullptr,    nullptr,     DeviceSetPower, nullptr};
const KSDEVICE_DESCRIPTOR g_deviceDescriptor = {&g_deviceDispatch, 0, nullptr, KSDEVICE_DESCRIPTOR_VERSION, 0};

PDRIVER_UNLOAD g_classUnload = nullptr;
// Logs first and then runs the class's own unload, if one was installed.
void Unload(PDRIVER_OBJECT driver) {
    Note("Unload");
    if (g_classUnload) g_classUnload(driver);
}

}  // namespace

Behaviour& Config() { return g_config; }
std::vector<std::string>& Log() { return g_log; }
// Restores each global to its starting value, so one test's configuration, log or device cannot
// leak into the next.
void Reset() {
    g_config = Behaviour{};
    g_log.clear();
    g_device = nullptr;
    g_factory = nullptr;
    g_volume = 0;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // Must come first, because KsInitializeDriver installs the class's DriverUnload. Only after
    // that can it be saved and replaced by Unload.
    NTSTATUS status = KsInitializeDriver(driver, registryPath, &g_deviceDescriptor);
    if (!NT_SUCCESS(status)) return status;
    g_classUnload = driver->DriverUnload;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

PKSDEVICE Device() { return g_device; }
PKSFILTERFACTORY Factory() { return g_factory; }
const KSFILTER_DESCRIPTOR& FilterDescriptor() { return g_filter; }
LONG VolumeLevel() { return g_volume; }

// The derived fields follow from channels and bits. Two channels at 16 bits give nBlockAlign 4,
// and at 48000 Hz that gives nAvgBytesPerSec 192000, with SampleSize equal to the block size.
KSDATAFORMAT_WAVEFORMATEX PcmFormat(USHORT channels, ULONG rate, USHORT bits) {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = channels;
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = bits;
    f.WaveFormatEx.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
    f.DataFormat.SampleSize = f.WaveFormatEx.nBlockAlign;
    return f;
}

}  // namespace ksmini
