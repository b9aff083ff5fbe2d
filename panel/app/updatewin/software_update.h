// The control panel's software update: where the update service is, the
// external updater ("update.exe" beside the program, started elevated with
// the product id and release date), and the check at start-up that offers a
// newer release the user has not declined.
#pragma once

#include <windows.h>

#include <string>

namespace faderdeck {

// HKEY_CURRENT_USER\SOFTWARE\Vastel\R4UDI: the value "UpdateServiceBaseUrl"
// ("http://" and the service's host) and the subkey "SkipUpdate", whose
// default value holds the release date the user declined.
inline constexpr const WCHAR* kUpdateSettingsKey = u"SOFTWARE\\Vastel\\R4UDI";
inline constexpr const WCHAR* kSkipUpdateKey = u"SOFTWARE\\Vastel\\R4UDI\\SkipUpdate";
inline constexpr const WCHAR* kUpdateServiceValue = u"UpdateServiceBaseUrl";
inline constexpr const WCHAR* kUpdateCaption = u"Vastel";

// The service's base URL: the registry value when it is set (REG_SZ of
// ASCII text, at most 255 characters), otherwise the built-in one (empty:
// no service, every exchange fails at once).
std::string UpdateServiceBaseUrl();

// `programFolder` ends with a backslash.
std::u16string UpdaterPath(const std::u16string& programFolder);
std::u16string UpdaterParameters(const char* pid, const char* rdate);
// ShellExecuteW "runas" of the updater; true when it was started.
bool StartUpdater(const std::u16string& programFolder, const char* pid, const char* rdate);
// The box that tells the user the updater did not start.
void ReportUpdaterNotStarted(HWND owner, const std::u16string& programFolder);

// Asks the service (3000 ms per wait) whether a newer release exists. A
// release the user declined before (its date in "SkipUpdate") is not
// offered again. Offered: OK starts the updater and returns 1 when it
// started (the program is to end); when it could not be started the user is
// told and 0 comes back. Cancel stores the release date in "SkipUpdate".
// Every failure of the exchange returns 0 silently.
int CheckSoftwareUpdateAtStartup(const std::u16string& programFolder, const char* pid, const char* rdate);
int CheckSoftwareUpdateAtStartup(const std::u16string& programFolder, const char* pid, const char* rdate,
                                 const std::string& baseUrl);

}  // namespace faderdeck
