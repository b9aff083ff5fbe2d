// The software update's start-up check and the updater start.
#include "software_update.h"

#include <shellapi.h>

#include <cstdio>
#include <exception>

#include "update_service.h"

namespace faderdeck {

namespace {

constexpr const WCHAR* kStartupQuestion =
    u"软件有更新，点击确认关闭现有程序以便更新.点击取消忽略本次更新";

std::u16string Widen(const std::string& text) {
    // The identity values and release dates are ASCII.
    return std::u16string(text.begin(), text.end());
}

bool ReadSkippedRelease(std::u16string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSkipUpdateKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR buffer[100] = {};  // 200 bytes: 99 characters and the terminator
    DWORD type = 0;
    DWORD bytes = sizeof buffer - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    *value = buffer;  // up to the first terminator
    return true;
}

void StoreSkippedRelease(const std::u16string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSkipUpdateKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;  // the next start asks again
    (void)RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

}  // namespace

std::string UpdateServiceBaseUrl() {
    std::string base = kDefaultUpdateServiceBaseUrl;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUpdateSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return base;
    WCHAR buffer[256] = {};
    DWORD type = 0;
    DWORD bytes = sizeof buffer - sizeof(WCHAR);
    const LSTATUS status =
        RegQueryValueExW(key, kUpdateServiceValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return base;
    std::string text;
    for (const WCHAR* c = buffer; *c != 0; ++c) {
        if (*c < 0x21 || *c > 0x7E) return base;  // ASCII without blanks only
        text.push_back(static_cast<char>(*c));
    }
    return text;
}

std::u16string UpdaterPath(const std::u16string& programFolder) { return programFolder + u"update.exe"; }

std::u16string UpdaterParameters(const char* pid, const char* rdate) {
    return Widen(pid) + u" " + Widen(rdate);
}

bool StartUpdater(const std::u16string& programFolder, const char* pid, const char* rdate) {
    const std::u16string path = UpdaterPath(programFolder);
    const std::u16string parameters = UpdaterParameters(pid, rdate);
    const HINSTANCE result = ShellExecuteW(nullptr, u"runas", path.c_str(), parameters.c_str(), nullptr, SW_SHOW);
    return reinterpret_cast<ULONG_PTR>(result) > 32;
}

void ReportUpdaterNotStarted(HWND owner, const std::u16string& programFolder) {
    const std::u16string text = u"更新程序无法启动. The updater could not be started: " + UpdaterPath(programFolder);
    MessageBoxW(owner, text.c_str(), kUpdateCaption, MB_ICONERROR | MB_OK);
}

int CheckSoftwareUpdateAtStartup(const std::u16string& programFolder, const char* pid, const char* rdate) {
    return CheckSoftwareUpdateAtStartup(programFolder, pid, rdate, UpdateServiceBaseUrl());
}

int CheckSoftwareUpdateAtStartup(const std::u16string& programFolder, const char* pid, const char* rdate,
                                 const std::string& baseUrl) {
    std::u16string release;
    try {
        const SoftwareCheckAnswer answer = RequestSoftwareCheck(baseUrl, pid, rdate, kStartupCheckTimeoutMs, kStartupCheckDeadlineMs);
        if (answer.code != 1) return 0;
        char text[16];
        std::snprintf(text, sizeof text, "%d", answer.releaseDate);
        release = Widen(text);
    } catch (const std::exception&) {
        return 0;
    }
    std::u16string skipped;
    if (ReadSkippedRelease(&skipped) && skipped == release) return 0;
    if (MessageBoxW(nullptr, kStartupQuestion, kUpdateCaption, MB_ICONINFORMATION | MB_OKCANCEL) != IDOK) {
        StoreSkippedRelease(release);
        return 0;
    }
    // The program ends only once the updater runs; otherwise it goes on.
    if (StartUpdater(programFolder, pid, rdate)) return 1;
    ReportUpdaterNotStarted(nullptr, programFolder);
    return 0;
}

}  // namespace faderdeck
