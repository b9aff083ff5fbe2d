// The windowing side of the Win32 stand-in as tests, the window toolkit
// stand-in and the drawing backends see it: input at window coordinates,
// pumping a thread's queue until it is idle, moving the clock, painting on
// demand, and what the stand-in recorded (cursor, regions, topmost).
//
// Seen by sim/, tests and the stand-ins' own sources, never by the package.
#pragma once

#include "windows.h"

#include <cstdint>
#include <vector>

namespace win32sim {

// --- input -----------------------------------------------------------------
// Mouse input at a point in `window`'s client coordinates, queued like real
// input: when it is taken from the queue the window under the point (or the
// capture window) is found, WM_NCHITTEST asked, WM_SETCURSOR sent (not while
// the capture is held) and the client or non-client message delivered.
// A press on an inactive top-level window activates it. Presses are
// delivered as given: WM_LBUTTONDBLCLK (a double click is DOWN, UP, DBLCLK,
// UP) becomes WM_LBUTTONDOWN for a class without CS_DBLCLKS. WM_MOUSELEAVE
// tells the stand-in the mouse has left every window. `keys` is the MK_ state.
void Inject(HWND window, UINT message, int clientX, int clientY, WPARAM keys = 0);
// WM_MOUSEWHEEL at a client point: lParam holds the screen point, wParam the
// delta (WHEEL_DELTA per notch, negative towards the user) and keys.
void InjectWheel(HWND window, int clientX, int clientY, int delta, WPARAM keys = 0);
// The same at a screen point, as real input comes (the real-window backend):
// a second WM_LBUTTONDOWN on the same spot within the double-click time
// becomes WM_LBUTTONDBLCLK for a class with CS_DBLCLKS.
void InjectScreen(UINT message, int screenX, int screenY, WPARAM keys = 0, int wheelDelta = 0);
// WM_KEYDOWN then WM_KEYUP of a virtual key to the focus window.
void InjectKey(UINT virtualKey);
// Keys held together: each one down in order, then up in the reverse order
// ({VK_MENU, VK_F4} is Alt+F4).
void InjectChord(const std::vector<UINT>& virtualKeys);

// --- running the calling thread's queue -------------------------------------
// Takes and dispatches the calling thread's messages (through the pump
// filter, as the toolkit's message loop does) until none is ready: no clock
// movement. WM_QUIT is left pending. Returns the messages dispatched.
int PumpUntilIdle();
// Moves the clock by `ms`, delivering each timer when it falls due and
// pumping in between (attached: the machine's clock, waiting for it).
void AdvanceClock(DWORD ms);
// Moves the clock by `ms` without taking any message (timers fall due and
// wait in the queue).
void MoveClock(DWORD ms);
// The windowing clock in milliseconds (the machine's, or the process's own).
std::uint64_t ClockMs();
// WM_PAINT to the window now when it has something to paint and is shown;
// `force` paints it whole even when it is hidden or valid.
void PumpPaint(HWND window, bool force);
// A message loop's translation step: returns true when it consumed the
// message. PumpUntilIdle calls it before TranslateMessage/DispatchMessage.
typedef bool (*PumpFilter)(MSG* msg);
void SetPumpFilter(PumpFilter filter);

// --- the screen -------------------------------------------------------------
// The one monitor and its work area (defaults: 1920 x 1080, work area
// without the bottom 40 pixels).
void SetMonitor(const RECT& monitor, const RECT& workArea);

// --- what was recorded ------------------------------------------------------
// The resource id of the cursor last set (32512 for IDC_ARROW), 0 for none.
unsigned CursorId();
// The region given to SetWindowRgn (owned by the window), or NULL.
HRGN WindowRegion(HWND window);
bool IsTopmost(HWND window);
// The window's update rectangle (empty when valid).
RECT UpdateRect(HWND window);
// Move loops a caption press started on the window.
int MoveLoops(HWND window);
// Top-level windows of the process from top to bottom of the z-order.
std::vector<HWND> ZOrder();

}  // namespace win32sim
