// The USB driver interface as a client driver includes it: URBs and the
// internal control codes.
#pragma once

#include "usb.h"
#include "usbioctl.h"
