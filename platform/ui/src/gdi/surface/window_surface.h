// Window surfaces: the pixels behind a window's device contexts, for user32.
//
// Every window that paints has one 32-bit surface of its client area
// (premultiplied ARGB, see wingdi.h). user32 asks for a device context on it
// in BeginPaint/GetDC and gives it back in EndPaint/ReleaseDC; a surface is
// made on first need and lives until WindowSurfaceDestroy. With the X11
// backend (WindowSurfaceUseDisplay, or the environment variable
// NEMBRA_UI_DISPLAY naming a display) a shown top-level window also has a real
// X window, to which EndPaint copies what was painted; X input comes back
// through WindowSurfacePollInput.
#pragma once

#include <windows.h>

extern "C" {

// A device context on the window's surface, sized clientWidth x clientHeight
// (made or resized to that), clipped to `dirty` (client coordinates, cut to
// the surface). NULL for a NULL window or a negative size.
HDC WindowSurfaceBeginPaint(HWND window, int clientWidth, int clientHeight, const RECT& dirty);
// Ends the DC of WindowSurfaceBeginPaint: the dirty part reaches the X window
// when there is one. FALSE for a DC that is not this window's.
BOOL WindowSurfaceEndPaint(HWND window, HDC dc);
// A device context on the whole surface (GetDC); give it back with
// WindowSurfaceReleaseDC, which shows what was drawn like EndPaint.
HDC WindowSurfaceGetDC(HWND window, int clientWidth, int clientHeight);
BOOL WindowSurfaceReleaseDC(HWND window, HDC dc);

// The client area's new size: the pixels at the top left are kept, new ones
// are transparent black.
void WindowSurfaceResize(HWND window, int clientWidth, int clientHeight);
// A top-level window shown or hidden at `screen` (its client area in screen
// coordinates) with its title; the X11 backend maps or unmaps its X window.
void WindowSurfaceShow(HWND window, BOOL visible, const RECT& screen, LPCWSTR title);
// The client area moved or resized on the screen.
void WindowSurfaceMove(HWND window, const RECT& screen);
// The order of the top-level windows on the screen, the top one first: the
// X11 backend stacks their X windows so (the first where it is, the others
// under it in turn), so that the window a person sees at a point is the one
// its clicks go to. Windows without an X window are passed over.
void WindowSurfaceStack(const HWND* topFirst, int count);
// Frees the surface (and the X window); DCs still out on it draw nowhere.
void WindowSurfaceDestroy(HWND window);
// The top-level window that holds the mouse capture (NULL: none). The X11
// backend grabs the pointer for its X window while it is shown: a press or a
// move anywhere on the display, outside every window of the program too,
// comes to it (in its client coordinates, outside its area then); over the
// program's other windows they still come through those windows.
void WindowSurfaceCapture(HWND window);

// ---------------------------------------------------------------------------
// The X11 backend

// Uses the display (":99"; NULL: the NEMBRA_UI_DISPLAY environment variable)
// for windows shown from now on. FALSE when it cannot be opened; the
// offscreen surfaces go on working either way.
BOOL WindowSurfaceUseDisplay(const char* display);
// TRUE while X windows are made.
BOOL WindowSurfaceHasDisplay();
// Destroys the X windows and closes the display; surfaces stay offscreen.
void WindowSurfaceCloseDisplay();
// The size of the display's screen in pixels; FALSE without a display.
BOOL WindowSurfaceDisplaySize(int* width, int* height);

// One input event of the X display, already in the window's terms: mouse
// messages carry client coordinates (x, y) and wParam the MK_ key state;
// WM_MOUSEWHEEL carries screen coordinates in (x, y) and the delta (+120 up,
// -120 down) in wParam's high word; key messages carry the virtual-key code in
// wParam; WM_CHAR follows the WM_KEYDOWN of a key that types text, one UTF-16
// unit in wParam each (two for a character beyond the first plane);
// WM_MOUSELEAVE and WM_CLOSE (the window manager's close) carry
// nothing.
typedef struct WindowSurfaceInput {
    HWND window;
    UINT message;
    int x;
    int y;
    WPARAM wParam;
} WindowSurfaceInput;

typedef void (*WindowSurfaceInputSink)(const WindowSurfaceInput* input, void* context);

// Reads the X events that have arrived (after an XSync, so that what the
// display already has is seen), repaints exposed parts from the surfaces and
// hands each input event to the sink in order. Returns the number handed over.
int WindowSurfacePollInput(WindowSurfaceInputSink sink, void* context);

}  // extern "C"
