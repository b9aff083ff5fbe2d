// What a program's shell and desktop calls left in its process, and how a
// test answers them: message boxes answered by a script, the icons of the
// notification area (and their callback messages), the shell's change
// notices, the common file dialogs answered by a script, the clipboard,
// crash dumps of the DBGHELP stand-in, and a way to make the program fail
// with an unhandled exception.
//
// Seen by sim/, tests and the stand-ins' own sources, never by the package.
#pragma once

#include "windows.h"

#include <string>
#include <vector>

namespace win32sim {

// --- message boxes ------------------------------------------------------------
struct MessageBoxCall {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT type;
    int answer;
    bool shown = false;  // shown on the display and answered by the user
};

// A message box shown on a display, as the user sees it.
struct MessageBoxView {
    struct Button {
        int id = 0;  // IDOK, IDCANCEL, ...
        std::u16string label;
        RECT rect{};  // client coordinates
    };
    HWND window = nullptr;
    RECT frame{};  // the window on the screen
    std::u16string caption;
    std::vector<std::u16string> lines;  // the text as wrapped
    RECT text{};                        // where the lines are drawn (client coordinates)
    std::vector<Button> buttons;        // left to right
    int defaultId = 0;                  // the default button (MB_DEFBUTTONn): the focus starts there
    int focusId = 0;                    // the button with the focus now: Enter and Space press it
    RECT close{};                       // the caption's close button (client coordinates); empty: none
};

class MessageBoxScriptControl {
public:
    // The answer of the next box not yet answered (IDOK, IDCANCEL, ...), in
    // order. With no answer queued a box is shown while a display is in use
    // (the user answers it), and answered IDOK without one; a box that cannot
    // be shown on the display (its owner no window any more) answers 0.
    void Queue(int answer);
    int Pending() const;  // answers not used yet
    std::vector<MessageBoxCall> Calls() const;  // every box answered
    void Clear();         // forgets the calls and the answers
    // The box shown on the display now, the last one opened (false: none).
    bool Shown(MessageBoxView* view) const;
};
MessageBoxScriptControl MessageBoxScript();

// --- common file dialogs -------------------------------------------------------
struct FileDialogCall {
    bool save = false;  // GetSaveFileNameW
    HWND owner = nullptr;
    std::u16string filter;  // the pairs with their zero separators, up to the empty text
    std::u16string initialDir;
    std::u16string title;
    std::u16string defaultExtension;
    DWORD flags = 0;
    DWORD flagsEx = 0;
    DWORD maxFile = 0;
    bool chosen = false;  // answered with a path (by the script)
    bool shown = false;   // shown on the display for the user to answer
};

// A file dialog shown on a display, as the user sees it.
struct FileDialogView {
    HWND window = nullptr;
    std::u16string folder;                // the folder listed (Windows form)
    std::vector<std::u16string> entries;  // as listed: "..", folders (a '\' at the end), the filter's files
    std::vector<RECT> rows;               // each entry's row in client coordinates (empty: scrolled away)
    int selected = -1;                    // the entry selected (-1: none)
    std::u16string name;                  // the name field
    std::u16string filter;                // the filter's description in use
    std::u16string status;                // what the dialog says about the last OK ("": nothing)
    RECT nameField{}, filterField{}, ok{}, cancel{};  // client coordinates
};

class FileDialogScriptControl {
public:
    // The answer of the next dialog not yet answered, in order: a path
    // (Windows form) is chosen; Cancel() cancels. With no answer queued a
    // dialog is shown while a display is in use (the user answers it), and
    // cancelled without one.
    void Choose(const std::u16string& path);
    void Cancel();
    int Pending() const;
    std::vector<FileDialogCall> Calls() const;
    void Clear();
    // The dialog shown on the display now (false: none).
    bool Shown(FileDialogView* view) const;
};
FileDialogScriptControl FileDialogScript();

// --- clipboard -------------------------------------------------------------------
class ClipboardControl {
public:
    // The CF_UNICODETEXT the clipboard holds, up to its first zero (false: none).
    bool Text(std::u16string* text) const;
    // While busy, OpenClipboard fails as with another program holding it.
    void SetBusy(bool busy);
    // Empties it (and ends busy).
    void Clear();
};
ClipboardControl Clipboard();

// --- notification-area icons --------------------------------------------------
struct TrayIcon {
    HWND window = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::u16string tip;
    HWND display = nullptr;  // its window on the display (NULL without one)
};

struct TrayCall {
    DWORD message;  // NIM_ADD, NIM_MODIFY, NIM_DELETE
    UINT flags;     // NIF_ bits given
    TrayIcon given; // the fields as given (those without their NIF_ bit as passed)
    bool succeeded;
};

class TrayControl {
public:
    std::vector<TrayCall> Calls() const;
    std::vector<TrayIcon> Icons() const;  // the icons shown now, in the order added
    // The first icon shown (false: none).
    bool Icon(TrayIcon* out) const;
    // Posts the first icon's callback message to its window as the shell
    // does for a mouse event (wParam the icon id, lParam the mouse message).
    // FALSE when there is no icon with a callback message.
    BOOL Send(UINT mouseMessage) const;
    BOOL DoubleClick() const { return Send(WM_LBUTTONDBLCLK); }
    void Clear();
};
TrayControl Tray();

// --- shell change notices -----------------------------------------------------
struct ShellNotice {
    LONG eventId;
    UINT flags;
};
std::vector<ShellNotice> ShellNotices();

// --- crash dumps --------------------------------------------------------------
// The first line of a dump the DBGHELP stand-in writes; the lines after it:
// "type <n>", "process <id>", "thread <id>", "exception 0x<code, 8 hex digits>"
// (0x00000000 without exception information).
inline constexpr const char* kDumpSignature = "NEMBRA MINIDUMP";

// Makes the calling thread fail as a fault would: raises the signal (SIGSEGV,
// SIGILL, SIGFPE, SIGBUS or SIGABRT), which the stand-in turns into an
// unhandled exception. Does not return.
[[noreturn]] void RaiseUnhandledException(int signal);

}  // namespace win32sim
