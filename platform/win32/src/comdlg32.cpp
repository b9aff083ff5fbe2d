// comdlg32 of the stand-in: the open and save dialogs. The test's script
// (win32sim/shell.h) answers each dialog in turn, and what the program gave
// the dialog is kept for the test. With no answer in the script and a display
// in use the dialog is a window of the shell's own for the user: the folder's
// subfolders and the files of the filter in use, a name field, OK and Cancel,
// run modal over its owner; without a display it is cancelled.
#include "win32_private.h"
#include "win32sim/shell.h"
#include "shell_windows.h"

#include <commdlg.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

using namespace win32impl;

namespace {

struct DialogState {
    std::mutex lock;
    // Each dialog call takes the front answer: a path is chosen, an empty entry is a cancel.
    std::deque<std::optional<std::u16string>> answers;  // empty: cancel
    // One record per dialog call, in call order.
    std::vector<win32sim::FileDialogCall> calls;
    std::optional<win32sim::FileDialogView> shown;  // the dialog on the display
};

DialogState& D() {
    static auto* d = new DialogState;
    return *d;
}

// Per thread: reset by each dialog call on it and read by CommDlgExtendedError.
thread_local DWORD t_lastError = 0;

// The filter's pairs: texts up to the first empty one, their zeros kept.
std::u16string FilterText(LPCWSTR filter) {
    // "Text\0*.txt\0All\0*.*\0\0" gives the same units up to and including the last single zero,
    // without the final one.
    std::u16string out;
    if (filter == nullptr) return out;
    for (const WCHAR* p = filter; *p != 0;) {
        const std::u16string part = FromWide(p);
        out += part;
        out.push_back(0);
        p += part.size() + 1;
    }
    return out;
}

// The path with the default extension when its name has none.
std::u16string WithDefaultExtension(std::u16string path, LPCWSTR defaultExtension) {
    // A dot counts only after the last separator: "C:\v1.2\report" with "txt" becomes
    // "C:\v1.2\report.txt", while "a.b" is kept as it is.
    const std::size_t slash = path.find_last_of(u"\\/");
    const std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of(u'.');
    if ((dot == std::u16string::npos || dot < nameStart) && defaultExtension != nullptr && *defaultExtension != 0) {
        path.push_back(u'.');
        path += FromWide(defaultExtension);
    }
    return path;
}

// The chosen path into the program's buffer, as the dialog returns it.
BOOL Answer(LPOPENFILENAMEW ofn, const std::u16string& chosen) {
    const std::u16string path = WithDefaultExtension(chosen, ofn->lpstrDefExt);
    const std::size_t slash = path.find_last_of(u"\\/");
    const std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of(u'.');
    // A 20-unit path with nMaxFile 10 puts 21 at [0] and a zero at [1].
    if (path.size() + 1 > ofn->nMaxFile) {
        // The characters needed, in the first two of the buffer.
        const auto needed = static_cast<WORD>(path.size() + 1);
        ofn->lpstrFile[0] = static_cast<WCHAR>(needed);
        if (ofn->nMaxFile > 1) ofn->lpstrFile[1] = 0;
        t_lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::copy(path.begin(), path.end(), ofn->lpstrFile);
    ofn->lpstrFile[path.size()] = 0;
    // Offsets index into the returned path: "C:\docs\a.txt" gives 8 and 10; a name without an
    // extension gets the index of the terminating zero.
    ofn->nFileOffset = static_cast<WORD>(nameStart);
    ofn->nFileExtension = static_cast<WORD>(dot == std::u16string::npos || dot < nameStart ? path.size() : dot + 1);
    return TRUE;
}

// --- the dialog on a display ------------------------------------------------------

constexpr const char16_t* kDialogClass = u"NembraShellFileDialog";
constexpr int kDialogWidth = 480;
constexpr int kDialogHeight = 372;
constexpr int kRowHeight = 18;
constexpr int kListTop = 52;
constexpr int kListRows = 12;
constexpr int kMargin = 10;

// A name against one pattern of a filter ("*.cfj4", "*.*"), without case.
bool Matches(const std::u16string& name, std::size_t n, const std::u16string& pattern, std::size_t p) {
    // Walks pattern and name together; '?' takes any one unit, and other units compare with ASCII
    // case folded.
    for (; p < pattern.size(); ++p, ++n) {
        if (pattern[p] == u'*') {
            // "*.*" takes names without an extension too, as on Windows.
            if (pattern.compare(p, std::u16string::npos, u"*.*") == 0) return true;
            // A star tries every remaining split of the name, shortest first, including the empty
            // one: "*.TXT" against "notes.txt" succeeds at k = 5.
            for (std::size_t k = n; k <= name.size(); ++k)
                if (Matches(name, k, pattern, p + 1)) return true;
            return false;
        }
        if (n >= name.size()) return false;
        if (pattern[p] != u'?' && shellwin::AsciiLower(pattern[p]) != shellwin::AsciiLower(name[n])) return false;
    }
    // The pattern is used up, so the name must be too.
    return n == name.size();
}

// The name against a filter's patterns ("*.a;*.b"); an empty filter takes all.
bool MatchesFilter(const std::u16string& name, const std::u16string& patterns) {
    if (patterns.empty()) return true;
    std::size_t from = 0;
    // The <= reads the piece after a final ';'; empty pieces are skipped.
    while (from <= patterns.size()) {
        std::size_t end = patterns.find(u';', from);
        if (end == std::u16string::npos) end = patterns.size();
        std::u16string one = patterns.substr(from, end - from);
        while (!one.empty() && one.front() == u' ') one.erase(one.begin());
        if (!one.empty() && Matches(name, 0, one, 0)) return true;
        from = end + 1;
    }
    return false;
}

struct Filter {
    std::u16string description;
    std::u16string patterns;
};

std::vector<Filter> Filters(LPCWSTR filter) {
    std::vector<Filter> out;
    if (filter == nullptr) return out;
    // Descriptions and patterns alternate; a description with no pattern text after it ends the
    // list.
    for (const WCHAR* p = filter; *p != 0;) {
        Filter f;
        f.description = FromWide(p);
        p += f.description.size() + 1;
        if (*p == 0) break;
        f.patterns = FromWide(p);
        p += f.patterns.size() + 1;
        out.push_back(f);
    }
    return out;
}

bool IsFolder(const std::u16string& windowsPath) {
    const std::string host = HostPath(windowsPath);
    struct stat st {};
    // A path HostPath cannot map counts as neither folder nor file.
    return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::u16string& windowsPath) {
    const std::string host = HostPath(windowsPath);
    struct stat st {};
    return !host.empty() && stat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::u16string Joined(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty()) return name;
    // A root such as "C:\" already ends in a backslash, so none is doubled.
    return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

std::u16string ParentOf(const std::u16string& folder) {
    // "C:\docs\x" gives "C:\docs", "C:\docs" gives "C:\", and "C:\" stays itself.
    const std::size_t slash = folder.find_last_of(u'\\');
    if (slash == std::u16string::npos) return folder;
    if (slash <= 2) return folder.substr(0, 3);  // "C:\"
    return folder.substr(0, slash);
}

bool IsAbsolute(const std::u16string& name) {
    // A drive letter or a leading backslash; any other name is taken relative to the folder shown.
    return (name.size() >= 2 && name[1] == u':') || (!name.empty() && name[0] == u'\\');
}

class FileDialog : shellwin::ModalWindow<FileDialog> {
public:
    // nFilterIndex counts from 1 with 0 meaning the first filter, and is clamped: index 5 with two
    // filters picks the second.
    FileDialog(LPOPENFILENAMEW ofn, bool save) : ofn_(ofn), save_(save), filters_(Filters(ofn->lpstrFilter)) {
        if (!filters_.empty())
            filter_ = std::min<std::size_t>(ofn->nFilterIndex == 0 ? 0 : ofn->nFilterIndex - 1, filters_.size() - 1);
        // The name the program put in the buffer, its folder the one shown.
        std::u16string initial;
        for (DWORD i = 0; i < ofn->nMaxFile && ofn->lpstrFile[i] != 0; ++i) initial.push_back(ofn->lpstrFile[i]);
        const std::size_t slash = initial.find_last_of(u'\\');
        // A slash at index 2 means a drive root, kept with its backslash; when the named folder is
        // missing, the whole buffer becomes the name.
        if (slash != std::u16string::npos && IsFolder(initial.substr(0, slash == 2 ? 3 : slash))) {
            folder_ = initial.substr(0, slash == 2 ? 3 : slash);
            name_ = initial.substr(slash + 1);
        } else {
            name_ = initial;
            const std::u16string given = FromWide(ofn->lpstrInitialDir);
            if (!given.empty() && IsFolder(given)) {
                folder_ = given;
            } else {
                folder_ = u"C:\\";
            }
        }
        while (folder_.size() > 3 && folder_.back() == u'\\') folder_.pop_back();
        // Listed last, once the folder and filter are settled.
        List();
    }

    // Shows the dialog and runs it until the user answers: the chosen path,
    // or nothing for Cancel.
    std::optional<std::u16string> Run() {
        const SIZE screen = shellwin::DisplaySize();
        const std::u16string title =
            ofn_->lpstrTitle != nullptr && *ofn_->lpstrTitle != 0 ? FromWide(ofn_->lpstrTitle) : (save_ ? u"Save As" : u"Open");
        title_ = title;
        // Centred on the display, clamped to 0 when the display is smaller than the dialog.
        const int left = std::max(0, static_cast<int>(screen.cx - kDialogWidth) / 2);
        const int top = std::max(0, static_cast<int>(screen.cy - kDialogHeight) / 2);
        if (!Create(kDialogClass, CS_DBLCLKS, 0, title.c_str(), RECT{left, top, left + kDialogWidth, top + kDialogHeight},
                    ofn_->hwndOwner))
            return std::nullopt;
        // Returns once Answered is true; Finish is what sets it.
        RunModal(ofn_->hwndOwner);
        return done_ ? chosen_ : std::nullopt;
    }

    // Counts from 1 again, as the program's field does; 0 when there are no filters.
    DWORD FilterIndex() const { return filters_.empty() ? 0 : static_cast<DWORD>(filter_ + 1); }

private:
    friend class shellwin::ModalWindow<FileDialog>;

    bool Answered() const { return done_; }

    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) {
        // The halves are signed 16-bit values, so a point left of or above the client area stays
        // negative.
        const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        switch (message) {
        case WM_LBUTTONDOWN:
            Press(at, false);
            return 0;
        case WM_LBUTTONDBLCLK:
            Press(at, true);
            return 0;
        case WM_MOUSEWHEEL:
            // The wheel turned away from the user scrolls back three rows; toward the user,
            // forward three.
            Scroll(GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? -3 : 3);
            return 0;
        case WM_KEYDOWN:
            if (wParam == VK_RETURN) Accept();
            else if (wParam == VK_ESCAPE) Finish(std::nullopt);
            else if (wParam == VK_BACK && !name_.empty()) Edit(name_.substr(0, name_.size() - 1));
            return 0;
        case WM_CHAR:
            // Control characters and DEL are dropped; every other unit is appended to the name.
            if (wParam >= 0x20 && wParam != 0x7F) Edit(name_ + static_cast<char16_t>(wParam));
            return 0;
        case WM_CLOSE:
            Finish(std::nullopt);
            return 0;
        default:
            return DefWindowProcW(window_, message, wParam, lParam);
        }
    }

    // The layout, client coordinates.
    static RECT ListRect() { return RECT{kMargin, kListTop, kDialogWidth - kMargin, kListTop + kListRows * kRowHeight}; }
    // Fixed client rectangles; Press hit-tests them and Publish hands them to the test.
    static RECT FilterRect() { return RECT{96, 276, kDialogWidth - kMargin, 296}; }
    static RECT NameRect() { return RECT{96, 302, kDialogWidth - kMargin, 322}; }
    static RECT OkRect() { return RECT{kDialogWidth - 180, 334, kDialogWidth - 100, 360}; }
    static RECT CancelRect() { return RECT{kDialogWidth - 90, 334, kDialogWidth - kMargin, 360}; }
    static bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

    RECT RowRect(std::size_t entry) const {
        // Empty for an entry outside the twelve rows shown: with top_ 0, entry 12 gives an empty
        // rectangle, while entry 2 starts at y 88.
        if (entry < top_ || entry >= top_ + kListRows) return RECT{};
        const int y = kListTop + static_cast<int>(entry - top_) * kRowHeight;
        return RECT{kMargin + 1, y, kDialogWidth - kMargin - 1, y + kRowHeight};
    }

    void List() {
        entries_.clear();
        // ".." is offered only below a drive root.
        if (folder_.size() > 3) entries_.push_back(u"..");
        std::vector<std::u16string> folders, files;
        const std::string host = HostPath(folder_);
        std::error_code error;
        if (!host.empty()) {
            // With the error-code overload, a folder that cannot be read gives an empty listing
            // instead of an exception.
            for (const auto& e : std::filesystem::directory_iterator(host, error)) {
                const std::u16string name = Utf8ToUtf16(e.path().filename().string());
                // Names starting with a dot are left out.
                if (name.empty() || name[0] == u'.') continue;
                std::error_code kindError;
                // The trailing backslash is what Press, Accept and Paint use to tell folders from
                // files.
                if (e.is_directory(kindError)) folders.push_back(name + u"\\");
                else if (filters_.empty() || MatchesFilter(name, filters_[filter_].patterns)) files.push_back(name);
            }
        }
        const auto byName = [](const std::u16string& a, const std::u16string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
                return shellwin::AsciiLower(x) < shellwin::AsciiLower(y);
            });
        };
        // Both lists are sorted ignoring ASCII case, and folders come before files.
        std::sort(folders.begin(), folders.end(), byName);
        std::sort(files.begin(), files.end(), byName);
        entries_.insert(entries_.end(), folders.begin(), folders.end());
        entries_.insert(entries_.end(), files.begin(), files.end());
        // A new listing clears the selection and scrolls back to the top.
        selected_ = -1;
        top_ = 0;
    }

