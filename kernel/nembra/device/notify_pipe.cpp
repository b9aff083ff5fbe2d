// NotifyPipe: start, completion processing and recovery of the audio control
// interrupt pipe.
#include "notify_pipe.h"

#include <driver_object.h>

#include "ziv_iduro_device.h"

namespace {

void AcquireDriverMutex() { KeWaitForSingleObject(&TheDriver()->m_mutex, Executive, KernelMode, FALSE, nullptr); }
void ReleaseDriverMutex() { KeReleaseMutex(&TheDriver()->m_mutex, FALSE); }

}  // namespace

NotifyPipe::NotifyPipe() : objectId(0), endpointAddress(0), maxPacketSize(0), owner(nullptr), uac1(0) {
    passiveProcessing = 1;
    resetOnError = 1;
}

// PASSIVE_LEVEL, under the driver mutex (start and power-up hooks).
NTSTATUS NotifyPipe::Start() {
    FW_PASSIVE_CODE();
    if (owner == nullptr) return static_cast<NTSTATUS>(XSTATUS_NOT_POSSIBLE);
    if (running != 0 || device == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = Reset();
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (device == nullptr) {
        KeReleaseSpinLock(&lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    consecutiveRecoveries = 0;
    accepting = 1;
    KeReleaseSpinLock(&lock, irql);
    running = 1;
    if ((endpointAddress & 0x80) != 0) SubmitFreeRequests();
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, in the pipe's completion work item.
void NotifyPipe::ProcessCompletions() {
    FW_PASSIVE_CODE();
    // While the pipe does not accept (a stop, power-down or recovery is
    // taking the requests back under the driver mutex, and its abort waits
    // for this work to finish), completions only go back to the pool:
    // waiting for the mutex here would hold up that abort.
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    const bool accepted = accepting != 0;
    KeReleaseSpinLock(&lock, irql);
    if (!accepted) {
        while (UsbRequest* request = TakeCompletedRequest()) request->ReturnToPool();
        return;
    }
    AcquireDriverMutex();
    while (UsbRequest* request = TakeCompletedRequest()) {
        const auto& transfer = request->urb->UrbBulkOrInterruptTransfer;
        if (NT_SUCCESS(request->irp->IoStatus.Status) && USBD_SUCCESS(transfer.Hdr.Status)) {
            const u32 length = transfer.TransferBufferLength;
            const auto* data = static_cast<const u8*>(request->dataAddress);
            if (owner != nullptr && data != nullptr) {
                if (uac1 != 0 && length == kUac1StatusWordLength) {
                    owner->OnUac1StatusInterrupt(data);
                } else if (uac1 == 0 && length == kUac2InterruptMessageLength) {
                    owner->OnUac2InterruptMessage(data);
                }
            }
        } else {
            // One recovery per failure burst: QueueRecovery stops accepting
            // and drops queued completion work first.
            QueueRecovery();
        }
        request->ReturnToPool();
    }
    if (running != 0 && accepting != 0) SubmitFreeRequests();
    ReleaseDriverMutex();
}

// PASSIVE_LEVEL, in the recovery work item.
void NotifyPipe::RecoverFromError() {
    FW_PASSIVE_CODE();
    AcquireDriverMutex();
    RecoverAfterError();
    if (running != 0 && accepting != 0) SubmitFreeRequests();
    ReleaseDriverMutex();
}
