// Device I/O control interface of the framework sample driver (fwsample.sys).
#pragma once

#include <wdm.h>

#define IOCTL_FWSAMPLE_GET_INFO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_FWSAMPLE_SET_CHILD_COUNT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Answer of IOCTL_FWSAMPLE_GET_INFO.
struct FwSampleInfo {
    ULONG pnpState;
    ULONG ioState;
    ULONG devicePowerState;
    ULONG childCount;  // children with presence 1 (reported)
};
static_assert(sizeof(FwSampleInfo) == 16);

// Input of IOCTL_FWSAMPLE_SET_CHILD_COUNT: the number of children to report
// (0 to 8). New children are added; surplus children are dropped.
struct FwSampleChildCount {
    ULONG count;
};
static_assert(sizeof(FwSampleChildCount) == 4);

inline constexpr ULONG kFwSampleMaxChildren = 8;