    void Press(POINT at, bool twice) {
        if (Inside(ListRect(), at)) {
            // Row from height: y 100 with top_ 0 gives (100 − 52) / 18 = 2, the third entry.
            const std::size_t entry = top_ + static_cast<std::size_t>((at.y - kListTop) / kRowHeight);
            if (entry >= entries_.size()) return;
            selected_ = static_cast<int>(entry);
            const std::u16string& e = entries_[entry];
            const bool folder = e == u".." || e.back() == u'\\';
            // Selecting a file puts its name in the field; selecting a folder leaves the field
            // alone.
            if (!folder) name_ = e;
            status_.clear();
            if (twice) {
                if (folder) Enter(e);
                else Accept();
            }
            Changed();
        } else if (Inside(FilterRect(), at) && filters_.size() > 1) {
            // Each click moves to the next filter, wrapping to the first, and lists the folder
            // again.
            filter_ = (filter_ + 1) % filters_.size();
            List();
            Changed();
        } else if (Inside(OkRect(), at)) {
            Accept();
        } else if (Inside(CancelRect(), at)) {
            Finish(std::nullopt);
        }
    }

    void Scroll(int rows) {
        // With 20 entries top_ stays within 0 to 8, so the list never scrolls past its last row.
        const int last = std::max(0, static_cast<int>(entries_.size()) - kListRows);
        top_ = static_cast<std::size_t>(std::clamp(static_cast<int>(top_) + rows, 0, last));
        Changed();
    }

