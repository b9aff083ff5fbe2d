// The kernel-streaming class (AVStream) as minidrivers of this package call
// it: driver and device initialisation, filter factories and their create
// items, filter, pin and node descriptors, automation tables with property,
// method and event dispatch, data ranges and intersection, the pin state
// machine, stream pointers over the pin's queue, the processing mutex, object
// bags and event generation.
//
// The class behind these declarations (ks) owns the device object's dispatch:
// it answers Plug and Play and power requests, opens filters by the reference
// string of their factory and pins on an open filter, and serves the
// IOCTL_KS_* requests of user mode and of the machine.
//
// Audio-specific formats, ranges, properties and node types are in ksmedia.h.
//
// Both modes include this header. Kernel-mode code (built with _KERNEL_MODE,
// which the kernel's header target defines) sees everything; a user-mode
// program, built on windows.h, sees what crosses the device I/O boundary:
// identifiers and request records, formats and ranges, pin connect and
// stream header records, states, property descriptions, the control codes,
// every GUID and constant, and ksuser's KsCreatePin. The class's objects,
// descriptor and dispatch tables, stream pointers and Ks* routines are
// kernel-mode only.
//
// User-mode streaming: the machine sees a program's memory only inside the
// arena that VirtualAlloc hands out. Frame data that KSSTREAM_HEADER.Data
// points to must live there (a frame outside it is refused with
// ERROR_NOACCESS), and so must a KSEVENTDATA that is to be disabled by
// address later (IOCTL_KS_DISABLE_EVENT names the registration by the
// address it was enabled with). Request records and headers may live
// anywhere: the stand-in carries them to the machine and back.
#pragma once

#include <cstddef>

#if defined(_KERNEL_MODE)
#include <ntdef.h>
#include <wdm.h>
#else
#include <windows.h>
#include <winioctl.h>
#endif

#ifndef KSDDKAPI
#define KSDDKAPI extern "C" __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Identifiers, properties, methods and events

// A set and an item of it, with the flags of the request. KSPROPERTY,
// KSMETHOD and KSEVENT are the same record.
typedef struct {
    GUID Set;
    ULONG Id;
    ULONG Flags;
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
static_assert(sizeof(KSIDENTIFIER) == 24);

typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// Property request flags.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000  // the request is a KSNODEPROPERTY for a node

// Event request flags.
#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200
#define KSEVENT_TYPE_TOPOLOGY 0x10000000  // the request is a KSE_NODE for a node

// A property of one pin of a filter.
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32);

// A property of one node of a filter's topology.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY, KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSNODEPROPERTY) == 32);

// An event of one node of a filter's topology.
typedef struct {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;
static_assert(sizeof(KSE_NODE) == 32);

// How an enabled event tells its client.
#define KSEVENTF_EVENT_HANDLE 0x00000001   // EventHandle.Event: a handle of the caller's process
#define KSEVENTF_EVENT_OBJECT 0x00000004   // EventObject.Event: a KEVENT (kernel-mode callers only)

typedef struct {
    ULONG NotificationType;
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
#if defined(_KERNEL_MODE)
            PKEVENT Event;
#else
            PVOID Event;  // kernel-mode callers only
#endif
            ULONG_PTR Reserved[2];
        } EventObject;
        ULONG_PTR Alignment[3];
    };
} KSEVENTDATA, *PKSEVENTDATA;
static_assert(sizeof(KSEVENTDATA) == 32);

