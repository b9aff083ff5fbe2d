// Reusable USB requests and the pools that own them.
//
// A request carries everything one transfer needs, allocated once: an IRP
// (reused for every submission), a URB buffer rewritten in place, and a data
// buffer with its MDL. It cycles: free in its pool -> submitted to its pipe
// (in flight) -> completed -> taken back by the pipe's processing -> free
// again or submitted again. Steady-state transfers allocate nothing.
#pragma once

#include "usbio_platform.h"

class UsbPipe;
class UsbRequestPool;

class UsbRequest : public KernelObjectBase {
public:
    UsbRequest();
    // Frees the IRP, the URB and the data buffer.
    ~UsbRequest() override;

    // Allocates the data buffer (pool, or pages below 4 GiB mapped once),
    // the URB buffer and the IRP; a size of 0 skips that one. On failure
    // nothing of this call stays allocated: STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS Allocate(CCHAR irpStackSize, ULONG urbSize, ULONG dataSize, bool usePages);
    void FreeBuffer();
    // Back to the free list of the owning pool. Any IRQL up to DISPATCH_LEVEL.
    void ReturnToPool();

    IntrusiveListLink link;  // on the pool's free list or the pipe's submitted list, never both
    i32 id;
    UsbRequestPool* pool;
    UsbPipe* pipe;
    u8 submitReturned;  // the submitting call has returned from IoCallDriver
    u8 completed;       // the completion routine has run
    u32 transferLength;
    PURB urb;
    u32 urbSize;
    u32 transferFlags;  // URB TransferFlags; 0 derives them from the endpoint direction
    PIRP irp;
    void* dataAddress;
    u32 dataSize;
    PMDL dataMdl;
    u8 dataPages;  // the data buffer is physical pages (else non-paged pool)
    // Taken back from the pipe while the USB stack still held it: its
    // completion returns it to the pool and hands it to no one.
    u8 orphaned;
    // Marked for the one cancel pass of an abort.
    u8 cancelPending;
};

// Requests of bulk and interrupt pipes (tag "BlkB").
class UsbBulkRequest : public UsbRequest {};

// Requests of isochronous streams (tag "IsoB").
class UsbIsoRequest : public UsbRequest {
public:
    u32 packetCapacity;  // packets the URB and buffer have room for
    u32 packetSize;      // bytes reserved per packet in the buffer
    u32 packetCount;     // packets of this submission
    u32 startFrame;
    u8 explicitStartFrame;  // clear: start as soon as possible
};

// The reusable requests of one pipe.
class UsbRequestPool : public KernelObjectBase {
public:
    UsbRequestPool();
    // Does not delete the requests: the owner calls DeleteAll first.
    ~UsbRequestPool() override = default;

    // Destroys a request with its memory.
    virtual void DeleteRequest(UsbRequest* request);

    // Takes a free request; null when none is free. Up to DISPATCH_LEVEL.
    UsbRequest* Get();
    // Waits (PASSIVE_LEVEL, 2-second slices) until every request taken from
    // the pool has come back, then deletes them all.
    void DeleteAll();
    // Creates `count` bulk requests with an IRP of `stackSize` locations, a
    // 128-byte URB and a `bufferSize` data buffer from pool. Any failure
    // deletes every request and leaves the pool empty.
    NTSTATUS AllocateRequests(ULONG count, ULONG bufferSize, CCHAR stackSize);
    // Makes a new request the pool's: owner, the next id, on the free list.
    void AddNewRequest(UsbRequest* request);
    void SetName(const char* name);

    LONG Outstanding() const { return outstanding; }
    LONG FreeCount() const { return freeCount; }
    LONG RequestCount() const { return nextId; }
    ULONG BufferSize() const { return bufferSize; }
    PKEVENT AllReturnedEvent() { return &allReturned; }

    char debugName[8];
    KSPIN_LOCK lock;
    IntrusiveList freeList;
    volatile LONG outstanding;  // taken and not yet returned
    KEVENT allReturned;         // signalled while outstanding is 0
    LONG nextId;                // also the number of requests created
    LONG freeCount;
    ULONG bufferSize;
};

// The pool of isochronous requests; the stream creates its requests itself.
class IsoRequestPool : public UsbRequestPool {
public:
    // A new zeroed isochronous request object (tag "IsoB"), or null.
    virtual UsbIsoRequest* CreateRequest();
};

inline constexpr ULONG kBulkUrbBytes = 128;

// Where the list link lies inside a request (the request classes have a
// vtable, so offsetof is only conditionally supported; GCC and Clang give the
// plain member offset for single, non-virtual inheritance).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline constexpr i32 kUsbRequestLinkOffset = (i32)offsetof(UsbRequest, link);
#pragma GCC diagnostic pop
