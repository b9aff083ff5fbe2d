// Internals shared by the Win32 stand-in's sources.
#pragma once

#include "windows.h"
#include "win32sim/protocol.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace win32impl {

struct Reply {
    win32sim::ReplyHeader header{};
    std::vector<std::uint8_t> payload;
    int fd = -1;  // a socket passed with the reply (CreateThread)
};

// The calling thread's channel to the machine, or -1.
int ThreadChannel();
void SetThreadChannel(int fd, DWORD threadId);
bool Attached();
// The owner token of the calling thread in a critical section (never 0).
HANDLE CurrentThreadToken();

// Sends one request on the calling thread's channel and reads the reply.
// A thread the machine has ended (the process is exiting) never returns.
void Call(win32sim::Op op, std::initializer_list<std::uint64_t> args, const std::vector<std::uint8_t>& payload,
          Reply* reply);
inline void Call(win32sim::Op op, std::initializer_list<std::uint64_t> args, Reply* reply) {
    Call(op, args, {}, reply);
}
// Sends a request whose reply is not read (ThreadExit).
void Send(win32sim::Op op, std::initializer_list<std::uint64_t> args, const std::vector<std::uint8_t>& payload);

// Stops the program with a message to stderr and to the machine.
[[noreturn]] void FailFast(const std::string& message, DWORD exitCode);

// Loader: the lock held around DllMain and by every thread that starts or
// ends, and the per-thread notifications of loaded modules.
void EnterLoaderLock();
void LeaveLoaderLock();
bool HoldsLoaderLock();
void NotifyModulesOfThread(DWORD reason);
// Runs the process detach of every loaded module (process exit).
void DetachModulesAtExit();
// Registers the exit sequence so that it runs before the static destructors
// of everything constructed so far.
void ArmExitSequence();

// Thread handles made by _beginthreadex, for the loader-lock check.
bool IsLiveThreadHandle(HANDLE handle);
void ForgetThreadHandle(HANDLE handle);
// The machine's thread id of a handle of _beginthreadex, 0 for any other.
DWORD ThreadIdOfHandle(HANDLE handle);

// Host path of a Windows path and back. A path that names no file of the
// machine's drives (a share, a device, a letter that is no drive, a place on
// drive Z: outside the folders handed to the program) has no host path: ""
// and, when asked, the error (ERROR_PATH_NOT_FOUND, or ERROR_FILE_NOT_FOUND
// for a share or a device).
std::string HostPath(const std::u16string& windowsPath, DWORD* error = nullptr);
std::u16string WindowsPath(const std::string& hostPath);

// The arena shared with the machine (memory.cpp): mapped once at attach;
// blocks of whole pages that the kernel may access while they are allocated.
// ArenaAllocate and ArenaFree call the machine; a thread that is not the
// machine's (the completion thread) hands blocks to ArenaFreeLater instead.
void AttachArena(std::uint64_t base, std::uint64_t bytes, int fd);
bool InArena(const void* address, std::size_t bytes);
void* ArenaAllocate(std::size_t bytes);  // zeroed
bool ArenaFree(void* address);
// Device I/O's bounce blocks: in the arena, else in the bounce region when
// the arena has no room (any size a request carries). BounceFree frees
// either kind; ArenaFreeLater takes either kind too.
void* BounceAllocate(std::size_t bytes);  // zeroed
bool BounceFree(void* address);
void ArenaFreeLater(void* address);

// Forgets what device I/O keeps of a file handle (device_io.cpp).
void ForgetFileHandle(HANDLE handle);
// The Win32 error of an NTSTATUS (device_io.cpp).
DWORD Win32ErrorOfStatus(std::uint32_t status);

std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string FromWide(LPCWSTR text);  // null -> empty

// The clock of a process that is not attached to a machine (user32.cpp), in
// ms: it moves only when a message loop waits for a timer or a test moves it.
std::uint64_t LocalClockMs();

// The machine's interrupt time (ticks of 100 ns) read from its clock page,
// without a request; false when the machine gave no page.
bool ReadMachineClock(std::int64_t* ticks);

}  // namespace win32impl

namespace win32impl {

// Top-level windows as the machine knows them (windows_xproc.cpp): user32
// notes each one made, renamed or destroyed, and posts to a window it does
// not have through the machine.
void NoteTopLevelWindow(HWND window, DWORD thread, const std::u16string& className, const std::u16string& title,
                        bool alive);
BOOL PostToOtherProcess(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The first window handle of this process (unique on the machine).
std::uintptr_t FirstWindowHandle();
// MessageBoxW: recorded, answered by the script of the process (shell32.cpp).
int AnswerMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // namespace win32impl

namespace win32impl {

// Disk files (exceptions.cpp): CreateFileW hands a drive path here,
// CloseHandle a handle it does not know to the machine.
bool IsDiskPath(LPCWSTR fileName);
HANDLE OpenDiskFile(LPCWSTR fileName, DWORD access, DWORD disposition);
bool CloseDiskFile(HANDLE handle);

}  // namespace win32impl

namespace win32impl {

// CreateProcessW (process.cpp); `elevated`: the program runs elevated, as a
// started "runas" (ShellExecuteW) does once the user has consented.
BOOL StartProgram(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags, LPCWSTR currentDirectory,
                  LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation, bool elevated);

}  // namespace win32impl
