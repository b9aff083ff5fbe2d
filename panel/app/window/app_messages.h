// The control panel's own window messages.
#pragma once

#include <windows.h>

// The tray icon's mouse messages (the notify-icon callback message).
constexpr UINT TrayIconMessage = 0x40A;
// Device interface arrival and removal, from the device-change notification.
constexpr UINT PnpNotifyMessage = 0x8003;
// Notifications of the open device, from the API library (the device
// connection's header defines it too).
#ifndef PANEL_DEVICE_NOTIFY_MESSAGE
#define PANEL_DEVICE_NOTIFY_MESSAGE
inline constexpr UINT DeviceNotifyMessage = 0x8005;
#endif