// A counted list of items of one kind that follows this header.
typedef struct {
    ULONG Size;   // bytes, this header included
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// Basic support answer of a property.
typedef struct {
    ULONG AccessFlags;       // KSPROPERTY_TYPE_GET | SET | BASICSUPPORT
    ULONG DescriptionSize;   // this record and every members list after it
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
// A members list that holds one entry per channel (MembersCount channels).
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001

typedef struct {
    ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
    ULONG MembersSize;   // bytes of one member
    ULONG MembersCount;
    ULONG Flags;         // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

typedef struct {
    LONG SignedMinimum;
    LONG SignedMaximum;
} KSPROPERTY_BOUNDS_LONG;

typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

#if defined(_KERNEL_MODE)
typedef struct {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    const void* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct {
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;
#endif  // _KERNEL_MODE

// Type identifiers of KSPROPTYPESETID_General (the variant types).
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BOOL 11
#define VT_UI4 19

#if defined(_KERNEL_MODE)
// Handlers: the request (KSPROPERTY, KSMETHOD or KSEVENT record as the
// caller sent it, at least MinProperty bytes) and the data buffer (the
// output buffer; null when its length is 0). A handler sets
// Irp->IoStatus.Information to the bytes it reports.
typedef NTSTATUS (*PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct {
    ULONG PropertyId;
    PFNKSHANDLER GetPropertyHandler;
    ULONG MinProperty;  // least input length
    ULONG MinData;      // least data length; 0: the handler checks the length itself
    PFNKSHANDLER SetPropertyHandler;
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;  // basic support; without one the class answers from Values
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;
static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(offsetof(KSPROPERTY_ITEM, SupportHandler) == 56);

typedef struct {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const void* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct {
    ULONG MethodId;
    PFNKSHANDLER MethodHandler;
    ULONG MinMethod;
    ULONG MinData;
    PFNKSHANDLER SupportHandler;
    ULONG Flags;
} KSMETHOD_ITEM, *PKSMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG MethodsCount;
    const KSMETHOD_ITEM* MethodItem;
    ULONG FastIoCount;
    const void* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

struct _KSEVENT_ENTRY;
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
typedef NTSTATUS (*PFNKSADDEVENT)(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry);
typedef void (*PFNKSREMOVEEVENT)(PFILE_OBJECT FileObject, PKSEVENT_ENTRY EventEntry);

typedef struct {
    ULONG EventId;
    ULONG DataInput;       // least KSEVENTDATA length
    ULONG ExtraEntryData;
    PFNKSADDEVENT AddHandler;
    PFNKSREMOVEEVENT RemoveHandler;
    PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;
static_assert(sizeof(KSEVENT_ITEM) == 40);

typedef struct {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

typedef struct {
    ULONG PropertySetsCount;
    ULONG PropertyItemSize;  // sizeof(KSPROPERTY_ITEM)
    const KSPROPERTY_SET* PropertySets;
    ULONG MethodSetsCount;
    ULONG MethodItemSize;
    const KSMETHOD_SET* MethodSets;
    ULONG EventSetsCount;
    ULONG EventItemSize;     // sizeof(KSEVENT_ITEM)
    const KSEVENT_SET* EventSets;
} KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;
#endif  // _KERNEL_MODE

// ---------------------------------------------------------------------------
// Data formats and ranges

// A data format (and the head of a data range). Formats and ranges are
// 8-byte aligned where they follow each other in a list.
typedef union {
    struct {
        ULONG FormatSize;  // bytes, the specifier's part included
        ULONG Flags;       // KSDATAFORMAT_ATTRIBUTES / KSDATARANGE_ATTRIBUTES
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(alignof(KSDATAFORMAT) == 8);

// A format with an attribute list after it / a range followed, in a pin's
// range list, by the pointer to its attribute list.
#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES 0x00000002
#define KSDATARANGE_REQUIRED_ATTRIBUTES 0x00000004

typedef struct {
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;
static_assert(sizeof(KSATTRIBUTE) == 24);

// KSMULTIPLE_ITEM followed by Count attributes (each 8-aligned); what a
// range's attribute-list entry points to.
typedef KSMULTIPLE_ITEM KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

// ---------------------------------------------------------------------------
// Pins, nodes and filters

typedef enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 } KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE, *PKSSTATE;

typedef enum { KSRESET_BEGIN = 0, KSRESET_END = 1 } KSRESET;

#if defined(_KERNEL_MODE)
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;  // none: the standard streaming interface
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;              // entries of DataRanges, attribute-list entries included
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);

typedef struct _KSDEVICE KSDEVICE, *PKSDEVICE;
typedef struct _KSFILTERFACTORY KSFILTERFACTORY, *PKSFILTERFACTORY;
typedef struct _KSFILTER KSFILTER, *PKSFILTER;
typedef struct _KSPIN KSPIN, *PKSPIN;
typedef struct _KSSTREAM_POINTER KSSTREAM_POINTER, *PKSSTREAM_POINTER;
typedef PVOID KSOBJECT_BAG;
typedef PVOID KSDEVICE_HEADER;

typedef NTSTATUS (*PFNKSPINIRP)(PKSPIN Pin, PIRP Irp);
typedef NTSTATUS (*PFNKSPIN)(PKSPIN Pin);
typedef void (*PFNKSPINVOID)(PKSPIN Pin);
typedef NTSTATUS (*PFNKSPINSETDATAFORMAT)(PKSPIN Pin, PKSDATAFORMAT OldFormat, PKSMULTIPLE_ITEM OldAttributeList,
                                           const KSDATARANGE* DataRange, const KSATTRIBUTE_LIST* AttributeRange);
typedef NTSTATUS (*PFNKSPINSETDEVICESTATE)(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState);

typedef struct {
    PFNKSPINIRP Create;
    PFNKSPINIRP Close;
    PFNKSPIN Process;
    PFNKSPINVOID Reset;
    PFNKSPINSETDATAFORMAT SetDataFormat;
    PFNKSPINSETDEVICESTATE SetDeviceState;
    PFNKSPIN Connect;
    PFNKSPINVOID Disconnect;
    const void* Clock;
    const void* Allocator;
} KSPIN_DISPATCH, *PKSPIN_DISPATCH;

// Intersection of a caller's range with one of the pin's: writes the chosen
// format to Data (DataBufferSize bytes) and its size to *DataSize; with
// DataBufferSize 0 only the size (STATUS_BUFFER_OVERFLOW). STATUS_NO_MATCH
// lets the class try the next pair. Context is the KSFILTER.
typedef NTSTATUS (*PFNKSINTERSECTHANDLEREX)(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                                             PKSDATARANGE MatchingDataRange, ULONG DataBufferSize, PVOID Data,
                                             PULONG DataSize);
#endif  // _KERNEL_MODE

typedef struct {
    ULONG MinFrameSize;
    ULONG MaxFrameSize;
    ULONG Stepping;
} KS_FRAMING_RANGE;

typedef struct {
    KS_FRAMING_RANGE Range;
    ULONG InPlaceWeight;
    ULONG NotInPlaceWeight;
} KS_FRAMING_RANGE_WEIGHTED;

typedef struct {
    ULONG RatioNumerator;
    ULONG RatioDenominator;
    ULONG RatioConstantMargin;
} KS_COMPRESSION;

typedef struct {
    GUID MemoryType;
    GUID BusType;
    ULONG MemoryFlags;
    ULONG BusFlags;
    ULONG Flags;
    ULONG Frames;
    ULONG FileAlignment;
    ULONG MemoryTypeWeight;
    KS_FRAMING_RANGE PhysicalRange;
    KS_FRAMING_RANGE_WEIGHTED FramingRange;
} KS_FRAMING_ITEM;

typedef struct {
    ULONG CountItems;
    ULONG PinFlags;
    KS_COMPRESSION OutputCompression;
    ULONG PinWeight;
    KS_FRAMING_ITEM FramingItem[1];
} KSALLOCATOR_FRAMING_EX, *PKSALLOCATOR_FRAMING_EX;

#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002

#if defined(_KERNEL_MODE)
typedef struct {
    const KSPIN_DISPATCH* Dispatch;
    const KSAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR PinDescriptor;
    ULONG Flags;               // KSPIN_FLAG_*
    ULONG InstancesPossible;   // KSINSTANCE_INDETERMINATE: no limit
    ULONG InstancesNecessary;
    const KSALLOCATOR_FRAMING_EX* AllocatorFraming;
    PFNKSINTERSECTHANDLEREX IntersectHandler;
} KSPIN_DESCRIPTOR_EX, *PKSPIN_DESCRIPTOR_EX;
static_assert(sizeof(KSPIN_DESCRIPTOR_EX) == 136);
#endif  // _KERNEL_MODE

#define KSINSTANCE_INDETERMINATE ((ULONG)-1)

// Process is called at DISPATCH_LEVEL.
#define KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING 0x00000001
// The class never calls Process on its own (frame arrival, entering RUN).
#define KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING 0x00000010
// Process is called only while the pin is in RUN.
#define KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY 0x00010000
// Frames come through the standard queue.
#define KSPIN_FLAG_USE_STANDARD_TRANSPORT 0x00040000

#if defined(_KERNEL_MODE)
typedef struct {
    const KSAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} KSNODE_DESCRIPTOR, *PKSNODE_DESCRIPTOR;
#endif  // _KERNEL_MODE

// FromNode/ToNode KSFILTER_NODE: the end is a pin of the filter, and the
// *NodePin field is the filter's pin id.
#define KSFILTER_NODE ((ULONG)-1)

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

#if defined(_KERNEL_MODE)
typedef NTSTATUS (*PFNKSFILTERIRP)(PKSFILTER Filter, PIRP Irp);
typedef NTSTATUS (*PFNKSFILTERPROCESS)(PKSFILTER Filter, PVOID ProcessPinsIndex);
typedef NTSTATUS (*PFNKSFILTERVOID)(PKSFILTER Filter);

typedef struct {
    PFNKSFILTERIRP Create;
    PFNKSFILTERIRP Close;
    PFNKSFILTERPROCESS Process;
    PFNKSFILTERVOID Reset;
} KSFILTER_DISPATCH, *PKSFILTER_DISPATCH;

#define KSFILTER_DESCRIPTOR_VERSION ((ULONG)-1)

typedef struct {
    const KSFILTER_DISPATCH* Dispatch;
    const KSAUTOMATION_TABLE* AutomationTable;
    ULONG Version;  // KSFILTER_DESCRIPTOR_VERSION
    ULONG Flags;
    const GUID* ReferenceGuid;
    ULONG PinDescriptorsCount;
    ULONG PinDescriptorSize;  // sizeof(KSPIN_DESCRIPTOR_EX)
    const KSPIN_DESCRIPTOR_EX* PinDescriptors;
    ULONG CategoriesCount;
    const GUID* Categories;  // one device interface per category
    ULONG NodeDescriptorsCount;
    ULONG NodeDescriptorSize;  // sizeof(KSNODE_DESCRIPTOR)
    const KSNODE_DESCRIPTOR* NodeDescriptors;
    ULONG ConnectionsCount;
    const KSTOPOLOGY_CONNECTION* Connections;
    const KSIDENTIFIER* ComponentId;
} KSFILTER_DESCRIPTOR, *PKSFILTER_DESCRIPTOR;

// ---------------------------------------------------------------------------
// Devices

typedef NTSTATUS (*PFNKSDEVICECREATE)(PKSDEVICE Device);
typedef NTSTATUS (*PFNKSDEVICEPNPSTART)(PKSDEVICE Device, PIRP Irp, PVOID TranslatedResourceList,
                                        PVOID UntranslatedResourceList);
typedef NTSTATUS (*PFNKSDEVICE)(PKSDEVICE Device);
typedef NTSTATUS (*PFNKSDEVICEIRP)(PKSDEVICE Device, PIRP Irp);
typedef void (*PFNKSDEVICEIRPVOID)(PKSDEVICE Device, PIRP Irp);
typedef NTSTATUS (*PFNKSDEVICEQUERYCAPABILITIES)(PKSDEVICE Device, PIRP Irp, PDEVICE_CAPABILITIES Capabilities);
typedef NTSTATUS (*PFNKSDEVICEQUERYPOWER)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE DeviceTo,
                                          DEVICE_POWER_STATE DeviceFrom, SYSTEM_POWER_STATE SystemTo,
                                          SYSTEM_POWER_STATE SystemFrom, POWER_ACTION Action);
typedef void (*PFNKSDEVICESETPOWER)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From);

typedef struct {
    PFNKSDEVICECREATE Add;
    PFNKSDEVICEPNPSTART Start;
    PFNKSDEVICE PostStart;
    PFNKSDEVICEIRP QueryStop;
    PFNKSDEVICEIRPVOID CancelStop;
    PFNKSDEVICEIRPVOID Stop;
    PFNKSDEVICEIRP QueryRemove;
    PFNKSDEVICEIRPVOID CancelRemove;
    PFNKSDEVICEIRPVOID Remove;
    PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities;
    PFNKSDEVICEIRPVOID SurpriseRemoval;
    PFNKSDEVICEQUERYPOWER QueryPower;
    PFNKSDEVICESETPOWER SetPower;
    PFNKSDEVICEIRP QueryInterface;
} KSDEVICE_DISPATCH, *PKSDEVICE_DISPATCH;

#define KSDEVICE_DESCRIPTOR_VERSION 0x100

typedef struct {
    const KSDEVICE_DISPATCH* Dispatch;
    ULONG FilterDescriptorsCount;
    const KSFILTER_DESCRIPTOR* const* FilterDescriptors;
    ULONG Version;  // KSDEVICE_DESCRIPTOR_VERSION
    ULONG Flags;
} KSDEVICE_DESCRIPTOR, *PKSDEVICE_DESCRIPTOR;

// The runtime objects. The class owns them; a minidriver reads these fields
// and sets Context.
struct _KSDEVICE {
    const KSDEVICE_DESCRIPTOR* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    BOOLEAN Started;
    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_POWER_STATE DevicePowerState;
};

struct _KSFILTERFACTORY {
    const KSFILTER_DESCRIPTOR* FilterDescriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;
};

struct _KSFILTER {
    const KSFILTER_DESCRIPTOR* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;
};

struct _KSPIN {
    const KSPIN_DESCRIPTOR_EX* Descriptor;
    KSOBJECT_BAG Bag;
    PVOID Context;  // the filter's Context when the pin is made
    ULONG Id;
    KSPIN_COMMUNICATION Communication;
    BOOLEAN ConnectionIsExternal;
    KSPIN_INTERFACE ConnectionInterface;
    KSPIN_MEDIUM ConnectionMedium;
    PKSDATAFORMAT ConnectionFormat;  // owned by the class
    PKSMULTIPLE_ITEM AttributeList;
    ULONG StreamHeaderSize;
    KSPIN_DATAFLOW DataFlow;
    KSSTATE DeviceState;
    KSRESET ResetState;
    KSSTATE ClientState;
};

#endif  // _KERNEL_MODE

// ---------------------------------------------------------------------------
// Streaming

typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME;

// One frame of a write or read stream request.
typedef struct {
    ULONG Size;  // sizeof(KSSTREAM_HEADER)
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes of the frame's buffer
    ULONG DataUsed;     // render: bytes to play; capture: set when the frame completes
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56);

#if defined(_KERNEL_MODE)
typedef struct {
    PUCHAR Data;
    ULONG Count;      // bytes of this side of the frame
    ULONG Remaining;  // bytes not yet consumed
} KSSTREAM_POINTER_OFFSET, *PKSSTREAM_POINTER_OFFSET;

struct _KSSTREAM_POINTER {
    PVOID Context;
    PKSPIN Pin;
    PKSSTREAM_HEADER StreamHeader;
    PKSSTREAM_POINTER_OFFSET Offset;  // the side of the pin's flow
    KSSTREAM_POINTER_OFFSET OffsetIn;   // render frames: DataUsed bytes
    KSSTREAM_POINTER_OFFSET OffsetOut;  // capture frames: FrameExtent bytes
};

typedef enum { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED = 1 } KSSTREAM_POINTER_STATE;

typedef void (*PFNKSSTREAMPOINTER)(PKSSTREAM_POINTER StreamPointer);
#endif  // _KERNEL_MODE

// Connect request of a pin: follows the pin-create name on the filter.
typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY;

typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
static_assert(sizeof(KSPIN_CONNECT) == 72);

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

// ---------------------------------------------------------------------------
// Identifiers the class defines

// {F1ACBC60-5C2E-4E27-9C40-0E3D7F0A1001} the name of a filter
inline constexpr GUID KSNAME_Filter = {0xF1ACBC60u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x10u, 0x01u}};
// {F1ACBC60-5C2E-4E27-9C40-0E3D7F0A1002} the name a pin is created by on an open filter
inline constexpr GUID KSNAME_Pin = {0xF1ACBC60u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x10u, 0x02u}};
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline constexpr GUID KSINTERFACESETID_Standard = {0xF1ACBC61u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x11u, 0x01u}};
#define KSINTERFACE_STANDARD_STREAMING 0
inline constexpr GUID KSMEDIUMSETID_Standard = {0xF1ACBC61u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x11u, 0x02u}};
#define KSMEDIUM_TYPE_ANYINSTANCE 0

inline constexpr GUID KSPROPTYPESETID_General = {0xF1ACBC62u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x12u, 0x01u}};
inline constexpr GUID KSMEMORY_TYPE_KERNEL_NONPAGED = {0xF1ACBC62u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x12u, 0x02u}};

// Class-provided property sets.
inline constexpr GUID KSPROPSETID_Pin = {0xF1ACBC63u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x13u, 0x01u}};
inline constexpr GUID KSPROPSETID_Topology = {0xF1ACBC63u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x13u, 0x02u}};
inline constexpr GUID KSPROPSETID_Connection = {0xF1ACBC63u, 0x5C2Eu, 0x4E27u, {0x9Cu, 0x40u, 0x0Eu, 0x3Du, 0x7Fu, 0x0Au, 0x13u, 0x03u}};

// KSPROPSETID_Pin (filter requests, KSP_PIN unless noted)
#define KSPROPERTY_PIN_CINSTANCES 0
#define KSPROPERTY_PIN_CTYPES 1  // KSPROPERTY; answers the pin descriptor count
#define KSPROPERTY_PIN_DATAFLOW 2
#define KSPROPERTY_PIN_DATARANGES 3
#define KSPROPERTY_PIN_DATAINTERSECTION 4  // KSP_PIN + KSMULTIPLE_ITEM of caller ranges
#define KSPROPERTY_PIN_INTERFACES 5
#define KSPROPERTY_PIN_MEDIUMS 6
#define KSPROPERTY_PIN_COMMUNICATION 7
#define KSPROPERTY_PIN_GLOBALCINSTANCES 8
#define KSPROPERTY_PIN_NECESSARYINSTANCES 9
#define KSPROPERTY_PIN_PHYSICALCONNECTION 10
#define KSPROPERTY_PIN_CATEGORY 11
#define KSPROPERTY_PIN_NAME 12
#define KSPROPERTY_PIN_CONSTRAINEDDATARANGES 13
#define KSPROPERTY_PIN_PROPOSEDATAFORMAT 14

// KSPROPSETID_Topology (filter requests, KSPROPERTY; NAME takes KSP_NODE)
#define KSPROPERTY_TOPOLOGY_CATEGORIES 0
#define KSPROPERTY_TOPOLOGY_NODES 1
#define KSPROPERTY_TOPOLOGY_CONNECTIONS 2
#define KSPROPERTY_TOPOLOGY_NAME 3

// KSPROPSETID_Connection (pin requests, KSPROPERTY)
#define KSPROPERTY_CONNECTION_STATE 0
#define KSPROPERTY_CONNECTION_PRIORITY 1
#define KSPROPERTY_CONNECTION_DATAFORMAT 2
#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3
#define KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT 4
#define KSPROPERTY_CONNECTION_ACQUIREORDERING 5
#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX 6

// ---------------------------------------------------------------------------
// Device I/O control codes of kernel-streaming objects. Every one passes its
// buffers as they are (METHOD_NEITHER); the class probes a user-mode
// caller's buffers and copies what it keeps.
//  - PROPERTY / METHOD: input the request record, output the data (also for
//    a set, which reads it);
//  - ENABLE_EVENT: input KSEVENT or KSE_NODE, output the caller's
//    KSEVENTDATA, whose address names the registration;
//  - DISABLE_EVENT: input that KSEVENTDATA;
//  - WRITE_STREAM / READ_STREAM: output an array of KSSTREAM_HEADER, one
//    frame each; the request ends when every frame has completed;
//  - RESET_STATE: input a KSRESET.
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_ENABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_WRITE_STREAM CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_RESET_STATE CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS)

