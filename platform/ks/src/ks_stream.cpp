// The pin's queue: frames of write and read stream requests, the leading
// edge and cloned stream pointers, completion of frames and requests,
// flushing, and processing started by the class. Everything here runs up to
// DISPATCH_LEVEL under the pin's queue lock; requests are completed after
// the lock is released.
#include "ks_private.h"

#include "simkernel.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ksclass {
namespace {

constexpr ULONG kCloneTag = POOL_TAG('K', 's', 'S', 'p');

// Guards each exported routine here, because each one takes the queue spin lock, which needs IRQL
// at or below DISPATCH_LEVEL. Above that level the verifier stops and reports the routine name and
// the current IRQL.
void RequireDispatchOrBelow(const char* routine) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) simk::VerifierStop("%s at IRQL %u", routine, unsigned(KeGetCurrentIrql()));
}

// Takes every frame that may complete (passed, unlocked, no clone) out of
// the queue; the requests whose last frame that was are returned for
// completion. Queue lock held.
void Retire(Pin* pin, std::vector<PIRP>* done) {
    // The walk does not stop at a frame that cannot complete yet. Later frames that qualify are
    // still retired, so requests can finish in a different order from the one they were queued in.
    auto& frames = pin->frames;
    for (auto it = frames.begin(); it != frames.end();) {
        Frame* f = *it;
        if (!f->passed || f->locked || f->clones != 0) {
            ++it;
            continue;
        }
        // Hands the DataUsed value from the frame's private header copy back to the caller's
        // header in the IRP's header array, so a read reports how much the minidriver filled.
        if (f->callerHeader != nullptr) f->callerHeader->DataUsed = f->header.DataUsed;
        Request* r = f->request;
        // One cancelled frame makes the whole request finish with STATUS_CANCELLED, even when its
        // other frames completed normally.
        if (f->cancelled) r->status = STATUS_CANCELLED;
        // framesLeft starts at the request's header count, so only the last retired frame queues
        // the IRP. For example, with three headers the first two retirements just bring it down to
        // 2 and then 1.
        if (--r->framesLeft == 0) {
            r->irp->IoStatus.Status = r->status;
            done->push_back(r->irp);
            delete r;
        }
        delete f;
        it = frames.erase(it);
    }
}

// Runs only after the queue lock is released, so IoCompleteRequest is never called while the spin
// lock is held.
void CompleteAll(const std::vector<PIRP>& done) {
    for (PIRP irp : done) IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Finds the first frame that is not yet passed. Passed frames still held by a lock or a clone can
// sit ahead of it in the queue. Returns null when every queued frame has passed.
Frame* LeadingFrame(Pin* pin) {
    for (Frame* f : pin->frames) {
        if (!f->passed) return f;
    }
    return nullptr;
}

StreamPointer* Inner(PKSSTREAM_POINTER p) { return static_cast<StreamPointer*>(p); }

// Copies the frame's current in and out mappings into the pointer, so the pointer works on its own
// copy of the offsets. Offset points at OffsetIn on KSPIN_DATAFLOW_IN pins and at OffsetOut
// otherwise.
void Fill(StreamPointer* sp, Frame* frame) {
    sp->frame = frame;
    sp->StreamHeader = &frame->header;
    sp->OffsetIn = frame->in;
    sp->OffsetOut = frame->out;
    sp->Offset = sp->Pin->DataFlow == KSPIN_DATAFLOW_IN ? &sp->OffsetIn : &sp->OffsetOut;
}

}  // namespace

