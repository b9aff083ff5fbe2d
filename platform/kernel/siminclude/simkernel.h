// Machine-side controls of the simulated kernel (ntoskrnl stand-in).
//
// Drivers never include this file; the simulated machine (sim/) and tests do.
//
// Scheduling model: one simulated processor, no preemption. Every thread that
// takes part in the machine (the thread that created the kernel, system
// threads, worker threads of the work queues, the DPC thread, the PnP
// manager's thread, threads attached with AttachThread) is a real host thread,
// but only the thread holding the processor runs; it gives the processor up
// only when it blocks in a kernel wait. The next thread to run is chosen in a
// fixed order: queued DPCs first (on the DPC thread, at DISPATCH_LEVEL), then
// ready threads in the order they became ready. When nothing is ready the
// clock moves to the earliest deadline (timer due time or timed wait, ties by
// insertion sequence): the auto-advance of a paused clock. When nothing is
// ready and nothing is due, the machine is deadlocked: a verifier stop.
//
// Time: integer ticks of 100 ns. In test mode time moves only by
// auto-advance; in real-time mode (the main job) the clock follows wall time.
#pragma once

#include "wdm.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace simk {

using Ticks = std::int64_t;  // 100 ns
constexpr Ticks kTicksPerMs = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

struct KernelOptions {
    bool realTime = false;                      // clock follows wall time
    std::int64_t performanceFrequency = 10'000'000;  // answer of KeQueryPerformanceCounter
    int delayedWorkerThreads = 3;
    int criticalWorkerThreads = 1;
    Ticks bootTime = 0;                         // interrupt time at boot
    std::int64_t systemTimeAtBoot = 133'800'000'000'000'000;  // KeQuerySystemTime at boot
};

// Creates the kernel of this process and attaches the calling thread to it
// (it holds the processor). One kernel per process at a time.
void CreateKernel(const KernelOptions& options = {});
// Stops worker, DPC and system threads and frees the kernel. Reports (verifier
// stop) pool still allocated by a driver image that was registered.
void DestroyKernel();
bool KernelExists();

// ---------------------------------------------------------------------------
// Clock and scheduling

