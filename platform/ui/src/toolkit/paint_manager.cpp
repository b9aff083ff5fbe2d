// CPaintManagerUI: one per window. It owns the control tree, lays it out and
// paints the invalid region at WM_PAINT, routes mouse, keyboard, focus and
// timer messages to the controls, sends their notifications, and holds the
// resources (fonts, images, default attributes) and the resource settings
// every window shares (instance, folder, skin archive).
#include "toolkit_private.h"

#include "gdi_render.h"
#include "uisim/ui_harness.h"
#include "win32sim/windowing.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace DuiLib {

using namespace detail;

namespace {

// The manager's registration lists (notifiers, message filters, managers,
// controls waiting for cleanup) hold each entry once: adding is false when it
// is there already, removing false when it is not.
template <typename T>
bool AddOnce(std::vector<T>& list, T entry) {
    // Linear search over the whole list, so the cost grows with the number of entries, and the
    // list keeps the order entries were added in. For example, adding notifier N to [A, N] leaves
    // the list as it is and returns false, while adding B gives [A, N, B].
    if (std::find(list.begin(), list.end(), entry) != list.end()) return false;
    list.push_back(entry);
    return true;
}

// Erases only the first match. Entries are added through AddOnce, so there is at most one to
// erase.
template <typename T>
bool RemoveOne(std::vector<T>& list, T entry) {
    auto it = std::find(list.begin(), list.end(), entry);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// The decoded image and the TImageInfo handed out for it live together in one heap node owned by
// the images map. The info's fields are copied from the image (info.hBitmap is image.bitmap), so
// both belong to the same entry and end with it.
struct ImageEntry {
    gdirender::Image image;
    TImageInfo info;
};

// The window timer id comes from Impl::nextTimer rather than from the control. Two controls that
// both ask for their id 1 therefore get window timers 0x1000 and 0x1001, and WM_TIMER tells them
// apart through local.
struct TimerInfo {
    CControlUI* sender;
    UINT id;        // the control's own id
    UINT_PTR local; // the window timer's id
};

// Settings shared by every window.
struct Shared {
    HINSTANCE instance = nullptr;
    CDuiString currentPath;
    CDuiString resourcePath;
    CDuiString resourceZip;
    bool cachedZip = false;
    zip_t* zipHandle = nullptr;  // the cached archive
    // The buffer that zipHandle reads from. SetResourceZip clears it only after zip_discard has
    // closed the handle, so the archive never outlives its bytes.
    std::vector<std::uint8_t> zipBytes;
    HINSTANCE resourceDll = nullptr;
    std::vector<CPaintManagerUI*> managers;
    // Moves on whenever the resource folder or archive changes: a file
    // remembered as missing is looked for again in the new place.
    unsigned resourceGeneration = 0;
    // LoadResource counts every call that gets past its argument check, whether the read succeeds
    // or fails. uisim::ResourceReads exposes this count.
    std::size_t resourceReads = 0;  // files and archive entries reached for
};

// The shared settings are allocated once and never deleted. They therefore stay reachable for a
// manager that is destroyed late, whose destructor still erases itself from managers.
Shared& S() {
    static auto* s = new Shared;
    return *s;
}

// A null name gives an empty string. Backslashes become forward slashes, so "skin\a.png" and
// "skin/a.png" give the same image key and the same archive entry name.
std::u16string Normalized(LPCTSTR name) {
    std::u16string s = name ? std::u16string(name) : std::u16string();
    std::replace(s.begin(), s.end(), u'\\', u'/');
    return s;
}

// A skin's file is read whole; anything larger than this is not a skin's.
constexpr std::size_t kResourceFileLimit = std::size_t{64} << 20;

enum class Read { Ok, Missing, TooLarge, Failed };

// Reads in 64 KiB chunks. The limit is checked before each chunk is appended, so data never grows
// past kResourceFileLimit: a file of exactly 64 MiB is Ok, while one a single chunk longer is
// TooLarge. Every failure to open is reported as Missing. On any result but Ok, data is left
// empty.
Read ReadWholeFile(const std::u16string& windowsPath, std::vector<std::uint8_t>* data) {
    std::FILE* f = _wfopen(windowsPath.c_str(), u"rb");
    if (f == nullptr) return Read::Missing;
    data->clear();
    std::uint8_t buffer[65536];
    std::size_t n;
    Read result = Read::Ok;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (data->size() + n > kResourceFileLimit) {
            result = Read::TooLarge;
            break;
        }
        data->insert(data->end(), buffer, buffer + n);
    }
    if (result == Read::Ok && std::ferror(f) != 0) result = Read::Failed;
    std::fclose(f);
    if (result != Read::Ok) data->clear();
    return result;
}

// An archive read into memory (libzip reads from the buffer, which must
// outlive it).
zip_t* OpenZip(const std::u16string& windowsPath, std::vector<std::uint8_t>* bytes) {
    // An empty file or one that cannot be read gives nullptr. The buffer source is created with
    // freep 0, so libzip never frees the vector's memory; bytes stays the owner and must be kept
    // alive for as long as the returned archive is open.
    if (ReadWholeFile(windowsPath, bytes) != Read::Ok || bytes->empty()) return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    if (src == nullptr) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    // When zip_open_from_source fails, the source is still owned here and must be freed. On
    // success the archive owns it, and zip_discard releases it.
    if (z == nullptr) zip_source_free(src);
    zip_error_fini(&error);
    return z;
}

// Looks the name up exactly first, then without regard to case. The size comes from the entry's
// stat and is checked before anything is allocated. A zero-length entry reads as Ok with empty
// data; a read shorter than the stated size is Failed.
Read ReadZipEntry(zip_t* z, const std::u16string& name, std::vector<std::uint8_t>* data) {
    const std::string utf8 = CDuiString(name.c_str()).ToUtf8();
    zip_int64_t index = zip_name_locate(z, utf8.c_str(), 0);
    if (index < 0) index = zip_name_locate(z, utf8.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return Read::Missing;
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
        return Read::Failed;
    if (st.size > kResourceFileLimit) return Read::TooLarge;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) return Read::Failed;
    data->resize(static_cast<std::size_t>(st.size));
    zip_int64_t got = data->empty() ? 0 : zip_fread(f, data->data(), data->size());
    zip_fclose(f);
    return got == static_cast<zip_int64_t>(data->size()) ? Read::Ok : Read::Failed;
}

// Builds the text stored as the reason a read failed, ending in the place that was searched. For
// example, Missing with "the folder skin\" gives "not found in the folder skin\". Ok gives an
// empty string.
CDuiString Reason(Read r, const CDuiString& place) {
    switch (r) {
    case Read::Ok: break;
    case Read::Missing: return CDuiString(_T("not found in ")) + place;
    case Read::TooLarge: {
        CDuiString s;
        // kResourceFileLimit >> 20 is 64, so the text reads "larger than 64 MiB in ".
        s.Format(_T("larger than %d MiB in "), static_cast<int>(kResourceFileLimit >> 20));
        return s + place;
    }
    case Read::Failed: return CDuiString(_T("cannot be read from ")) + place;
    }
    return CDuiString();
}

// Walks the parent chain up from c. It is true when c is top itself or lies below it, and false
// for a null c. ReapObjects and the button-down focus rule use it.
bool InSubtree(CControlUI* c, CControlUI* top) {
    for (; c != nullptr; c = c->GetParent())
        if (c == top) return true;
    return false;
}

// The comparisons are strict, so rectangles that only share an edge do not overlap. For example,
// {0,0,10,10} and {10,0,20,10} fail on 10 < 10 and are not merged. An empty rectangle never
// overlaps anything.
bool Overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// GetKeyState is negative while a key is down. The result uses the MK_ bits of mouse messages and
// fills wKeyState for wheel and keyboard events.
WORD KeyState() {
    WORD s = 0;
    if (::GetKeyState(VK_CONTROL) < 0) s |= MK_CONTROL;
    if (::GetKeyState(VK_LBUTTON) < 0) s |= MK_LBUTTON;
    if (::GetKeyState(VK_RBUTTON) < 0) s |= MK_RBUTTON;
    if (::GetKeyState(VK_SHIFT) < 0) s |= MK_SHIFT;
    return s;
}

}  // namespace