// Checks every header before queuing any frame, so a bad header at any index fails the whole IRP
// with nothing queued. On success the IRP is marked pending and finishes when Retire takes its
// last frame.
NTSTATUS HandleStream(PIRP irp, Pin* pin, bool write) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto fail = [irp](NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    // Render pins take writes, capture pins reads.
    if (write != (pin->DataFlow == KSPIN_DATAFLOW_IN)) return fail(STATUS_INVALID_DEVICE_REQUEST);
    if (pin->DeviceState == KSSTATE_STOP) return fail(STATUS_INVALID_DEVICE_STATE);
    // The header array size comes from OutputBufferLength and must be a whole number of
    // KSSTREAM_HEADERs. For example, two headers need exactly twice sizeof(KSSTREAM_HEADER).
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* headers = static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
    if (headers == nullptr || length == 0 || length % sizeof(KSSTREAM_HEADER) != 0) {
        return fail(STATUS_INVALID_BUFFER_SIZE);
    }
    const ULONG count = length / sizeof(KSSTREAM_HEADER);
    const bool user = irp->RequestorMode == UserMode;
    if (user && !NT_SUCCESS(SehProbeForWrite(headers, length, alignof(ULONG)))) return fail(STATUS_ACCESS_VIOLATION);

    std::vector<Frame*> frames;
    for (ULONG i = 0; i < count; ++i) {
        KSSTREAM_HEADER h;
        // Each header is copied into a local first, so the checks and the new frame both use the
        // same values even if the caller's memory changes afterwards.
        std::memcpy(&h, &headers[i], sizeof h);
        // A write supplies DataUsed bytes to be consumed, and a read supplies FrameExtent bytes of
        // space to be filled.
        const ULONG bytes = write ? h.DataUsed : h.FrameExtent;
        NTSTATUS check = h.Size == sizeof(KSSTREAM_HEADER) && (!write || h.DataUsed <= h.FrameExtent) &&
                                 (bytes == 0 || h.Data != nullptr)
                             ? STATUS_SUCCESS
                             : STATUS_INVALID_PARAMETER;
        // A frame the caller cannot reach fails as the probe does.
        if (NT_SUCCESS(check) && user && bytes != 0 &&
            !NT_SUCCESS(write ? SehProbeForRead(h.Data, bytes, 1) : SehProbeForWrite(h.Data, bytes, 1))) {
            check = STATUS_ACCESS_VIOLATION;
        }
        if (!NT_SUCCESS(check)) {
            for (Frame* f : frames) delete f;
            return fail(check);
        }
        auto* f = new Frame;
        f->request = nullptr;
        f->callerHeader = &headers[i];
        f->header = h;
        // A read frame starts empty; DataUsed then reflects only what the minidriver fills in.
        if (!write) f->header.DataUsed = 0;
        auto* data = static_cast<PUCHAR>(h.Data);
        // A write maps only the input side and a read maps only the output side. For example, a
        // write with DataUsed 100 and FrameExtent 400 gives in.Remaining 100 and out.Remaining 0.
        f->in = {data, write ? h.DataUsed : 0, write ? h.DataUsed : 0};
        f->out = {data, write ? 0 : h.FrameExtent, write ? 0 : h.FrameExtent};
        frames.push_back(f);
    }
    auto* request = new Request{irp, count, STATUS_SUCCESS};
    // Information is set to the full header array length here, because retirement later sets only
    // Status.
    irp->IoStatus.Information = length;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    // All frames of one request are appended under a single lock hold, so they stay next to each
    // other in the queue.
    for (Frame* f : frames) {
        f->request = request;
        pin->frames.push_back(f);
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    // Processing is started only in KSSTATE_RUN; in other states the frames wait in the queue.
    // CallProcess still applies the descriptor flags.
    if (pin->DeviceState == KSSTATE_RUN) CallProcess(pin);
    return STATUS_PENDING;
}

// The ULONG is read from Type3InputBuffer and probed first for user-mode callers. The IRP is not
// completed here; its status is returned to the caller.
NTSTATUS HandleReset(PIRP irp, Pin* pin) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) return STATUS_INVALID_BUFFER_SIZE;
    ULONG value = 0;
    const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    if (input == nullptr) return STATUS_INVALID_PARAMETER;
    if (irp->RequestorMode == UserMode && !NT_SUCCESS(SehProbeForRead(input, sizeof(ULONG), 1))) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(&value, input, sizeof value);
    if (value != KSRESET_BEGIN && value != KSRESET_END) return STATUS_INVALID_PARAMETER;
    pin->ResetState = static_cast<KSRESET>(value);
    // Only KSRESET_BEGIN flushes and calls the minidriver's Reset; KSRESET_END just records the
    // new state.
    if (value == KSRESET_BEGIN) {
        // The flush runs before the Reset callback, so every queued frame is already cancelled or
        // retired when the minidriver sees the reset.
        FlushQueue(pin);
        if (pin->Descriptor->Dispatch && pin->Descriptor->Dispatch->Reset) pin->Descriptor->Dispatch->Reset(pin);
    }
    return STATUS_SUCCESS;
}

