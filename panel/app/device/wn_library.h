// WnLibrary: the owner of one loaded library's module handle. Freeing it
// (its free operation, or its destructor) calls FreeLibrary once and forgets
// the handle; a FreeLibrary failure is ignored.
#pragma once

#include <windows.h>

#include <cstdint>

class WnLibrary {
public:
    WnLibrary() = default;
    virtual ~WnLibrary();
    WnLibrary(const WnLibrary&) = delete;
    WnLibrary& operator=(const WnLibrary&) = delete;

    // Frees a held library first; 0, or the last error of LoadLibraryW.
    std::uint32_t Load(const WCHAR* path);
    // The export's address, or null with the last error of GetProcAddress
    // (also null, with ERROR_INVALID_HANDLE, when nothing is loaded).
    FARPROC GetProc(const char* name) const;
    void Free();

    HMODULE Get() const { return module_; }
    bool IsLoaded() const { return module_ != nullptr; }

private:
    HMODULE module_ = nullptr;
};