// Per-window state. focus, hover, click and key are plain pointers into the tree. ReapObjects and
// AttachDialog clear them before the controls they point to are deleted, and every event that
// follows reads them again.
struct CPaintManagerUI::Impl {
    HWND hwnd = nullptr;
    CControlUI* root = nullptr;
    CControlUI* focus = nullptr;
    CControlUI* hover = nullptr;
    CControlUI* click = nullptr;
    CControlUI* key = nullptr;
    POINT lastMouse{0, 0};
    bool updateNeeded = false;
    // Set by AttachDialog and cleared by the first layout in WM_PAINT, which is the one point
    // where "windowinit" is sent.
    bool firstLayout = true;
    SIZE initSize{0, 0};
    SIZE minInfo{0, 0};
    SIZE maxInfo{0, 0};
    RECT sizeBox{0, 0, 0, 0};
    RECT caption{0, 0, 0, 0};
    SIZE roundCorner{0, 0};
    // Fonts, images, default attribute lists, the default font and the default font color fall
    // back to this manager when they are not found here. UseParentResource keeps the chain free of
    // cycles.
    CPaintManagerUI* parentResource = nullptr;
    // GetDefaultFontColor treats this value as unset when there is a parent resource: if it still
    // holds opaque black, the parent's color is returned instead.
    DWORD defaultFontColor = 0xFF000000;
    DWORD defaultDisabledColor = 0xFFA7A6AA;
    DWORD defaultLinkFontColor = 0xFF0000FF;
    DWORD defaultSelectedBkColor = 0xFFBAE4FF;
    TFontInfo defaultFont;
    std::map<int, TFontInfo> fonts;
    // Keyed by ImageKey, so one file decoded with two masks is held twice. The type argument is
    // not part of the key.
    std::map<std::u16string, std::unique_ptr<ImageEntry>> images;  // name '|' mask
    // Images that could not be loaded or decoded (same keys), with the
    // resource generation they were missed in: not tried again at every paint.
    std::map<std::u16string, unsigned> missingImages;
    // Kept in step by AddImage, which adds to it, and FreeImage, which subtracts; AddImage checks
    // a PNG's size against it before decoding.
    std::size_t decodedBytes = 0;  // of the images held, against kDecodedImageBudget
    CDuiString imageError;
    std::map<std::u16string, CDuiString> defaultAttributes;
    std::map<std::u16string, CDuiPtrArray> optionGroups;
    std::vector<INotifyUI*> notifiers;
    std::vector<IMessageFilterUI*> preFilters;
    std::vector<IMessageFilterUI*> filters;
    // Controls detached from the tree that wait to be deleted by RunDelayedCleanup. The deletion
    // waits until no message is being handled.
    std::vector<CControlUI*> delayedCleanup;
    // Filled by SendNotify with bAsync set, and delivered by the Depth guard when the outermost
    // MessageHandler call returns.
    std::vector<TNotifyUI> asyncNotify;
    // After an event handler runs, the message code checks this set to see whether the handler
    // removed the control it was about to use.
    std::set<CControlUI*> reaped;  // during the message being handled
    std::vector<TimerInfo> timers;
    // Only grows: ids are never reused, even after KillTimer.
    UINT_PTR nextTimer = 0x1000;  // clear of the ids windows give their own timers
    // Filled only by Invalidate. WM_PAINT takes it whole and paints each rectangle separately.
    std::vector<RECT> invalid;      // still to paint, disjoint
    // Every rectangle invalidated since the last take; kept only once a
    // caller has taken it (tests), so that a window left running for days
    // does not pile up one entry per repaint.
    std::vector<RECT> invalidated;
    bool recordInvalidated = false;
    // The nesting depth of MessageHandler. Async notifications and delayed deletion run only when
    // it drops back to 0.
    int depth = 0;
};

CPaintManagerUI::CPaintManagerUI() : m_impl(new Impl) {}

// The manager is removed from the shared list first, so TranslateMessage no longer finds it.
// Timers are killed while hwnd is still known. The tracked pointers are cleared before the root is
// deleted, and RunDelayedCleanup then deletes whatever that deletion queued. Fonts, images and the
// default font handle go last.
CPaintManagerUI::~CPaintManagerUI() {
    auto& list = S().managers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    RemoveAllTimers();
    CControlUI* root = m_impl->root;
    m_impl->root = nullptr;
    m_impl->focus = m_impl->hover = m_impl->click = m_impl->key = nullptr;
    delete root;
    RunDelayedCleanup();
    RemoveAllFonts();
    RemoveAllImages();
    if (m_impl->defaultFont.hFont != nullptr) ::DeleteObject(m_impl->defaultFont.hFont);
    delete m_impl;
}

namespace {
// The harness's pumping takes the same steps as the message loop.
bool PumpTranslate(MSG* msg) { return CPaintManagerUI::TranslateMessage(msg); }
}  // namespace

void CPaintManagerUI::Init(HWND hWnd) {
    // Every manager installs the same filter, so harness pumping goes through TranslateMessage
    // just as MessageLoop does. AddOnce keeps a second Init from listing the manager twice.
    win32sim::SetPumpFilter(PumpTranslate);
    m_impl->hwnd = hWnd;
    AddOnce(S().managers, this);
}

void CPaintManagerUI::NeedUpdate() { m_impl->updateNeeded = true; }

// With a window, the rectangle is first clipped to the client area, and one lying outside it is
// dropped. Without a window, only an empty rectangle is dropped. The rectangles left in invalid
// never overlap one another.
void CPaintManagerUI::Invalidate(RECT& rcItem) {
    RECT rc = rcItem;
    if (m_impl->hwnd != nullptr) {
        RECT client{};
        ::GetClientRect(m_impl->hwnd, &client);
        if (!Intersect(&rc, rc, client)) return;
    } else if (RectEmpty(rc)) {
        return;
    }
    // What is recorded is the rectangle after clipping and before merging.
    if (m_impl->recordInvalidated) m_impl->invalidated.push_back(rc);
    // Kept disjoint: a rectangle that overlaps others takes their union.
    auto& region = m_impl->invalid;
    // After each merge the scan starts over, because the grown rectangle may now overlap one it
    // has already passed. For example, with {0,0,10,10} and {20,0,30,10} held, {5,0,25,10} first
    // takes {0,0,25,10} and then {0,0,30,10}, leaving one rectangle.
    bool merged = true;
    while (merged) {
        merged = false;
        for (auto it = region.begin(); it != region.end(); ++it) {
            if (!Overlap(*it, rc)) continue;
            rc = RECT{std::min(rc.left, it->left), std::min(rc.top, it->top), std::max(rc.right, it->right),
                      std::max(rc.bottom, it->bottom)};
            region.erase(it);
            merged = true;
            break;
        }
    }
    region.push_back(rc);
    // bErase is FALSE, and WM_ERASEBKGND is answered without erasing anyway; DoPaint covers the
    // area.
    if (m_impl->hwnd != nullptr) ::InvalidateRect(m_impl->hwnd, &rc, FALSE);
}

HDC CPaintManagerUI::GetPaintDC() const { return nullptr; }
HWND CPaintManagerUI::GetPaintWindow() const { return m_impl->hwnd; }
HWND CPaintManagerUI::GetTooltipWindow() const { return nullptr; }
POINT CPaintManagerUI::GetMousePos() const { return m_impl->lastMouse; }

