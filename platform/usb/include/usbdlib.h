// USBD helper routines that client drivers import from the USB stack (the
// usbd library): building a select-configuration URB and walking descriptor
// blocks. The walks stop at a descriptor whose bLength is below 2 or that
// would pass the end of the block, so damaged descriptors from a device are
// never read past their bytes.
#pragma once

#include "usb.h"
#include "wdm.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;  // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);

#ifndef USBD_API
#define USBD_API extern "C" __attribute__((visibility("default")))
#endif

// Pool tag of the URBs built here ("USBD").
#define USBD_POOL_TAG POOL_TAG('U', 'S', 'B', 'D')

// A select-configuration URB from non-paged pool, with one interface
// information record per list entry (up to the entry whose InterfaceDescriptor
// is null), each sized for its descriptor's bNumEndpoints; every entry's
// Interface points at its record. MaximumTransferSize is
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE and PipeFlags 0. Null when no memory or
// when an entry's descriptor is shorter than an interface descriptor. The
// caller frees it with ExFreePool.
USBD_API PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// The first interface descriptor at or after StartPosition that matches every
// criterion not given as -1. The walk stays inside wTotalLength.
USBD_API PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

// The first descriptor of the given type at or after StartPosition inside
// [DescriptorBuffer, DescriptorBuffer + TotalLength).
USBD_API PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                      PVOID StartPosition, LONG DescriptorType);

// Bytes from the interface descriptor up to the next interface descriptor (or
// BufferEnd): the interface with its class-specific and endpoint descriptors.
USBD_API ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

USBD_API void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);