Ticks Now();  // interrupt time
// Blocks the calling attached thread for d ticks of simulated time; every
// other thread, DPC, timer and work item due in that span runs in order.
void Advance(Ticks d);
inline void AdvanceMs(std::int64_t ms) { Advance(ms * kTicksPerMs); }
// The calling code runs long: the clock moves by d at once while the caller
// keeps the processor (a DPC or completion routine that takes d to run).
// Nothing else runs in between; timers that fell due in that span expire as
// soon as the processor is free, late, as on a busy machine. Any IRQL; no
// effect in real-time mode.
void SpendTime(Ticks d);
// The clock as user programs read it without asking the kernel (their
// QueryPerformanceCounter): what they need to derive the interrupt time.
struct ClockBase {
    bool realTime = false;
    Ticks bootTime = 0;
    // In real-time mode the clock is bootTime plus the host's CLOCK_MONOTONIC
    // (std::chrono::steady_clock) since this instant, in nanoseconds.
    std::int64_t hostStartNs = 0;
    std::int64_t performanceFrequency = 0;
};
ClockBase QueryClockBase();
// Calls watch(context, now) at once and then at every move of a paused clock
// (auto-advance, SpendTime), under the scheduler's lock and before anything
// runs at the new time; it must only publish the value. A clock that follows
// wall time is not reported: readers derive it from QueryClockBase. One
// watch at a time; null ends it.
using ClockWatch = void (*)(void* context, Ticks now);
void WatchClock(ClockWatch watch, void* context);
// Delays one DPC past the point where it was queued: while held, a queued
// instance of this KDPC stays queued (KeInsertQueueDpc and a timer expiry
// succeed, KeRemoveQueueDpc takes it off) but does not run until
// HoldDpc(dpc, false) or a KeFlushQueuedDpcs, which waits for it and so runs
// it. This puts a timer's DPC after a KeCancelTimer that came too late to
// stop it (the timer had fired; KeCancelTimer answers FALSE).
void HoldDpc(PKDPC dpc, bool hold);
bool DpcHeld(PKDPC dpc);  // an instance is queued and held
// Lets every ready thread, DPC and work item run until all are blocked,
// without moving the clock.
void RunUntilIdle();
// Attaches a host thread that was not created by the kernel (it then competes
// for the processor); Detach gives the processor up for good.
void AttachThread();
void DetachThread();
// Waits on several dispatcher objects until one is signalled: the lowest
// index signalled at the call, else the first signalled later; only the
// returned one is consumed (an auto-reset event's signal). STATUS_WAIT_0 +
// index, or STATUS_TIMEOUT (timeout as KeWaitForSingleObject takes it; null:
// none). The machine's side of a program's WaitForMultipleObjects.
NTSTATUS WaitAny(std::size_t count, void* const* objects, const LARGE_INTEGER* timeout);
// Runs fn on a new system thread at PASSIVE_LEVEL; returns at once.
void StartSystemThread(std::function<void()> fn, const char* name = "system");
// Number of threads attached and not finished (for tests of thread cleanup).
int LiveThreadCount();
// What the kernel holds of threads and processes, for tests of a machine
// that runs for days: thread records (a thread that runs, or ended and is
// not reaped yet), thread objects (while their thread runs or a handle or
// reference names them), process objects (live ones, and destroyed ones
// while a driver holds a reference or they are among the latest destroyed)
// and the object manager's table of the objects it counts references of.
struct KernelRecords {
    std::size_t threadRecords = 0;
    std::size_t threadObjects = 0;
    std::size_t processObjects = 0;
    std::size_t objectTableEntries = 0;
};
KernelRecords CountKernelRecords();
// Returns once every machine thread that has ended is reaped: its host
// thread joined, its record freed (the reaper does that by itself; tests of
// host resources wait for it here).
void FlushEndedThreads();
// The most threads this host process has run at once, as seen whenever the
// machine started a thread and at this call.
int HostThreadPeak();
// Test-only: `event` is watched; each KeSetEvent on it calls
// observer(context) on the setting thread, at the caller's IRQL and with the
// caller's locks held, before any waiter wakes (a benchmark stamps a
// driver's signal with it). One watch at a time; a null event ends it.
// Returns once no call of the previous observer is still running.
using EventSetObserver = void (*)(void* context);
void WatchEventSets(PRKEVENT event, EventSetObserver observer, void* context);
// Test-only: each acquisition and release of `lock` calls
// observer(context, acquired) on the thread that holds it, right after it
// took the lock and right before it lets it go. One watch at a time; a null
// observer ends it. Set it while the machine's threads cannot take the lock.
using SpinLockObserver = void (*)(void* context, bool acquired);
void WatchSpinLock(PKSPIN_LOCK lock, SpinLockObserver observer, void* context);

// ---------------------------------------------------------------------------
// Real-time scheduling on the host

