// Wn base library: the small user-mode layer under every user-mode library
// of the package. Owners of Windows handles and events, critical sections
// and scope locks, threads that run a callback interface, the registry key
// holder, the module path splitter, bounded string functions, formatting
// into fixed buffers and a sleep that respects the system timer.
//
// Operations return Win32 error codes (0 = success). Strings are UTF-16
// unless the function is narrow; every size is a count of characters that
// includes the terminating zero. None of these objects locks itself: an
// owner shared between threads is guarded by its user's critical section.
#pragma once

#include <process.h>
#include <windows.h>

#include <cstdint>

// ---------------------------------------------------------------------------
// Handle owners

// Owner of one HANDLE; both null and INVALID_HANDLE_VALUE mean "none".
class WnHandle {
public:
    WnHandle() = default;
    virtual ~WnHandle();
    WnHandle(const WnHandle&) = delete;
    WnHandle& operator=(const WnHandle&) = delete;

    // Closes the handle if one is held, and forgets it.
    virtual void Close();

    HANDLE Get() const { return handle_; }
    bool IsSet() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Takes ownership of h (a held handle is closed first).
    void Attach(HANDLE h);

protected:
    HANDLE handle_ = nullptr;
};

class WnEvent : public WnHandle {
public:
    explicit WnEvent(bool manualReset = false) : manualReset_(manualReset ? 1u : 0u) {}
    // Closes a held handle, then creates an unnamed event with this owner's
    // reset mode, not signalled; 0 or the last error (no handle kept).
    std::uint32_t Create();
    bool ManualReset() const { return manualReset_ != 0; }

protected:
    std::uint32_t manualReset_;
};

class WnManualResetEvent : public WnEvent {
public:
    WnManualResetEvent() : WnEvent(true) {}
};

class WnAutoResetEvent : public WnEvent {
public:
    WnAutoResetEvent() : WnEvent(false) {}
};

class WnFileHandle : public WnHandle {
public:
    ~WnFileHandle() override;
    void Close() override;  // closes the handle and clears the open flag
    bool IsOpen() const { return open_ != 0; }
    void SetOpen(bool open) { open_ = open ? 1u : 0u; }

protected:
    std::uint32_t open_ = 0;
};

// ---------------------------------------------------------------------------
// Threads

class WnThreadCallbackInterface {
public:
    virtual std::uint32_t ThreadRoutine() = 0;

protected:
    ~WnThreadCallbackInterface() = default;
};

// Runs a member function of T as the thread routine.
template <typename T>
class WnThreadCallbackForwarderT : public WnThreadCallbackInterface {
public:
    typedef std::uint32_t (T::*Routine)();
    WnThreadCallbackForwarderT(T* owner, Routine routine) : owner_(owner), routine_(routine) {}
    std::uint32_t ThreadRoutine() override { return (owner_->*routine_)(); }

private:
    T* owner_;
    Routine routine_;
};

class WnThread : public WnHandle {
public:
    ~WnThread() override;
    // 183 (ERROR_ALREADY_EXISTS) while a thread handle is held, else Create.
    std::uint32_t Start(WnThreadCallbackInterface* callback, std::uint32_t stackSize = 0, std::uint32_t flags = 0);
    // Starts a C runtime thread running callback->ThreadRoutine().
    std::uint32_t Create(WnThreadCallbackInterface* callback, std::uint32_t stackSize = 0, std::uint32_t flags = 0);
    // 0 when no thread is held. Waits for the thread (INFINITE as repeated
    // 1000 ms waits); WAIT_TIMEOUT or WAIT_FAILED come back unchanged with
    // the handle kept; when the thread has ended, closes it and returns 0.
    std::uint32_t Wait(std::uint32_t ms);
    void Close() override;  // closes the thread handle and sets the id to 0
    std::uint32_t Id() const { return threadId_; }

    static unsigned StartRoutine(void* callback);

private:
    std::uint32_t threadId_ = 0;
};

// ---------------------------------------------------------------------------
// Critical sections

class WnCriticalSection {
public:
    WnCriticalSection() { InitializeCriticalSection(&section_); }
    ~WnCriticalSection() { DeleteCriticalSection(&section_); }
    WnCriticalSection(const WnCriticalSection&) = delete;
    WnCriticalSection& operator=(const WnCriticalSection&) = delete;
    CRITICAL_SECTION* Get() { return &section_; }

private:
    CRITICAL_SECTION section_;
};

