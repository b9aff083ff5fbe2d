// regsvr32: the registration tool an installer runs (elevated) for the
// in-process servers it installs, as a user program of the simulated
// machine (harness run by simhost and the tests, outside the package).
//
//   regsvr32 [/u] LIBRARY
//
// Loads the library, calls its DllRegisterServer (DllUnregisterServer with
// /u) and prints one line: "DllRegisterServer 0x<HRESULT>". The library's
// own message boxes go where the machine records them. Exit code as the
// tool's: 0 success, 1 a bad command line, 3 the library does not load, 4
// the entry point is missing, 5 the call failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool unregister = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "/U") == 0) {
            unregister = true;
        } else if (library == nullptr) {
            library = argv[i];
        } else {
            library = nullptr;
            break;
        }
    }
    if (library == nullptr) {
        std::fprintf(stderr, "usage: regsvr32 [/u] LIBRARY\n");
        return 1;
    }
    std::u16string path;
    for (const char* c = library; *c != 0; ++c) path.push_back(static_cast<unsigned char>(*c));
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        std::printf("LoadLibrary failed %u\n", static_cast<unsigned>(GetLastError()));
        return 3;
    }
    typedef HRESULT (*Plain)();
    auto call = reinterpret_cast<Plain>(GetProcAddress(module, entry));
    if (call == nullptr) {
        std::printf("%s not found\n", entry);
        FreeLibrary(module);
        return 4;
    }
    const HRESULT result = call();
    std::printf("%s 0x%08X\n", entry, static_cast<unsigned>(result));
    FreeLibrary(module);
    return FAILED(result) ? 5 : 0;
}
