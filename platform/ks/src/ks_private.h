// The class's own objects behind the KSDEVICE, KSFILTERFACTORY, KSFILTER
// and KSPIN a minidriver sees. Each derives from its public record, whose
// Bag (second field of every one) points to the object's bag, which knows
// the object's kind: that is how KsGetDevice, KsGetParent and the other
// routines taking "any object" find their way.
#pragma once

#include "ks.h"
#include "ksmedia.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

static_assert(offsetof(KSDEVICE, Bag) == 8 && offsetof(KSFILTERFACTORY, Bag) == 8 && offsetof(KSFILTER, Bag) == 8 &&
              offsetof(KSPIN, Bag) == 8);

namespace ksclass {

enum class Kind : ULONG { Device = 1, Factory, Filter, Pin };

struct ObjectBag {
    Kind kind;
    void* owner;  // the object whose bag this is
    struct Item {
        PVOID item;
        PFNKSFREE free;
    };
    std::vector<Item*> items;  // pool blocks, guarded by ClassLock
};
// Frees every item, newest first.
void EmptyBag(ObjectBag& bag);

struct Factory;
struct Filter;
struct Pin;

struct Device : KSDEVICE {
    ObjectBag bag{Kind::Device, this, {}};
    KMUTEX mutex;                    // KsAcquireDevice
    std::vector<Factory*> factories; // with their create item, in creation order (ClassLock)
    bool removed = false;
};

struct Factory : KSFILTERFACTORY {
    ObjectBag bag{Kind::Factory, this, {}};
    Device* device = nullptr;         // null once the device is gone
    std::u16string reference;
    std::vector<UNICODE_STRING> links;  // one device interface per category
    bool createItem = true;           // opens are accepted
    std::vector<Filter*> filters;     // open instances, in creation order (ClassLock)
    ULONG opening = 0;                // filters being created (ClassLock)
};

// One registration made with IOCTL_KS_ENABLE_EVENT.
struct EventRegistration {
    GUID set;
    ULONG id;
    ULONG node;              // KSFILTER_NODE for an event of the object itself
    PKEVENT event;
    bool referenced;         // taken from a handle: dereference when dropped
    const void* key;         // the caller's KSEVENTDATA
    PFILE_OBJECT owner;      // the handle it was enabled through
};

struct Filter : KSFILTER {
    ObjectBag bag{Kind::Filter, this, {}};
    Factory* factory = nullptr;
    LONG references = 1;             // its handle and each open pin (ClassLock)
    std::vector<ULONG> pinCounts;    // open instances per pin id (ClassLock)
    std::vector<Pin*> pins;          // (ClassLock)
    KSPIN_LOCK eventLock;
    std::vector<EventRegistration> events;  // filter and node events (eventLock)
};

struct Request;

struct Frame {
    Request* request;
    PKSSTREAM_HEADER callerHeader;  // where DataUsed goes back
    KSSTREAM_HEADER header;         // the pin sees this copy
    KSSTREAM_POINTER_OFFSET in;
    KSSTREAM_POINTER_OFFSET out;
    bool passed = false;     // the leading edge went past it (consumed, ejected or flushed)
    bool locked = false;
    bool cancelled = false;
    LONG clones = 0;
};

struct Request {
    PIRP irp;
    ULONG framesLeft;
    NTSTATUS status = STATUS_SUCCESS;
};

struct StreamPointer : KSSTREAM_POINTER {
    Frame* frame = nullptr;
    bool clone = false;
    bool locked = false;
};

struct Pin : KSPIN {
    ObjectBag bag{Kind::Pin, this, {}};
    Filter* filter = nullptr;
    PFILE_OBJECT file = nullptr;
    KMUTEX processingMutex;
    KSPIN_LOCK queueLock;
    std::deque<Frame*> frames;  // (queueLock)
    StreamPointer leadingEdge;
    KSPIN_LOCK eventLock;
    std::vector<EventRegistration> events;  // (eventLock)
};

// Guards the object lists, bags and reference counts. Held only for short
// stretches that never wait and never call a minidriver.
std::mutex& ClassLock();

// File objects opened on a KS device: FsContext is the object, FsContext2
// tells which kind.
constexpr std::uintptr_t kFilterFile = 0x4B534649;  // "KSFI"
constexpr std::uintptr_t kPinFile = 0x4B535049;     // "KSPI"
Filter* FilterOfFile(PFILE_OBJECT file);
Pin* PinOfFile(PFILE_OBJECT file);

Device* DeviceOf(PDEVICE_OBJECT fdo);

// Requests on open objects.
NTSTATUS HandleProperty(PIRP irp, Filter* filter, Pin* pin);
NTSTATUS HandleMethod(PIRP irp, Filter* filter, Pin* pin);
NTSTATUS HandleEnableEvent(PIRP irp, Filter* filter, Pin* pin);
NTSTATUS HandleDisableEvent(PIRP irp, Filter* filter, Pin* pin);
void DropEventsOf(Filter* filter, Pin* pin, PFILE_OBJECT owner);
NTSTATUS HandleStream(PIRP irp, Pin* pin, bool write);  // completes the IRP itself
NTSTATUS HandleReset(PIRP irp, Pin* pin);

// Pin state and data format, used by the Connection property set.
NTSTATUS SetPinState(Pin* pin, KSSTATE target);
NTSTATUS SetPinDataFormat(Pin* pin, const KSDATAFORMAT* format, ULONG length);
// Completes every frame that is not locked (a locked one completes when it
// is unlocked) with STATUS_CANCELLED.
void FlushQueue(Pin* pin);
void CallProcess(Pin* pin);  // at DISPATCH_LEVEL, for pins that let the class initiate processing

// The range of the pin that a format's three GUIDs match (GUID_NULL on
// either side matches anything), with its attribute list; null when none.
const KSDATARANGE* MatchRange(const KSPIN_DESCRIPTOR_EX& pin, const KSDATAFORMAT& format,
                              const KSATTRIBUTE_LIST** attributes);
bool GuidsMatch(const KSDATARANGE& a, const KSDATARANGE& b);

}  // namespace ksclass
