/*
 * Builds error-log packets that carry a single text insertion string, and turns kernel statuses
 * plus USBD statuses into XSTATUS codes.
 */
#include "errors.h"

namespace {
// At 2 bytes per character, 198 bytes hold 99 characters.
constexpr u32 kMaxTextBytes = 198;  // 99 characters
// The text starts where DumpData begins, and DumpDataSize stays 0 from the zero fill.
constexpr u32 kHeaderBytes = offsetof(IO_ERROR_LOG_PACKET, DumpData);
constexpr LONG kUsbdStatusDeviceGone = static_cast<LONG>(0xC0007000);
}  // namespace

void WriteErrorLogText(void* ioObject, const WCHAR* text, NTSTATUS finalStatus, NTSTATUS errorCode,
                       ULONG uniqueValue) {
    FW_ASSERT_IRQL_LE(DISPATCH_LEVEL);
    if (ioObject == nullptr) return;
    SIZE_T textBytes = wcslen_w(text) * sizeof(WCHAR);
    if (textBytes > kMaxTextBytes) textBytes = kMaxTextBytes;
    // Example: a 10-character text needs 20 bytes, plus the header, plus 2 bytes for the
    // terminator.
    const SIZE_T entrySize = kHeaderBytes + textBytes + sizeof(WCHAR);
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ioObject, static_cast<UCHAR>(entrySize)));
    if (entry == nullptr) return;
    RtlZeroMemory(entry, entrySize);
    entry->NumberOfStrings = 1;
    entry->StringOffset = kHeaderBytes;
    entry->ErrorCode = errorCode;
    entry->UniqueErrorValue = uniqueValue;
    entry->FinalStatus = finalStatus;
    auto* out = reinterpret_cast<char*>(entry) + kHeaderBytes;
    RtlCopyMemory(out, text, textBytes);
    // The terminator is already there from the zero fill.
    IoWriteErrorLogEntry(entry);
}

XSTATUS MapStatusToXstatus(NTSTATUS status, LONG usbdStatus) {
    // Success comes first, then the removal statuses, timeout and cancellation. These match before
    // any USBD status is looked at.
    if (NT_SUCCESS(status)) return XSTATUS_SUCCESS;
    if (status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING || status == STATUS_DEVICE_NOT_CONNECTED) {
        return XSTATUS_DEVICE_REMOVED;
    }
    if (status == STATUS_IO_TIMEOUT) return XSTATUS_TIMEOUT;
    if (status == STATUS_CANCELLED) return XSTATUS_ABORTED;
    // A non-negative USBD status is not an error, so the kernel status is returned with
    // kXstatusCustomerBit set.
    if (usbdStatus >= 0) return static_cast<XSTATUS>(status) | kXstatusCustomerBit;
    if (usbdStatus == kUsbdStatusDeviceGone) return XSTATUS_DEVICE_REMOVED;
    // Any other negative USBD status is returned with kXstatusUsbdStatusBits set.
    return static_cast<XSTATUS>(usbdStatus) | kXstatusUsbdStatusBits;
}
