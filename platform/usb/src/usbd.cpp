// USBD helper routines imported by client drivers.
#include "usbdlib.h"

namespace {

// A descriptor at p is usable when its two header bytes and its whole bLength
// lie inside [p, end) and bLength is at least 2.
const USB_COMMON_DESCRIPTOR* ValidAt(const UCHAR* p, const UCHAR* end) {
    // Rejects null, a position at or past end, and fewer than two remaining bytes.
    if (p == nullptr || p >= end || end - p < 2) return nullptr;
    const auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
    // A bLength below 2 would stop walks from advancing, and a longer one would run past end.
    if (d->bLength < 2 || d->bLength > end - p) return nullptr;
    return d;
}

// End of a configuration block: wTotalLength, never less than the header.
const UCHAR* ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR c) {
    const auto* base = reinterpret_cast<const UCHAR*>(c);
    ULONG total = c->wTotalLength;
    // Even if wTotalLength is short, the range still covers the configuration header.
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    return base + total;
}

}  // namespace

// Scans from StartPosition, or the buffer start, and returns the first descriptor of the type,
// including one sitting at StartPosition itself. The scan stops at the first malformed descriptor.
USBD_API PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                      PVOID StartPosition, LONG DescriptorType) {
    if (DescriptorBuffer == nullptr) return nullptr;
    const auto* begin = static_cast<const UCHAR*>(DescriptorBuffer);
    const auto* end = begin + TotalLength;
    const auto* p = StartPosition ? static_cast<const UCHAR*>(StartPosition) : begin;
    // A start before the buffer is rejected; a start at or past its end makes ValidAt return null.
    if (p < begin) return nullptr;
    while (const USB_COMMON_DESCRIPTOR* d = ValidAt(p, end)) {
        if (d->bDescriptorType == DescriptorType) return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        p += d->bLength;
    }
    return nullptr;
}

// Each criterion equal to -1 matches anything. The scan is bounded by the configuration's
// wTotalLength and skips interface descriptors shorter than the structure.
USBD_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == nullptr) return nullptr;
    const auto* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = ConfigurationEnd(ConfigurationDescriptor);
    const auto* p = StartPosition ? static_cast<const UCHAR*>(StartPosition) : begin;
    if (p < begin) return nullptr;
    while (const USB_COMMON_DESCRIPTOR* d = ValidAt(p, end)) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            const auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
            if ((InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
                (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
                (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
                (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
                (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol)) {
                return const_cast<PUSB_INTERFACE_DESCRIPTOR>(i);
            }
        }
        p += d->bLength;
    }
    return nullptr;
}

// Measures from the interface descriptor through its following descriptors up to the next
// interface descriptor, BufferEnd or a malformed descriptor. For example, a 9-byte interface and
// two 7-byte endpoints before the next interface give 23; an invalid first descriptor gives 0.
USBD_API ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd) {
    const auto* start = reinterpret_cast<const UCHAR*>(InterfaceDescriptor);
    const USB_COMMON_DESCRIPTOR* first = ValidAt(start, BufferEnd);
    if (first == nullptr) return 0;
    const UCHAR* p = start + first->bLength;
    while (const USB_COMMON_DESCRIPTOR* d = ValidAt(p, BufferEnd)) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        p += d->bLength;
    }
    return static_cast<ULONG>(p - start);
}

USBD_API PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
    constexpr ULONG kHeader = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG size = kHeader;
    ULONG count = 0;
    // The list ends at the first entry with a null InterfaceDescriptor. This first pass only sizes
    // the URB; the second pass fills it.
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        // One short interface descriptor makes the whole request fail.
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) return nullptr;
        size += GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        // Checking after each addition keeps the total from overflowing the 16-bit Length.
        if (size > 0xFFFF) return nullptr;  // URB Length is 16 bits
        ++count;
    }
    // An empty list still gets room for one interface record, as the
    // select-configuration URB's own size has.
    if (count == 0) size = sizeof(struct _URB_SELECT_CONFIGURATION);

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBD_POOL_TAG));
    if (urb == nullptr) return nullptr;
    // Zeroing leaves handles and any fields not set here at 0.
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            // Only per-pipe defaults are set here; the other pipe fields are filled in when the
            // configuration is selected.
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        // Each entry gets a pointer to its record inside the URB, so the record lives only as long
        // as the URB.
        e->Interface = info;
        cursor += info->Length;
    }
    return urb;
}

USBD_API void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation == nullptr) return;
    VersionInformation->USBDI_Version = 0x600;
    VersionInformation->Supported_USB_Version = 0x200;
}
