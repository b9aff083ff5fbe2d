// Global memory blocks and the clipboard of the stand-in. A block is a heap
// allocation behind a handle of its own (a moveable block's handle is not
// its address); the clipboard is the program's, holding one block per
// format, and a test can make it busy as another program holding it open
// would (win32sim/shell.h).
#include "win32_private.h"
#include "win32sim/shell.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

using namespace win32impl;

namespace {

// A block's bytes come from malloc; size is what the caller asked for, even when a zero-byte
// request got one byte, and locks counts GlobalLock calls not yet matched by GlobalUnlock.
struct Block {
    void* data = nullptr;
    SIZE_T size = 0;
    int locks = 0;
};

struct MemoryState {
    std::mutex lock;
    // Keyed by handle: a fixed block's own address, or a moveable block's value from the counter,
    // which steps by 16 per allocation.
    std::map<HGLOBAL, Block> blocks;
    std::uintptr_t nextHandle = 0x7000'0000;
};

// Allocated once and never deleted, so it outlives static destruction.
MemoryState& M() {
    static auto* m = new MemoryState;
    return *m;
}

// open and opener last from OpenClipboard to CloseClipboard; owner is the opener at the last
// EmptyClipboard; data maps each format to a block that the clipboard frees itself.
struct ClipboardState {
    std::mutex lock;
    bool open = false;
    bool busy = false;
    HWND opener = nullptr;
    HWND owner = nullptr;
    std::map<UINT, HANDLE> data;
};

ClipboardState& C() {
    static auto* c = new ClipboardState;
    return *c;
}

// Takes only the memory lock, so SetClipboardData calls it before it takes the clipboard lock.
bool IsBlock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lk(M().lock);
    return M().blocks.count(memory) != 0;
}

// Frees every block the clipboard holds (its lock held).
void DropData(ClipboardState& c) {
    // GlobalFree takes the memory lock while the clipboard lock is held; that order, clipboard
    // then memory, is the one every function here keeps, and no function that holds the memory
    // lock takes the clipboard lock.
    for (auto& [format, memory] : c.data) GlobalFree(memory);
    c.data.clear();
}

}  // namespace

namespace win32sim {

// Reads the text format as UTF-16 units, at most size/2 of them and stopping at the first zero, so
// a 10-byte block holding "hi" and zeros gives "hi". Returns true whenever the format holds a live
// block; text may be null to ask only that.
bool ClipboardControl::Text(std::u16string* text) const {
    std::lock_guard<std::mutex> lk(C().lock);
    auto it = C().data.find(CF_UNICODETEXT);
    if (it == C().data.end()) return false;
    std::lock_guard<std::mutex> mk(M().lock);
    auto block = M().blocks.find(it->second);
    if (block == M().blocks.end()) return false;
    const auto* units = static_cast<const char16_t*>(block->second.data);
    std::u16string out;
    for (SIZE_T i = 0; i < block->second.size / 2 && units[i] != 0; ++i) out.push_back(units[i]);
    if (text != nullptr) *text = out;
    return true;
}

void ClipboardControl::SetBusy(bool busy) {
    std::lock_guard<std::mutex> lk(C().lock);
    C().busy = busy;
}

// Resets data, busy and owner but leaves open and opener as they are, so a program that has the
// clipboard open can still close it.
void ClipboardControl::Clear() {
    std::lock_guard<std::mutex> lk(C().lock);
    DropData(C());
    C().busy = false;
    C().owner = nullptr;
}

ClipboardControl Clipboard() { return ClipboardControl(); }

}  // namespace win32sim

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // A zero-byte request still gets one byte, because malloc(0) may return null and would read as
    // failure; the recorded size stays 0.
    void* data = std::malloc(bytes == 0 ? 1 : bytes);
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & GMEM_ZEROINIT) std::memset(data, 0, bytes == 0 ? 1 : bytes);
    std::lock_guard<std::mutex> lk(M().lock);
    // A fixed block's handle is its address, as programs may rely on.
    HGLOBAL handle = (flags & GMEM_MOVEABLE) != 0 ? reinterpret_cast<HGLOBAL>(M().nextHandle += 16)
                                                    : static_cast<HGLOBAL>(data);
    // A moveable block's handle is not an address; only GlobalLock turns it into one.
    M().blocks[handle] = Block{data, bytes, 0};
    return handle;
}

LPVOID GlobalLock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lk(M().lock);
    auto it = M().blocks.find(memory);
    if (it == M().blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++it->second.locks;
    return it->second.data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lk(M().lock);
    auto it = M().blocks.find(memory);
    if (it == M().blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (it->second.locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    // TRUE while the block stays locked; FALSE with ERROR_SUCCESS once the count reaches zero, so
    // callers tell this FALSE from the failures by the last error.
    return --it->second.locks > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
    std::lock_guard<std::mutex> lk(M().lock);
    auto it = M().blocks.find(memory);
    return it == M().blocks.end() ? 0 : it->second.size;
}

// Null on success and the handle itself when it is unknown, so a second free of the same handle
// fails.
HGLOBAL GlobalFree(HGLOBAL memory) {
    std::lock_guard<std::mutex> lk(M().lock);
    auto it = M().blocks.find(memory);
    if (it == M().blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    std::free(it->second.data);
    M().blocks.erase(it);
    return nullptr;
}

BOOL OpenClipboard(HWND newOwner) {
    std::lock_guard<std::mutex> lk(C().lock);
    // Fails while the clipboard is already open, even for the same window, and while a test marks
    // it busy.
    if (C().open || C().busy) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    C().open = true;
    C().opener = newOwner;
    return TRUE;
}

BOOL EmptyClipboard(void) {
    std::lock_guard<std::mutex> lk(C().lock);
    if (!C().open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    DropData(C());
    // The opener becomes owner only here, not at OpenClipboard.
    C().owner = C().opener;
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
    // Delayed rendering (no block) is not part of the stand-in.
    if (memory == nullptr || !IsBlock(memory)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(C().lock);
    if (!C().open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    auto it = C().data.find(format);
    // Replacing a format frees the old block unless it is the same handle; from here the clipboard
    // owns memory and frees it on the next empty or replace.
    if (it != C().data.end() && it->second != memory) GlobalFree(it->second);
    C().data[format] = memory;
    return memory;
}

HANDLE GetClipboardData(UINT format) {
    std::lock_guard<std::mutex> lk(C().lock);
    if (!C().open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    auto it = C().data.find(format);
    // The handle stays the clipboard's: the caller may lock it, but if the caller freed it, the
    // map would keep a dead handle.
    return it == C().data.end() ? nullptr : it->second;
}

BOOL CloseClipboard(void) {
    std::lock_guard<std::mutex> lk(C().lock);
    if (!C().open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    // Closing keeps the data and the owner.
    C().open = false;
    C().opener = nullptr;
    return TRUE;
}

}  // extern "C"
