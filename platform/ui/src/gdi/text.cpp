// gdi32 fonts and text: faces through fontconfig (cairo's font faces), pixel
// sizes, DrawTextW, TextOutW and measuring.
//
// A character the font lacks (Chinese in a Latin face) is drawn in a CJK face
// of the same size, so that mixed texts show.
#include "gdi_internal.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

namespace gdi {
namespace {

// Converts Win32 UTF-16 text to UTF-8, builds cairo scaled fonts from a LOGFONTW, and implements
// font creation, metrics, measuring and drawing for device contexts. Measuring and drawing both go
// through Runs, which splits a string into stretches the primary scaled font can show and
// stretches it cannot. The second kind uses a scaled font of the family named here, built lazily
// for each Font at the same em. TextWidth and ShowText advance by the same per-run x_advance, so a
// measured width matches what is drawn. DrawTextW breaks text into lines with Lines, then either
// reports their size (DT_CALCRECT) or records and paints each line.
const char* const kFallbackFace = "WenQuanYi Micro Hei";

// The font matrix scales the face to em units under an identity device matrix, so em is the size
// in user-space pixels. Metric hinting is off so metrics are not rounded to whole pixels. The
// caller owns the result; the scaled font holds its own reference to the face, which is why
// callers release the face right after.
cairo_scaled_font_t* Scaled(cairo_font_face_t* face, double em) {
    cairo_matrix_t fm;
    cairo_matrix_t ctm;
    cairo_matrix_init_scale(&fm, em, em);
    cairo_matrix_init_identity(&ctm);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_scaled_font_t* sf = cairo_scaled_font_create(face, &fm, &ctm, options);
    cairo_font_options_destroy(options);
    return sf;
}

// Only slant and a two-step weight reach cairo: lfWeight 600 and above is bold, so 700 is bold and
// 500 stays normal.
cairo_font_face_t* Face(const std::string& family, const LOGFONTW& lf) {
    return cairo_toy_font_face_create(family.c_str(),
                                      lf.lfItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                                      lf.lfWeight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
}

// Splits UTF-8 into runs that the font has glyphs for and runs it lacks.
bool HasGlyph(cairo_scaled_font_t* sf, std::uint32_t cp) {
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    char buf[5] = {};
    if (cp < 0x80) return true;  // every face has ASCII, or nothing has
    int n = 0;
    // cairo takes UTF-8, so the code point is encoded again; U+4E2D becomes E4 B8 AD.
    if (cp < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, buf, n, &glyphs, &count, nullptr, nullptr, nullptr) !=
        CAIRO_STATUS_SUCCESS)
        return false;
    // Glyph index 0 is the font's missing-glyph slot, so it, a failed conversion or anything other
    // than exactly one glyph counts as lacking the character.
    bool ok = count == 1 && glyphs[0].index != 0;
    cairo_glyph_free(glyphs);
    return ok;
}

struct Run {
    std::string text;
    bool fallback;
};

// Decodes one code point at a time and appends its bytes to the last run if it needs the same
// font, else opens a new run. For "aé中" in a face with é but no 中, the result is {"aé", primary}
// then {"中", fallback}; empty input gives no runs.
std::vector<Run> Runs(Font* font, const std::string& s) {
    std::vector<Run> runs;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A sequence cut short by the end of the string is taken only as far as it goes, so the
        // reads below stay inside s.
        len = std::min(len, s.size() - i);
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        if (len == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        if (len == 4) cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        const bool fb = !HasGlyph(font->scaled, cp);
        if (runs.empty() || runs.back().fallback != fb) runs.push_back(Run{std::string(), fb});
        runs.back().text.append(s, i, len);
        i += len;
    }
    return runs;
}

// The first call builds the fallback with the primary font's slant, weight and em; the Font keeps
// it until its destructor. The shared mutex makes concurrent first calls build it only once.
cairo_scaled_font_t* FallbackOf(Font* font) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (font->fallback == nullptr) {
        cairo_font_face_t* face = Face(kFallbackFace, font->logfont);
        font->fallback = Scaled(face, font->em);
        cairo_font_face_destroy(face);
    }
    return font->fallback;
}

}  // namespace

