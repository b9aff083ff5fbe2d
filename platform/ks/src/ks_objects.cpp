// Filters and pins: opening a filter by its factory's reference string,
// creating a pin on an open filter, closing both, the device I/O control
// requests of open objects, the pin state machine and the data format.
#include "ks_private.h"

#include "simkernel.h"

#include <algorithm>
#include <cstring>

namespace ksclass {

// Defined in ks_device.cpp. It is called after a filter of the factory has been deleted, both when
// the last filter reference drops and when an open fails. The factory is told only once the filter
// is already off its list and freed.
void FactoryFilterGone(Factory* factory);  // ks_device.cpp

namespace {

// Pool tag of every connection-format copy. ParsePinName and SetPinDataFormat allocate with it,
// and DestroyPin, CreatePin's refusals and SetPinDataFormat free with it, so the tags on both
// sides must stay the same.
constexpr ULONG kFormatTag = POOL_TAG('K', 's', 'F', 'm');

// Stores the status and Information, completes the IRP and returns the same status, so a dispatch
// path can end with `return Complete(...)`. Information defaults to 0. The IRP must not be touched
// after this call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Compares a counted wide name, which need not be null-terminated, with a factory reference,
// ignoring case. The lengths must be equal, then each character pair is compared after
// RtlUpcaseUnicodeChar. For example, "Wave" and "WAVE" (length 4) match, while "Wave" and "Wave2"
// fail on length alone.
bool SameText(const WCHAR* a, std::size_t aLength, const std::u16string& b) {
    if (aLength != b.size()) return false;
    for (std::size_t i = 0; i < aLength; ++i) {
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    }
    return true;
}

// Drops one reference of a filter; the last one frees it (its bag first),
// and then maybe its factory.
void ReleaseFilter(Filter* filter, PIRP irp) {
    {
        // The decrement runs under ClassLock because CreatePin increments the count under the same
        // lock. Only the caller that brings the count to zero goes on to tear down; every other
        // caller returns here.
        std::lock_guard<std::mutex> g(ClassLock());
        if (--filter->references != 0) return;
    }
    // The minidriver's Close needs an IRP. When CreatePin's undo path drops the last reference it
    // passes null, so no filter Close is called in that case.
    if (filter->Descriptor->Dispatch && filter->Descriptor->Dispatch->Close && irp != nullptr) {
        filter->Descriptor->Dispatch->Close(filter, irp);
    }
    // Null pin and owner drop every registration on the filter list, whichever handle enabled it.
    // This happens before the bag is emptied.
    DropEventsOf(filter, nullptr, nullptr);
    EmptyBag(filter->bag);
    // The factory pointer is read before the delete below, because the filter's memory is gone
    // after it.
    Factory* factory = filter->factory;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        auto& list = factory->filters;
        // The filter leaves the factory's list under the lock, while the delete happens outside
        // it. This keeps the lock's stretch short.
        list.erase(std::remove(list.begin(), list.end(), filter), list.end());
    }
    delete filter;
    FactoryFilterGone(factory);
}

// Handles a create with no related file. The file name picks a factory by its reference string, a
// Filter is built and bound to the file, and the minidriver's Create decides the outcome. For
// example, "\wave" becomes "wave" (length 4) and can match a factory whose reference is "WAVE".
NTSTATUS OpenFilter(Device* device, PIRP irp, PFILE_OBJECT file) {
    const WCHAR* name = file->FileName.Buffer;
    std::size_t length = file->FileName.Length / sizeof(WCHAR);
    // Only one leading backslash is stripped. A name that is just "\" becomes empty and fails as
    // not found.
    if (name != nullptr && length != 0 && name[0] == u'\\') {
        ++name;
        --length;
    }
    if (name == nullptr || length == 0) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    Factory* factory = nullptr;
    {
        std::lock_guard<std::mutex> g(ClassLock());
        // The loop does not stop at the first match, so when two accepting factories share a
        // reference, the later one in creation order wins. Factories whose createItem is false are
        // never chosen.
        for (Factory* f : device->factories) {
            if (f->createItem && SameText(name, length, f->reference)) factory = f;
        }
        if (factory == nullptr) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        ++factory->opening;  // keeps the factory while the filter is made
    }
    auto* filter = new Filter;
    filter->Descriptor = factory->FilterDescriptor;
    filter->Bag = &filter->bag;
    filter->Context = nullptr;
    filter->factory = factory;
    // Holds one open-instance counter per pin descriptor, indexed by pin id. CreatePin and
    // ClosePin change these counters under ClassLock, and the Pin set's CInstances reads them.
    filter->pinCounts.assign(filter->Descriptor->PinDescriptorsCount, 0);
    KeInitializeSpinLock(&filter->eventLock);
    // Both contexts are set before the minidriver's Create runs, so KsGetFilterFromIrp finds this
    // filter inside the callback. FsContext2 is what lets FilterOfFile and PinOfFile tell a filter
    // file from a pin file.
    file->FsContext = filter;
    file->FsContext2 = reinterpret_cast<PVOID>(kFilterFile);

    NTSTATUS status = STATUS_SUCCESS;
    if (filter->Descriptor->Dispatch && filter->Descriptor->Dispatch->Create) {
        // Runs outside ClassLock, which is never held across a minidriver call.
        status = filter->Descriptor->Dispatch->Create(filter, irp);
    }
    {
        std::lock_guard<std::mutex> g(ClassLock());
        --factory->opening;
        // The filter joins the factory's open list only on success, in the same locked step that
        // ends the opening count.
        if (NT_SUCCESS(status)) factory->filters.push_back(filter);
    }
    // On failure the file is unbound first, so later lookups on it find nothing. The bag is then
    // emptied, the filter deleted and the factory told, as in ReleaseFilter but without Close or
    // an event sweep.
    if (!NT_SUCCESS(status)) {
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
        EmptyBag(filter->bag);
        delete filter;
        FactoryFilterGone(factory);
    }
    return Complete(irp, status);
}

// The pin-create name: "\" + the braced text of KSNAME_Pin, then the
// KSPIN_CONNECT and its data format as bytes (not aligned: they are copied
// out before use). On success *format is a pool copy of the format.
bool ParsePinName(PFILE_OBJECT file, KSPIN_CONNECT* connect, PKSDATAFORMAT* format) {
    UNICODE_STRING prefix{};
    // The GUID text is allocated here and freed just below, before any early return can skip it.
    if (!NT_SUCCESS(RtlStringFromGUID(KSNAME_Pin, &prefix))) return false;
    // Counts the backslash plus the braced GUID text, with no terminator. A braced GUID is 38
    // characters, so the prefix is 2 + 76 = 78 bytes.
    const std::size_t prefixBytes = sizeof(WCHAR) + prefix.Length;
    const std::size_t total = file->FileName.Length;
    const WCHAR* name = file->FileName.Buffer;
    // The minimum length guarantees a whole KSPIN_CONNECT and a whole KSDATAFORMAT after the
    // prefix. This keeps the fixed-size copies below inside the name.
    bool ok = name != nullptr && total >= prefixBytes + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) &&
              name[0] == u'\\' && std::memcmp(name + 1, prefix.Buffer, prefix.Length) == 0;
    RtlFreeUnicodeString(&prefix);
    if (!ok) return false;
    const auto* bytes = reinterpret_cast<const UCHAR*>(name) + prefixBytes;
    // Bytes left for the data format after the connect. The format's own FormatSize must fit in
    // this count.
    const std::size_t left = total - prefixBytes - sizeof(KSPIN_CONNECT);
    std::memcpy(connect, bytes, sizeof *connect);
    bytes += sizeof(KSPIN_CONNECT);
    ULONG formatSize = 0;
    // FormatSize is the first field of KSDATAFORMAT. It is read with memcpy because the bytes may
    // be unaligned.
    std::memcpy(&formatSize, bytes, sizeof formatSize);
    // A size below a KSDATAFORMAT, or one past the end of the name, is refused. The full copy
    // below therefore never reads beyond the buffer.
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > left) return false;
    *format = static_cast<PKSDATAFORMAT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, formatSize, kFormatTag));
    // A failed allocation also returns false, which CreatePin reports as STATUS_INVALID_PARAMETER,
    // the same as a malformed name.
    if (*format == nullptr) return false;
    std::memcpy(*format, bytes, formatSize);
    return true;
}