    void Edit(const std::u16string& name) {
        name_ = name;
        status_.clear();
        // Editing clears confirm_, so after a change of name a replace must be confirmed again.
        confirm_.clear();
        Changed();
    }

    void Enter(const std::u16string& entry) {
        // Drops the folder entry's trailing backslash before joining it to the current folder.
        folder_ = entry == u".." ? ParentOf(folder_) : Joined(folder_, entry.substr(0, entry.size() - 1));
        List();
        status_.clear();
    }

    // OK: a folder named is opened; a file is checked as the program's flags
    // ask, then chosen.
    void Accept() {
        std::u16string name = name_;
        // With no name typed, OK only opens a selected folder.
        if (name.empty()) {
            if (selected_ >= 0) {
                const std::u16string& e = entries_[static_cast<std::size_t>(selected_)];
                if (e == u".." || e.back() == u'\\') Enter(e);
                Changed();
            }
            return;
        }
        // A typed name that is a folder navigates there and clears the field instead of choosing
        // it.
        if (name == u".." || IsFolder(IsAbsolute(name) ? name : Joined(folder_, name))) {
            if (name == u"..") Enter(name);
            else {
                folder_ = IsAbsolute(name) ? name : Joined(folder_, name);
                while (folder_.size() > 3 && folder_.back() == u'\\') folder_.pop_back();
                List();
            }
            name_.clear();
            Changed();
            return;
        }
        // Relative names join the folder shown; the default extension is added before any check.
        const std::u16string path = WithDefaultExtension(IsAbsolute(name) ? name : Joined(folder_, name), ofn_->lpstrDefExt);
        const std::size_t slash = path.find_last_of(u'\\');
        const std::u16string parent = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash == 2 ? 3 : slash);
        const std::u16string shortName = path.substr(slash == std::u16string::npos ? 0 : slash + 1);
        // Checks run in this order; the first that applies only sets the status line and leaves
        // the dialog open.
        if (HostPath(path).empty() || ((ofn_->Flags & OFN_PATHMUSTEXIST) && !IsFolder(parent))) {
            Say(parent + u": the folder does not exist.");
        } else if ((ofn_->Flags & OFN_FILEMUSTEXIST) && !IsFile(path)) {
            Say(shortName + u": file not found. Check the file name.");
        } else if (save_ && (ofn_->Flags & OFN_OVERWRITEPROMPT) && IsFile(path) && confirm_ != path) {
            confirm_ = path;
            Say(shortName + u" already exists. OK again replaces it.");
        } else {
            Finish(path);
        }
    }

    void Say(const std::u16string& text) {
        status_ = text;
        Changed();
    }

    void Finish(std::optional<std::u16string> chosen) {
        chosen_ = std::move(chosen);
        // done_ is what Answered reports.
        done_ = true;
        PostMessageW(window_, WM_NULL, 0, 0);  // the loop looks again
    }

    void Changed() {
        // Publishes the view before asking for a repaint, so the test sees what is about to be
        // drawn.
        Publish();
        InvalidateRect(window_, nullptr, TRUE);
    }

    // What the test's hook sees.
    void Publish() {
        win32sim::FileDialogView v;
        v.window = window_;
        v.folder = folder_;
        v.entries = entries_;
        for (std::size_t i = 0; i < entries_.size(); ++i) v.rows.push_back(RowRect(i));
        v.selected = selected_;
        v.name = name_;
        v.filter = filters_.empty() ? std::u16string() : filters_[filter_].description;
        v.status = status_;
        v.nameField = NameRect();
        v.filterField = FilterRect();
        v.ok = OkRect();
        v.cancel = CancelRect();
        std::lock_guard<std::mutex> lk(D().lock);
        D().shown = v;
    }

    void Withdraw() {
        // Clears the view, so Shown reports no dialog.
        std::lock_guard<std::mutex> lk(D().lock);
        D().shown.reset();
    }

    void Paint(HDC dc) {
        const COLORREF text = RGB(235, 235, 235), dim = RGB(160, 160, 165), line = RGB(90, 90, 96);
        shellwin::Fill(dc, RECT{0, 0, kDialogWidth, kDialogHeight}, RGB(45, 45, 48));
        shellwin::Frame(dc, RECT{0, 0, kDialogWidth, kDialogHeight}, line);
        shellwin::Fill(dc, RECT{1, 1, kDialogWidth - 1, 24}, RGB(28, 28, 30));
        shellwin::Text(dc, kMargin, 5, title_, text);
        shellwin::Text(dc, kMargin, 30, u"Look in: " + folder_, dim);
        const RECT list = ListRect();
        shellwin::Fill(dc, list, RGB(30, 30, 32));
        shellwin::Frame(dc, list, line);
        // Only the twelve rows from top_ on are drawn.
        for (std::size_t i = top_; i < entries_.size() && i < top_ + kListRows; ++i) {
            const RECT row = RowRect(i);
            if (static_cast<int>(i) == selected_) shellwin::Fill(dc, row, RGB(0, 90, 160));
            const std::u16string& e = entries_[i];
            const bool folder = e == u".." || e.back() == u'\\';
            // A folder in brackets, without its trailing backslash. Built
            // character by character: GCC's optimised build takes a
            // literal + string here for an overlapping copy.
            std::u16string label;
            // "docs\" is drawn as "[docs]" and ".." as "[..]".
            if (folder) {
                label.push_back(u'[');
                label.append(e, 0, e == u".." ? 2 : e.size() - 1);
                label.push_back(u']');
            } else {
                label = e;
            }
            shellwin::Text(dc, row.left + 6, row.top + 2, label, folder ? RGB(240, 210, 120) : text);
        }
        shellwin::Text(dc, kMargin, 279, u"Type:", dim);
        const RECT filter = FilterRect();
        shellwin::Frame(dc, filter, line);
        if (!filters_.empty()) shellwin::Text(dc, filter.left + 4, filter.top + 2, filters_[filter_].description, text);
        shellwin::Text(dc, kMargin, 305, u"File name:", dim);
        const RECT name = NameRect();
        shellwin::Fill(dc, name, RGB(20, 20, 22));
        shellwin::Frame(dc, name, RGB(120, 120, 128));
        // The bar after the name marks where typing goes.
        shellwin::Text(dc, name.left + 4, name.top + 2, name_ + u"|", text);
        if (!status_.empty()) shellwin::Text(dc, kMargin, 340, status_, RGB(255, 170, 90));
        // OK's label follows the kind of dialog; each label is centred by its measured extent.
        for (const auto& [r, label] : {std::pair<RECT, const char16_t*>{OkRect(), save_ ? u"Save" : u"Open"},
                                       std::pair<RECT, const char16_t*>{CancelRect(), u"Cancel"}}) {
            shellwin::Fill(dc, r, RGB(70, 70, 76));
            shellwin::Frame(dc, r, RGB(130, 130, 138));
            const SIZE size = shellwin::Extent(dc, label);
            shellwin::Text(dc, (r.left + r.right - size.cx) / 2, (r.top + r.bottom - size.cy) / 2, label, text);
        }
    }

    LPOPENFILENAMEW ofn_;
    bool save_;
    std::vector<Filter> filters_;
    std::size_t filter_ = 0;
    std::u16string folder_;
    std::u16string name_;
    std::u16string title_;
    std::vector<std::u16string> entries_;
    // −1 while nothing is selected.
    int selected_ = -1;
    // Index of the first entry shown in the list.
    std::size_t top_ = 0;
    std::u16string status_;
    std::u16string confirm_;  // the path whose replacing the next OK confirms
    bool done_ = false;
    std::optional<std::u16string> chosen_;
};

