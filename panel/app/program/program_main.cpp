// WinMain's order: set-up, "-exitall", the file type, one instance, the API
// library, COM and the pending file, the software update's check, then the
// main window.
#include "program.h"

#include "api_binding.h"
#include "main_window.h"
#include "software_update.h"

#include <objbase.h>

namespace faderdeck {

namespace {

// The program's folder with its trailing backslash, as the window toolkit's
// instance path gives it.
std::u16string ProgramFolder() {
    const std::u16string path = ProgramPath();
    const std::size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

}  // namespace

int ProgramMain(HINSTANCE instance, const std::u16string& commandLine) {
    HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    InstallCrashDumpFilter(u"VASTELZivIduroMixerControlPanel", u"%TEMP%", -1);
    if (commandLine == u"-exitall") return ExitAllInstances();
    RegisterFileType(ProgramPath());
    if (!TakeSingleInstance(commandLine)) return 0;
    const DWORD status = BindApiLibrary();
    if (status != 0) return ReportApiBindingFailure(status);
    if (FAILED(CoInitialize(nullptr))) return 0;
    if (NamesConfigFile(commandLine)) StorePendingConfigFile(commandLine);
    if (CheckSoftwareUpdateAtStartup(ProgramFolder(), kSoftwareCheckProduct, kSoftwareCheckRelease) == 1) {
        CoUninitialize();
        return 0;  // the updater runs
    }
    const int code = RunMainWindow(instance, icon, commandLine);
    CoUninitialize();
    return code;
}

}  // namespace faderdeck
