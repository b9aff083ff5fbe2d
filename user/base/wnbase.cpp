// Wn base library (see wnbase.h).
#include "wnbase.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

// --- handle owners ---

WnHandle::~WnHandle() { WnHandle::Close(); }

// IsSet treats both null and INVALID_HANDLE_VALUE as empty, and handle_ is reset to null either
// way, so a second Close does nothing.
void WnHandle::Close() {
    if (IsSet()) CloseHandle(handle_);
    handle_ = nullptr;
}

// Close is a virtual call here, so a derived owner also clears its own state (open flag, thread
// id) before the new handle is stored.
void WnHandle::Attach(HANDLE h) {
    Close();
    handle_ = h;
}

std::uint32_t WnEvent::Create() {
    Close();
    // The event is unnamed, starts non-signalled, and resets automatically or manually according
    // to manualReset_.
    HANDLE h = CreateEventW(nullptr, manualReset_ ? TRUE : FALSE, FALSE, nullptr);
    if (h == nullptr) {
        DWORD error = GetLastError();
        // A failure that left no last error is reported as ERROR_NOT_ENOUGH_MEMORY, so the caller
        // never reads 0 after a failed create.
        return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    handle_ = h;
    return 0;
}

// Inside a destructor the derived override has already been destroyed, so each level calls its own
// Close explicitly.
WnFileHandle::~WnFileHandle() { WnFileHandle::Close(); }

void WnFileHandle::Close() {
    WnHandle::Close();
    open_ = 0;
}

// --- threads ---

WnThread::~WnThread() { WnThread::Close(); }

void WnThread::Close() {
    WnHandle::Close();
    threadId_ = 0;
}

// This trampoline has the signature _beginthreadex needs. The callback pointer given to Create
// comes back as the void*, and ThreadRoutine's result becomes the thread's exit code, so the
// callback object must outlive the thread.
unsigned WnThread::StartRoutine(void* callback) {
    return static_cast<WnThreadCallbackInterface*>(callback)->ThreadRoutine();
}

std::uint32_t WnThread::Start(WnThreadCallbackInterface* callback, std::uint32_t stackSize, std::uint32_t flags) {
    // The guard also applies to a thread that has ended but has not been reaped by Wait. Calling
    // Create directly would instead replace the held handle through Attach.
    if (IsSet()) return ERROR_ALREADY_EXISTS;
    return Create(callback, stackSize, flags);
}

std::uint32_t WnThread::Create(WnThreadCallbackInterface* callback, std::uint32_t stackSize, std::uint32_t flags) {
    unsigned id = 0;
    // Last error is cleared first, so a zero read after a failure shows that _beginthreadex
    // reported only through errno.
    SetLastError(0);
    std::uintptr_t h = _beginthreadex(nullptr, stackSize, &WnThread::StartRoutine, callback, flags, &id);
    if (h == 0) {
        threadId_ = 0;
        DWORD error = GetLastError();
        // A refusal that only set errno still is a failure.
        if (error == 0) error = errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
        return error;
    }
    Attach(reinterpret_cast<HANDLE>(h));
    // Attach's virtual Close has just set threadId_ to 0, so the id must be stored after it.
    threadId_ = id;
    return 0;
}

std::uint32_t WnThread::Wait(std::uint32_t ms) {
    if (!IsSet()) return 0;
    DWORD result;
    if (ms == INFINITE) {
        // The loop ends on any result other than a timeout: signalled, abandoned or failed.
        do result = WaitForSingleObject(handle_, 1000);
        while (result == WAIT_TIMEOUT);
    } else {
        result = WaitForSingleObject(handle_, ms);
    }
    // On a timeout or failure the handle is kept, so the caller can wait again.
    if (result != WAIT_OBJECT_0) return result;
    Close();  // through the table: a derived owner closes its own way
    return 0;
}

// --- registry ---

std::uint32_t WnRegistryKey::Open(HKEY parent, const WCHAR* subKey, REGSAM access) {
    Close();
    return static_cast<std::uint32_t>(RegOpenKeyExW(parent, subKey, 0, access, &key_));
}

std::uint32_t WnRegistryKey::Create(HKEY parent, const WCHAR* subKey, REGSAM access) {
    Close();
    return static_cast<std::uint32_t>(
        RegCreateKeyExW(parent, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr));
}

std::uint32_t WnRegistryKey::DeleteTree(const WCHAR* subKey) {
    WnRegistryKey sub;
    // KEY_READ is needed to enumerate the children. The sub owner closes its key through its
    // destructor on every early return.
    std::uint32_t result = sub.Open(key_, subKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    if (result == ERROR_FILE_NOT_FOUND) return 0;
    if (result != 0) return result;
    // Index 0 is always enumerated because deleting a child shifts the others down. The loop ends
    // as soon as enumeration fails, normally when no subkeys are left.
    for (;;) {
        WCHAR name[255];
        std::memset(name, 0, sizeof name);
        DWORD chars = 255;
        if (RegEnumKeyExW(sub.key_, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        result = sub.DeleteTree(name);
        if (result != 0) return result;
    }
    // The held subkey is closed before the key itself is deleted.
    sub.Close();
    return static_cast<std::uint32_t>(RegDeleteKeyW(key_, subKey));
}

std::uint32_t WnRegistryKey::SetStringValue(const WCHAR* name, const WCHAR* value, DWORD type) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_BAD_FORMAT;
    return WriteValue(name, value, type);
}

std::uint32_t WnRegistryKey::WriteValue(const WCHAR* name, const WCHAR* value, DWORD type) {
    // The byte count includes the terminating zero at two bytes per WCHAR; for example, "abc"
    // gives (3 + 1) * 2 = 8.
    std::uint64_t bytes = (static_cast<std::uint64_t>(WnStrLenW(value)) + 1) * 2;
    if (bytes > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    return static_cast<std::uint32_t>(
        RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(bytes)));
}

std::uint32_t WnRegistryKey::ReadStringValue(const WCHAR* name, WCHAR* buffer, std::uint32_t n) {
    if (n == 0) return ERROR_INVALID_PARAMETER;
    return ReadValue(name, buffer, n);
}

std::uint32_t WnRegistryKey::ReadValue(const WCHAR* name, WCHAR* buffer, std::uint32_t n) {
    // The limit keeps n * 2 within a DWORD: 0x7FFFFFFF * 2 = 0xFFFFFFFE.
    if (n == 0 || n > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;  // the byte count must fit
    DWORD type = 0;
    // On input this is the buffer's capacity in bytes; on output it is the number of bytes the
    // value actually stored.
    DWORD bytes = n * 2;
    LSTATUS r = RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (r != ERROR_SUCCESS) {
        buffer[0] = 0;
        return static_cast<std::uint32_t>(r);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        buffer[0] = 0;
        return ERROR_BAD_FORMAT;
    }
    // Zero or one stored byte counts as an empty string.
    if (bytes <= 1) {
        buffer[0] = 0;
        return 0;
    }
    // An odd byte count rounds down; 7 bytes gives 3 characters. With n = 10 and "abc" stored in 6
    // bytes without a terminator, chars is 3, buffer[2] is not zero, 3 < 10, so buffer[3] receives
    // the zero.
    std::uint32_t chars = bytes / 2;
    if (buffer[chars - 1] == 0) return 0;
    if (chars < n) {
        buffer[chars] = 0;
        return 0;
    }
    // Reaching this line means the value filled all n characters without a terminator. It is cut
    // to n - 1 characters and reported as truncated.
    buffer[n - 1] = 0;
    return ERROR_BUFFER_OVERFLOW;
}

std::uint32_t WnRegistryKey::DeleteKey(const WCHAR* subKey) { return static_cast<std::uint32_t>(RegDeleteKeyW(key_, subKey)); }

std::uint32_t WnRegistryKey::Close() {
    // The key is forgotten even when RegCloseKey fails; that status is still returned.
    if (key_ == nullptr) return 0;
    LSTATUS r = RegCloseKey(key_);
    key_ = nullptr;
    return static_cast<std::uint32_t>(r);
}

// --- module path ---

void WnModulePath::Clear() {
    // Everything is zeroed so that after a failed Init every part reads as an empty string.
    std::memset(path, 0, sizeof path);
    std::memset(drive, 0, sizeof drive);
    std::memset(dir, 0, sizeof dir);
    std::memset(name, 0, sizeof name);
    std::memset(ext, 0, sizeof ext);
}

std::uint32_t WnModulePath::Init(HMODULE module) {
    Clear();
    if (GetModuleFileNameW(module, path, MAX_PATH) == 0) return GetLastError();
    // The counts passed match the declared lengths of the drive, dir, name and ext arrays.
    _wsplitpath_s(path, drive, 3, dir, 256, name, 256, ext, 256);
    return 0;
}

// --- formatting ---

namespace {

// A negative count is mapped through errno: STRUNCATE to ERROR_BUFFER_OVERFLOW, EINVAL to
// ERROR_INVALID_PARAMETER, any other value passed through.
std::uint32_t FormatResult(int written, int error) {
    if (written >= 0) return 0;
    if (error == STRUNCATE) return ERROR_BUFFER_OVERFLOW;
    if (error == EINVAL) return ERROR_INVALID_PARAMETER;
    return static_cast<std::uint32_t>(error);
}

}  // namespace

std::uint32_t WnFormatStringW(WCHAR* buffer, std::uint32_t n, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // errno is cleared so that a value left by an earlier call is not taken as this call's error.
    errno = 0;
    int written = _vsnwprintf_s(buffer, n, _TRUNCATE, format, args);
    int error = errno;
    va_end(args);
    return FormatResult(written, error);
}

std::uint32_t WnFormatStringA(char* buffer, std::uint32_t n, const char* format, ...) {
    va_list args;
    va_start(args, format);
    errno = 0;
    int written = _vsnprintf_s(buffer, n, _TRUNCATE, format, args);
    int error = errno;
    va_end(args);
    return FormatResult(written, error);
}

// The format and its arguments are accepted and ignored.
void WnDebugOut(const char*, ...) {}

// --- strings ---

namespace {

template <typename D, typename S, typename Convert>
std::uint32_t CopyBounded(D* dest, std::uint32_t n, const S* src, Convert convert) {
    // With no room nothing is written and 0 is returned. A null src still writes a terminator and
    // yields an empty string.
    if (dest == nullptr || n == 0) return 0;
    std::uint32_t i = 0;
    if (src != nullptr)
        for (; i + 1 < n && src[i] != 0; ++i) dest[i] = convert(src[i]);
    dest[i] = 0;
    return i;
}

template <typename C>
std::uint32_t BoundedLength(const C* s, std::uint32_t n) {
    // The scan never reads past n; it returns n when no zero lies within the first n characters.
    std::uint32_t i = 0;
    while (i < n && s[i] != 0) ++i;
    return i;
}

}  // namespace

// A null pointer counts as length 0.
std::uint32_t WnStrLen(const char* s) { return s ? static_cast<std::uint32_t>(std::strlen(s)) : 0; }

std::uint32_t WnStrLenW(const WCHAR* s) {
    std::uint32_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

std::uint32_t WnStrCpy(char* dest, std::uint32_t n, const char* src) {
    return CopyBounded(dest, n, src, [](char c) { return c; });
}

std::uint32_t WnStrCpyW(WCHAR* dest, std::uint32_t n, const WCHAR* src) {
    return CopyBounded(dest, n, src, [](WCHAR c) { return c; });
}

std::uint32_t WnStrCpyWToA(char* dest, std::uint32_t n, const WCHAR* src) {
    // Only the low byte is kept; for example, 0x0141 becomes 0x41.
    return CopyBounded(dest, n, src, [](WCHAR c) { return static_cast<char>(c & 0xFF); });
}

std::uint32_t WnStrCpyAToW(WCHAR* dest, std::uint32_t n, const char* src) {
    // The unsigned char cast maps bytes 0x80 to 0xFF to 0x0080 to 0x00FF instead of sign-extending
    // them.
    return CopyBounded(dest, n, src, [](char c) { return static_cast<WCHAR>(static_cast<unsigned char>(c)); });
}

std::uint32_t WnStrCatW(WCHAR* dest, std::uint32_t n, const WCHAR* src) {
    if (dest == nullptr || n == 0) return 0;
    std::uint32_t len = BoundedLength(dest, n);
    if (len == n) {  // not terminated inside the buffer: cut it
        dest[n - 1] = 0;
        return n - 1;
    }
    // The append gets only the n - len slots that remain. With n = 8, dest "abc" and src "defgh",
    // it copies "defg" and returns 3 + 4 = 7.
    return len + WnStrCpyW(dest + len, n - len, src);
}

std::uint32_t WnStrCatWToA(char* dest, std::uint32_t n, const WCHAR* src) {
    if (dest == nullptr || n == 0) return 0;
    std::uint32_t len = BoundedLength(dest, n);
    if (len == n) {
        dest[n - 1] = 0;
        return n - 1;
    }
    return len + WnStrCpyWToA(dest + len, n - len, src);
}

const char* WnStrChr(const char* s, char c) {
    if (!s) return nullptr;
    for (; *s; ++s)
        if (*s == c) return s;
    // Searching for zero returns a pointer to the terminator rather than null.
    return c == 0 ? s : nullptr;
}

std::uint32_t WnStrEqual(const char* a, const char* b) {
    // Two nulls compare equal; a single null compares unequal.
    if (!a || !b) return a == b ? 1 : 0;
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

std::uint32_t WnStringEqualNoCase(const WCHAR* a, const WCHAR* b) {
    if (!a || !b) return a == b ? 1 : 0;
    auto fold = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; };
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b)) return 0;
    // The strings are equal only if both end together; otherwise one is a proper prefix of the
    // other.
    return *a == *b ? 1 : 0;
}

std::uint32_t WnStrReplaceChars(WCHAR* s, const WCHAR* set, WCHAR replacement) {
    if (!s || !set) return 0;
    std::uint32_t count = 0;
    // Each character is replaced at most once, so count is the number of characters changed. An
    // empty set changes nothing.
    for (; *s; ++s)
        for (const WCHAR* c = set; *c; ++c)
            if (*s == *c) {
                *s = replacement;
                ++count;
                break;
            }
    return count;
}

std::uint32_t WnStrStripEnclosing(WCHAR* s, WCHAR c) {
    std::uint32_t len = WnStrLenW(s);
    // Two quote characters alone have length 2 and become an empty string.
    if (len < 2 || s[0] != c || s[len - 1] != c) return 0;
    // The len - 2 inner characters move one slot left; "\"ab\"" (length 4) becomes "ab".
    std::memmove(s, s + 1, (len - 2) * sizeof(WCHAR));
    s[len - 2] = 0;
    return 1;
}

// --- sleeping ---

std::uint32_t WnRoundToTimerResolution(std::uint32_t ms) {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) return ms;
    // The increment is in 100 ns units and is rounded up to whole milliseconds: 156250 gives
    // (156250 + 9999) / 10000 = 16.
    std::uint64_t step = (static_cast<std::uint64_t>(increment) + 9999) / 10000;
    if (step == 0) return ms;
    // With ms = 20 and step 16, (20 + 15) / 16 * 16 = 32.
    std::uint64_t rounded = (static_cast<std::uint64_t>(ms) + step - 1) / step * step;
    // INFINITE and its neighbours stay INFINITE instead of wrapping to a short sleep.
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rounded);
}

// Zero bypasses rounding, so Sleep(0) still only yields the rest of the time slice.
void WnSleep(std::uint32_t ms) { Sleep(ms == 0 ? 0 : WnRoundToTimerResolution(ms)); }
