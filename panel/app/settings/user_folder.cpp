// The per-user data folder of the control panel.
#include "settings_files.h"

#include <shlobj.h>

namespace faderdeck {

namespace {

// Creates every level of `path`; errors such as an existing folder are
// ignored. True when the whole path is a folder afterwards.
bool CreateFolderPath(const std::u16string& path) {
    std::u16string prefix;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            // "C:" and a leading separator name no folder to create.
            if (prefix.size() > 2 || (prefix.size() == 2 && prefix[1] != u':'))
                CreateDirectoryW(prefix.c_str(), nullptr);
        }
        if (i < path.size()) prefix.push_back(path[i]);
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::u16string GetUserDataFolder() {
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
