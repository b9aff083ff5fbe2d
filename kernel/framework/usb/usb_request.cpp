/*
 * Allocates, frees and recycles the requests that pipes submit, and keeps the pools that own them.
 * A request joins its pool once (AddNewRequest) and then moves between the pool's free list and
 * its user: Get takes one and ReturnToPool puts it back. The pool's outstanding count and
 * allReturned event track how many requests are out, so DeleteAll can wait for all of them before
 * freeing anything.
 */
#include "usb_request.h"

// Data buffers of isochronous streams are physical pages below 4 GiB
// (MmAllocatePagesForMdlEx); the others come from non-paged pool.

UsbRequest::UsbRequest()
    : link{},
      id(0),
      pool(nullptr),
      pipe(nullptr),
      submitReturned(0),
      completed(0),
      transferLength(0),
      urb(nullptr),
      urbSize(0),
      transferFlags(0),
      irp(nullptr),
      dataAddress(nullptr),
      dataSize(0),
      dataMdl(nullptr),
      dataPages(0),
      orphaned(0),
      cancelPending(0) {}

UsbRequest::~UsbRequest() {
    if (irp != nullptr) IoFreeIrp(irp);
    irp = nullptr;
    if (urb != nullptr) ExFreePoolWithTag(urb, pooltag::kUrbBuffer);
    urb = nullptr;
    urbSize = 0;
    FreeBuffer();
}

