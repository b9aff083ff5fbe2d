// A program with windows, on the machine.
//   display: one window on the X display the machine's programs are given
//            (NEMBRA_UI_DISPLAY). Once it is shown and painted the program
//            prints "ready" and waits in GetMessageW; a press in the window
//            prints its client point and ends the loop.
//   send:    a second thread with a window of its own; the main thread sends
//            to it, and its handler sends back to the main thread's window
//            before it answers. Each step prints a line.
//   orphan:  a second thread with a window ends without taking what the main
//            thread sends it; the send returns 0.
#include <windows.h>

#include <process.h>

#include "window_surface.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr UINT kAsk = WM_USER + 1;
constexpr UINT kAskBack = WM_USER + 2;
constexpr UINT kLeave = WM_USER + 3;

HWND g_main = nullptr;
HANDLE g_made = nullptr;  // set once the second thread's window exists
HWND g_other = nullptr;
HANDLE g_go = nullptr;  // orphan: the second thread may end

void Line(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

LRESULT CALLBACK Procedure(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_LBUTTONDOWN:
        std::printf("press %d,%d\n", GET_X_LPARAM(l), GET_Y_LPARAM(l));
        PostQuitMessage(0);
        return 0;
    case kAsk: {
        Line("handler begins");
        const LRESULT back = SendMessageW(g_main, kAskBack, 0, 0);
        std::printf("handler heard %d\n", static_cast<int>(back));
        return 42;
    }
    case kAskBack:
        Line("main answers");
        return 7;
    case kLeave:
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

HWND Make(int x, int y) {
    return CreateWindowExW(0, u"WindowProbe", u"probe", WS_POPUP, x, y, 200, 100, nullptr, nullptr, nullptr, nullptr);
}

unsigned Other(void*) {
    g_other = Make(400, 50);
    SetEvent(g_made);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

unsigned Leaver(void*) {
    g_other = Make(400, 50);
    SetEvent(g_made);
    WaitForSingleObject(g_go, INFINITE);
    return 0;
}

int Orphan() {
    g_made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Leaver, nullptr, 0, nullptr));
    if (g_made == nullptr || g_go == nullptr || thread == nullptr) return 2;
    WaitForSingleObject(g_made, INFINITE);
    SetEvent(g_go);
    // Queued before the thread ends: it ends without taking it.
    std::printf("send returns %d\n", static_cast<int>(SendMessageW(g_other, kAsk, 0, 0)));
    WaitForSingleObject(thread, INFINITE);
    std::printf("again returns %d\n", static_cast<int>(SendMessageW(g_other, kAsk, 0, 0)));
    Line("done");
    return 0;
}

int Display() {
    HWND window = Make(100, 50);
    if (window == nullptr) return 2;
    ShowWindow(window, SW_SHOW);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::printf("ready display %d\n", WindowSurfaceHasDisplay() ? 1 : 0);
    std::fflush(stdout);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    Line("done");
    return 0;
}

int Send() {
    g_main = Make(100, 50);
    g_made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Other, nullptr, 0, nullptr));
    if (g_main == nullptr || g_made == nullptr || thread == nullptr) return 2;
    WaitForSingleObject(g_made, INFINITE);
    const LRESULT answer = SendMessageW(g_other, kAsk, 0, 0);
    std::printf("send returns %d\n", static_cast<int>(answer));
    PostMessageW(g_other, kLeave, 0, 0);
    WaitForSingleObject(thread, INFINITE);
    Line("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Procedure;
    wc.lpszClassName = u"WindowProbe";
    if (RegisterClassExW(&wc) == 0) return 1;
    if (argc > 1 && std::strcmp(argv[1], "display") == 0) return Display();
    if (argc > 1 && std::strcmp(argv[1], "send") == 0) return Send();
    if (argc > 1 && std::strcmp(argv[1], "orphan") == 0) return Orphan();
    return 3;
}
