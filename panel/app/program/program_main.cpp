// WinMain's order: set-up, "-exitall", the file type, one instance, the API
// library, COM and the pending file, then the main window.
#include "program.h"

#include "api_binding.h"
#include "main_window.h"

#include <objbase.h>

namespace faderdeck {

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
    const int code = RunMainWindow(instance, icon, commandLine);
    CoUninitialize();
    return code;
}

}  // namespace faderdeck
