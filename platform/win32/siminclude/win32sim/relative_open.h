// An open relative to an open device handle, as the platform's native create
// does it with a root directory: what ksuser's KsCreatePin is built on. Part
// of the Win32 stand-in's libraries only; programs call KsCreatePin.
#pragma once

#include <cstdint>

// Opens a file on the device of `root` (an open device handle of the
// program) relative to it, with the file name `name` (`bytes` bytes, passed
// to the driver as they are). The new handle takes overlapped requests (an
// OVERLAPPED with an event) as well as waited ones. Returns a Win32 error
// code (the create's status mapped as DeviceIoControl maps it); *handle
// gets the new handle on success.
extern "C" __attribute__((visibility("default"))) std::uint32_t Win32SimOpenRelative(void* root, const void* name,
                                                                                     std::uint32_t bytes,
                                                                                     void** handle);