void FlushQueue(Pin* pin) {
    std::vector<PIRP> done;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    for (Frame* f : pin->frames) {
        if (f->locked) {  // completes when its holder unlocks it
            f->cancelled = true;
            continue;
        }
        // Frames that had already passed but are held by clones are not marked cancelled; they
        // retire with their own status once the clones are deleted.
        if (!f->passed) f->cancelled = true;
        f->passed = true;
    }
    Retire(pin, &done);
    KeReleaseSpinLock(&pin->queueLock, irql);
    CompleteAll(done);
}

void CallProcess(Pin* pin) {
    const KSPIN_DESCRIPTOR_EX* d = pin->Descriptor;
    if ((d->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING) || d->Dispatch == nullptr || d->Dispatch->Process == nullptr) {
        return;
    }
    if ((d->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) && pin->DeviceState != KSSTATE_RUN) return;
    KIRQL irql;
    // With DISPATCH_LEVEL_PROCESSING the target is DISPATCH_LEVEL, otherwise it is the current
    // IRQL. Taking the larger value keeps KeRaiseIrql from being asked to lower, e.g. a caller
    // already at DISPATCH_LEVEL without the flag stays there.
    KIRQL target = (d->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) ? DISPATCH_LEVEL : KeGetCurrentIrql();
    KeRaiseIrql(target < KeGetCurrentIrql() ? KeGetCurrentIrql() : target, &irql);
    d->Dispatch->Process(pin);
    KeLowerIrql(irql);
}

}  // namespace ksclass

using namespace ksclass;

// Always hands out the single StreamPointer embedded in the pin. Returns null when no frame is
// unpassed, when the leading frame is locked, or when the leading edge is still locked from an
// earlier call. An unlocked request only fills the pointer and does not lock the frame.
KSDDKAPI PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State) {
    RequireDispatchOrBelow("KsPinGetLeadingEdgeStreamPointer");
    auto* pin = static_cast<ksclass::Pin*>(Pin);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    StreamPointer* sp = &pin->leadingEdge;
    Frame* frame = LeadingFrame(pin);
    if (frame == nullptr || frame->locked || sp->locked) {
        KeReleaseSpinLock(&pin->queueLock, irql);
        return nullptr;
    }
    Fill(sp, frame);
    if (State == KSSTREAM_POINTER_STATE_LOCKED) {
        frame->locked = true;
        sp->locked = true;
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    return sp;
}

namespace {

void Unlock(StreamPointer* sp, ULONG inUsed, ULONG outUsed, bool advance, BOOLEAN eject) {
    auto* pin = static_cast<ksclass::Pin*>(sp->Pin);
    std::vector<PIRP> done;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    Frame* frame = sp->frame;
    if (!sp->locked || frame == nullptr) {
        KeReleaseSpinLock(&pin->queueLock, irql);
        simk::VerifierStop("stream pointer %p unlocked while not locked", static_cast<void*>(sp));
    }
    if (advance) {
        // Never past the end of the frame.
        if (inUsed > frame->in.Remaining) inUsed = frame->in.Remaining;
        if (outUsed > frame->out.Remaining) outUsed = frame->out.Remaining;
        frame->in.Data += inUsed;
        frame->in.Remaining -= inUsed;
        frame->out.Data += outUsed;
        frame->out.Remaining -= outUsed;
    }
    // Render pins measure what is left on the input side, and capture pins on the output side.
    const ULONG left = pin->DataFlow == KSPIN_DATAFLOW_IN ? frame->in.Remaining : frame->out.Remaining;
    // Only the leading edge moves a frame past the queue, either by ejecting it or by using up its
    // data. Unlocking a clone never marks its frame passed.
    if (!sp->clone && (eject || (advance && left == 0))) frame->passed = true;
    frame->locked = false;
    sp->locked = false;
    if (frame->cancelled) frame->passed = true;  // flushed while it was locked
    // The leading edge lets go of its frame, so the next KsPinGetLeadingEdgeStreamPointer finds
    // the next unpassed frame. A clone keeps its frame until it is deleted.
    if (!sp->clone) sp->frame = nullptr;
    Retire(pin, &done);
    KeReleaseSpinLock(&pin->queueLock, irql);
    CompleteAll(done);
}

}  // namespace

KSDDKAPI void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject) {
    RequireDispatchOrBelow("KsStreamPointerUnlock");
    Unlock(Inner(StreamPointer), 0, 0, false, Eject);
}

