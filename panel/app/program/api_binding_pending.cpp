// Until the panel's device library brings NembraApiDll, the program starts
// without binding the API library.
#include "api_binding.h"

namespace faderdeck {

DWORD BindApiLibrary() { return 0; }

}  // namespace faderdeck
