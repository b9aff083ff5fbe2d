// A program with one window on the X display the machine's programs are
// given (NEMBRA_UI_DISPLAY): once its window is shown and painted it prints
// "ready" and waits in GetMessageW; a press in the window prints its client
// point and ends the loop.
#include <windows.h>

#include "window_surface.h"

#include <cstdio>

namespace {

LRESULT CALLBACK Procedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_LBUTTONDOWN) {
        std::printf("press %d,%d\n", GET_X_LPARAM(l), GET_Y_LPARAM(l));
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

int main() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Procedure;
    wc.lpszClassName = u"WindowProbe";
    if (RegisterClassExW(&wc) == 0) return 1;
    HWND window = CreateWindowExW(0, u"WindowProbe", u"probe", WS_POPUP, 100, 50, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) return 2;
    ShowWindow(window, SW_SHOW);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::printf("ready display %d\n", WindowSurfaceHasDisplay() ? 1 : 0);
    std::fflush(stdout);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    std::printf("done\n");
    return 0;
}
