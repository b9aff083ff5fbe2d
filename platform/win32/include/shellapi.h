// The shell's program start and notification-area icons (shell32).
#pragma once

#include "windows.h"

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

extern "C" {

// "open" and "runas" only: starts the program with the parameters as
// CreateProcessW would with the command line "\"file\" parameters" (the
// machine records it); "runas" starts it elevated (the user always consents).
// A value above 32 on success; ERROR_FILE_NOT_FOUND (2) when the program
// cannot be started.
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand);

// The icons of the notification area, kept in the process: NIM_ADD of an
// icon (window and id) already there, NIM_MODIFY or NIM_DELETE of one that
// is not, fail. Every call is recorded (win32sim/shell.h).
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

}  // extern "C"
