// `LoadConfig`: reading, checking and clearing the pending configuration.
#include "pending_config.h"

namespace faderdeck {

namespace {

constexpr char16_t kConfigKey[] = u"SOFTWARE\\Vastel\\cfj4file";
constexpr char16_t kValueKey[] = u"LoadConfig";
// The limit is in characters; Read passes it as 520 bytes.
constexpr DWORD kMaxChars = 260;

}  // namespace

// The result is true as soon as the parent key opens, even when LoadConfig or its value is
// missing; text then stays empty and TakePendingConfig yields None. The byte count leaves the
// buffer's last character zero. A value too long for it makes the query fail and leaves text
// empty.
bool RegistryPendingConfig::Read(std::u16string* text) {
    text->clear();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kConfigKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, kValueKey, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
        WCHAR buffer[kMaxChars + 1] = {};
        DWORD type = 0;
        DWORD bytes = kMaxChars * sizeof(WCHAR);
        if (RegQueryValueExW(sub, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            // A stored string need not end in a zero: only what was stored counts.
            const DWORD units = bytes / sizeof(WCHAR);
            // Copying stops at the first zero or at the stored length, whichever comes first.
            for (DWORD i = 0; i < units && buffer[i] != 0; ++i) text->push_back(buffer[i]);
        }
        RegCloseKey(sub);
    }
    RegCloseKey(key);
    return true;
}

// The value is set to an empty string (one zero character, 2 bytes) rather than deleted. The key
// is created if it is missing.
void RegistryPendingConfig::Clear() {
    HKEY key = nullptr;
    std::u16string path = std::u16string(kConfigKey) + u"\\" + kValueKey;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    const WCHAR empty[1] = {0};
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(empty), sizeof empty);
    RegCloseKey(key);
}

// For example, "\"C:\a.cfj4\"" becomes C:\a.cfj4.
std::u16string PendingConfigPath(const std::u16string& stored) {
    std::u16string path;
    for (char16_t c : stored)
        if (c != u'"') path.push_back(c);
    return path.size() > 5 ? path : std::u16string();
}

// The failure report comes before the clear. Both a failed and a loaded file clear the value, but
// None leaves it for a later try.
PendingConfigResult TakePendingConfig(PendingConfigStore& store, MixerSettingsBlock* block, ChannelNameTable* names,
                                      const std::function<void()>& reportFailure) {
    std::u16string stored;
    if (!store.Read(&stored)) return PendingConfigResult::None;
    const std::u16string path = PendingConfigPath(stored);
    if (path.empty()) return PendingConfigResult::None;
    if (!ReadConfigFile(path, block, names)) {
        if (reportFailure) reportFailure();
        store.Clear();
        return PendingConfigResult::Failed;
    }
    store.Clear();
    return PendingConfigResult::Loaded;
}

}  // namespace faderdeck