KSDDKAPI void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed,
                                                     BOOLEAN Eject) {
    RequireDispatchOrBelow("KsStreamPointerAdvanceOffsetsAndUnlock");
    Unlock(Inner(StreamPointer), InUsed, OutUsed, true, Eject);
}

KSDDKAPI NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER, ULONG ContextSize,
                                       PKSSTREAM_POINTER* CloneStreamPointer) {
    RequireDispatchOrBelow("KsStreamPointerClone");
    if (CloneStreamPointer == nullptr) return STATUS_INVALID_PARAMETER;
    *CloneStreamPointer = nullptr;
    ksclass::StreamPointer* source = Inner(StreamPointer);
    // The source must point at a frame. The leading edge has none after it is unlocked.
    if (source->frame == nullptr) return STATUS_INVALID_PARAMETER;
    // The context area follows the StreamPointer in the same pool block; with a ContextSize of 0
    // the Context is null.
    void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ksclass::StreamPointer) + ContextSize, kCloneTag);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* clone = new (block) ksclass::StreamPointer;
    auto* pin = static_cast<ksclass::Pin*>(source->Pin);
    clone->Pin = pin;
    clone->clone = true;
    clone->Context = ContextSize ? static_cast<PUCHAR>(block) + sizeof(ksclass::StreamPointer) : nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    Fill(clone, source->frame);
    // While this count is nonzero, Retire keeps the frame in the queue even after it has passed.
    ++source->frame->clones;
    KeReleaseSpinLock(&pin->queueLock, irql);
    *CloneStreamPointer = clone;
    return STATUS_SUCCESS;
}

KSDDKAPI void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer) {
    RequireDispatchOrBelow("KsStreamPointerDelete");
    ksclass::StreamPointer* sp = Inner(StreamPointer);
    if (!sp->clone) simk::VerifierStop("KsStreamPointerDelete on a pin's leading edge");
    auto* pin = static_cast<ksclass::Pin*>(sp->Pin);
    std::vector<PIRP> done;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    // Deleting a locked clone also unlocks its frame, so the frame can still retire below.
    if (sp->locked) sp->frame->locked = false;
    --sp->frame->clones;
    Retire(pin, &done);
    KeReleaseSpinLock(&pin->queueLock, irql);
    CompleteAll(done);
    // The destructor is called explicitly because the object was built with placement new; the
    // block is then freed with the same tag it was allocated with.
    sp->~StreamPointer();
    ExFreePoolWithTag(sp, kCloneTag);
}

KSDDKAPI NTSTATUS KsPinGetAvailableByteCount(PKSPIN Pin, PLONG InputDataBytes, PLONG OutputBufferBytes) {
    RequireDispatchOrBelow("KsPinGetAvailableByteCount");
    auto* pin = static_cast<ksclass::Pin*>(Pin);
    LONGLONG in = 0, out = 0;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    // Only unpassed frames count, so data in frames still held by clones is not included. Both
    // totals are narrowed to LONG, and null output pointers are skipped.
    for (Frame* f : pin->frames) {
        if (f->passed) continue;
        in += f->in.Remaining;
        out += f->out.Remaining;
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    if (InputDataBytes) *InputDataBytes = static_cast<LONG>(in);
    if (OutputBufferBytes) *OutputBufferBytes = static_cast<LONG>(out);
    return STATUS_SUCCESS;
}
