// A placeholder of the main window until MainFrame is part of the program:
// a top-level window of the main window's class and title that answers the
// commands other instances send (IDM_SHOW shows it, IDM_EXIT ends the
// program, LoadConfigMessage is accepted and the pending file kept for the
// bind), so that start-up, hand-over and "-exitall" work end to end.
#include "main_window.h"
#include "program.h"

namespace faderdeck {
namespace {

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDM_SHOW) {
            ShowWindow(window, SW_SHOWNORMAL);
            return 0;
        }
        if (LOWORD(wParam) == IDM_EXIT) {
            DestroyWindow(window);
            return 0;
        }
        break;
    case LoadConfigMessage:
        return 1;  // no device open: the pending file waits for the bind
    case WM_CLOSE:
        ShowWindow(window, SW_HIDE);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int RunMainWindow(HINSTANCE instance, HICON icon, const std::u16string& commandLine) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon;
    windowClass.lpszClassName = kMainWindowClass;
    if (RegisterClassExW(&windowClass) == 0) return 0;
    HWND window = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_STATICEDGE, kMainWindowClass, kMainWindowTitle,
                                  WS_OVERLAPPEDWINDOW, 0, 0, 600, 800, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 0;
    ShowWindow(window, commandLine == u"-hide" ? SW_HIDE : SW_SHOW);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace faderdeck
