// The exports of nembraasio: the library entry and the four functions of an
// in-process COM server. Nothing else of the library is visible.
#pragma once

#include <windows.h>

#define NEMBRAASIO_EXPORT extern "C" __attribute__((visibility("default")))

NEMBRAASIO_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
NEMBRAASIO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object);
NEMBRAASIO_EXPORT HRESULT DllCanUnloadNow(void);
NEMBRAASIO_EXPORT HRESULT DllRegisterServer(void);
NEMBRAASIO_EXPORT HRESULT DllUnregisterServer(void);
