/*
 * A fake driver whose one static Dispatch routine answers every request on its device. It reaches
 * its instance through g_fake, so the most recently constructed FakeNembra gets all traffic. A
 * held request waits in held_, in arrival order, until one of four things ends it: CompleteHeld,
 * its cancel routine, a cleanup of its file, or the destructor.
 */
#include "fake_nembra.h"

#include <simkernel.h>
#include <simregistry.h>

#include <nembra_ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace apitest {
namespace {

// Set by the constructor and cleared by the destructor; the static Dispatch and CancelHeld have no
// other way to reach the instance.
FakeNembra* g_fake = nullptr;

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

FakeNembra::FakeNembra(const GUID& classGuid, const std::u16string& instancePath) {
    g_fake = this;
    driver_ = simk::CreateDriverObject(u"fakenembra", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fakenembra",
                                       "fakenembra", nullptr);
    // Every major function goes to Dispatch, so create, cleanup and close are counted and
    // completed there as well.
    for (auto& f : driver_->MajorFunction) f = Dispatch;
    IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    simpnp::DeviceRecord record;
    record.instancePath = instancePath;
    simpnp::RegisterDevice(device_, record);
    IoRegisterDeviceInterface(device_, &classGuid, nullptr, &link_);
    // Remembered so that DisableInterface only turns off an interface that actually came on.
    enabled_ = IoSetDeviceInterfaceState(&link_, TRUE) == STATUS_SUCCESS;
}

FakeNembra::~FakeNembra() {
    while (!held_.empty()) CompleteHeld(STATUS_CANCELLED, 0);
    DisableInterface();
    RtlFreeUnicodeString(&link_);
    simpnp::UnregisterDevice(device_);
    IoDeleteDevice(device_);
    simk::DeleteDriverObject(driver_);
    g_fake = nullptr;
}

void FakeNembra::DisableInterface() {
    // Safe to call twice: after the first call enabled_ is false and the state is not set again.
    if (enabled_) IoSetDeviceInterfaceState(&link_, FALSE);
    enabled_ = false;
}

bool FakeNembra::FirstHeldCancelRequested() const { return !held_.empty() && held_.front()->Cancel; }

void FakeNembra::Forget(PIRP irp) { held_.erase(std::remove(held_.begin(), held_.end(), irp), held_.end()); }

void FakeNembra::CompleteHeld(NTSTATUS status, ULONG information) {
    if (held_.empty()) return;
    PIRP irp = held_.front();
    held_.erase(held_.begin());
    // The cancel routine is cleared before completion, so it cannot also run on this request.
    IoSetCancelRoutine(irp, nullptr);
    ULONG outLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // The fill happens only if the count fits the output buffer. For example, information 8 with a
    // 4-byte output writes nothing, but the request still reports 8 bytes.
    if (irp->AssociatedIrp.SystemBuffer != nullptr && information <= outLength)
        std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, information);
    Complete(irp, status, information);
}

void FakeNembra::CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    // A cancel routine is entered holding the cancel spin lock, so it releases the lock before
    // touching held_.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_fake->Forget(irp);
    ++g_fake->cancelled;
    Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS FakeNembra::Dispatch(PDEVICE_OBJECT, PIRP irp) {
    FakeNembra& f = *g_fake;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_CREATE) {
        ++f.openFiles;
        f.log.push_back("create");
    }
    if (s->MajorFunction == IRP_MJ_CLOSE) {
        --f.openFiles;
        f.log.push_back("close");
    }
    if (s->MajorFunction == IRP_MJ_CLEANUP) {
        // The matching requests are gathered first because Forget erases from held_, which must
        // not change while it is being iterated.
        std::vector<PIRP> mine;
        for (PIRP h : f.held_)
            if (IoGetCurrentIrpStackLocation(h)->FileObject == s->FileObject) mine.push_back(h);
        for (PIRP h : mine) {
            IoSetCancelRoutine(h, nullptr);
            f.Forget(h);
            Complete(h, STATUS_CANCELLED, 0);
        }
    }
    // Every request except device control succeeds with no bytes, after the counting above.
    if (s->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        Complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outLength = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    f.codes.push_back(code);
    // The text "ioctl 0x" plus eight hex digits and the terminator takes 17 bytes, which fits in
    // 24.
    char text[24];
    std::snprintf(text, sizeof text, "ioctl 0x%08X", static_cast<unsigned>(code));
    f.log.push_back(text);
    if (code == IOCTL_NEMBRA_GET_INTERFACE_VERSION) {
        // The handshake ignores answers. A set handshakeStatus wins over a short buffer, and only
        // a success copies the version record.
        if (f.handshakeStatus != STATUS_SUCCESS || outLength < sizeof(DriverInterfaceVersion)) {
            NTSTATUS status = f.handshakeStatus != STATUS_SUCCESS ? f.handshakeStatus : STATUS_BUFFER_TOO_SMALL;
            Complete(irp, status, 0);
            return status;
        }
        DriverInterfaceVersion v{f.versionMajor, f.versionMinor, 6, 11, {0, 0}};
        std::memcpy(system, &v, sizeof v);
        Complete(irp, STATUS_SUCCESS, sizeof v);
        return STATUS_SUCCESS;
    }
    auto it = f.answers.find(code);
    if (it == f.answers.end()) {
        Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const Answer a = it->second;
    // A held request returns STATUS_PENDING. Without a cancel routine, only CompleteHeld, a
    // cleanup of its file, or the destructor ends it.
    if (a.hold) {
        IoMarkIrpPending(irp);
        if (a.cancellable) IoSetCancelRoutine(irp, CancelHeld);
        f.held_.push_back(irp);
        return STATUS_PENDING;
    }
    if (system != nullptr && a.information <= outLength) std::memset(system, 0x5A, a.information);
    Complete(irp, a.status, a.information);
    return a.status;
}

}  // namespace apitest
