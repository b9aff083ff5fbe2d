// Event providers of the Win32 stand-in (advapi32): a program registers a
// provider by its GUID and writes events to it; the simulated machine
// records the events of the providers its trace session enables (the
// machine's side: sim/event_trace.h).
//
// What the stand-in does not model: the enable callback is stored with the
// registration and never called, and event filtering goes no further than
// the session's level (0: every level) and keyword mask (0: every keyword).
#pragma once

#include "windows.h"

#ifndef ERROR_ARITHMETIC_OVERFLOW
#define ERROR_ARITHMETIC_OVERFLOW 534L
#endif

typedef ULONGLONG REGHANDLE;
typedef REGHANDLE* PREGHANDLE;

// What an event is: its id and version, the channel, level, opcode and task
// it belongs to, and the keyword bits it carries.
typedef struct _EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
} EVENT_DESCRIPTOR;
typedef EVENT_DESCRIPTOR* PEVENT_DESCRIPTOR;
typedef const EVENT_DESCRIPTOR* PCEVENT_DESCRIPTOR;

// One item of an event's data: an address (as a 64-bit number) and a size.
typedef struct _EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Reserved;
} EVENT_DATA_DESCRIPTOR;
typedef EVENT_DATA_DESCRIPTOR* PEVENT_DATA_DESCRIPTOR;

// Called when a session enables or disables the provider (never, here).
typedef void (*PENABLECALLBACK)(const GUID* sourceId, ULONG isEnabled, UCHAR level, ULONGLONG matchAnyKeyword,
                                ULONGLONG matchAllKeyword, void* filterData, PVOID callbackContext);

// Levels of the usual event descriptors.
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

extern "C" {
// 0 and a handle (never 0), or ERROR_INVALID_PARAMETER (no GUID or no
// handle pointer; *regHandle 0).
ULONG EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, PVOID callbackContext,
                    PREGHANDLE regHandle);
// 0, or ERROR_INVALID_HANDLE for a handle that is not registered.
ULONG EventUnregister(REGHANDLE regHandle);
// Whether a session records this provider's events of the descriptor's
// level and keywords.
BOOLEAN EventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor);
// Sends the event with its data items (at most 128, 64 KiB in all) to the
// machine, which keeps it when a session enables it. 0 also when no session
// does; ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (no descriptor, items
// without an array, too many items), ERROR_ARITHMETIC_OVERFLOW (too much
// data; nothing is sent).
ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData);
}

inline void EventDataDescCreate(PEVENT_DATA_DESCRIPTOR descriptor, const void* data, ULONG size) {
    descriptor->Ptr = reinterpret_cast<ULONGLONG>(data);
    descriptor->Size = size;
    descriptor->Reserved = 0;
}
