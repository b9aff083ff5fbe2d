// The API library binding of the program (the process-wide NembraApiDll):
// finds nembraapi by its registration, loads it and checks its version.
// 0, or the status WinMain ends with.
#pragma once

#include <windows.h>

namespace faderdeck {

DWORD BindApiLibrary();

}  // namespace faderdeck
