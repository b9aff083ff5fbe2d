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