// Off by default: thread priorities are recorded values, every host thread
// runs at the normal policy. Turned on before a machine boots (simhost
// --realtime, the ASIO bench's real-time rows), the threads Windows runs in
// real time run under SCHED_FIFO, ordered as their Windows priorities: a
// machine thread at priority 15 (a program's thread at
// THREAD_PRIORITY_TIME_CRITICAL) and up (the real-time levels 16-31, which
// KeSetPriorityThread gives, such as an ASIO worker at 26), and with it the
// program's thread it serves (SetThreadCompanion). On a machine whose clock
// follows wall time the clock's and the DPCs' threads run above every
// thread (kHostFifoDispatch), as the clock interrupt and DPCs preempt any
// thread; a paused clock does not wait for the host, so there they stay
// normal. The real-time threads share one host processor, as the machine's
// threads share its one simulated processor. Answers whether the host
// grants SCHED_FIFO: when it does not,
// priorities stay recorded only. Once granted, a real-time thread that runs
// RLIMIT_RTTIME (1 s) without blocking ends its process with SIGXCPU (2 s:
// SIGKILL) instead of holding a host processor; programs inherit the limit.
bool SetRealTimeScheduling(bool on);
bool RealTimeScheduling();
// The SCHED_FIFO priority of a thread at a kernel priority: 0 (the normal
// policy) below 15, 1 at 15 up to 17 at 31: modest, below the host's own
// interrupt threads.
int HostFifoPriority(KPRIORITY priority);
inline constexpr int kHostFifoDispatch = 18;
// Host threads moved from the normal policy to SCHED_FIFO, and refusals,
// since real-time scheduling was last turned on.
struct RealTimeCounts {
    int granted = 0;
    int refused = 0;
};
RealTimeCounts RealTimeThreadCounts();
// The Linux thread (id) of a program that runs as the machine thread
// `thread`, its proxy: it takes the thread's scheduling from now on; 0 ends
// that.
void SetThreadCompanion(PKTHREAD thread, int hostThreadId);
int ThreadCompanion(PKTHREAD thread);  // 0: none

// ---------------------------------------------------------------------------
// Verifier