// Frees what a pin owns: the bag items, the connection format copy and the Pin itself. It leaves
// the filter's counts and reference alone, and each caller undoes those separately.
void DestroyPin(Pin* pin) {
    EmptyBag(pin->bag);
    if (pin->ConnectionFormat) ExFreePoolWithTag(pin->ConnectionFormat, kFormatTag);
    delete pin;
}

// Handles a create relative to a filter file. The name is parsed, then the pin id, the interface
// and the format are checked, then the instance limit is enforced. Finally the minidriver's
// SetDataFormat and Create are called on a fresh Pin.
NTSTATUS CreatePin(Filter* filter, PIRP irp, PFILE_OBJECT file) {
    KSPIN_CONNECT connect;
    PKSDATAFORMAT copy = nullptr;
    if (!ParsePinName(file, &connect, &copy)) return Complete(irp, STATUS_INVALID_PARAMETER);
    // Used only before the Pin exists. From the point the copy is stored in ConnectionFormat, the
    // pin owns it and DestroyPin frees it.
    auto refuse = [&](NTSTATUS status) {
        ExFreePoolWithTag(copy, kFormatTag);
        return Complete(irp, status);
    };
    const KSFILTER_DESCRIPTOR* fd = filter->Descriptor;
    // PinId indexes both PinDescriptors and pinCounts, so it is range-checked first.
    if (connect.PinId >= fd->PinDescriptorsCount) return refuse(STATUS_INVALID_PARAMETER);
    const ULONG id = connect.PinId;
    const KSPIN_DESCRIPTOR_EX& descriptor = fd->PinDescriptors[id];

    // Only the standard streaming interface; a pin that names none has it.
    const KSPIN_INTERFACE& asked = connect.Interface;
    bool interfaceOk = false;
    if (descriptor.PinDescriptor.InterfacesCount == 0) {
        interfaceOk = asked.Set == KSINTERFACESETID_Standard && asked.Id == KSINTERFACE_STANDARD_STREAMING;
    } else {
        for (ULONG i = 0; i < descriptor.PinDescriptor.InterfacesCount; ++i) {
            const KSPIN_INTERFACE& offered = descriptor.PinDescriptor.Interfaces[i];
            // Only Set and Id are compared; the interface's Flags play no part in the match.
            if (offered.Set == asked.Set && offered.Id == asked.Id) interfaceOk = true;
        }
    }
    if (!interfaceOk) return refuse(STATUS_NO_MATCH);

    const KSATTRIBUTE_LIST* attributes = nullptr;
    // The matched range and its attribute list are handed to SetDataFormat below.
    const KSDATARANGE* range = MatchRange(descriptor, *copy, &attributes);
    if (range == nullptr) return refuse(STATUS_NO_MATCH);

    {
        std::lock_guard<std::mutex> g(ClassLock());
        const ULONG possible = descriptor.InstancesPossible;
        // The check and the increments share one locked step, so two creates cannot both pass the
        // limit. For example, with InstancesPossible 1 and one pin open, 1 >= 1 refuses with
        // STATUS_INVALID_DEVICE_REQUEST.
        if (possible != KSINSTANCE_INDETERMINATE && filter->pinCounts[id] >= possible) {
            ExFreePoolWithTag(copy, kFormatTag);
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        ++filter->pinCounts[id];
        // Each open pin holds a filter reference, so the filter survives its own handle's close
        // while pins remain. ClosePin or undoCount gives the reference back.
        ++filter->references;
    }
    // Reverses both increments. Releasing with no IRP may free the filter if its handle was closed
    // in the meantime.
    auto undoCount = [&] {
        {
            std::lock_guard<std::mutex> g(ClassLock());
            --filter->pinCounts[id];
        }
        ReleaseFilter(filter, nullptr);
    };

    auto* pin = new Pin;
    pin->Descriptor = &descriptor;
    pin->Bag = &pin->bag;
    pin->Context = filter->Context;
    pin->Id = id;
    pin->Communication = descriptor.PinDescriptor.Communication;
    pin->ConnectionIsExternal = TRUE;
    pin->ConnectionInterface = asked;
    pin->ConnectionMedium = connect.Medium;
    pin->ConnectionFormat = copy;
    pin->AttributeList = nullptr;
    pin->StreamHeaderSize = sizeof(KSSTREAM_HEADER);
    pin->DataFlow = descriptor.PinDescriptor.DataFlow;
    // A new pin starts at STOP with no reset in progress. SetPinState and ClosePin step from here.
    pin->DeviceState = KSSTATE_STOP;
    pin->ResetState = KSRESET_END;
    pin->ClientState = KSSTATE_STOP;
    pin->filter = filter;
    pin->file = file;
    KeInitializeMutex(&pin->processingMutex, 0);
    KeInitializeSpinLock(&pin->queueLock);
    KeInitializeSpinLock(&pin->eventLock);
    pin->leadingEdge.Pin = pin;
    // The file is bound before the minidriver's callbacks, so KsGetPinFromIrp works inside Create.
    file->FsContext = pin;
    file->FsContext2 = reinterpret_cast<PVOID>(kPinFile);

    const KSPIN_DISPATCH* dispatch = descriptor.Dispatch;
    NTSTATUS status = STATUS_SUCCESS;
    // SetDataFormat is offered the matched range first, with no old format. A failure there means
    // Create is never called.
    if (dispatch && dispatch->SetDataFormat) status = dispatch->SetDataFormat(pin, nullptr, nullptr, range, attributes);
    if (NT_SUCCESS(status) && dispatch && dispatch->Create) status = dispatch->Create(pin, irp);
    // The pin is not yet on the filter's list, so undoing means unbinding the file, destroying the
    // pin (which frees the format copy) and reversing the count and reference.
    if (!NT_SUCCESS(status)) {
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
        DestroyPin(pin);
        undoCount();
        return Complete(irp, status);
    }
    {
        std::lock_guard<std::mutex> g(ClassLock());
        // The pin becomes visible in filter->pins only after the minidriver's Create has
        // succeeded.
        filter->pins.push_back(pin);
    }
    return Complete(irp, STATUS_SUCCESS);
}

void ClosePin(Pin* pin, PIRP irp) {
    // Walked down to STOP first, whatever the minidriver answers on the way.
    while (pin->DeviceState != KSSTATE_STOP) {
        const KSSTATE from = pin->DeviceState;
        // KSSTATE values step down one at a time, RUN, PAUSE, ACQUIRE, STOP. Closing a running pin
        // therefore makes three SetDeviceState calls.
        const auto to = static_cast<KSSTATE>(from - 1);
        if (pin->Descriptor->Dispatch && pin->Descriptor->Dispatch->SetDeviceState) {
            pin->Descriptor->Dispatch->SetDeviceState(pin, to, from);
        }
        pin->DeviceState = to;
        pin->ClientState = to;
        if (to == KSSTATE_STOP) FlushQueue(pin);
    }
    // The queue is flushed again after the loop, so a pin that was already at STOP also has its
    // queued frames completed.
    FlushQueue(pin);
    if (pin->Descriptor->Dispatch && pin->Descriptor->Dispatch->Close) pin->Descriptor->Dispatch->Close(pin, irp);
    Filter* filter = pin->filter;
    // Drops the pin's own registrations, plus those on the filter list that were enabled through
    // this pin's file, such as node events.
    DropEventsOf(filter, pin, pin->file);
    {
        std::lock_guard<std::mutex> g(ClassLock());
        auto& list = filter->pins;
        list.erase(std::remove(list.begin(), list.end(), pin), list.end());
        // Frees the instance slot that CreatePin counted, under the same lock.
        --filter->pinCounts[pin->Id];
    }
    DestroyPin(pin);
    // Done last. This releases CreatePin's reference with this IRP, so if it is the final
    // reference, the filter's Close sees this IRP.
    ReleaseFilter(filter, irp);
}

}  // namespace

