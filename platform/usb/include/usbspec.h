// USB 2.0 standard descriptors, requests and constants as a Windows USB client
// driver sees them. Every descriptor is packed and has the size the USB 2.0
// standard gives it; descriptors arrive from the device as raw bytes, so a
// reader always checks bLength against these sizes before touching a field.
#pragma once

#include "ntdef.h"

// Descriptor types (USB 2.0 table 9-5, plus the interface association type of
// the engineering change notice and the class-specific types).
#define USB_DEVICE_DESCRIPTOR_TYPE                  0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE           0x02
#define USB_STRING_DESCRIPTOR_TYPE                  0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE               0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE                0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE        0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE         0x08
#define USB_OTG_DESCRIPTOR_TYPE                     0x09
#define USB_DEBUG_DESCRIPTOR_TYPE                   0x0A
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE   0x0B
#define USB_BOS_DESCRIPTOR_TYPE                     0x0F
#define USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE       0x10
#define USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE 0x30

// Descriptor type goes in the high byte and index in the low byte, the wValue form of
// GET_DESCRIPTOR. String index 2 gives 0x03 << 8 | 2 = 0x0302.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

// Standard requests (bRequest).
#define USB_REQUEST_GET_STATUS        0x00
#define USB_REQUEST_CLEAR_FEATURE     0x01
#define USB_REQUEST_SET_FEATURE       0x03
#define USB_REQUEST_SET_ADDRESS       0x05
#define USB_REQUEST_GET_DESCRIPTOR    0x06
#define USB_REQUEST_SET_DESCRIPTOR    0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE     0x0A
#define USB_REQUEST_SET_INTERFACE     0x0B
#define USB_REQUEST_SYNC_FRAME        0x0C

// Feature selectors.
#define USB_FEATURE_ENDPOINT_STALL  0x0000
// Used with CLEAR_FEATURE or SET_FEATURE; ENDPOINT_STALL goes to an endpoint recipient, the others
// to the device.
#define USB_FEATURE_REMOTE_WAKEUP   0x0001
#define USB_FEATURE_TEST_MODE       0x0002

// bmRequestType fields.
#define BMREQUEST_HOST_TO_DEVICE 0
#define BMREQUEST_DEVICE_TO_HOST 1
#define BMREQUEST_STANDARD 0
#define BMREQUEST_CLASS 1
#define BMREQUEST_VENDOR 2
#define BMREQUEST_TO_DEVICE 0
#define BMREQUEST_TO_INTERFACE 1
#define BMREQUEST_TO_ENDPOINT 2
#define BMREQUEST_TO_OTHER 3

// Endpoint address and attribute fields.
#define USB_ENDPOINT_DIRECTION_MASK 0x80
// Applied to bEndpointAddress. OUT yields 0 or 1 but IN yields 0 or 0x80, so use IN only as a
// truth value. For 0x81, IN is true and 0x81 & USB_ENDPOINT_ADDRESS_MASK gives endpoint 1.
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)
#define USB_ENDPOINT_ADDRESS_MASK 0x0F
// TYPE, SYNC and USAGE masks apply to the endpoint's bmAttributes: bits 1..0, 3..2 and 5..4.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
#define USB_ENDPOINT_SYNC_TYPE_MASK 0x0C
#define USB_ENDPOINT_USAGE_TYPE_MASK 0x30
// Bits 10..0 of wMaxPacketSize are the packet size and bits 12..11 the extra transactions per
// microframe. For 0x0C00: 0x0C00 & 0x07FF = 1024 bytes, (0x0C00 >> 11) & 3 = 1 extra, so two
// 1024-byte packets per microframe.
#define USB_ENDPOINT_MAX_PACKET_SIZE_MASK 0x07FF
#define USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(w) (((w) >> 11) & 0x3)

// Configuration bmAttributes.
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// Device and interface classes this package meets.
#define USB_DEVICE_CLASS_RESERVED 0x00
#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03
#define USB_DEVICE_CLASS_MISCELLANEOUS 0xEF
#define USB_DEVICE_CLASS_APPLICATION_SPECIFIC 0xFE
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

// bcdUSB values.
#define USB_SPEC_1_1 0x0110
#define USB_SPEC_2_0 0x0200
#define USB_SPEC_3_0 0x0300

#pragma pack(push, 1)

// A descriptor walker reads only these two bytes first, then advances by bLength. Fields of a
// longer type are read only after bLength reaches that type's size.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// Packing keeps bcdUSB at the unaligned-friendly offset 2 and idVendor at 2+2+4 = 8, matching the
// device's 18 wire bytes.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_DEVICE_QUALIFIER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    UCHAR bNumConfigurations;
    UCHAR bReserved;
} USB_DEVICE_QUALIFIER_DESCRIPTOR, *PUSB_DEVICE_QUALIFIER_DESCRIPTOR;

// bLength covers only these 9 bytes. wTotalLength covers the whole block: this descriptor plus
// every interface, endpoint and class-specific descriptor after it, and is the bound for the parse
// walks.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Groups bInterfaceCount consecutive interfaces starting at bFirstInterface into one function.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

// bNumEndpoints counts the endpoint descriptors after this one, excluding the default pipe.
// USBD_CreateConfigurationRequestEx sizes each interface record by it.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// Without pack(1) the trailing bInterval would be padded to 8 bytes. The wire size is 7.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// The string runs for (bLength - 2) / 2 UTF-16 units with no terminator; bLength 12 gives 5
// characters. sizeof is 4 only because of the one declared element.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// The eight bytes of a control transfer's SETUP stage.
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

#pragma pack(pop)

// Each size is the standard wire length. The configuration descriptor's bConfigurationValue lands
// at 1+1+2+1 = 5 only because packing removes padding after wTotalLength.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) == 5);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bInterval) == 6);
