// The exports that take no lock: the API version and the status names.
#include "nembraapi.h"
#include "status_names.h"

NEMBRAAPI uint32_t NEMBRA_GetApiVersion(void) { return (NEMBRA_API_VERSION_MAJOR << 16) | NEMBRA_API_VERSION_MINOR; }

NEMBRAAPI uint32_t NEMBRA_CheckApiVersion(uint32_t major, uint32_t minor) {
    return major == NEMBRA_API_VERSION_MAJOR && minor <= NEMBRA_API_VERSION_MINOR ? 1u : 0u;
}

NEMBRAAPI const char* NEMBRA_StatusCodeStringA(uint32_t status) { return nembra::StatusCodeNameA(status); }

NEMBRAAPI const WCHAR* NEMBRA_StatusCodeStringW(uint32_t status) { return nembra::StatusCodeNameW(status); }
