// The program's API library binding: the process-wide NembraApiDll, found
// by the program's class identifier.
#include "api_binding.h"
#include "program.h"

#include "nembra_api_dll.h"

namespace faderdeck {

DWORD BindApiLibrary() { return BindNembraApi(g_nembraApi, kApiClassId); }

}  // namespace faderdeck