#ifndef STATUS_NO_MATCH
#if defined(_KERNEL_MODE)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)
#else
#define STATUS_NO_MATCH ((LONG)0xC0000272L)
#endif
#endif

#if defined(_KERNEL_MODE)
// ---------------------------------------------------------------------------
// Routines

// Installs the class's dispatch routines, AddDevice and DriverUnload on the
// driver object; AddDevice builds a KSDEVICE from the descriptor.
KSDDKAPI NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                     const KSDEVICE_DESCRIPTOR* Descriptor);

// The device mutex: recursive for the thread that holds it. Needed around
// KsGetFirstChild/KsGetNextSibling walks and factory creation and deletion.
KSDDKAPI void KsAcquireDevice(PKSDEVICE Device);
KSDDKAPI void KsReleaseDevice(PKSDEVICE Device);

KSDDKAPI PKSDEVICE KsGetDevice(PVOID Object);          // any object of the device
KSDDKAPI PVOID KsGetParent(PVOID Object);              // pin -> filter -> factory -> device
KSDDKAPI PVOID KsGetFirstChild(PVOID Object);          // device -> factory, factory -> filter
KSDDKAPI PVOID KsGetNextSibling(PVOID Object);         // in creation order, null at the end
KSDDKAPI PKSFILTER KsGetFilterFromIrp(PIRP Irp);       // filter of a filter, node or pin request
KSDDKAPI PKSPIN KsGetPinFromIrp(PIRP Irp);             // null for a filter request
KSDDKAPI PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject);