// Undoes either kind of buffer, as dataPages says. A page buffer is unmapped only when a system
// mapping exists, its pages are freed with MmFreePagesFromMdl and the MDL itself with ExFreePool.
// A pool buffer frees its MDL first, then the memory that MDL describes. Every field ends zeroed,
// so a second call does nothing.
void UsbRequest::FreeBuffer() {
    if (dataPages != 0) {
        if (dataMdl != nullptr) {
            if (dataAddress != nullptr && (dataMdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) {
                MmUnmapLockedPages(dataAddress, dataMdl);
            }
            MmFreePagesFromMdl(dataMdl);
            ExFreePool(dataMdl);
        }
    } else {
        if (dataMdl != nullptr) IoFreeMdl(dataMdl);
        if (dataAddress != nullptr) ExFreePoolWithTag(dataAddress, pooltag::kRequestData);
    }
    dataMdl = nullptr;
    dataAddress = nullptr;
    dataSize = 0;
    dataPages = 0;
}

NTSTATUS UsbRequest::Allocate(CCHAR irpStackSize, ULONG urbSizeBytes, ULONG dataSizeBytes, bool usePages) {
    bool ok = true;
    if (dataSizeBytes != 0) {
        dataSize = dataSizeBytes;
        if (usePages) {
            dataPages = 1;
            PHYSICAL_ADDRESS low, high, skip;
            low.QuadPart = 0;
            high.QuadPart = 0xFFFFF000;
            skip.QuadPart = 0;
            dataMdl = MmAllocatePagesForMdlEx(low, high, skip, dataSizeBytes, MmCached, 0);
            // MmAllocatePagesForMdlEx may return fewer bytes than asked; a short MDL counts as a
            // failure, and FreeBuffer then releases the pages it did get.
            if (dataMdl == nullptr || MmGetMdlByteCount(dataMdl) < dataSizeBytes) {
                ok = false;
            } else if ((dataMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
                dataAddress = dataMdl->MappedSystemVa;
            } else {
                dataAddress = MmMapLockedPagesSpecifyCache(dataMdl, KernelMode, MmCached, nullptr, FALSE,
                                                           NormalPagePriority | MdlMappingNoExecute);
                ok = dataAddress != nullptr;
            }
        } else {
            dataAddress = AllocateZeroedPool(NonPagedPoolNx, dataSizeBytes, pooltag::kRequestData);
            if (dataAddress != nullptr) dataMdl = IoAllocateMdl(dataAddress, dataSizeBytes, FALSE, FALSE, nullptr);
            // A failed pool allocation also leaves dataMdl null, so this one test catches both
            // failures.
            if (dataMdl != nullptr) {
                MmBuildMdlForNonPagedPool(dataMdl);
            } else {
                ok = false;
            }
        }
    }
    if (ok && urbSizeBytes != 0) {
        urb = static_cast<PURB>(AllocateZeroedPool(NonPagedPoolNx, urbSizeBytes, pooltag::kUrbBuffer));
        if (urb != nullptr) {
            urbSize = urbSizeBytes;
        } else {
            ok = false;
        }
    }
    if (ok && irpStackSize != 0) {
        irp = IoAllocateIrp(irpStackSize, FALSE);
        ok = irp != nullptr;
    }
    if (ok) return STATUS_SUCCESS;
    FreeBuffer();
    if (irp != nullptr) IoFreeIrp(irp);
    irp = nullptr;
    if (urb != nullptr) ExFreePoolWithTag(urb, pooltag::kUrbBuffer);
    urb = nullptr;
    urbSize = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Holding the pool lock keeps the append, freeCount and the event update consistent with Get. Only
// the decrement that reaches 0 signals allReturned: the last of four taken requests coming back
// turns outstanding from 1 to 0 and wakes DeleteAll.
void UsbRequest::ReturnToPool() {
    UsbRequestPool* owner = pool;
    KIRQL irql;
    KeAcquireSpinLock(&owner->lock, &irql);
    owner->freeList.Append(this);
    owner->freeCount++;
    if (InterlockedDecrement(&owner->outstanding) == 0) KeSetEvent(&owner->allReturned, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&owner->lock, irql);
}

// ---------------------------------------------------------------------------

UsbRequestPool::UsbRequestPool()
    : debugName{}, lock(0), freeList{}, outstanding(0), nextId(0), freeCount(0), bufferSize(0) {
    KeInitializeSpinLock(&lock);
    freeList.Init(kUsbRequestLinkOffset);
    KeInitializeEvent(&allReturned, NotificationEvent, TRUE);
}

void UsbRequestPool::DeleteRequest(UsbRequest* request) { request->Destroy(kDestroyFree); }

void UsbRequestPool::SetName(const char* name) {
    ULONG i = 0;
    // Copies at most 7 characters and zero-fills the rest, so the name always ends in a 0; a null
    // name leaves all 8 bytes zero. "blk0x81" just fits.
    for (; name != nullptr && name[i] != 0 && i < sizeof(debugName) - 1; ++i) debugName[i] = name[i];
    for (; i < sizeof(debugName); ++i) debugName[i] = 0;
}

UsbRequest* UsbRequestPool::Get() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    auto* request = static_cast<UsbRequest*>(freeList.PopFront());
    if (request != nullptr) {
        freeCount--;
        // Only the 0 to 1 transition clears the event, pairing with the 1 to 0 transition in
        // ReturnToPool.
        if (InterlockedIncrement(&outstanding) == 1) KeClearEvent(&allReturned);
    }
    KeReleaseSpinLock(&lock, irql);
    return request;
}

void UsbRequestPool::AddNewRequest(UsbRequest* request) {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    request->pool = this;
    request->id = nextId++;
    freeList.Append(request);
    freeCount++;
    KeReleaseSpinLock(&lock, irql);
}

void UsbRequestPool::DeleteAll() {
    // A request the USB stack still holds must never be freed under it:
    // wait until every request taken from the pool is back.
    if (outstanding != 0) WaitInSlices(&allReturned);
    // The free requests move to a local list under the lock and are deleted after it is released,
    // so no request is destroyed while the pool lock is held.
    IntrusiveList doomed;
    doomed.Init(kUsbRequestLinkOffset);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    while (void* node = freeList.PopFront()) doomed.Append(node);
    // Resetting nextId lets AllocateRequests fill the pool again, since it refuses a pool whose
    // nextId is not 0.
    nextId = 0;
    freeCount = 0;
    KeReleaseSpinLock(&lock, irql);
    while (void* node = doomed.PopFront()) DeleteRequest(static_cast<UsbRequest*>(node));
}

NTSTATUS UsbRequestPool::AllocateRequests(ULONG count, ULONG requestBufferSize, CCHAR stackSize) {
    if (count == 0) return STATUS_INVALID_PARAMETER;
    if (nextId != 0) return STATUS_INTERNAL_ERROR;
    for (ULONG i = 0; i < count; ++i) {
        UsbBulkRequest* request = NewPoolObject<UsbBulkRequest>(pooltag::kBulkRequest);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (request != nullptr) {
            // The request joins the pool before its buffers are allocated, so a request whose
            // Allocate fails is already on the free list and DeleteAll deletes it with the others.
            // With count 4 and a failure on the third, three requests are deleted and nextId
            // returns to 0.
            AddNewRequest(request);
            status = request->Allocate(stackSize, kBulkUrbBytes, requestBufferSize, false);
        }
        if (!NT_SUCCESS(status)) {
            // Either failure leaves an empty pool that a retry can fill.
            DeleteAll();
            bufferSize = 0;
            return status;
        }
    }
    bufferSize = requestBufferSize;
    return STATUS_SUCCESS;
}

UsbIsoRequest* IsoRequestPool::CreateRequest() { return NewPoolObject<UsbIsoRequest>(pooltag::kIsoRequest); }
