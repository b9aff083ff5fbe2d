// Error-log entries and the mapping of kernel and USB statuses to XSTATUS.
#pragma once

#include <xstatus.h>

#include "kbase.h"

// Identifiers of the driver's message file; each has the text "%2", so the
// insertion string is the whole message.
inline constexpr NTSTATUS kLogInformational = static_cast<NTSTATUS>(0x60070001);
inline constexpr NTSTATUS kLogWarning = static_cast<NTSTATUS>(0xA0070002);
inline constexpr NTSTATUS kLogError = static_cast<NTSTATUS>(0xE0070003);

// Writes one error-log entry for a device or driver object: the text (cut to
// 99 characters) as its one insertion string, and uniqueValue as the entry's
// unique error value. Nothing is written when no object is given or no entry
// can be allocated. Up to DISPATCH_LEVEL.
void WriteErrorLogText(void* ioObject, const WCHAR* text, NTSTATUS finalStatus, NTSTATUS errorCode = kLogError,
                       ULONG uniqueValue = 0);

// Kernel status plus the USBD status of a request -> XSTATUS.
XSTATUS MapStatusToXstatus(NTSTATUS status, LONG usbdStatus);