Filter* FilterOfFile(PFILE_OBJECT file) {
    // Returns null for a null file, a pin file, or a file whose contexts were cleared on close or
    // after a failed create.
    if (file == nullptr || file->FsContext2 != reinterpret_cast<PVOID>(kFilterFile)) return nullptr;
    return static_cast<Filter*>(file->FsContext);
}

Pin* PinOfFile(PFILE_OBJECT file) {
    if (file == nullptr || file->FsContext2 != reinterpret_cast<PVOID>(kPinFile)) return nullptr;
    return static_cast<Pin*>(file->FsContext);
}

// A create with no related file opens a filter. A create relative to a filter file makes a pin on
// that filter. A create relative to anything else, such as a pin file, is refused.
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
    Device* device = DeviceOf(fdo);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (device == nullptr || file == nullptr) return Complete(irp, STATUS_NO_SUCH_DEVICE);
    if (file->RelatedFileObject == nullptr) return OpenFilter(device, irp, file);
    Filter* filter = FilterOfFile(file->RelatedFileObject);
    if (filter == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return CreatePin(filter, irp, file);
}

// Cleanup completes at once; all teardown happens on close.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (Pin* pin = PinOfFile(file)) {
        ClosePin(pin, irp);
    } else if (Filter* filter = FilterOfFile(file)) {
        // For a filter file, only the registrations enabled through this handle are dropped here.
        // The rest go when the filter's last reference drops.
        DropEventsOf(filter, nullptr, file);
        ReleaseFilter(filter, irp);
    }
    // Clearing the contexts makes any later lookup on this file return null.
    if (file != nullptr) {
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Pin* pin = PinOfFile(stack->FileObject);
    // For a pin file the filter is the pin's owner. Requests on a filter file reach the handlers
    // with pin null.
    Filter* filter = pin ? pin->filter : FilterOfFile(stack->FileObject);
    if (filter == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY: status = HandleProperty(irp, filter, pin); break;
    case IOCTL_KS_ENABLE_EVENT: status = HandleEnableEvent(irp, filter, pin); break;
    case IOCTL_KS_DISABLE_EVENT: status = HandleDisableEvent(irp, filter, pin); break;
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM:
        if (pin == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        // HandleStream completes the IRP itself, so it returns here instead of reaching the
        // completion at the end.
        return HandleStream(irp, pin, stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_WRITE_STREAM);
    case IOCTL_KS_RESET_STATE:
        if (pin == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        status = HandleReset(irp, pin);
        break;
    case IOCTL_KS_METHOD: status = HandleMethod(irp, filter, pin); break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; irp->IoStatus.Information = 0; break;
    }
    // Every other case completes here with the handler's status. The handlers set Information
    // themselves.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool GuidsMatch(const KSDATARANGE& a, const KSDATARANGE& b) {
    // Each of the three GUID pairs must match, and GUID_NULL on either side matches anything. For
    // example, a format with a null SubFormat matches any range whose MajorFormat and Specifier
    // agree with it.
    auto same = [](const GUID& x, const GUID& y) { return x == y || x == GUID_NULL || y == GUID_NULL; };
    return same(a.MajorFormat, b.MajorFormat) && same(a.SubFormat, b.SubFormat) && same(a.Specifier, b.Specifier);
}

const KSDATARANGE* MatchRange(const KSPIN_DESCRIPTOR_EX& pin, const KSDATAFORMAT& format,
                              const KSATTRIBUTE_LIST** attributes) {
    const KSPIN_DESCRIPTOR& d = pin.PinDescriptor;
    for (ULONG i = 0; i < d.DataRangesCount; ++i) {
        const KSDATARANGE* range = d.DataRanges[i];
        const KSATTRIBUTE_LIST* list = nullptr;
        // A range flagged with attributes is followed in DataRanges by its attribute list. The ++i
        // skips that entry so it is never tested as a range. If the flagged range is last, its
        // list stays null.
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) && i + 1 < d.DataRangesCount) {
            list = reinterpret_cast<const KSATTRIBUTE_LIST*>(d.DataRanges[++i]);
        }
        // The first matching range in descriptor order wins.
        if (GuidsMatch(*range, format)) {
            if (attributes) *attributes = list;
            return range;
        }
    }
    return nullptr;
}