// A broken kernel contract (wrong IRQL, IRP completed twice, remove lock
// released too often, a leak at unload, a deadlock...) stops the machine.
// Among the rules checked: after a completion routine returns
// STATUS_MORE_PROCESSING_REQUIRED only its driver may complete the IRP again;
// a remove-lock release names the tag of an acquisition it ends; a thread
// holding a spin lock stays at DISPATCH_LEVEL, and a DPC or completion
// routine returns with none held.
// The default handler prints "*** VERIFIER STOP: <message>" to stderr and
// aborts the process. A handler may record instead; it must not return into
// the offending driver (it may throw across kernel frames only in tests that
// catch it immediately, or exit).
using VerifierHandler = std::function<void(const std::string& message)>;
void SetVerifierHandler(VerifierHandler handler);
[[noreturn]] void VerifierStop(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> VerifierMessages();  // stops recorded by a non-aborting handler

// ---------------------------------------------------------------------------
// Fault injection

enum class Fault {
    PoolAllocation,       // ExAllocatePoolWithTag / ExAllocatePool2 (any tag)
    WorkItemAllocation,   // IoAllocateWorkItem
    ErrorLogAllocation,   // IoAllocateErrorLogEntry
    CreateDevice,         // IoCreateDevice
    AttachDevice,         // IoAttachDeviceToDeviceStack returns null
    RequestPowerIrp,      // PoRequestPowerIrp
    IrpAllocation,        // IoAllocateIrp, IoBuildSynchronousFsdRequest, IoBuildDeviceIoControlRequest
    MdlAllocation,        // IoAllocateMdl
    MapLockedPages,       // MmMapLockedPagesSpecifyCache returns null
    SystemRoutineLookup,  // MmGetSystemRoutineAddress returns null
};
// The next `count` calls after `skip` successful ones fail.
void InjectFault(Fault fault, std::uint32_t skip = 0, std::uint32_t count = 1);
// Pool allocations with this tag only.
void InjectPoolFault(ULONG tag, std::uint32_t skip = 0, std::uint32_t count = 1);
void ClearFaults();
// The pool allocations an injected fault failed since ClearFaults, in order.
struct FailedPoolAllocation {
    std::size_t size;
    ULONG tag;
    std::string module;  // image that asked ("ntoskrnl" for the kernel's own)
};
std::vector<FailedPoolAllocation> FailedPoolAllocations();
// Hides one routine from MmGetSystemRoutineAddress (for example
// u"RtlQueryRegistryValuesEx") until ClearFaults.
void HideSystemRoutine(const std::u16string& name);
// Delivery IRQL of power IRPs for device objects without DO_POWER_PAGABLE.
void SetNonPagablePowerIrql(KIRQL irql);

// ---------------------------------------------------------------------------
// Inspection

struct PoolAllocation {
    void* address;
    std::size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string module;  // image that allocated it ("ntoskrnl" for the kernel's own)
};
std::vector<PoolAllocation> OutstandingPool();
std::map<std::string, std::size_t> OutstandingPoolByTag(const std::string& module = {});  // tag text -> count
std::string TagText(ULONG tag);  // "KnKn"
// Blocks allocated from the pool (tagged pool, IRPs, MDLs, work items) since
// the process started, freed or not: two readings around a stretch of work
// give the allocations made in it.
std::uint64_t PoolAllocationCount();

struct ErrorLogRecord {
    void* ioObject;
    NTSTATUS errorCode;
    NTSTATUS finalStatus;
    ULONG uniqueErrorValue;
    USHORT numberOfStrings;
    USHORT stringOffset;
    std::size_t entrySize;
    std::u16string text;  // first insertion string
};
std::vector<ErrorLogRecord> ErrorLog();
void ClearErrorLog();

struct PowerStateCall {
    PDEVICE_OBJECT device;
    POWER_STATE_TYPE type;
    POWER_STATE state;
};
std::vector<PowerStateCall> PowerStateCalls();
std::uint64_t StartNextPowerIrpCount();
LONG DeviceReferenceCount(PDEVICE_OBJECT device);
bool DeviceObjectDeleted(PDEVICE_OBJECT device);  // IoDeleteDevice was called

// ---------------------------------------------------------------------------
// Driver images and device objects (used by the loader and PnP manager)

// A driver object for a loaded image. serviceKeyPath is the registry path
// handed to DriverEntry ("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\<service>").
PDRIVER_OBJECT CreateDriverObject(const std::u16string& serviceName, const std::u16string& serviceKeyPath,
                                  const std::string& moduleName, void* moduleBase);
void DeleteDriverObject(PDRIVER_OBJECT driver);
bool DriverHasDevices(PDRIVER_OBJECT driver);
std::string DriverModuleName(PDRIVER_OBJECT driver);
// The registry path given to CreateDriverObject, as the UNICODE_STRING to hand
// to DriverEntry (owned by the kernel, valid until DeleteDriverObject).
PUNICODE_STRING DriverRegistryPath(PDRIVER_OBJECT driver);
// Code addresses inside [base, base+size) are attributed to moduleName in pool
// records, so a leak at unload names the image.
void RegisterModule(const std::string& moduleName, const void* base, std::size_t size);
void UnregisterModule(const std::string& moduleName);

// The device a device object is attached to (the next lower one), or null.
PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device);
// Bottom of the stack (the PDO) of any device object.
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device);
// Per-PDO slot for the PnP manager's device node.
void SetDeviceNode(PDEVICE_OBJECT pdo, void* node);
void* GetDeviceNode(PDEVICE_OBJECT pdo);

// The PnP manager registers these; the kernel calls them for the matching
// I/O manager routines (IoInvalidateDeviceRelations is asynchronous: the hook
// only queues work).
struct PnpHooks {
    std::function<void(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type)> invalidateDeviceRelations;
    std::function<void(PDEVICE_OBJECT pdo)> invalidateDeviceState;
    std::function<NTSTATUS(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                           PULONG resultLength)>
        getDeviceProperty;
};
void SetPnpHooks(PnpHooks hooks);
// The hooks last registered (empty functions when none), for the I/O routines.
PnpHooks CurrentPnpHooks();

// ---------------------------------------------------------------------------
// Handles, processes and user memory

enum class ObjectKind { Event, Key, Process, Thread, File, Other };
// Closing the last handle of an object of this kind calls the hook (the
// registry registers one for keys).
void SetHandleCloseHook(ObjectKind kind, std::function<void(void* object)> hook);
// Kernel handles (OBJ_KERNEL_HANDLE) live in the system table, others in the
// current process's table.
HANDLE CreateHandle(bool kernelHandle, ObjectKind kind, void* object, ACCESS_MASK granted);
NTSTATUS LookupHandle(HANDLE handle, ObjectKind kind, KPROCESSOR_MODE mode, void** object, ACCESS_MASK* granted);
std::size_t OpenHandleCount(ObjectKind kind);