BOOL RunDialog(LPOPENFILENAMEW ofn, bool save) {
    t_lastError = 0;
    // A missing buffer or a zero length fails before any call is recorded.
    if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
        t_lastError = 0xFFFF;  // CDERR_DIALOGFAILURE
        return FALSE;
    }
    // Each call that gets past the checks is recorded, scripted or not, with what the program
    // passed.
    win32sim::FileDialogCall call;
    call.save = save;
    call.owner = ofn->hwndOwner;
    call.filter = FilterText(ofn->lpstrFilter);
    call.initialDir = FromWide(ofn->lpstrInitialDir);
    call.title = FromWide(ofn->lpstrTitle);
    call.defaultExtension = FromWide(ofn->lpstrDefExt);
    call.flags = ofn->Flags;
    call.flagsEx = ofn->FlagsEx;
    call.maxFile = ofn->nMaxFile;
    std::optional<std::u16string> answer;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lk(D().lock);
        // A scripted answer is taken first, even with a display in use.
        if (!D().answers.empty()) {
            answer = D().answers.front();
            D().answers.pop_front();
            scripted = true;
        }
        call.chosen = answer.has_value();
        // The window opens only with no scripted answer, no other dialog on the display and a
        // display in use; otherwise answer stays empty and the call ends as a cancel.
        call.shown = !scripted && !D().shown && shellwin::DisplayInUse();
        D().calls.push_back(call);
    }
    if (call.shown) {
        FileDialog dialog(ofn, save);
        answer = dialog.Run();
        // Only a choice made in the window writes the filter index back; scripted answers leave it
        // as the program set it.
        if (answer) ofn->nFilterIndex = dialog.FilterIndex();
    }
    // A cancel returns FALSE with the extended error left at 0.
    if (!answer) return FALSE;
    // Adds the default extension and fills the program's buffer, or fails with
    // FNERR_BUFFERTOOSMALL.
    return Answer(ofn, *answer);
}

}  // namespace