Font::~Font() {
    if (scaled != nullptr) cairo_scaled_font_destroy(scaled);
    if (fallback != nullptr) cairo_scaled_font_destroy(fallback);
}

// A negative count means the text ends at its first NUL; otherwise exactly count units are read,
// NULs included. A null text gives an empty string.
std::string Utf8(const WCHAR* text, int count) {
    std::string out;
    if (text == nullptr) return out;
    std::size_t n = 0;
    if (count < 0) {
        while (text[n] != 0) ++n;
    } else {
        n = static_cast<std::size_t>(count);
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cp = text[i];
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, written as four bytes. A surrogate without its partner
        // becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp == 0) cp = 0x20;  // cairo's strings end at NUL
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

Font* MakeFont(const LOGFONTW& lf) {
    auto* f = new Font;
    f->logfont = lf;
    // Forcing the last slot to NUL guarantees the u16string constructor finds a terminator.
    f->logfont.lfFaceName[LF_FACESIZE - 1] = 0;
    std::u16string faceName(f->logfont.lfFaceName);
    std::string family = Utf8(faceName.c_str(), static_cast<int>(faceName.size()));
    if (family.empty()) family = "DejaVu Sans";
    cairo_font_face_t* face = Face(family, lf);
    // A negative lfHeight is the character height and becomes em directly. Zero uses 16; a
    // positive cell height starts at 16 and is rescaled below. Both cases are capped at 1000.
    double em = lf.lfHeight < 0 ? -static_cast<double>(lf.lfHeight) : 16.0;
    if (em > 1000) em = 1000;
    cairo_scaled_font_t* sf = Scaled(face, em);
    if (lf.lfHeight > 0) {
        // A cell height: scale the em so that ascent + descent fit it.
        cairo_font_extents_t fe;
        cairo_scaled_font_extents(sf, &fe);
        const double cell = fe.ascent + fe.descent;
        if (cell > 0) {
            // Example: lfHeight 20 and ascent + descent of 18.6 at em 16 give em = 16 * 20 / 18.6
            // ≈ 17.2, and the font is built again at that size.
            em = std::min(1000.0, em * std::min(1000.0, static_cast<double>(lf.lfHeight)) / cell);
            cairo_scaled_font_destroy(sf);
            sf = Scaled(face, em);
        }
    }
    cairo_font_face_destroy(face);
    // If cairo could not build the font, the caller gets nullptr.
    if (cairo_scaled_font_status(sf) != CAIRO_STATUS_SUCCESS) {
        cairo_scaled_font_destroy(sf);
        delete f;
        return nullptr;
    }
    f->scaled = sf;
    f->em = em;
    // The metrics are read once and cached in the Font for TmHeight, ShowText and GetTextMetricsW.
    cairo_font_extents_t fe;
    cairo_scaled_font_extents(sf, &fe);
    f->ascent = fe.ascent;
    f->descent = fe.descent;
    f->lineHeight = fe.height;
    Register(f);
    return f;
}

namespace {
// Lets the leak-check teardown take the default font exactly once; exchange leaves nullptr behind.
std::atomic<Font*> g_default{nullptr};

#if defined(__SANITIZE_ADDRESS__)
#define GDI_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GDI_LEAK_CHECKED 1
#endif
#endif

#ifdef GDI_LEAK_CHECKED
// The leak checker cannot see what fontconfig and cairo keep in their caches:
// give it all back when the library goes, once nothing of ours holds a font.
struct CacheTeardown {
    ~CacheTeardown() {
        if (Font* f = g_default.exchange(nullptr)) {
            if (f->scaled != nullptr) cairo_scaled_font_destroy(f->scaled);
            if (f->fallback != nullptr) cairo_scaled_font_destroy(f->fallback);
            f->scaled = f->fallback = nullptr;
        }
        cairo_debug_reset_static_data();
        FcFini();
    }
} g_teardown;
#endif
}  // namespace

Font* DefaultFont() {
    static Font* font = [] {
        LOGFONTW lf{};
        lf.lfHeight = -12;
        lf.lfWeight = FW_NORMAL;
        const char16_t face[] = u"DejaVu Sans";
        std::memcpy(lf.lfFaceName, face, sizeof face);
        Font* f = MakeFont(lf);
        f->stock = true;
        g_default = f;
        return f;
    }();
    return font;
}

// Each run is measured in its own font, so fallback characters count at their real width; a null
// font or empty text measures 0.
double TextWidth(Font* font, const std::string& utf8) {
    if (font == nullptr || utf8.empty()) return 0;
    double w = 0;
    for (const Run& r : Runs(font, utf8)) {
        cairo_text_extents_t te;
        cairo_scaled_font_text_extents(r.fallback ? FallbackOf(font) : font->scaled, r.text.c_str(), &te);
        w += te.x_advance;
    }
    return w;
}

// top is the top of the line: every run, fallback runs too, sits on the baseline top + primary
// ascent so mixed runs line up. The pen moves by the same advances TextWidth adds.
void ShowText(cairo_t* cr, Font* font, double x, double top, const std::string& utf8) {
    if (font == nullptr || utf8.empty()) return;
    double pen = x;
    for (const Run& r : Runs(font, utf8)) {
        cairo_scaled_font_t* sf = r.fallback ? FallbackOf(font) : font->scaled;
        cairo_set_scaled_font(cr, sf);
        cairo_move_to(cr, pen, top + font->ascent);
        cairo_show_text(cr, r.text.c_str());
        cairo_text_extents_t te;
        cairo_scaled_font_text_extents(sf, r.text.c_str(), &te);
        pen += te.x_advance;
    }
}

}  // namespace gdi

using namespace gdi;

namespace {

Font* SelectedFont(Dc* dc) { return dc->state.font != nullptr ? dc->state.font : DefaultFont(); }

// The rounded cell height is used alike as line height, extent height and tmHeight.
int TmHeight(Font* f) { return static_cast<int>(std::lround(f->ascent + f->descent)); }

// The text as a line list, after '&' prefixes (unless DT_NOPREFIX) and the
// line breaks of the format.
std::vector<std::u16string> Lines(Font* font, std::u16string text, UINT format, LONG width) {
    // "&&" keeps one '&', "&F" keeps 'F', and a trailing lone '&' is dropped: "&File" becomes
    // "File", "a&&b" becomes "a&b".
    if ((format & DT_NOPREFIX) == 0) {
        std::u16string t;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == u'&' && i + 1 < text.size()) ++i;
            else if (text[i] == u'&') continue;
            t += text[i];
        }
        text = t;
    }
    std::vector<std::u16string> lines;
    if (format & DT_SINGLELINE) {
        std::u16string t;
        for (char16_t c : text)
            if (c != u'\r' && c != u'\n') t += c;
        lines.push_back(t);
        return lines;
    }
    std::u16string cur;
    for (char16_t c : text) {
        if (c == u'\r') continue;
        if (c == u'\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The part after the last LF is always kept, so "a\n" yields two lines, the second empty.
    lines.push_back(cur);
    if ((format & DT_WORDBREAK) == 0) return lines;
    std::vector<std::u16string> wrapped;
    for (const std::u16string& line : lines) {
        std::u16string rest = line;
        while (!rest.empty()) {
            if (TextWidth(font, Utf8(rest.c_str(), static_cast<int>(rest.size()))) <= width) {
                wrapped.push_back(rest);
                break;
            }
            // The longest prefix ending before a blank that fits; a word longer
            // than the line is broken where it overflows.
            std::size_t cut = 0;
            // Break points are each blank and the end of the text, and the search stops at the
            // first one that overflows. For "hello world" where "hello wor" fits, i = 5 fits and i
            // = 11 does not, so the line ends after "hello".
            for (std::size_t i = 1; i <= rest.size(); ++i) {
                if (i < rest.size() && rest[i] != u' ') continue;
                if (TextWidth(font, Utf8(rest.c_str(), static_cast<int>(i))) > width) break;
                cut = i;
            }
            // When no word fits, as many characters as fit are taken, never fewer than one, so the
            // loop progresses even if a single character is wider than the line.
            if (cut == 0) {
                cut = 1;
                while (cut < rest.size() && TextWidth(font, Utf8(rest.c_str(), static_cast<int>(cut + 1))) <= width)
                    ++cut;
            }
            wrapped.push_back(rest.substr(0, cut));
            // Blanks at the break are skipped, so the next line starts with the following word.
            std::size_t next = cut;
            while (next < rest.size() && rest[next] == u' ') ++next;
            rest = rest.substr(next);
        }
        // An empty source line yields no pieces in the loop above, so it is added here to keep
        // blank lines.
        if (line.empty()) wrapped.push_back(line);
    }
    return wrapped;
}

// Trailing UTF-16 units are dropped until the text plus "..." fits; if nothing fits, the result is
// "..." alone.
std::u16string Ellipsis(Font* font, const std::u16string& line, LONG width) {
    auto w = [font](const std::u16string& s) { return TextWidth(font, Utf8(s.c_str(), static_cast<int>(s.size()))); };
    if (w(line) <= width) return line;
    std::u16string cut = line;
    while (!cut.empty() && w(cut + u"...") > width) cut.pop_back();
    return cut + u"...";
}

}  // namespace

extern "C" {

// The Font itself serves as the handle; a null LOGFONTW or a font that fails to build gives a null
// handle.
HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (font == nullptr) return nullptr;
    return reinterpret_cast<HFONT>(static_cast<Object*>(MakeFont(*font)));
}

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW tm) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr || tm == nullptr) return FALSE;
    Font* f = SelectedFont(dc);
    *tm = TEXTMETRICW{};
    tm->tmHeight = TmHeight(f);
    tm->tmAscent = static_cast<LONG>(std::lround(f->ascent));
    // Deriving descent keeps ascent + descent equal to tmHeight: ascent 11.4 and descent 2.8 give
    // height 14, ascent 11 and descent 3.
    tm->tmDescent = tm->tmHeight - tm->tmAscent;
    tm->tmInternalLeading = std::max(0L, static_cast<long>(tm->tmHeight - std::lround(f->em)));
    tm->tmExternalLeading = std::max(0L, static_cast<long>(std::lround(f->lineHeight)) - tm->tmHeight);
    const std::string sample = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The average width is the advance of the 52 ASCII letters divided by 52; the maximum is taken
    // from "W" alone.
    tm->tmAveCharWidth = static_cast<LONG>(std::lround(TextWidth(f, sample) / 52.0));
    tm->tmMaxCharWidth = static_cast<LONG>(std::lround(TextWidth(f, "W")));
    tm->tmWeight = f->logfont.lfWeight;
    tm->tmItalic = f->logfont.lfItalic;
    tm->tmUnderlined = f->logfont.lfUnderline;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFFFC;
    tm->tmDefaultChar = u'?';
    tm->tmBreakChar = u' ';
    tm->tmCharSet = f->logfont.lfCharSet;
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size) {
    Dc* dc = LookupDc(hdc);
    // A negative count is rejected here, whereas DrawTextW takes it as NUL-terminated text.
    if (dc == nullptr || size == nullptr || (text == nullptr && count != 0) || count < 0) return FALSE;
    Font* f = SelectedFont(dc);
    // The tolerance keeps a width such as 40.0000001 from float error at 40 rather than 41.
    size->cx = static_cast<LONG>(std::ceil(TextWidth(f, Utf8(text, count)) - 1e-6));
    size->cy = TmHeight(f);
    return TRUE;
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr || (text == nullptr && count != 0) || count < 0) return FALSE;
    Font* f = SelectedFont(dc);
    const std::string s = Utf8(text, count);
    // The call is recorded before painting, so the record is kept even when Begin yields no cairo
    // context.
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Text;
    const int w = static_cast<int>(std::ceil(TextWidth(f, s)));
    rec.rect = RECT{x, y, x + w, y + TmHeight(f)};
    if (count > 0) rec.text.assign(text, static_cast<std::size_t>(count));
    rec.colour = Argb(dc->state.text);
    rec.font = f->index;
    Record(dc, rec);
    cairo_t* cr = Begin(dc);
    if (cr == nullptr) return TRUE;
    if (dc->state.bkMode == OPAQUE) {
        cairo_rectangle(cr, x, y, w, TmHeight(f));
        SetSource(cr, dc->state.bk);
        cairo_fill(cr);
    }
    SetSource(cr, dc->state.text);
    ShowText(cr, f, x, y, s);
    End(dc);
    return TRUE;
}

int DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rect, UINT format) {
    Dc* dc = LookupDc(hdc);
    if (dc == nullptr || rect == nullptr || (text == nullptr && count != 0)) return 0;
    Font* f = SelectedFont(dc);
    std::u16string str;
    if (text != nullptr) {
        if (count < 0) str = text;
        else str.assign(text, static_cast<std::size_t>(count));
    }
    const LONG width = rect->right - rect->left;
    std::vector<std::u16string> lines = Lines(f, str, format, width);
    const int lh = TmHeight(f);
    const int total = lh * static_cast<int>(lines.size());
    // DT_CALCRECT only measures: right and bottom are set from the widest line and the total
    // height, and nothing is recorded or drawn.
    if (format & DT_CALCRECT) {
        double widest = 0;
        for (const std::u16string& l : lines)
            widest = std::max(widest, TextWidth(f, Utf8(l.c_str(), static_cast<int>(l.size()))));
        rect->right = rect->left + static_cast<LONG>(std::ceil(widest - 1e-6));
        rect->bottom = rect->top + total;
        return total;
    }
    if ((format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) != 0)
        for (std::u16string& l : lines) l = Ellipsis(f, l, width);
    int top = rect->top;
    // Vertical alignment applies only to single-line text: with rect height 30 and lh 14,
    // DT_VCENTER starts 8 pixels down.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) top = rect->top + (rect->bottom - rect->top - lh) / 2;
        else if (format & DT_BOTTOM) top = rect->bottom - lh;
    }
    uisim::DrawRecord rec;
    rec.op = uisim::DrawOp::Text;
    rec.rect = *rect;
    // The record keeps the text before prefix removal and wrapping, along with the format.
    rec.text = str;
    rec.colour = Argb(dc->state.text);
    rec.font = f->index;
    rec.format = format;
    Record(dc, rec);
    cairo_t* cr = Begin(dc);
    if (cr != nullptr) {
        if ((format & DT_NOCLIP) == 0) {
            cairo_rectangle(cr, rect->left, rect->top, width, rect->bottom - rect->top);
            cairo_clip(cr);
        }
        int y = top;
        for (const std::u16string& l : lines) {
            const std::string s = Utf8(l.c_str(), static_cast<int>(l.size()));
            const double w = TextWidth(f, s);
            double x = rect->left;
            if (format & DT_CENTER) x = rect->left + (width - w) / 2;
            else if (format & DT_RIGHT) x = rect->right - w;
            // Example: a 100-wide rect and a 45.5-wide line centre at left + 27.25, floored to
            // left + 27.
            x = std::floor(x);
            if (dc->state.bkMode == OPAQUE) {
                cairo_rectangle(cr, x, y, std::ceil(w), lh);
                SetSource(cr, dc->state.bk);
                cairo_fill(cr);
            }
            SetSource(cr, dc->state.text);
            ShowText(cr, f, x, y, s);
            y += lh;
        }
        End(dc);
    }
    // The result is the text height plus any vertical offset; in the VCENTER example, 8 + 14 = 22.
    return (top - rect->top) + total;
}

}  // extern "C"
