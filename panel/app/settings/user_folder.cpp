// The per-user data folder of the control panel.
#include "settings_files.h"

// The shell's folder query and the folder creation come with the program's
// start-up stand-ins; until they are there these stay unresolved, and a
// machine without them has no data folder.
#ifndef CSIDL_LOCAL_APPDATA
#define CSIDL_LOCAL_APPDATA 0x001c
#endif
extern "C" HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
    __attribute__((weak));
extern "C" BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) __attribute__((weak));

namespace faderdeck {

namespace {

// Creates every level of `path`; errors such as an existing folder are
// ignored (a folder that cannot be made shows as files that cannot be
// opened). False when folders cannot be created at all.
bool CreateFolderPath(const std::u16string& path) {
    if (CreateDirectoryW == nullptr) return false;
    std::u16string prefix;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            // "C:" and a leading separator name no folder to create.
            if (prefix.size() > 2 || (prefix.size() == 2 && prefix[1] != u':'))
                CreateDirectoryW(prefix.c_str(), nullptr);
        }
        if (i < path.size()) prefix.push_back(path[i]);
    }
    return true;
}

}  // namespace

std::u16string GetUserDataFolder() {
    if (SHGetFolderPathW == nullptr) return {};
    WCHAR base[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, base) != S_OK || base[0] == 0) return {};
    std::u16string folder(base);
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    if (folder.empty()) return {};
    folder += u"\\Vastel";
    if (!CreateFolderPath(folder)) return {};
    return folder;
}

}  // namespace faderdeck
