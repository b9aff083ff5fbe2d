// The paint steps' drawing: colours, frames, text and image descriptions on
// GDI (through the drawing stand-in's render functions for images and fills).
#include "toolkit_private.h"

#include "gdi_render.h"

namespace DuiLib {
namespace detail {

// Turns paint steps into drawing on a GDI device context. Fills and image descriptions go through
// gdirender, while frames and text use plain GDI pens, fonts and DrawTextW. Each function returns
// without drawing when the context is null or its input is empty, and puts back the pen, brush or
// font it selected. A colour of 0 is treated as nothing to draw. BeginControlPaint and
// EndControlPaint mark one control's own drawing.
void DrawColor(HDC hDC, const RECT& rc, DWORD argb) {
    if (hDC == nullptr || argb == 0 || RectEmpty(rc)) return;
    gdirender::FillColor(hDC, rc, argb);
}

// PS_INSIDEFRAME keeps the whole stroke inside rc, and the null brush leaves the inside unpainted.
// A round size above zero in either direction chooses RoundRect.
void DrawFrame(HDC hDC, const RECT& rc, int size, DWORD argb, SIZE round) {
    if (hDC == nullptr || size <= 0 || argb == 0) return;
    HPEN pen = ::CreatePen(PS_SOLID | PS_INSIDEFRAME, size, gdirender::ToColorRef(argb));
    HGDIOBJ oldPen = ::SelectObject(hDC, pen);
    HGDIOBJ oldBrush = ::SelectObject(hDC, ::GetStockObject(NULL_BRUSH));
    if (round.cx > 0 || round.cy > 0)
        ::RoundRect(hDC, rc.left, rc.top, rc.right, rc.bottom, round.cx, round.cy);
    else
        ::Rectangle(hDC, rc.left, rc.top, rc.right, rc.bottom);
    ::SelectObject(hDC, oldBrush);
    ::SelectObject(hDC, oldPen);
    ::DeleteObject(pen);
}

void DrawText(HDC hDC, CPaintManagerUI* pm, const RECT& rc, LPCTSTR text, DWORD argb, int font, UINT style) {
    if (hDC == nullptr || text == nullptr || *text == 0 || RectEmpty(rc)) return;
    // Without a paint manager, or with no font at that index, the context's current font is used
    // and nothing is restored afterwards.
    HFONT f = pm != nullptr ? pm->GetFont(font) : nullptr;
    HGDIOBJ oldFont = f != nullptr ? ::SelectObject(hDC, f) : nullptr;
    ::SetBkMode(hDC, TRANSPARENT);
    ::SetTextColor(hDC, gdirender::ToColorRef(argb));
    // DrawTextW may write into the rectangle, for example with DT_CALCRECT, so it gets a copy and
    // the caller's rc is left as it was.
    RECT r = rc;
    ::DrawTextW(hDC, text, -1, &r, style | DT_NOPREFIX);
    if (oldFont != nullptr) ::SelectObject(hDC, oldFont);
}

bool DrawImageString(HDC hDC, CPaintManagerUI* pm, const RECT& rcItem, const RECT& rcPaint, LPCTSTR image,
                     LPCTSTR modify) {
    if (image == nullptr || *image == 0) return true;
    std::u16string_view desc(image);
    std::u16string_view mod = modify != nullptr ? std::u16string_view(modify) : std::u16string_view();
    // Images come decoded from the paint manager by file and mask. With no manager every load
    // fails.
    gdirender::ImageLoader load = [pm](const std::u16string& file, DWORD mask) -> const gdirender::Image* {
        if (pm == nullptr) return nullptr;
        return static_cast<const gdirender::Image*>(pm->GetDecodedImage(file.c_str(), mask));
    };
    if (hDC == nullptr) {
        // Nowhere to draw: the answer is still whether the file loads.
        gdirender::ImageAttributes a;
        gdirender::ParseImageString(desc, &a);
        gdirender::ParseImageString(mod, &a);
        // A description that names no file counts as success.
        return a.file.empty() || load(a.file, a.mask) != nullptr;
    }
    return gdirender::DrawImageString(hDC, rcItem, rcPaint, desc, mod, load);
}

void BeginControlPaint(HDC hDC, CControlUI* control) {
    if (hDC != nullptr) gdirender::BeginControl(hDC, control);
}

void EndControlPaint(HDC hDC) {
    if (hDC != nullptr) gdirender::EndControl(hDC);
}

}  // namespace detail
}  // namespace DuiLib
