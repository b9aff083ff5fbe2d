// Helpers shared by the toolkit's sources: attribute values, rectangles,
// and the paint steps' drawing on GDI.
#pragma once

#include "UIlib.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DuiLib {
namespace detail {

bool Equal(LPCTSTR a, LPCTSTR b);          // exact case
bool EqualNoCase(LPCTSTR a, LPCTSTR b);
// A layout number (ParseLayoutNumber): checked, held to a window's range.
long ParseLong(LPCTSTR text, LPCTSTR* end = nullptr);
// A size: a layout number, where a negative one is reported and given as -1
// (which the size setters leave alone).
int ParseExtent(LPCTSTR text);
// Tells the dialog builder applying an attribute on this thread what was
// wrong with its value (nothing without one).
void ReportLayoutProblem(const CDuiString& what);
// "l,t,r,b": missing parts are 0.
RECT ParseRect(LPCTSTR text);
// "cx,cy"
SIZE ParseSize(LPCTSTR text);
// Hexadecimal ARGB with an optional leading "#".
DWORD ParseColor(LPCTSTR text);
bool ParseBool(LPCTSTR text);  // exactly "true"

// A resource file (the archive's entry or the folder's file); false with
// the reason in `why` when it cannot be had.
bool LoadResource(LPCTSTR name, std::vector<std::uint8_t>* data, CDuiString* why);

bool RectEmpty(const RECT& r);
bool Intersect(RECT* out, const RECT& a, const RECT& b);

// Drawing steps (render.cpp).
void DrawColor(HDC hDC, const RECT& rc, DWORD argb);
void DrawFrame(HDC hDC, const RECT& rc, int size, DWORD argb, SIZE round);
void DrawText(HDC hDC, CPaintManagerUI* pm, const RECT& rc, LPCTSTR text, DWORD argb, int font, UINT style);
// The image description drawn into rcItem clipped to rcPaint; false when the
// file cannot be loaded or decoded.
bool DrawImageString(HDC hDC, CPaintManagerUI* pm, const RECT& rcItem, const RECT& rcPaint, LPCTSTR image,
                     LPCTSTR modify);
// Marks the start and the end of a control's own paint in the draw list.
void BeginControlPaint(HDC hDC, CControlUI* control);
void EndControlPaint(HDC hDC);

}  // namespace detail
}  // namespace DuiLib
