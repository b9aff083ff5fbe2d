// nembra's extensions of the ASIO host interface, as a host asks for them
// through IASIO::future: the selectors and the device information record.
// Records are little-endian and packed.
#pragma once

#include <cstddef>
#include <cstdint>

// future() selectors. The thread priority selectors act on the thread that
// calls future (a host that wants the buffer-switch thread's priority asks
// from inside its callback).
inline constexpr std::int32_t kVendorGetThreadPriority = 0x13091968;      // opt: i32 out, the kernel priority
inline constexpr std::int32_t kVendorSetThreadPriority = 0x13091969;      // opt: i32 in, 1 to 31
inline constexpr std::int32_t kVendorSetThreadBasePriority = 0x1309196A;  // opt: i32 in, base increment
inline constexpr std::int32_t kVendorShowHiddenChannels = 0x31976615;     // opt: i32 in, non-zero shows them
inline constexpr std::int32_t kVendorGetDeviceInfo = 0x33472514;          // opt: AsioVendorDeviceInfo out

// Answer of kVendorGetDeviceInfo.
struct AsioVendorDeviceInfo {
    std::uint32_t VendorId;
    std::uint32_t ProductId;
    std::uint32_t BcdDevice;
    char16_t SerialNumber[128];
    char16_t Manufacturer[128];
    char16_t DeviceName[128];
    char16_t InstanceId[256];
    std::uint8_t ContainerId[16];  // a GUID; zero when the system gave none
};
static_assert(offsetof(AsioVendorDeviceInfo, SerialNumber) == 12);
static_assert(offsetof(AsioVendorDeviceInfo, Manufacturer) == 268);
static_assert(offsetof(AsioVendorDeviceInfo, DeviceName) == 524);
static_assert(offsetof(AsioVendorDeviceInfo, InstanceId) == 780);
static_assert(offsetof(AsioVendorDeviceInfo, ContainerId) == 1292);
static_assert(sizeof(AsioVendorDeviceInfo) == 1308);