SIZE CPaintManagerUI::GetClientSize() const {
    RECT rc{};
    if (m_impl->hwnd != nullptr) ::GetClientRect(m_impl->hwnd, &rc);
    return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

SIZE CPaintManagerUI::GetInitSize() { return m_impl->initSize; }

// Resizes the window only while no tree is attached. Once a root exists, the value is just stored.
void CPaintManagerUI::SetInitSize(int cx, int cy) {
    m_impl->initSize = SIZE{cx, cy};
    if (m_impl->root == nullptr && m_impl->hwnd != nullptr)
        ::SetWindowPos(m_impl->hwnd, nullptr, 0, 0, cx, cy, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

RECT& CPaintManagerUI::GetSizeBox() { return m_impl->sizeBox; }
void CPaintManagerUI::SetSizeBox(RECT& rcSizeBox) { m_impl->sizeBox = rcSizeBox; }
RECT& CPaintManagerUI::GetCaptionRect() { return m_impl->caption; }
void CPaintManagerUI::SetCaptionRect(RECT& rcCaption) { m_impl->caption = rcCaption; }
SIZE CPaintManagerUI::GetRoundCorner() const { return m_impl->roundCorner; }
void CPaintManagerUI::SetRoundCorner(int cx, int cy) { m_impl->roundCorner = SIZE{cx, cy}; }
SIZE CPaintManagerUI::GetMinInfo() const { return m_impl->minInfo; }
void CPaintManagerUI::SetMinInfo(int cx, int cy) { m_impl->minInfo = SIZE{cx, cy}; }
SIZE CPaintManagerUI::GetMaxInfo() const { return m_impl->maxInfo; }
void CPaintManagerUI::SetMaxInfo(int cx, int cy) { m_impl->maxInfo = SIZE{cx, cy}; }
void CPaintManagerUI::SetTransparent(int) {}
void CPaintManagerUI::SetBackgroundTransparent(bool) {}

// --- shared settings ----------------------------------------------------------------

HINSTANCE CPaintManagerUI::GetInstance() { return S().instance; }

// Returns the module's folder with its trailing separator, cut at whichever of '\' or '/' comes
// last. For example, "C:\app\x.exe" gives "C:\app\". A path with no separator gives an empty
// string. The name is limited to MAX_PATH characters.
CDuiString CPaintManagerUI::GetInstancePath() {
    WCHAR path[MAX_PATH + 1] = {};
    DWORD n = ::GetModuleFileNameW(S().instance, path, MAX_PATH);
    CDuiString s(path, static_cast<int>(n));
    int at = std::max(s.ReverseFind(u'\\'), s.ReverseFind(u'/'));
    return at >= 0 ? s.Left(at + 1) : CDuiString();
}

CDuiString CPaintManagerUI::GetExePath() { return GetInstancePath(); }
CDuiString CPaintManagerUI::GetCurrentPath() { return S().currentPath; }
// Falls back to the instance when no resource DLL has been set.
HINSTANCE CPaintManagerUI::GetResourceDll() { return S().resourceDll ? S().resourceDll : S().instance; }
const CDuiString& CPaintManagerUI::GetResourcePath() { return S().resourcePath; }
const CDuiString& CPaintManagerUI::GetResourceZip() { return S().resourceZip; }
bool CPaintManagerUI::IsCachedResourceZip() { return S().cachedZip; }
HANDLE CPaintManagerUI::GetResourceZipHandle() { return S().zipHandle; }
void CPaintManagerUI::SetInstance(HINSTANCE hInst) { S().instance = hInst; }
void CPaintManagerUI::SetCurrentPath(LPCTSTR pStrPath) { S().currentPath = pStrPath; }
void CPaintManagerUI::SetResourceDll(HINSTANCE hInst) { S().resourceDll = hInst; }

// A non-empty path always ends in a separator, so "skin" is stored as "skin\". Storing "skin\"
// again afterwards leaves resourceGeneration alone, and remembered misses stay valid. An empty
// path leaves names relative to the process's current folder.
void CPaintManagerUI::SetResourcePath(LPCTSTR pStrPath) {
    CDuiString path(pStrPath);
    if (!path.IsEmpty()) {
        TCHAR last = path[path.GetLength() - 1];
        if (last != u'\\' && last != u'/') path += u'\\';
    }
    if (S().resourcePath != path) ++S().resourceGeneration;
    S().resourcePath = path;
}

// The archive is opened from resourcePath as it stands at this call, so SetResourcePath must come
// first. A later path change does not reopen a cached archive. Without caching, LoadResource
// rebuilds the path on every read.
void CPaintManagerUI::SetResourceZip(LPCTSTR pstrZip, bool bCachedResourceZip) {
    Shared& s = S();
    // Setting the same name again without caching changes nothing. Asking for caching again always
    // reopens the archive.
    if (s.resourceZip == pstrZip && !bCachedResourceZip) return;
    if (s.zipHandle != nullptr) {
        zip_discard(s.zipHandle);
        s.zipHandle = nullptr;
        s.zipBytes.clear();
    }
    if (s.resourceZip != pstrZip) ++s.resourceGeneration;
    s.resourceZip = pstrZip;
    s.cachedZip = bCachedResourceZip;
    // If the archive cannot be opened, zipHandle stays null and LoadResource takes the uncached
    // path, which tries the archive on each read and falls back to the folder.
    if (bCachedResourceZip && !s.resourceZip.IsEmpty())
        s.zipHandle = OpenZip(std::u16string(s.resourcePath.GetData()) + s.resourceZip.GetData(), &s.zipBytes);
}

bool CPaintManagerUI::LoadResourceFile(LPCTSTR pstrName, std::vector<std::uint8_t>* data) {
    return LoadResource(pstrName, data, nullptr);
}

// Looks in one place only: the cached archive, or else the archive opened just for this read, or
// else the resource folder. The folder is used only when the archive cannot be opened at all. An
// entry missing from an open archive fails without trying the folder. *why is set on every return,
// and is empty on success.
bool detail::LoadResource(LPCTSTR pstrName, std::vector<std::uint8_t>* data, CDuiString* why) {
    CDuiString reason;
    if (why == nullptr) why = &reason;
    if (pstrName == nullptr || *pstrName == 0 || data == nullptr) {
        *why = _T("no file named");
        return false;
    }
    Shared& s = S();
    ++s.resourceReads;
    const std::u16string name = Normalized(pstrName);
    const CDuiString archive = s.resourcePath + s.resourceZip;
    if (!s.resourceZip.IsEmpty()) {
        if (s.zipHandle != nullptr) {
            const Read r = ReadZipEntry(s.zipHandle, name, data);
            *why = Reason(r, CDuiString(_T("the archive ")) + archive);
            return r == Read::Ok;
        }
        std::vector<std::uint8_t> bytes;
        zip_t* z = OpenZip(std::u16string(archive.GetData()), &bytes);
        if (z != nullptr) {
            const Read r = ReadZipEntry(z, name, data);
            zip_discard(z);
            *why = Reason(r, CDuiString(_T("the archive ")) + archive);
            return r == Read::Ok;
        }
        // No archive to read: the folder of the resources instead.
    }
    // Names are kept with '/' for archive lookups and turned back to '\' for the file system.
    std::u16string path = std::u16string(s.resourcePath.GetData()) + name;
    std::replace(path.begin(), path.end(), u'/', u'\\');
    const Read r = ReadWholeFile(path, data);
    CDuiString place = CDuiString(_T("the folder ")) + (s.resourcePath.IsEmpty() ? CDuiString(_T(".")) : s.resourcePath);
    if (!s.resourceZip.IsEmpty()) place += CDuiString(_T(" (the archive ")) + archive + _T(" cannot be opened)");
    *why = Reason(r, place);
    return r == Read::Ok;
}

// Follows pm's parent chain and refuses when this manager is on it. For example, if A already uses
// B, then B.UseParentResource(A) walks A and then B, finds itself and returns false; pm == this is
// refused the same way. A null pm clears the parent and returns true.
bool CPaintManagerUI::UseParentResource(CPaintManagerUI* pm) {
    for (CPaintManagerUI* p = pm; p != nullptr; p = p->m_impl->parentResource)
        if (p == this) return false;
    m_impl->parentResource = pm;
    return true;
}

CPaintManagerUI* CPaintManagerUI::GetParentResource() const { return m_impl->parentResource; }

DWORD CPaintManagerUI::GetDefaultDisabledColor() const { return m_impl->defaultDisabledColor; }
void CPaintManagerUI::SetDefaultDisabledColor(DWORD dwColor) { m_impl->defaultDisabledColor = dwColor; }
// Of the default colors, only the font color inherits from the parent resource. The disabled, link
// and selected colors are always this manager's own.
DWORD CPaintManagerUI::GetDefaultFontColor() const {
    if (m_impl->parentResource != nullptr && m_impl->defaultFontColor == 0xFF000000)
        return m_impl->parentResource->GetDefaultFontColor();
    return m_impl->defaultFontColor;
}
void CPaintManagerUI::SetDefaultFontColor(DWORD dwColor) { m_impl->defaultFontColor = dwColor; }
DWORD CPaintManagerUI::GetDefaultLinkFontColor() const { return m_impl->defaultLinkFontColor; }
DWORD CPaintManagerUI::GetDefaultSelectedBkColor() const { return m_impl->defaultSelectedBkColor; }
void CPaintManagerUI::SetDefaultSelectedBkColor(DWORD dwColor) { m_impl->defaultSelectedBkColor = dwColor; }

// --- fonts ----------------------------------------------------------------------------

namespace {

// A negative lfHeight asks GDI for a character height of size. The face name is cut to LF_FACESIZE
// - 1 characters, and lf is zero-initialised, so the name is always terminated.
HFONT MakeFont(LPCTSTR name, int size, bool bold, bool underline, bool italic) {
    LOGFONTW lf{};
    lf.lfHeight = -size;
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = italic ? 1 : 0;
    lf.lfUnderline = underline ? 1 : 0;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = ANTIALIASED_QUALITY;
    std::u16string face = name ? std::u16string(name) : std::u16string();
    if (face.size() >= LF_FACESIZE) face.resize(LF_FACESIZE - 1);
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    return ::CreateFontIndirectW(&lf);
}

}  // namespace

// Defers to the parent only while nothing at all has been set here. Otherwise the handle is
// created on first use, falling back to "DejaVu Sans" at 12 when no name was set, and is tagged -1
// in gdirender, as AddFont tags its handles with their id.
TFontInfo* CPaintManagerUI::GetDefaultFontInfo() {
    if (m_impl->parentResource != nullptr && m_impl->defaultFont.hFont == nullptr &&
        m_impl->defaultFont.sFontName.IsEmpty())
        return m_impl->parentResource->GetDefaultFontInfo();
    TFontInfo& f = m_impl->defaultFont;
    if (f.hFont == nullptr) {
        if (f.sFontName.IsEmpty()) {
            f.sFontName = _T("DejaVu Sans");
            f.iSize = 12;
        }
        f.hFont = MakeFont(f.sFontName, f.iSize, f.bBold, f.bUnderline, f.bItalic);
        if (f.hFont != nullptr) gdirender::SetFontIndex(f.hFont, -1);
    }
    return &f;
}

// The old handle is deleted before the fields are reset. If MakeFont fails, hFont stays null, and
// the name just set makes GetDefaultFontInfo try again with these values instead of going to the
// parent.
void CPaintManagerUI::SetDefaultFont(LPCTSTR pStrFontName, int nSize, bool bBold, bool bUnderline, bool bItalic) {
    TFontInfo& f = m_impl->defaultFont;
    if (f.hFont != nullptr) ::DeleteObject(f.hFont);
    f = TFontInfo{};
    f.sFontName = pStrFontName;
    f.iSize = nSize;
    f.bBold = bBold;
    f.bUnderline = bUnderline;
    f.bItalic = bItalic;
    f.hFont = MakeFont(pStrFontName, nSize, bBold, bUnderline, bItalic);
    if (f.hFont != nullptr) gdirender::SetFontIndex(f.hFont, -1);
}

DWORD CPaintManagerUI::GetCustomFontCount() const { return static_cast<DWORD>(m_impl->fonts.size()); }

// A font that cannot be created leaves any existing entry for id untouched. Replacing an id
// deletes the old handle, so callers must not keep using it.
HFONT CPaintManagerUI::AddFont(int id, LPCTSTR pStrFontName, int nSize, bool bBold, bool bUnderline, bool bItalic) {
    HFONT h = MakeFont(pStrFontName, nSize, bBold, bUnderline, bItalic);
    if (h == nullptr) return nullptr;
    auto it = m_impl->fonts.find(id);
    if (it != m_impl->fonts.end() && it->second.hFont != nullptr) ::DeleteObject(it->second.hFont);
    TFontInfo info;
    info.hFont = h;
    info.sFontName = pStrFontName;
    info.iSize = nSize;
    info.bBold = bBold;
    info.bUnderline = bUnderline;
    info.bItalic = bItalic;
    m_impl->fonts[id] = info;
    gdirender::SetFontIndex(h, id);
    return h;
}

HFONT CPaintManagerUI::GetFont(int index) { return GetFontInfo(index)->hFont; }

// A negative index always means the default font. An id missing here goes to the parent, and if
// the parent lacks it too, the answer is the parent's default font, not this window's.
TFontInfo* CPaintManagerUI::GetFontInfo(int index) {
    if (index >= 0) {
        auto it = m_impl->fonts.find(index);
        if (it != m_impl->fonts.end()) return &it->second;
        if (m_impl->parentResource != nullptr) return m_impl->parentResource->GetFontInfo(index);
    }
    return GetDefaultFontInfo();
}

// An unknown handle ends at a default font, following the same chain as the lookup by index.
TFontInfo* CPaintManagerUI::GetFontInfo(HFONT hFont) {
    for (auto& [id, f] : m_impl->fonts)
        if (f.hFont == hFont) return &f;
    if (m_impl->parentResource != nullptr) return m_impl->parentResource->GetFontInfo(hFont);
    return GetDefaultFontInfo();
}

void CPaintManagerUI::RemoveAllFonts() {
    for (auto& [id, f] : m_impl->fonts)
        if (f.hFont != nullptr) ::DeleteObject(f.hFont);
    m_impl->fonts.clear();
}

// --- images --------------------------------------------------------------------------

namespace {
// Four bytes per pixel, so a 100 x 50 image counts 20000 bytes.
std::size_t DecodedSize(const gdirender::Image& image) {
    return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

// The subtraction is clamped at the counter's value, so decodedBytes stops at zero instead of
// wrapping.
void FreeImage(CPaintManagerUI::Impl* m, gdirender::Image* image) {
    m->decodedBytes -= std::min(m->decodedBytes, DecodedSize(*image));
    gdirender::FreeImage(image);
}

// The normalised name, then '|' and the mask as eight hex digits. For example, "btn.png" with mask
// 0xFF00FF gives "btn.png|00FF00FF".
std::u16string ImageKey(LPCTSTR name, DWORD mask) {
    CDuiString m;
    m.Format(_T("|%08X"), mask);
    return Normalized(name) + m.GetData();
}
}  // namespace

const TImageInfo* CPaintManagerUI::GetImage(LPCTSTR bitmap) { return GetImageEx(bitmap, nullptr, 0); }

// Checks this window's cache, then tries to load unless the image is marked missing in the current
// resource generation, then asks the parent. An image found through the parent is cached in the
// parent, not here.
const TImageInfo* CPaintManagerUI::GetImageEx(LPCTSTR bitmap, LPCTSTR type, DWORD mask) {
    const std::u16string key = ImageKey(bitmap, mask);
    auto it = m_impl->images.find(key);
    if (it != m_impl->images.end()) return &it->second->info;
    auto missing = m_impl->missingImages.find(key);
    const bool knownMissing = missing != m_impl->missingImages.end() && missing->second == S().resourceGeneration;
    if (!knownMissing) {
        if (const TImageInfo* added = AddImage(bitmap, type, mask)) return added;
    }
    if (m_impl->parentResource != nullptr) return m_impl->parentResource->GetImageEx(bitmap, type, mask);
    return nullptr;
}

// The image is marked missing before anything is read, and the mark is erased only on success.
// Every failure therefore stops GetImageEx from retrying until the resource folder or archive
// changes or RemoveImage is called, and each failure replaces imageError.
const TImageInfo* CPaintManagerUI::AddImage(LPCTSTR bitmap, LPCTSTR type, DWORD mask) {
    const std::u16string key = ImageKey(bitmap, mask);
    // Until it loads, the image is remembered as missing.
    m_impl->missingImages[key] = S().resourceGeneration;
    std::vector<std::uint8_t> bytes;
    CDuiString why;
    const CDuiString file = bitmap != nullptr ? CDuiString(bitmap) : CDuiString();
    if (!LoadResource(bitmap, &bytes, &why)) {
        m_impl->imageError = file + _T(": ") + why;
        return nullptr;
    }
    // The size the header gives, against what the window's images may still
    // take, before anything is decoded.
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Checked only for data that starts with the PNG signature and is at least 24 bytes long.
    // Width and height are the big-endian words at offsets 16 and 20 of the IHDR chunk. For
    // example, 2048 x 2048 asks for 16 MiB against what is left of kDecodedImageBudget.
    if (bytes.size() >= 24 && std::equal(kPng, kPng + 8, bytes.begin())) {
        auto word = [&](std::size_t at) {
            return (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                   (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
        };
        const std::uint64_t width = word(16), height = word(20);
        if (width * height * 4 > kDecodedImageBudget - m_impl->decodedBytes) {
            m_impl->imageError.Format(_T(": %u x %u pixels would take the window's decoded images past %d MiB"),
                                      static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<int>(kDecodedImageBudget >> 20));
            m_impl->imageError = file + m_impl->imageError;
            return nullptr;
        }
    }
    auto entry = std::make_unique<ImageEntry>();
    if (!gdirender::DecodePng(bytes.data(), bytes.size(), mask, &entry->image)) {
        m_impl->imageError = file + _T(": not a PNG image that can be decoded");
        return nullptr;
    }
    m_impl->missingImages.erase(key);
    m_impl->decodedBytes += DecodedSize(entry->image);
    entry->info.hBitmap = entry->image.bitmap;
    entry->info.nX = entry->image.width;
    entry->info.nY = entry->image.height;
    entry->info.bAlpha = entry->image.alpha;
    entry->info.sResType = type;
    entry->info.dwMask = mask;
    const TImageInfo* info = &entry->info;
    // Replacing an entry under the same key frees its image first, and the assignment destroys the
    // old entry, so TImageInfo pointers handed out for it end with it.
    auto old = m_impl->images.find(key);
    if (old != m_impl->images.end()) FreeImage(m_impl, &old->second->image);
    m_impl->images[key] = std::move(entry);
    return info;
}

// Loads through GetImageEx first, then returns the gdirender::Image of the first manager on the
// parent chain that holds the key.
const void* CPaintManagerUI::GetDecodedImage(LPCTSTR bitmap, DWORD mask) {
    if (GetImageEx(bitmap, nullptr, mask) == nullptr) return nullptr;
    for (CPaintManagerUI* pm = this; pm != nullptr; pm = pm->m_impl->parentResource) {
        auto it = pm->m_impl->images.find(ImageKey(bitmap, mask));
        if (it != pm->m_impl->images.end()) return &it->second->image;
    }
    return nullptr;
}

// Removes the name under every mask and clears its missing marks, so the next GetImageEx reads the
// file again. The "|" in the prefix keeps "a.png" from matching "a.png2|…". Returns true only when
// a loaded image was freed; the parent is not touched.
bool CPaintManagerUI::RemoveImage(LPCTSTR bitmap) {
    bool removed = false;
    const std::u16string prefix = Normalized(bitmap) + u"|";
    for (auto it = m_impl->missingImages.begin(); it != m_impl->missingImages.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0)
            it = m_impl->missingImages.erase(it);
        else
            ++it;
    }
    for (auto it = m_impl->images.begin(); it != m_impl->images.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            FreeImage(m_impl, &it->second->image);
            it = m_impl->images.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

// Also forgets every missing mark, so all images are tried again on their next use.
void CPaintManagerUI::RemoveAllImages() {
    for (auto& [key, e] : m_impl->images) FreeImage(m_impl, &e->image);
    m_impl->images.clear();
    m_impl->missingImages.clear();
}

CDuiString CPaintManagerUI::GetLastImageError() const { return m_impl->imageError;
}

// --- default attributes ------------------------------------------------------------

void CPaintManagerUI::AddDefaultAttributeList(LPCTSTR pStrControlName, LPCTSTR pStrControlAttrList) {
    // A null control name is stored under the empty key, and a second list for the same name
    // replaces the first.
    m_impl->defaultAttributes[std::u16string(pStrControlName ? pStrControlName : u"")] = pStrControlAttrList;
}

// The pointer refers to the stored string and lasts until that entry is replaced or removed. A
// name missing here is looked up in the parent.
LPCTSTR CPaintManagerUI::GetDefaultAttributeList(LPCTSTR pStrControlName) const {
    auto it = m_impl->defaultAttributes.find(std::u16string(pStrControlName ? pStrControlName : u""));
    if (it != m_impl->defaultAttributes.end()) return it->second;
    if (m_impl->parentResource != nullptr) return m_impl->parentResource->GetDefaultAttributeList(pStrControlName);
    return nullptr;
}

// Removes only this window's list; a parent's list for the same name is then found again.
bool CPaintManagerUI::RemoveDefaultAttributeList(LPCTSTR pStrControlName) {
    return m_impl->defaultAttributes.erase(std::u16string(pStrControlName ? pStrControlName : u"")) > 0;
}

void CPaintManagerUI::RemoveAllDefaultAttributeList() { m_impl->defaultAttributes.clear(); }

// --- the tree -------------------------------------------------------------------------

bool CPaintManagerUI::AttachDialog(CControlUI* pControl) {
    // The old tree goes (its references first), then the new one waits for
    // its first layout.
    CControlUI* old = m_impl->root;
    // The references are cleared before the old tree is queued, so no later event reaches it.
    m_impl->focus = m_impl->hover = m_impl->click = m_impl->key = nullptr;
    RemoveAllTimers();
    m_impl->root = nullptr;
    if (old != nullptr) {
        // Inside a message, the old tree is deleted when the outermost MessageHandler returns, not
        // here. A handler that attaches a new dialog therefore never has its own control deleted
        // while it is still running.
        AddDelayedCleanup(old);
        if (m_impl->depth == 0) RunDelayedCleanup();
    }
    m_impl->root = pControl;
    m_impl->updateNeeded = true;
    m_impl->firstLayout = true;
    // The whole window is invalidated so that WM_PAINT runs the first layout and sends
    // "windowinit".
    if (m_impl->hwnd != nullptr) ::InvalidateRect(m_impl->hwnd, nullptr, FALSE);
    return InitControls(pControl);
}

CControlUI* CPaintManagerUI::MarkInit(CControlUI*, LPVOID) { return nullptr; }

// With no pParent given, the control keeps the parent it already has. Returns false only for a
// null control.
bool CPaintManagerUI::InitControls(CControlUI* pControl, CControlUI* pParent) {
    if (pControl == nullptr) return false;
    pControl->SetManager(this, pParent != nullptr ? pParent : pControl->GetParent(), true);
    return true;
}

// Drops every reference the manager holds into the subtree: the pressed control (releasing the
// capture), hover, key, focus and the subtree's timers. Queued notifications from it stay queued
// but lose their sender, and the Depth guard then delivers them to the notifiers only. The reaped
// set lets the message code notice the removal.
void CPaintManagerUI::ReapObjects(CControlUI* pControl) {
    if (pControl == nullptr) return;
    Impl& m = *m_impl;
    m.reaped.insert(pControl);
    if (InSubtree(m.click, pControl)) {
        m.click = nullptr;
        if (m.hwnd != nullptr && ::GetCapture() == m.hwnd) ::ReleaseCapture();
    }
    if (InSubtree(m.hover, pControl)) m.hover = nullptr;
    if (InSubtree(m.key, pControl)) m.key = nullptr;
    if (InSubtree(m.focus, pControl)) m.focus = nullptr;
    for (auto it = m.timers.begin(); it != m.timers.end();) {
        if (InSubtree(it->sender, pControl)) {
            if (m.hwnd != nullptr) ::KillTimer(m.hwnd, it->local);
            it = m.timers.erase(it);
        } else {
            ++it;
        }
    }
    for (TNotifyUI& n : m.asyncNotify)
        if (InSubtree(n.pSender, pControl)) n.pSender = nullptr;
}

void CPaintManagerUI::ReapAll(CControlUI* pControl) { ReapObjects(pControl); }

// The group is created on first use; a control already in it is refused with false.
bool CPaintManagerUI::AddOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl) {
    CDuiPtrArray& group = m_impl->optionGroups[std::u16string(pStrGroupName)];
    if (group.Find(pControl) >= 0) return false;
    group.Add(pControl);
    return true;
}

CDuiPtrArray* CPaintManagerUI::GetOptionGroup(LPCTSTR pStrGroupName) {
    auto it = m_impl->optionGroups.find(std::u16string(pStrGroupName));
    return it == m_impl->optionGroups.end() ? nullptr : &it->second;
}

// Removing the last member erases the group, so GetOptionGroup then returns null.
void CPaintManagerUI::RemoveOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl) {
    auto it = m_impl->optionGroups.find(std::u16string(pStrGroupName));
    if (it == m_impl->optionGroups.end()) return;
    int at = it->second.Find(pControl);
    if (at >= 0) it->second.Remove(at);
    if (it->second.IsEmpty()) m_impl->optionGroups.erase(it);
}

void CPaintManagerUI::RemoveAllOptionGroups() { m_impl->optionGroups.clear(); }

CControlUI* CPaintManagerUI::GetFocus() const { return m_impl->focus; }

// Focus is cleared before KILLFOCUS is sent, so a handler that calls SetFocus sees no focus; that
// event's pSender is the new control, which may be null. The new control is taken only if it
// belongs to this manager and is visible and enabled. For example, SetFocus on a disabled control
// leaves nothing focused.
void CPaintManagerUI::SetFocus(CControlUI* pControl) {
    Impl& m = *m_impl;
    if (pControl == m.focus) return;
    if (m.focus != nullptr) {
        TEventUI e;
        e.Type = UIEVENT_KILLFOCUS;
        e.pSender = pControl;
        e.dwTimestamp = ::GetTickCount();
        CControlUI* old = m.focus;
        m.focus = nullptr;
        old->Event(e);
    }
    if (pControl == nullptr || pControl->GetManager() != this || !pControl->IsVisible() || !pControl->IsEnabled())
        return;
    m.focus = pControl;
    TEventUI e;
    e.Type = UIEVENT_SETFOCUS;
    e.pSender = pControl;
    e.dwTimestamp = ::GetTickCount();
    pControl->Event(e);
}

void CPaintManagerUI::SetFocusNeeded(CControlUI* pControl) { SetFocus(pControl); }

// Calling again for the same control and id restarts that window timer with the new interval. A
// new pair takes the next window id, which is used up even when ::SetTimer fails. Without a
// window, nothing is started.
bool CPaintManagerUI::SetTimer(CControlUI* pControl, UINT nTimerID, UINT uElapse) {
    if (pControl == nullptr || m_impl->hwnd == nullptr) return false;
    for (TimerInfo& t : m_impl->timers)
        if (t.sender == pControl && t.id == nTimerID) return ::SetTimer(m_impl->hwnd, t.local, uElapse, nullptr) != 0;
    TimerInfo t{pControl, nTimerID, m_impl->nextTimer++};
    if (::SetTimer(m_impl->hwnd, t.local, uElapse, nullptr) == 0) return false;
    m_impl->timers.push_back(t);
    return true;
}

// Returns false when the pair has no timer.
bool CPaintManagerUI::KillTimer(CControlUI* pControl, UINT nTimerID) {
    for (auto it = m_impl->timers.begin(); it != m_impl->timers.end(); ++it) {
        if (it->sender != pControl || it->id != nTimerID) continue;
        if (m_impl->hwnd != nullptr) ::KillTimer(m_impl->hwnd, it->local);
        m_impl->timers.erase(it);
        return true;
    }
    return false;
}

// Kills every timer of the control, whatever its id.
void CPaintManagerUI::KillTimer(CControlUI* pControl) {
    for (auto it = m_impl->timers.begin(); it != m_impl->timers.end();) {
        if (it->sender == pControl) {
            if (m_impl->hwnd != nullptr) ::KillTimer(m_impl->hwnd, it->local);
            it = m_impl->timers.erase(it);
        } else {
            ++it;
        }
    }
}

// The window timers are killed only while hwnd is known; the list is cleared in either case.
void CPaintManagerUI::RemoveAllTimers() {
    for (TimerInfo& t : m_impl->timers)
        if (m_impl->hwnd != nullptr) ::KillTimer(m_impl->hwnd, t.local);
    m_impl->timers.clear();
}

void CPaintManagerUI::SetCapture() {
    if (m_impl->hwnd != nullptr) ::SetCapture(m_impl->hwnd);
}
void CPaintManagerUI::ReleaseCapture() { ::ReleaseCapture(); }
// True only when this window holds the capture, not another window of the process.
bool CPaintManagerUI::IsCaptured() { return m_impl->hwnd != nullptr && ::GetCapture() == m_impl->hwnd; }

bool CPaintManagerUI::AddNotifier(INotifyUI* pControl) {
    return AddOnce(m_impl->notifiers, pControl);
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* pControl) {
    return RemoveOne(m_impl->notifiers, pControl);
}

// An async message gets its mouse position and time now and is posted WM_NULL, so that some
// message arrives and the Depth guard delivers it. A sync message goes to the sender's OnNotify
// first, then to a copy of the notifiers, so a notifier added during delivery first hears the next
// message.
void CPaintManagerUI::SendNotify(TNotifyUI& Msg, bool bAsync) {
    Msg.ptMouse = m_impl->lastMouse;
    Msg.dwTimestamp = ::GetTickCount();
    if (bAsync) {
        m_impl->asyncNotify.push_back(Msg);
        if (m_impl->hwnd != nullptr) ::PostMessageW(m_impl->hwnd, WM_NULL, 0, 0);
        return;
    }
    if (Msg.pSender != nullptr) Msg.pSender->OnNotify(&Msg);
    const std::vector<INotifyUI*> notifiers = m_impl->notifiers;
    for (INotifyUI* n : notifiers) {
        // A notifier taken away by an earlier one hears nothing more.
        auto& live = m_impl->notifiers;
        if (std::find(live.begin(), live.end(), n) == live.end()) continue;
        n->Notify(Msg);
    }
}

// Fills a TNotifyUI from the arguments and sends it as the overload above does.
void CPaintManagerUI::SendNotify(CControlUI* pControl, LPCTSTR pstrMessage, WPARAM wParam, LPARAM lParam,
                                 bool bAsync) {
    TNotifyUI msg;
    msg.pSender = pControl;
    msg.sType = pstrMessage;
    msg.wParam = wParam;
    msg.lParam = lParam;
    SendNotify(msg, bAsync);
}

// Pre-filters see messages in TranslateMessage and PreMessageHandler, before MessageHandler runs.
bool CPaintManagerUI::AddPreMessageFilter(IMessageFilterUI* pFilter) {
    return AddOnce(m_impl->preFilters, pFilter);
}

bool CPaintManagerUI::RemovePreMessageFilter(IMessageFilterUI* pFilter) {
    return RemoveOne(m_impl->preFilters, pFilter);
}

// These filters run at the start of MessageHandler, in the order they were added.
bool CPaintManagerUI::AddMessageFilter(IMessageFilterUI* pFilter) {
    return AddOnce(m_impl->filters, pFilter);
}

bool CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* pFilter) {
    return RemoveOne(m_impl->filters, pFilter);
}

// Reaps the subtree and detaches it through SetManager(this, nullptr, false) before queueing it. A
// control is queued once however often it is passed.
bool CPaintManagerUI::AddDelayedCleanup(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    ReapObjects(pControl);
    pControl->SetManager(this, nullptr, false);
    AddOnce(m_impl->delayedCleanup, pControl);
    return true;
}

// Each pass deletes a list swapped out first, so controls queued by those deletions land in a
// fresh list, and the loop runs until none are left. Clearing reaped afterwards limits it to the
// message being handled.
void CPaintManagerUI::RunDelayedCleanup() {
    while (!m_impl->delayedCleanup.empty()) {
        std::vector<CControlUI*> list;
        list.swap(m_impl->delayedCleanup);
        for (CControlUI* c : list) delete c;
    }
    m_impl->reaped.clear();
}

CControlUI* CPaintManagerUI::GetRoot() const { return m_impl->root; }

// Accepts the first control the search reaches. The flags UIFIND_VISIBLE, UIFIND_HITTEST and
// UIFIND_TOP_FIRST decide which control that is.
CControlUI* CPaintManagerUI::FindControlFromPoint(CControlUI* pThis, LPVOID) { return pThis; }

// Matches when the control's name equals the string passed as pData.
CControlUI* CPaintManagerUI::FindControlFromName(CControlUI* pThis, LPVOID pData) {
    return Equal(pThis->GetName(), static_cast<LPCTSTR>(pData)) ? pThis : nullptr;
}

CControlUI* CPaintManagerUI::FindControlFromCount(CControlUI*, LPVOID) { return nullptr; }
CControlUI* CPaintManagerUI::FindControlsFromUpdate(CControlUI*, LPVOID) { return nullptr; }

// The topmost visible control under pt, or null when no tree is attached.
CControlUI* CPaintManagerUI::FindControl(POINT pt) const {
    if (m_impl->root == nullptr) return nullptr;
    return m_impl->root->FindControl(FindControlFromPoint, &pt, UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

// Searches the whole tree, testing each control before its children; a null name finds nothing.
CControlUI* CPaintManagerUI::FindControl(LPCTSTR pstrName) const {
    if (m_impl->root == nullptr || pstrName == nullptr) return nullptr;
    return m_impl->root->FindControl(FindControlFromName, const_cast<TCHAR*>(pstrName), UIFIND_ALL | UIFIND_ME_FIRST);
}

// A null pParent means the root, so this acts like FindControl(pt).
CControlUI* CPaintManagerUI::FindSubControlByPoint(CControlUI* pParent, POINT pt) const {
    if (pParent == nullptr) pParent = m_impl->root;
    if (pParent == nullptr) return nullptr;
    return pParent->FindControl(FindControlFromPoint, &pt, UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* pParent, LPCTSTR pstrName) const {
    if (pParent == nullptr) pParent = m_impl->root;
    if (pParent == nullptr || pstrName == nullptr) return nullptr;
    return pParent->FindControl(FindControlFromName, const_cast<TCHAR*>(pstrName), UIFIND_ALL | UIFIND_ME_FIRST);
}

// --- the message loop ----------------------------------------------------------------

void CPaintManagerUI::MessageLoop() {
    MSG msg{};
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!CPaintManagerUI::TranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

// Climbs from the message's window through its child-window parents to the nearest window with a
// manager; if several managers share that window, the last one listed wins. Only that manager's
// pre-filters run, and the first that sets handled consumes the message, which MessageLoop then
// neither translates nor dispatches.
bool CPaintManagerUI::TranslateMessage(const LPMSG pMsg) {
    if (pMsg == nullptr) return false;
    for (HWND h = pMsg->hwnd; h != nullptr;) {
        CPaintManagerUI* pm = nullptr;
        for (CPaintManagerUI* m : S().managers)
            if (m->m_impl->hwnd == h) pm = m;
        if (pm != nullptr) {
            const std::vector<IMessageFilterUI*> filters = pm->m_impl->preFilters;
            for (IMessageFilterUI* f : filters) {
                bool handled = false;
                f->MessageHandler(pMsg->message, pMsg->wParam, pMsg->lParam, handled);
                if (handled) return true;
            }
            return false;
        }
        // Only a child window's keys belong to the window it sits in.
        if ((::GetWindowLongW(h, GWL_STYLE) & WS_CHILD) == 0) break;
        h = ::GetParent(h);
    }
    return false;
}

// Drops the cached archive and clears its name. If the name was non-empty, the resource generation
// moves on, so remembered misses are tried again.
void CPaintManagerUI::Term() {
    SetResourceZip(_T(""), false);
}

// Runs the pre-filters on a copy of the list, so a filter may remove itself. The first that
// handles the message sets lRes and ends the search.
bool CPaintManagerUI::PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes) {
    for (IMessageFilterUI* f : std::vector<IMessageFilterUI*>(m_impl->preFilters)) {
        bool handled = false;
        LRESULT r = f->MessageHandler(uMsg, wParam, lParam, handled);
        if (handled) {
            lRes = r;
            return true;
        }
    }
    return false;
}

// The first call only turns recording on and returns nothing. Each later call returns the
// rectangles invalidated since the call before it, already clipped to the client area.
std::vector<RECT> CPaintManagerUI::TakeInvalidatedRects() {
    m_impl->recordInvalidated = true;
    std::vector<RECT> out;
    out.swap(m_impl->invalidated);
    return out;
}

std::vector<RECT> CPaintManagerUI::InvalidRegion() const { return m_impl->invalid; }

// The clip keeps a control that paints past rcPaint from drawing outside it. SaveDC and RestoreDC
// give the caller its DC back unchanged.
void CPaintManagerUI::PaintRegion(HDC hDC, const RECT& rcPaint) {
    if (hDC == nullptr || m_impl->root == nullptr) return;
    const int saved = ::SaveDC(hDC);
    ::IntersectClipRect(hDC, rcPaint.left, rcPaint.top, rcPaint.right, rcPaint.bottom);
    m_impl->root->DoPaint(hDC, rcPaint);
    ::RestoreDC(hDC, saved);
}

// A manager without a window handles nothing. Otherwise the filters run first, and one that
// handles the message ends it with its result. Returning false leaves the message to default
// processing.
bool CPaintManagerUI::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes) {
    Impl& m = *m_impl;
    if (m.hwnd == nullptr) return false;
    // Runs on every return path, including a filter's. When the outermost call ends, it delivers
    // queued notifications until none are left, because delivering may queue more, and then
    // deletes the controls that were removed. Each queued notification goes to a copy of the
    // notifier list taken just before it.
    struct Depth {
        CPaintManagerUI* pm;
        explicit Depth(CPaintManagerUI* p) : pm(p) { ++pm->m_impl->depth; }
        ~Depth() {
            if (--pm->m_impl->depth != 0) return;
            // The end of the message: notifications sent for later, then
            // the controls removed while it was handled.
            while (!pm->m_impl->asyncNotify.empty()) {
                std::vector<TNotifyUI> list;
                list.swap(pm->m_impl->asyncNotify);
                for (TNotifyUI& n : list) {
                    if (n.pSender != nullptr) n.pSender->OnNotify(&n);
                    for (INotifyUI* x : std::vector<INotifyUI*>(pm->m_impl->notifiers)) x->Notify(n);
                }
            }
            pm->RunDelayedCleanup();
        }
    } depth(this);

    for (IMessageFilterUI* f : std::vector<IMessageFilterUI*>(m.filters)) {
        bool handled = false;
        LRESULT r = f->MessageHandler(uMsg, wParam, lParam, handled);
        if (handled) {
            lRes = r;
            return true;
        }
    }

    TEventUI event;
    event.dwTimestamp = ::GetTickCount();
    switch (uMsg) {
    case WM_ERASEBKGND:
        lRes = 1;
        return true;
    case WM_PAINT: {
        // Lay out when asked to; the first layout of an attached tree is
        // followed by "windowinit" (which may ask for another layout).
        for (int round = 0; round < 8 && m.updateNeeded && m.root != nullptr; ++round) {
            m.updateNeeded = false;
            RECT client{};
            ::GetClientRect(m.hwnd, &client);
            m.root->SetPos(client, true);
            if (m.firstLayout) {
                m.firstLayout = false;
                SendNotify(m.root, _T("windowinit"));
            }
        }
        PAINTSTRUCT ps{};
        HDC dc = ::BeginPaint(m.hwnd, &ps);
        std::vector<RECT> region;
        region.swap(m.invalid);
        // Rectangles reach invalid only through Invalidate. Invalidation from AttachDialog,
        // WM_SIZE or the system leaves it empty, and the area BeginPaint reports is painted
        // instead.
        if (region.empty() && !RectEmpty(ps.rcPaint)) region.push_back(ps.rcPaint);
        for (const RECT& r : region) PaintRegion(dc, r);
        ::EndPaint(m.hwnd, &ps);
        lRes = 0;
        return true;
    }
    // The root is asked to update and the whole window repaints with a new layout. Returning false
    // leaves the message to default processing.
    case WM_SIZE:
        if (m.root != nullptr) m.root->NeedUpdate();
        m.updateNeeded = true;
        ::InvalidateRect(m.hwnd, nullptr, FALSE);
        return false;
    case WM_TIMER:
        // Looks through a copy of the list, since the handler may kill timers; only the first
        // match is handled. A timer id this manager did not give returns false.
        for (const TimerInfo& t : std::vector<TimerInfo>(m.timers)) {
            if (t.local != wParam) continue;
            event.Type = UIEVENT_TIMER;
            event.pSender = t.sender;
            event.wParam = t.id;
            event.lParam = lParam;
            event.ptMouse = m.lastMouse;
            t.sender->Event(event);
            return true;
        }
        return false;
    case WM_MOUSEMOVE: {
        // Asks for WM_MOUSELEAVE, which must be requested again after each leave.
        TRACKMOUSEEVENT tme{sizeof(TRACKMOUSEEVENT), TME_LEAVE, m.hwnd, HOVER_DEFAULT};
        ::TrackMouseEvent(&tme);
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        m.lastMouse = pt;
        CControlUI* newHover = FindControl(pt);
        event.ptMouse = pt;
        event.wParam = wParam;
        event.lParam = lParam;
        event.wKeyState = static_cast<WORD>(wParam);
        // The leave goes out before the enter. A handler that removed the new control (it is then
        // in reaped) keeps it from getting the enter and the move.
        if (newHover != m.hover && m.hover != nullptr) {
            CControlUI* old = m.hover;
            m.hover = nullptr;
            event.Type = UIEVENT_MOUSELEAVE;
            event.pSender = old;
            old->Event(event);
            if (m.reaped.count(newHover) != 0) newHover = nullptr;
        }
        if (newHover != m.hover && newHover != nullptr) {
            m.hover = newHover;
            event.Type = UIEVENT_MOUSEENTER;
            event.pSender = newHover;
            newHover->Event(event);
            if (m.reaped.count(newHover) != 0) newHover = nullptr;
        }
        event.Type = UIEVENT_MOUSEMOVE;
        // While a control is pressed, it gets every move even when the pointer is over another
        // control or outside the window.
        if (m.click != nullptr) {
            event.pSender = m.click;
            m.click->Event(event);
        } else if (newHover != nullptr) {
            event.pSender = newHover;
            newHover->Event(event);
        }
        return false;
    }
    // While this window holds the capture, a press is under way, so hover is kept.
    case WM_MOUSELEAVE:
        if (::GetCapture() == m.hwnd) return false;
        if (m.hover != nullptr) {
            CControlUI* old = m.hover;
            m.hover = nullptr;
            event.Type = UIEVENT_MOUSELEAVE;
            event.pSender = old;
            event.ptMouse = m.lastMouse;
            old->Event(event);
        }
        return false;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        m.lastMouse = pt;
        CControlUI* c = FindControl(pt);
        // A press outside the focused control takes the keyboard from it (an
        // edit ends its editing), to the pressed control where that takes it.
        const bool takesFocus = c != nullptr && c->GetManager() == this && (c->GetControlFlags() & UIFLAG_TABSTOP) != 0;
        // Focus is taken away only when the pressed control cannot take focus and lies outside the
        // focused control's subtree. For example, pressing a label while an edit has focus ends
        // the editing, while pressing inside the edit's own subtree does not.
        if (!takesFocus && m.focus != nullptr && !InSubtree(c, m.focus)) {
            SetFocus(nullptr);
            if (c != nullptr && m.reaped.count(c) != 0) return false;
        }
        // A press on no control, or on one owned by another manager, gets no event and sets no
        // pressed control.
        if (c == nullptr || c->GetManager() != this) return false;
        if (takesFocus) {
            SetFocus(c);
            if (m.reaped.count(c) != 0) return false;
        }
        // The capture makes the button-up come here even when it happens outside the window.
        m.click = c;
        ::SetCapture(m.hwnd);
        event.Type = uMsg == WM_LBUTTONDOWN ? UIEVENT_BUTTONDOWN : UIEVENT_DBLCLICK;
        event.pSender = c;
        event.ptMouse = pt;
        event.wParam = wParam;
        event.lParam = lParam;
        event.wKeyState = static_cast<WORD>(wParam);
        c->Event(event);
        return false;
    }
    case WM_LBUTTONUP: {
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        m.lastMouse = pt;
        // A release with no press recorded here is ignored.
        if (m.click == nullptr) return false;
        CControlUI* c = m.click;
        ::ReleaseCapture();
        event.Type = UIEVENT_BUTTONUP;
        event.pSender = c;
        event.ptMouse = pt;
        event.wParam = wParam;
        event.lParam = lParam;
        event.wKeyState = static_cast<WORD>(wParam);
        // The pressed control is cleared before the event, so its handler already sees none.
        m.click = nullptr;
        c->Event(event);
        return false;
    }
    // The right button neither moves focus nor captures the mouse.
    case WM_RBUTTONDOWN: {
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        m.lastMouse = pt;
        CControlUI* c = FindControl(pt);
        if (c == nullptr || c->GetManager() != this) return false;
        event.Type = UIEVENT_RBUTTONDOWN;
        event.pSender = c;
        event.ptMouse = pt;
        event.wParam = wParam;
        event.lParam = lParam;
        event.wKeyState = static_cast<WORD>(wParam);
        c->Event(event);
        return false;
    }
    // Goes to the control under the last mouse move, not to the one under the position in lParam.
    case WM_CONTEXTMENU: {
        if (m.hover == nullptr) return false;
        event.Type = UIEVENT_CONTEXTMENU;
        event.pSender = m.hover;
        event.ptMouse = m.lastMouse;
        event.wParam = wParam;
        event.lParam = lParam;
        m.hover->Event(event);
        return false;
    }
    // Wheel coordinates arrive in screen space. The event's wParam is 1 for turning toward the
    // user (negative delta) and 0 otherwise; for example, a delta of -120 gives 1.
    case WM_MOUSEWHEEL: {
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ::ScreenToClient(m.hwnd, &pt);
        CControlUI* c = FindControl(pt);
        if (c == nullptr || c->GetManager() != this) return false;
        const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
        event.Type = UIEVENT_SCROLLWHEEL;
        event.pSender = c;
        event.ptMouse = pt;
        event.wParam = delta < 0 ? 1 : 0;
        event.lParam = lParam;
        event.wKeyState = KeyState();
        c->Event(event);
        lRes = 0;
        return true;
    }
    // Only when no window holds the capture and the pointer is in the client area. The message
    // carries no position, so the cursor's position is read.
    case WM_SETCURSOR: {
        if (::GetCapture() != nullptr || LOWORD(lParam) != HTCLIENT) return false;
        POINT pt{};
        ::GetCursorPos(&pt);
        ::ScreenToClient(m.hwnd, &pt);
        CControlUI* c = FindControl(pt);
        if (c == nullptr) return false;
        event.Type = UIEVENT_SETCURSOR;
        event.pSender = c;
        event.ptMouse = pt;
        event.wParam = wParam;
        event.lParam = lParam;
        c->Event(event);
        lRes = TRUE;
        return true;
    }
    case WM_CAPTURECHANGED: {
        // Another window took the mouse (a combo's drop-down list): the
        // press that began here is over, and the moves go to the hover again.
        // (A capture merely released keeps the pressed control, which sees
        // the next move without the button and ends what it was doing.)
        const HWND taker = reinterpret_cast<HWND>(lParam);
        // A null taker means the capture was only released.
        if (taker != nullptr && taker != m.hwnd) m.click = nullptr;
        return false;
    }
    // The window's focus change is passed to the focused control; m.focus itself stays as it is.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        if (m.focus != nullptr) {
            event.Type = uMsg == WM_SETFOCUS ? UIEVENT_SETFOCUS : UIEVENT_KILLFOCUS;
            event.pSender = m.focus;
            event.ptMouse = m.lastMouse;
            m.focus->Event(event);
        }
        return false;
    case WM_KEYDOWN:
    case WM_KEYUP:
    // The focused control gets the key event and becomes m.key. With nothing focused, the key is
    // left to default processing.
    case WM_CHAR: {
        if (m.focus == nullptr) return false;
        event.Type = uMsg == WM_KEYDOWN ? UIEVENT_KEYDOWN : (uMsg == WM_KEYUP ? UIEVENT_KEYUP : UIEVENT_CHAR);
        event.pSender = m.focus;
        event.chKey = static_cast<TCHAR>(wParam);
        event.ptMouse = m.lastMouse;
        event.wParam = wParam;
        event.lParam = lParam;
        event.wKeyState = KeyState();
        m.key = m.focus;
        m.focus->Event(event);
        return false;
    }
    default:
        return false;
    }
}

}  // namespace DuiLib

namespace uisim {

// Lets tests see how many resource reads have been made, for example to confirm that a remembered
// miss is not read again.
std::size_t ResourceReads() { return DuiLib::S().resourceReads; }

}  // namespace uisim