// Enters the section when made and leaves it when destroyed.
class WnCriticalSectionLock {
public:
    explicit WnCriticalSectionLock(CRITICAL_SECTION* section) : section_(section) { EnterCriticalSection(section_); }
    explicit WnCriticalSectionLock(WnCriticalSection& section) : WnCriticalSectionLock(section.Get()) {}
    ~WnCriticalSectionLock() { LeaveCriticalSection(section_); }
    WnCriticalSectionLock(const WnCriticalSectionLock&) = delete;
    WnCriticalSectionLock& operator=(const WnCriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* section_;
};

// ---------------------------------------------------------------------------
// Registry

class WnRegistryKey {
public:
    WnRegistryKey() = default;
    ~WnRegistryKey() { Close(); }
    WnRegistryKey(const WnRegistryKey&) = delete;
    WnRegistryKey& operator=(const WnRegistryKey&) = delete;

    std::uint32_t Open(HKEY parent, const WCHAR* subKey, REGSAM access);
    std::uint32_t Create(HKEY parent, const WCHAR* subKey, REGSAM access);
    // Deletes subKey of the held key with everything below it, leaves first;
    // a missing subkey is no error.
    std::uint32_t DeleteTree(const WCHAR* subKey);
    // REG_SZ or REG_EXPAND_SZ only (else 11).
    std::uint32_t SetStringValue(const WCHAR* name, const WCHAR* value, DWORD type);
    std::uint32_t WriteValue(const WCHAR* name, const WCHAR* value, DWORD type);
    // Reads a string value into buffer[n] (87 for n = 0).
    std::uint32_t ReadStringValue(const WCHAR* name, WCHAR* buffer, std::uint32_t n);
    std::uint32_t ReadValue(const WCHAR* name, WCHAR* buffer, std::uint32_t n);
    std::uint32_t DeleteKey(const WCHAR* subKey);
    std::uint32_t Close();
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// ---------------------------------------------------------------------------
// Module path

class WnModulePath {
public:
    WnModulePath() { Clear(); }
    void Clear();
    // The full file name of module (null: the program) and its parts.
    std::uint32_t Init(HMODULE module);

    WCHAR path[MAX_PATH];
    WCHAR drive[3];
    WCHAR dir[256];
    WCHAR name[256];
    WCHAR ext[256];
};

// ---------------------------------------------------------------------------
// Formatting, strings, sleeping

// Bounded printf in truncating mode, always terminated: 0, 111 when cut,
// 87 for an invalid argument, another C error number unchanged.
std::uint32_t WnFormatStringW(WCHAR* buffer, std::uint32_t n, const WCHAR* format, ...);
std::uint32_t WnFormatStringA(char* buffer, std::uint32_t n, const char* format, ...);
// The library's debug print: empty in delivered builds.
void WnDebugOut(const char* format, ...);

std::uint32_t WnStrLen(const char* s);
std::uint32_t WnStrLenW(const WCHAR* s);
// Writers stop at n - 1 characters and always terminate (nothing for n = 0);
// each returns the characters written or the resulting length.
std::uint32_t WnStrCpy(char* dest, std::uint32_t n, const char* src);
std::uint32_t WnStrCpyW(WCHAR* dest, std::uint32_t n, const WCHAR* src);
std::uint32_t WnStrCpyWToA(char* dest, std::uint32_t n, const WCHAR* src);  // low byte of each character
std::uint32_t WnStrCpyAToW(WCHAR* dest, std::uint32_t n, const char* src);  // each byte zero-extended
std::uint32_t WnStrCatW(WCHAR* dest, std::uint32_t n, const WCHAR* src);
std::uint32_t WnStrCatWToA(char* dest, std::uint32_t n, const WCHAR* src);
const char* WnStrChr(const char* s, char c);
std::uint32_t WnStrEqual(const char* a, const char* b);
// ASCII letters compared without case, every other character exactly.
std::uint32_t WnStringEqualNoCase(const WCHAR* a, const WCHAR* b);
std::uint32_t WnStrReplaceChars(WCHAR* s, const WCHAR* set, WCHAR replacement);
std::uint32_t WnStrStripEnclosing(WCHAR* s, WCHAR c);

// ms raised to the next multiple of the system timer increment (whole ms).
std::uint32_t WnRoundToTimerResolution(std::uint32_t ms);
void WnSleep(std::uint32_t ms);
