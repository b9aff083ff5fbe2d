/*
 * Takes references on a requesting process's event objects and locks its buffers into memory with
 * a system mapping. Each call first drops what its holder had, so a failed call leaves nothing
 * held.
 */
#include "user_objects.h"

NTSTATUS ReferenceUserEvent(PKEVENT* heldEvent, HANDLE handle, KPROCESSOR_MODE accessMode) {
    FW_PASSIVE_CODE();
    if (*heldEvent != nullptr) {
        ObDereferenceObject(*heldEvent);
        *heldEvent = nullptr;
    }
    PVOID object = nullptr;
    // Every failure to reference the handle is reported as STATUS_INVALID_HANDLE, whatever its
    // status. With UserMode, the handle's granted access and object type are checked on the
    // caller's behalf.
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_ALL_ACCESS, *ExEventObjectType, accessMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return STATUS_INVALID_HANDLE;
    *heldEvent = static_cast<PKEVENT>(object);
    return STATUS_SUCCESS;
}

void UserBufferLock::Unlock() {
    if (mdl != nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    mdl = nullptr;
    systemAddress = nullptr;
}

NTSTATUS UserBufferLock::Lock(void* address, u32 length, KPROCESSOR_MODE accessMode) {
    FW_PASSIVE_CODE();
    Unlock();
    if (address == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
    if (accessMode == UserMode) {
        // The pages are locked for IoModifyAccess, so a user buffer must be both readable and
        // writable.
        if (!NT_SUCCESS(SehProbeForRead(address, length, 1)) || !NT_SUCCESS(SehProbeForWrite(address, length, 1))) {
            return STATUS_INVALID_USER_BUFFER;
        }
    }
    PMDL newMdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (newMdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(SehMmProbeAndLockPages(newMdl, accessMode, IoModifyAccess))) {
        IoFreeMdl(newMdl);
        return STATUS_INVALID_USER_BUFFER;
    }
    void* mapped;
    if (newMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        mapped = newMdl->MappedSystemVa;
    } else {
        mapped = MmMapLockedPagesSpecifyCache(newMdl, KernelMode, MmCached, nullptr, FALSE,
                                              NormalPagePriority | MdlMappingNoExecute);
    }
    // Pages are unlocked before their MDL is freed. mdl and systemAddress are set only on success,
    // so a failed Lock leaves the object unlocked.
    if (mapped == nullptr) {
        MmUnlockPages(newMdl);
        IoFreeMdl(newMdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mdl = newMdl;
    systemAddress = mapped;
    return STATUS_SUCCESS;
}
