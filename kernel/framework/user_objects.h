// Objects of the requesting process: its events and its buffers. Both run in
// the context of the requesting process, at PASSIVE_LEVEL.
#pragma once

#include "kbase.h"

// Drops the event held in *heldEvent, then references the event behind the
// handle for the given access mode. STATUS_INVALID_HANDLE and nothing held
// when the handle does not name an event the caller may use.
NTSTATUS ReferenceUserEvent(PKEVENT* heldEvent, HANDLE handle, KPROCESSOR_MODE accessMode);

// A caller's buffer locked into memory and mapped into system space.
struct UserBufferLock {
    PMDL mdl;
    void* systemAddress;

    NTSTATUS Lock(void* address, u32 length, KPROCESSOR_MODE accessMode);
    void Unlock();
};
