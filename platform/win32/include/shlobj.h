// The shell's folders and change notices (shell32) as the stand-in has them.
// Folders are those of the machine's one user on drive C: (the program's
// drive); a process without a drive C: of its own has no profile folders.
#pragma once

#include "windows.h"

#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0

#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000

extern "C" {

// CSIDL_LOCAL_APPDATA "C:\Users\User\AppData\Local", CSIDL_APPDATA
// "C:\Users\User\AppData\Roaming", CSIDL_PERSONAL "C:\Users\User\Documents"
// (created with CSIDL_FLAG_CREATE); E_INVALIDARG for another folder, E_FAIL
// without a drive C:.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The same folders into a buffer of MAX_PATH characters (created when
// `create` is set); FALSE where SHGetFolderPathW fails.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create);
// Makes the folder and every missing parent: ERROR_SUCCESS,
// ERROR_ALREADY_EXISTS when it is there already, or the error of the part
// that could not be made.
int SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);
// Recorded in the process (win32sim/shell.h).
void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2);

}  // extern "C"