// Object bags: every item is freed with Free (ExFreePool when null) when the
// bag's object goes: pins before their filter, filters before their
// factory, factories before the device.
typedef void (*PFNKSFREE)(PVOID Data);
KSDDKAPI NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free);
// Frees the item now (when Free is TRUE) and takes it out of the bag; returns
// how many references the bag held.
KSDDKAPI ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free);

// Filter factories. The caller holds the device mutex. The factory's create
// item is keyed by RefString; one device interface per descriptor category
// is registered with it on the device's PDO (enabled unless
// InitialState is FALSE).
KSDDKAPI NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor,
                                        PCWSTR RefString, PVOID SecurityDescriptor, ULONG CreateItemFlags,
                                        PVOID SleepCallback, PVOID WakeCallback, PKSFILTERFACTORY* FilterFactory);
KSDDKAPI NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY FilterFactory, BOOLEAN NewState);
// Takes away the create items whose context is Context (a factory): its
// interfaces are disabled and new opens fail at once; the factory itself
// (and its bag) goes when its last open filter has closed.
KSDDKAPI void KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER Header, PVOID Context);
// The device header of a KS device object (first field of its extension).
KSDDKAPI KSDEVICE_HEADER KsGetDeviceHeader(PDEVICE_OBJECT FunctionalDeviceObject);

