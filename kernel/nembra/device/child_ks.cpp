// The kernel-streaming child: its creation at the device start and the
// object itself.
#include "child_ks.h"

#include <errors.h>
#include <registry.h>

#include "ziv_iduro_device.h"

namespace {

constexpr u32 kIdChars = 512;

}  // namespace

KsChildDevice::KsChildDevice(ZivIduroDevice* owner) : ChildPdoDevice(owner, owner), m_host(owner) {}

KsChildDevice::~KsChildDevice() { LeaveOwner(); }

void KsChildDevice::LeaveOwner() {
    ZivIduroDevice* owner = m_owner;
    if (owner != nullptr) {
        owner->Lock();
        ExAcquireFastMutex(&owner->m_childListMutex);
        if (owner->m_streaming.ksHosts.Contains(&m_host)) owner->m_streaming.ksHosts.Remove(&m_host);
        ExReleaseFastMutex(&owner->m_childListMutex);
        m_host.LeaveDevice();
        owner->Unlock();
    }
    ChildPdoDevice::LeaveOwner();
}

NTSTATUS KsChildDevice::OnQueryInterface(PIRP irp) {
    FW_PASSIVE_CODE();
    // A child whose owner has gone (it waits, surprise-removed, for its own
    // remove request) has no host to hand out.
    if (m_owner == nullptr) return CompleteWithStatus(irp, irp->IoStatus.Status);
    return m_host.AnswerQueryInterface(irp);
}

// Start step, PASSIVE_LEVEL, driver mutex held. EnableKsInstance 0 in the
// device key means no child; a missing, wrongly typed or other value
// creates it.
NTSTATUS ZivIduroDevice::CreateKsChild() {
    FW_PASSIVE_CODE();
    HANDLE key = nullptr;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) {
        u8 enable = 1;
        (void)ReadRegistryDwordRow(key, {WIDE("EnableKsInstance"), RegistryStore::Flag, &enable, 0, 0}, m_deviceObject);
        ZwClose(key);
        if (enable == 0) return STATUS_SUCCESS;
    }

    auto* work = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, kIdChars * sizeof(WCHAR), pooltag::kString));
    KsChildDevice* child = work != nullptr ? NewPoolObject<KsChildDevice>(pooltag::kGeneral, this) : nullptr;
    if (child == nullptr) {
        if (work != nullptr) ExFreePoolWithTag(work, pooltag::kString);
        return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    }
    NTSTATUS status = child->CreateDeviceObject(m_deviceObject->DriverObject);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(work, pooltag::kString);
        child->Destroy(kDestroyFree);
        return status;
    }
    child->m_capabilities = m_capabilities;
    child->m_capabilities.Removable = 0;
    child->m_capabilities.Address = 0xFFFFFFFF;
    child->m_capabilities.UINumber = 0xFFFFFFFF;

    // One hardware id per hardware id of the device, in its order; the last
    // one is the device id.
    bool stored = !m_hardwareIds.IsEmpty();
    const WCHAR* last = nullptr;
    for (const WCHAR* id = m_hardwareIds.buffer; stored && id != nullptr && *id != 0;) {
        stored = NT_SUCCESS(RtlStringCchPrintfW(work, kIdChars, WIDE("%s\\%s&KS"), m_settings.ksEnumeratorName, id)) &&
                 child->m_hardwareIds.AppendMultiSz(work, NonPagedPoolNx);
        last = work;
        while (*id != 0) ++id;
        ++id;
    }
    stored = stored && last != nullptr && child->m_deviceId.Assign(work, NonPagedPoolNx) &&
             child->m_instanceId.Assign(m_instanceId.IsEmpty() ? WIDE("0") : m_instanceId.buffer, NonPagedPoolNx) &&
             child->m_location.Assign(m_location.IsEmpty() ? WIDE("") : m_location.buffer, NonPagedPoolNx) &&
             child->m_description.Assign(m_friendlyName.IsEmpty() ? WIDE("USB audio device") : m_friendlyName.buffer,
                                         NonPagedPoolNx);
    ExFreePoolWithTag(work, pooltag::kString);
    if (!stored) {
        child->Destroy(kDestroyFree);
        return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    }

    child->m_presence = kPresencePresent;
    ExAcquireFastMutex(&m_childListMutex);
    m_streaming.ksHosts.Append(&child->m_host);
    ExReleaseFastMutex(&m_childListMutex);
    if (AddChild(child, true)) IoInvalidateDeviceRelations(Pdo(), BusRelations);
    return STATUS_SUCCESS;
}
