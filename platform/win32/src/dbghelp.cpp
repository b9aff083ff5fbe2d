// DBGHELP.DLL of the stand-in: MiniDumpWriteDump writes a small text file
// naming what a dump of the process would hold (win32sim/shell.h gives its
// lines), so a test can tell who wrote it, for which thread and exception.
#include "windows.h"
#include "win32sim/shell.h"

#include <dbghelp.h>

#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) BOOL MiniDumpWriteDump(
    HANDLE, DWORD processId, HANDLE file, MINIDUMP_TYPE type, PMINIDUMP_EXCEPTION_INFORMATION exception,
    PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD code = 0;
    DWORD thread = GetCurrentThreadId();
    if (exception != nullptr) {
        thread = exception->ThreadId;
        if (exception->ExceptionPointers != nullptr && exception->ExceptionPointers->ExceptionRecord != nullptr)
            code = exception->ExceptionPointers->ExceptionRecord->ExceptionCode;
    }
    char text[256];
    const int n = std::snprintf(text, sizeof text, "%s\ntype %d\nprocess %lu\nthread %lu\nexception 0x%08lX\n",
                                win32sim::kDumpSignature, static_cast<int>(type),
                                static_cast<unsigned long>(processId), static_cast<unsigned long>(thread),
                                static_cast<unsigned long>(code));
    DWORD written = 0;
    return WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
}
