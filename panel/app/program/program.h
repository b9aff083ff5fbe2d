// The faderdeck program's start-up: its command line, one running instance
// with the hand-over of a second start to it, the mixer-configuration file
// type, the API library binding's error boxes, and the crash-dump filter.
#pragma once

#include <windows.h>

#include <string>

namespace faderdeck {

// Identifiers the program's instances and its main window share.
inline constexpr const WCHAR* kMutexName = u"MixerApp_{7923A8A9-CCB9-309C-000E-B32255451876}";
inline constexpr const WCHAR* kApiClassId = u"{6A8A01C2-7038-4687-91DA-FD5C6E35312C}";
inline constexpr const WCHAR* kMainWindowClass = u"ZRQ_J4M";
inline constexpr const WCHAR* kMainWindowTitle = u"Vastel faderdeck";
inline constexpr const WCHAR* kStartupErrorTitle = u"Mixer Control Panel";
inline constexpr int kIconResource = 111;
inline constexpr UINT IDM_SHOW = 32770;
inline constexpr UINT IDM_EXIT = 32780;
inline constexpr UINT LoadConfigMessage = WM_USER + 30;  // 0x41E
inline constexpr const char* kSoftwareCheckProduct = "000E";
inline constexpr const char* kSoftwareCheckRelease = "20260629";

// Exit codes of WinMain beside 0 and the binding's status.
inline constexpr int kExitAllStillRunning = 100;
inline constexpr DWORD kVersionMismatch = 0xEE000060u;

// Where crash dumps go (WinMain sets it once, with the filter).
struct CrashDumpConfig {
    std::u16string prefix;  // at most 259 characters
    std::u16string folder;  // may hold environment variables
    int specialFolder = -1; // a CSIDL, -1 for none
    bool installed = false;
};
CrashDumpConfig& CrashDumps();

// Index of the first "." followed by "cfj4" (case-sensitive), or -1. A hit
// names a file only at an index above 0.
int FindConfigExtension(const std::u16string& text);
bool NamesConfigFile(const std::u16string& commandLine);

// HKCU\SOFTWARE\Vastel\cfj4file\LoadConfig (default value): the command
// line of a start that named a mixer-configuration file, read by the main
// window once its controls are bound. Registry errors are ignored. The
// clear is the main window's (RegistryPendingConfig::Clear).
void StorePendingConfigFile(const std::u16string& text);
void ClearPendingConfigFile();

// The ".cfj4" file type in HKEY_CURRENT_USER for the program at
// programPath, written only when the open command differs from the one
// stored; then the shell is told that associations changed. Returns whether
// anything was written.
bool RegisterFileType(const std::u16string& programPath);
// The open command: the program path and the file, each quoted.
std::u16string OpenCommand(const std::u16string& programPath);

// "-exitall": asks the running instance to exit until none is left (0), or
// the same window is still there after 21 requests 500 ms apart (100).
// Once a window has gone it waits (at most 10 s) for its instance's
// process to end, so the caller never races that exit.
int ExitAllInstances();

// The single-instance mutex, held by the running instance until its
// process ends. "-force": waits (500 ms per try, no limit) until it is free.
// Otherwise returns false when another instance holds it, after handing
// the command line over to that instance's window.
bool TakeSingleInstance(const std::u16string& commandLine);
void HandOver(const std::u16string& commandLine);

// The message box of a failed API library binding (status 2, 0xEE000060 or
// another); returns the status as the exit code.
int ReportApiBindingFailure(DWORD status);

// The unhandled-exception filter: writes
// "<folder>\<prefix>_YYYYMMDDhhmmss.dmp" through DBGHELP.DLL; always 0.
LONG WriteCrashDump(PEXCEPTION_POINTERS exception);
// Stores the dump settings and installs the filter once.
void InstallCrashDumpFilter(const std::u16string& prefix, const std::u16string& folder, int specialFolder);

// The program file's path (GetModuleFileNameW), at most 259 characters.
std::u16string ProgramPath();

// WinMain's body.
int ProgramMain(HINSTANCE instance, const std::u16string& commandLine);

}  // namespace faderdeck
