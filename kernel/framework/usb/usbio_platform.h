// What the USB request, pipe and configuration layer takes from the kernel
// framework and from the USB driver stack's headers.
#pragma once

#include "errors.h"
#include "lower_device.h"
#include "object_base.h"
#include "work_items.h"

#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbspec.h>

#include "usb_descriptor_walk.h"

// Kernel statuses used by the configuration reader.
#ifndef STATUS_BAD_DESCRIPTOR_FORMAT
#define STATUS_BAD_DESCRIPTOR_FORMAT ((NTSTATUS)0xC00000E7L)
#endif
#ifndef STATUS_INVALID_BLOCK_LENGTH
#define STATUS_INVALID_BLOCK_LENGTH ((NTSTATUS)0xC0000173L)
#endif
#ifndef STATUS_NO_SUCH_MEMBER
#define STATUS_NO_SUCH_MEMBER ((NTSTATUS)0xC000017AL)
#endif