NTSTATUS SetPinState(Pin* pin, KSSTATE target) {
    // Only states from STOP through RUN are accepted.
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    const KSPIN_DISPATCH* dispatch = pin->Descriptor->Dispatch;
    while (pin->DeviceState != target) {
        const KSSTATE from = pin->DeviceState;
        // Moves one state per step toward the target. For example, going from STOP to RUN calls
        // SetDeviceState for ACQUIRE, then PAUSE, then RUN.
        const auto to = static_cast<KSSTATE>(target > from ? from + 1 : from - 1);
        if (dispatch && dispatch->SetDeviceState) {
            NTSTATUS status = dispatch->SetDeviceState(pin, to, from);
            // A refusal ends the walk where it is. Steps already taken stay in effect, and
            // DeviceState holds the last accepted state.
            if (!NT_SUCCESS(status)) return status;
        }
        pin->DeviceState = to;
        pin->ClientState = to;
        if (to == KSSTATE_STOP) FlushQueue(pin);
        // Reaching RUN calls CallProcess once.
        if (to == KSSTATE_RUN) CallProcess(pin);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetPinDataFormat(Pin* pin, const KSDATAFORMAT* format, ULONG length) {
    // Length is the caller's buffer size. Requiring FormatSize to fit inside it keeps the copy
    // below within the data.
    if (length < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > length) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSATTRIBUTE_LIST* attributes = nullptr;
    const KSDATARANGE* range = MatchRange(*pin->Descriptor, *format, &attributes);
    if (range == nullptr) return STATUS_NO_MATCH;
    auto* copy = static_cast<PKSDATAFORMAT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, format->FormatSize, kFormatTag));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, format, format->FormatSize);
    PKSDATAFORMAT old = pin->ConnectionFormat;
    // The new copy is installed before the callback, so the minidriver sees it as ConnectionFormat
    // and receives the previous format as the old one.
    pin->ConnectionFormat = copy;
    const KSPIN_DISPATCH* dispatch = pin->Descriptor->Dispatch;
    NTSTATUS status = STATUS_SUCCESS;
    if (dispatch && dispatch->SetDataFormat) status = dispatch->SetDataFormat(pin, old, nullptr, range, attributes);
    if (!NT_SUCCESS(status)) {
        pin->ConnectionFormat = old;  // the previous format stays
        ExFreePoolWithTag(copy, kFormatTag);
        return status;
    }
    // The previous format is freed only once the minidriver has accepted the new one.
    ExFreePoolWithTag(old, kFormatTag);
    return STATUS_SUCCESS;
}

}  // namespace ksclass

using namespace ksclass;

KSDDKAPI PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
    if (Irp == nullptr) return nullptr;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // For a pin's IRP this returns the filter that owns the pin.
    if (Pin* pin = PinOfFile(file)) return pin->filter;
    return FilterOfFile(file);
}

KSDDKAPI PKSPIN KsGetPinFromIrp(PIRP Irp) {
    if (Irp == nullptr) return nullptr;
    return PinOfFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
}

KSDDKAPI void KsPinAcquireProcessingMutex(PKSPIN Pin) {
    // Waits with no timeout, in kernel mode and not alertable.
    KeWaitForSingleObject(&static_cast<ksclass::Pin*>(Pin)->processingMutex, Executive, KernelMode, FALSE, nullptr);
}

KSDDKAPI void KsPinReleaseProcessingMutex(PKSPIN Pin) {
    KeReleaseMutex(&static_cast<ksclass::Pin*>(Pin)->processingMutex, FALSE);
}