namespace win32sim {

void FileDialogScriptControl::Choose(const std::u16string& path) {
    std::lock_guard<std::mutex> lk(D().lock);
    // Queued behind earlier answers; each dialog call takes one.
    D().answers.emplace_back(path);
}

void FileDialogScriptControl::Cancel() {
    std::lock_guard<std::mutex> lk(D().lock);
    D().answers.emplace_back(std::nullopt);
}

int FileDialogScriptControl::Pending() const {
    std::lock_guard<std::mutex> lk(D().lock);
    return static_cast<int>(D().answers.size());
}

std::vector<FileDialogCall> FileDialogScriptControl::Calls() const {
    std::lock_guard<std::mutex> lk(D().lock);
    return D().calls;
}

void FileDialogScriptControl::Clear() {
    std::lock_guard<std::mutex> lk(D().lock);
    // Leaves a dialog's shown view as it is.
    D().answers.clear();
    D().calls.clear();
}

bool FileDialogScriptControl::Shown(FileDialogView* view) const {
    std::lock_guard<std::mutex> lk(D().lock);
    if (!D().shown) return false;
    // view may be null to ask only whether a dialog is on the display.
    if (view != nullptr) *view = *D().shown;
    return true;
}

FileDialogScriptControl FileDialogScript() { return FileDialogScriptControl(); }

}  // namespace win32sim

extern "C" {

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) { return RunDialog(ofn, false); }

BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn) { return RunDialog(ofn, true); }

// 0 after a successful or cancelled dialog on this thread.
DWORD CommDlgExtendedError(void) { return t_lastError; }

}  // extern "C"