// Signals every enabled registration of Set/EventId on the object (a filter
// also reaches those made on its nodes). Up to DISPATCH_LEVEL.
typedef BOOLEAN (*PFNKSGENERATEEVENTCALLBACK)(PVOID Context, PKSEVENT_ENTRY EventEntry);
KSDDKAPI void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG DataSize, PVOID Data,
                               PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext);

// The pin's queue, up to DISPATCH_LEVEL.
// The first frame not yet completed, locked; null when there is none or it
// is already locked.
KSDDKAPI PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State);
KSDDKAPI void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject);
// Moves the offsets on by the bytes used (no further than Remaining); the
// frame completes when the pin's side has nothing left or Eject is TRUE.
KSDDKAPI void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed,
                                                     BOOLEAN Eject);
// A second pointer to the same frame: the frame does not complete while a
// clone refers to it. ContextSize bytes of zeroed context follow the clone.
KSDDKAPI NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback,
                                       ULONG ContextSize, PKSSTREAM_POINTER* CloneStreamPointer);
KSDDKAPI void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer);
// Unconsumed bytes of every queued frame: render data, capture room.
KSDDKAPI NTSTATUS KsPinGetAvailableByteCount(PKSPIN Pin, PLONG InputDataBytes, PLONG OutputBufferBytes);

// The pin's processing mutex (PASSIVE_LEVEL).
KSDDKAPI void KsPinAcquireProcessingMutex(PKSPIN Pin);
KSDDKAPI void KsPinReleaseProcessingMutex(PKSPIN Pin);
#endif  // _KERNEL_MODE

#if !defined(_KERNEL_MODE)
// ksuser: creates a pin on an open filter (FilterHandle from CreateFileW on
// the filter's interface path). Connect is followed in memory by the data
// format (its FormatSize bytes). The pin is opened relative to the filter
// with the pin-create name; *ConnectionHandle gets the pin's handle, which
// takes overlapped requests (OVERLAPPED with an event) as well as waited
// ones. Returns a Win32 error code.
KSDDKAPI DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                           PHANDLE ConnectionHandle);
#endif  // !_KERNEL_MODE