PEPROCESS SystemProcess();
PEPROCESS CreateProcess(const std::string& name);
void DestroyProcess(PEPROCESS process);  // closes its handles, frees its memory
// A new process whose object takes the place of the object of `destroyed`,
// as the kernel reuses the memory of a process object once its last
// reference is gone: null while a driver still holds a reference to it
// (ObReferenceObject), or when `destroyed` is no destroyed process.
PEPROCESS CreateProcessInPlaceOf(PEPROCESS destroyed, const std::string& name);
// The references drivers hold on a process object.
LONG ProcessReferenceCount(PEPROCESS process);
// Another handle, in `to`, for the object of `handle` of `from`
// (DuplicateHandle, or a handle a child process inherits). A device file
// object stays open until its last handle in any process is closed.
NTSTATUS DuplicateUserHandle(PEPROCESS from, HANDLE handle, PEPROCESS to, HANDLE* duplicate);
// The process the calling thread runs in (IoGetCurrentProcess); system by default.
void SetCurrentProcess(PEPROCESS process);
// Marks a process as a 32-bit program on the 64-bit system (IoIs32bitProcess
// answers TRUE for its requests).
void SetProcess32Bit(PEPROCESS process, bool is32Bit);

enum class UserAccess { NoAccess, ReadOnly, ReadWrite };
// User memory of a process: ProbeForRead/Write and MmProbeAndLockPages check
// addresses of a user-mode caller against these ranges.
void* UserAllocate(PEPROCESS process, std::size_t size, UserAccess access = UserAccess::ReadWrite);
void UserProtect(PEPROCESS process, void* address, std::size_t size, UserAccess access);
// Registers memory the kernel does not own as user memory of the process:
// [base, base + size), page-aligned, shared with the process's program at the
// same address. Every page starts inaccessible (UserProtect opens them). The
// kernel never frees it; DestroyProcess forgets the range and its owner unmaps
// it. False for a bad range, one that overlaps another, or a process that is
// gone.
bool UserMapRange(PEPROCESS process, void* base, std::size_t size);
void UserFree(PEPROCESS process, void* address);
// Whether a page of [address, address + size) is held locked by an MDL
// (MmProbeAndLockPages from user mode, not yet MmUnlockPages).
bool UserRangeLocked(PEPROCESS process, const void* address, std::size_t size);
// A user event in the process's handle table (for ObReferenceObjectByHandle).
HANDLE CreateUserEvent(PEPROCESS process, EVENT_TYPE type, bool signalled);
PKEVENT UserEventObject(PEPROCESS process, HANDLE handle);

// ---------------------------------------------------------------------------
// Device handles of user processes: what CreateFile, DeviceIoControl and
// CloseHandle of a program reach in the I/O manager. Each call runs in the
// context of `process` (IoGetCurrentProcess in the driver names it) on the
// calling attached thread at PASSIVE_LEVEL and waits for the request to end.

// The byte the I/O manager fills a METHOD_BUFFERED system buffer with beyond
// the input, so an answer that reports bytes it never wrote shows.
constexpr UCHAR kSystemBufferPoison = 0xDB;

