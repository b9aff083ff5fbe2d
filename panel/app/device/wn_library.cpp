/*
 * Keeps at most one module handle: loading frees any held library first, and freeing clears the
 * handle so a second free does nothing.
 */
#include "wn_library.h"

WnLibrary::~WnLibrary() { Free(); }

std::uint32_t WnLibrary::Load(const WCHAR* path) {
    Free();
    module_ = LoadLibraryW(path);
    if (module_ == nullptr) return GetLastError();
    return 0;
}

FARPROC WnLibrary::GetProc(const char* name) const {
    if (module_ == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return GetProcAddress(module_, name);
}

void WnLibrary::Free() {
    if (module_ == nullptr) return;
    (void)FreeLibrary(module_);
    module_ = nullptr;
}
