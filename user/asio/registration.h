// Self-registration of the library's ASIO identities: per identity a COM
// class under HKEY_CLASSES_ROOT\CLSID\{clsid} whose InprocServer32 is this
// library, and, unless the instance is hidden, the host-visible entry
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\(display name) naming the CLSID.
#pragma once

#include <windows.h>

#include "custom_ini.h"

#include <cstdint>

// Writes one identity: 0, a Win32 error or a failed HRESULT (as its bits).
std::uint32_t RegisterAsioEntry(const CLSID& clsid, const WCHAR* displayName, bool hide, const WCHAR* threadingModel);
// Removes one identity's class key and "SOFTWARE\ASIO" entry (also for a
// hidden instance) as far as it can: only a CLSID it cannot put into text is
// an error (the failed HRESULT as its bits); keys that are missing or that
// cannot be removed are not.
std::uint32_t UnregisterAsioEntry(const CLSID& clsid, const WCHAR* displayName);

// The identities of a configuration can be registered side by side: no two
// share a CLSID, none uses the API library's class (the InterfaceGUID), no
// two share a display name (registry key names, compared without case) and
// every display name is a key name of its own (not empty, no "\").
bool AsioIdentitiesAreDistinct(const CustomIniConfig& config);

// DllRegisterServer / DllUnregisterServer over a configuration.
HRESULT RegisterAsioServer(const CustomIniConfig& config);
HRESULT UnregisterAsioServer(const CustomIniConfig& config);