// Opens the device interface named by its symbolic link ("\??\..." as
// IoRegisterDeviceInterface returned it, or the "\\?\..." form of user
// mode; case-insensitive) as a user-mode caller: IRP_MJ_CREATE with a new
// FILE_OBJECT to the top of the stack of the interface's PDO. On success
// *handle is a handle of `process` (STATUS_OBJECT_NAME_NOT_FOUND for a link
// that is not registered or not enabled; a failed create passes its status).
// An interface registered with a reference string has it at the end of its
// link; its create carries the file name "\<reference string>" (none
// without one).
NTSTATUS OpenDeviceInterface(PEPROCESS process, const std::u16string& symbolicLink, HANDLE* handle);
// Opens a file relative to one of the process's device handles (`root`):
// IRP_MJ_CREATE on the same stack with RelatedFileObject = the root's file
// object and the file name `name` (`bytes` bytes, passed as they are; at
// most 0xFFFE). The new file keeps the root's file object: closing the
// root's handle first sends the root its CLEANUP, and its CLOSE follows the
// CLOSE of the last file opened relative to it. STATUS_INVALID_HANDLE for a
// root that is not a device handle of the process.
NTSTATUS OpenRelativeFile(PEPROCESS process, HANDLE root, const void* name, std::size_t bytes, HANDLE* handle);
// IRP_MJ_DEVICE_CONTROL from `process` through one of its device handles,
// RequestorMode UserMode, buffers as the I/O manager treats them:
//  - METHOD_BUFFERED: the input range is probed for reading and the output
//    range for writing; one system buffer of max(in, out) bytes (none when
//    both are 0) takes the input, the rest is kSystemBufferPoison; when the
//    request ends without an error status exactly Information bytes go back
//    to the output buffer, and Information above the output length is a
//    verifier stop;
//  - METHOD_IN_DIRECT / METHOD_OUT_DIRECT: the input is buffered as above
//    (no buffer for length 0); the output range is probed and locked (read
//    access for IN_DIRECT, write access for OUT_DIRECT) into Irp->MdlAddress,
//    which stays null for length 0; the MDL is unlocked and freed at the end;
//  - METHOD_NEITHER: the addresses pass as they are.
// A range the process cannot access fails with STATUS_ACCESS_VIOLATION
// before the driver sees anything. Returns the request's final status as
// the driver completed it; *bytesReturned gets its Information.
NTSTATUS UserDeviceIoControl(PEPROCESS process, HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, ULONG_PTR* bytesReturned);
// The same request without waiting for its end. When the driver ends it
// during dispatch (it did not return STATUS_PENDING), returns its final
// status with *bytesReturned as above and never calls `completion`.
// Otherwise returns STATUS_PENDING and calls `completion` once, on a machine
// thread of its own at PASSIVE_LEVEL, after the request has ended (output
// copied back, MDL unlocked). The request belongs to the calling thread:
// CancelUserIo from that thread cancels it. A failure before the driver sees
// anything is returned as by UserDeviceIoControl.
NTSTATUS UserDeviceIoControlAsync(PEPROCESS process, HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                  void* output, ULONG outputLength, ULONG_PTR* bytesReturned,
                                  std::function<void(NTSTATUS status, ULONG_PTR information)> completion);
// IoCancelIrp for every request of UserDeviceIoControlAsync that the calling
// thread sent through `handle` of `process` (through any handle when null)
// and that has not ended. STATUS_INVALID_HANDLE for a handle that is not a
// device handle of the process.
NTSTATUS CancelUserIo(PEPROCESS process, HANDLE handle);
// Closes a handle of `process` (ZwClose in its context). The last handle of
// a device file object sends IRP_MJ_CLEANUP and then, once no file opened
// relative to it is left, IRP_MJ_CLOSE; so does DestroyProcess for every
// device handle the process still holds.
NTSTATUS CloseUserHandle(PEPROCESS process, HANDLE handle);
// Device file objects opened on the stack of this PDO and not yet closed (a
// file whose CLEANUP or CLOSE is still running counts).
std::size_t OpenFileCount(PDEVICE_OBJECT pdo);
// Called once a device file object opened with OpenDeviceInterface is closed
// for good (its CLOSE has ended and it no longer counts in OpenFileCount),
// with the PDO it was opened on, on the closing thread at PASSIVE_LEVEL. The
// PnP manager uses it to send the REMOVE a surprise-removed device waits for.
// One hook at a time; an empty function clears it.
void SetUserFileClosedHook(std::function<void(PDEVICE_OBJECT pdo)> hook);

}  // namespace simk
