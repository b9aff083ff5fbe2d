// comdlg32 of the stand-in: the open and save dialogs. Nothing is shown; the
// test's script (win32sim/shell.h) answers each dialog in turn, and what the
// program gave the dialog is kept for the test.
#include "win32_private.h"
#include "win32sim/shell.h"

#include <commdlg.h>

#include <deque>
#include <mutex>
#include <optional>

using namespace win32impl;

namespace {

struct DialogState {
    std::mutex lock;
    std::deque<std::optional<std::u16string>> answers;  // empty: cancel
    std::vector<win32sim::FileDialogCall> calls;
};

DialogState& D() {
    static auto* d = new DialogState;
    return *d;
}

thread_local DWORD t_lastError = 0;

// The filter's pairs: texts up to the first empty one, their zeros kept.
std::u16string FilterText(LPCWSTR filter) {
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

BOOL RunDialog(LPOPENFILENAMEW ofn, bool save) {
    t_lastError = 0;
    if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
        t_lastError = 0xFFFF;  // CDERR_DIALOGFAILURE
        return FALSE;
    }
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
    {
        std::lock_guard<std::mutex> lk(D().lock);
        if (!D().answers.empty()) {
            answer = D().answers.front();
            D().answers.pop_front();
        }
        call.chosen = answer.has_value();
        D().calls.push_back(call);
    }
    if (!answer) return FALSE;

    std::u16string path = *answer;
    const std::size_t slash = path.find_last_of(u"\\/");
    const std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of(u'.');
    if ((dot == std::u16string::npos || dot < nameStart) && ofn->lpstrDefExt != nullptr && *ofn->lpstrDefExt != 0) {
        path.push_back(u'.');
        path += FromWide(ofn->lpstrDefExt);
        dot = path.find_last_of(u'.');
    }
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
    ofn->nFileOffset = static_cast<WORD>(nameStart);
    ofn->nFileExtension = static_cast<WORD>(dot == std::u16string::npos || dot < nameStart ? path.size() : dot + 1);
    return TRUE;
}

}  // namespace

namespace win32sim {

void FileDialogScriptControl::Choose(const std::u16string& path) {
    std::lock_guard<std::mutex> lk(D().lock);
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
    D().answers.clear();
    D().calls.clear();
}

FileDialogScriptControl FileDialogScript() { return FileDialogScriptControl(); }

}  // namespace win32sim

extern "C" {

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) { return RunDialog(ofn, false); }

BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn) { return RunDialog(ofn, true); }

DWORD CommDlgExtendedError(void) { return t_lastError; }

}  // extern "C"
