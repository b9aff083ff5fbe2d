// Files of the stand-in's C runtime: Windows paths opened on the host.
#include "win32_private.h"

#include <cerrno>
#include <string>

using namespace win32impl;

extern "C" {

std::FILE* _wfsopen(const char16_t* path, const char16_t* mode, int) {
    if (!path || !mode || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m;
    for (const char16_t* c = mode; *c; ++c) {
        if (*c > 0x7F) {
            errno = EINVAL;
            return nullptr;
        }
        m.push_back(static_cast<char>(*c));
    }
    // "t" (text mode) has no meaning here; "b" is the host's default.
    std::string hostMode;
    for (char c : m)
        if (c != 't') hostMode.push_back(c);
    return std::fopen(HostPath(path).c_str(), hostMode.c_str());
}

std::FILE* _wfopen(const char16_t* path, const char16_t* mode) { return _wfsopen(path, mode, _SH_DENYNO); }

}  // extern "C"
