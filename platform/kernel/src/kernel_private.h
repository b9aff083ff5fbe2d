// Private state of the simulated kernel, shared by its source files.
//
// Two locks guard everything:
//  - the dispatcher lock (DispatcherLock) guards the scheduler: threads, the
//    ready queue, the DPC queue, waiters, timers, work queues and the clock;
//  - the object lock (ObjectLock) guards the bookkeeping of the I/O and object
//    managers: device objects, IRPs, handles, processes, pool, records.
// Neither is ever held while driver code runs, and they are never nested.
#pragma once

#include "simkernel.h"

#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Object type codes in DISPATCHER_HEADER.Type (the kernel's own numbering).
enum : UCHAR {
    kObjNotificationEvent = 0,
    kObjSynchronizationEvent = 1,
    kObjMutant = 2,
    kObjProcess = 3,
    kObjSemaphore = 5,
    kObjThread = 6,
    kObjNotificationTimer = 8,
    kObjSynchronizationTimer = 9,
};

namespace simk::detail {
struct ThreadRec;
}

// The waitable thread object behind PKTHREAD.
struct _KTHREAD {
    DISPATCHER_HEADER Header;  // signalled when the thread has finished
    simk::detail::ThreadRec* rec;
    LONG refs;
    // The simulated processor runs threads in a fixed order; the priority
    // reaches the host only under real-time scheduling (host_priority.cpp).
    KPRIORITY priority = 8;
    LONG basePriorityIncrement = 0;
    // Host scheduling, under the host priority lock: the Linux threads that
    // run this thread (its own host thread; a program's thread it serves)
    // and the SCHED_FIFO priority each was last given (0: the normal policy).
    bool dispatchLevel = false;  // the clock's or the DPCs' thread of a machine on wall time
    int hostTid = 0;
    int hostFifo = 0;
    int companionTid = 0;
    int companionFifo = 0;
};

// A process: its handle table and its user address ranges.
struct _EPROCESS {
    DISPATCHER_HEADER Header;
    std::uint64_t id;
    std::string name;
    bool destroyed;
    bool wow64;  // a 32-bit program
};

struct _OBJECT_TYPE {
    simk::ObjectKind kind;
    const char* name;
};

// The kernel's private extension of a device object.
struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo;
    bool deleted;
    void* deviceNode;
    std::u16string name;
    bool hasPowerState[2];
    POWER_STATE powerState[2];
};

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
};

namespace simk::detail {

std::mutex& DispatcherLock();
std::mutex& ObjectLock();

// ---------------------------------------------------------------------------
// Threads and the scheduler (scheduler.cpp)

enum class Role { Attached, System, Worker, Dpc, Idle };
enum class ThreadState { Ready, Running, Blocked, Finished };

struct ThreadRec {
    std::uint64_t id = 0;
    std::string name;
    Role role = Role::Attached;
    ThreadState state = ThreadState::Ready;
    std::condition_variable cv;
    bool hasCpu = false;
    bool exitRequested = false;
    bool serviceIdle = false;  // a worker or the DPC thread with nothing to do
    KIRQL irql = PASSIVE_LEVEL;
    PEPROCESS process = nullptr;
    _KTHREAD* object = nullptr;
    // Current wait.
    void* waitObject = nullptr;
    std::vector<void*> waitAny;  // a wait on several objects (waitObject is the first)
    NTSTATUS waitStatus = STATUS_SUCCESS;
    bool hasDeadline = false;
    std::uint64_t deadlineSeq = 0;
    Ticks deadlineTime = 0;
    int workQueue = 0;
    std::thread host;
    bool ownsHost = false;
};

// Host scheduling of machine threads (host_priority.cpp): the calling host
// thread starts or stops running `thread`; a priority changed.
void HostThreadStarted(_KTHREAD* thread);
void HostThreadEnded(_KTHREAD* thread);
void ApplyHostPriority(_KTHREAD* thread);

// The calling host thread's machine thread, or null for a thread that is not
// attached (it may still signal objects and queue work).
ThreadRec* Self();
KIRQL CurrentIrql();
void SetCurrentIrql(KIRQL irql);
PEPROCESS CurrentProcess();
bool MachineRunning();
void SetProcessOfCurrentThread(PEPROCESS process);

// Sets a dispatcher object to the signalled state and wakes its waiters.
void SignalDispatcherObject(DISPATCHER_HEADER* header);
// Work queue handoff used by IoQueueWorkItem.
void QueueWorkItem(PIO_WORKITEM item, WORK_QUEUE_TYPE type);
// True while the event is the completion event of a threaded IRP in flight.
void SetThreadedIrpEvent(PKEVENT event, bool inFlight);

// Spin locks the calling thread holds (count, and the one acquired last).
std::size_t HeldSpinLockCount();
PKSPIN_LOCK LastHeldSpinLock();

// Pool blocks that are being freed must not contain live scheduler objects.
void CheckFreedRange(const void* p, std::size_t size, const char* what);

// ---------------------------------------------------------------------------
// Pool (pool.cpp)

void* AllocTracked(std::size_t size, ULONG tag, POOL_TYPE type, const void* caller, bool zero);
// Frees a tracked block; checks the tag when checkTag is set.
void FreeTracked(void* p, ULONG tag, bool checkTag, const char* api);
bool IsTracked(const void* p);
std::string ModuleOf(const void* address);
bool ShouldFail(Fault fault);
bool ShouldFailPool(ULONG tag, std::size_t size, const void* caller);
bool RoutineHidden(const std::u16string& name);
void ResetPool();
void ResetFaults();
void ResetVerifierMessages();  // at CreateKernel: stops are reported per kernel

// ---------------------------------------------------------------------------
// Objects (objects.cpp)

void ResetObjects();
void DestroyObjects();
bool UserRangeAccessible(PEPROCESS process, const void* address, std::size_t length, bool write);
// Thread objects for PsCreateSystemThread handles: counted from the thread's
// own reference (1), which ReleaseThreadObject drops once the thread has
// ended; true when nothing references the object any more (it was never
// registered, or this was its last reference).
void RegisterThreadObject(_KTHREAD* object);
bool ReleaseThreadObject(_KTHREAD* object);
// Frees a thread object whose thread has ended and been reaped (scheduler.cpp).
void FreeThreadObject(_KTHREAD* object);
// Process objects the kernel holds: live processes and kept destroyed ones.
std::size_t ProcessObjectCount();
// Entries of the object manager's table (objects whose references it counts).
std::size_t ObjectTableCount();

// ---------------------------------------------------------------------------
// I/O (io.cpp)

void ResetIo();
void DestroyIo();
KIRQL NonPagablePowerIrql();
// Reference count change on a device object; false when object is not one.
bool AdjustDeviceReference(void* object, int delta, LONG* newCount);
// The driver whose routine (dispatch, completion, cancel, work item) the
// calling thread runs, or null; a DriverScope sets it for its lifetime.
PDRIVER_OBJECT CurrentDriver();
class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT saved_;
};
// Threaded IRPs of user-mode callers (user_io.cpp builds them): RequestorMode
// UserMode; SetUserCopyBack marks a METHOD_BUFFERED request, whose answer is
// copied back to `output` (exactly Information bytes, when the status is no
// error) and may not report more than `length` bytes.
PIRP BuildUserIrp(ULONG major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb);
void SetUserCopyBack(PIRP irp, PVOID output, ULONG length);
void* AllocateIoBuffer(ULONG size);  // zeroed, tag "IoBf"
void FreeIoBuffer(void* buffer);
// File objects of user handles (user_io.cpp): forgotten with the kernel;
// CloseFileObject sends CLEANUP and CLOSE for the last handle of one.
void ResetUserFiles();
void DestroyUserFiles();
void CloseFileObject(void* file);
// What a blocked thread waits for, when the I/O manager knows more than the
// object's address (the remove lock behind an event and its holds); empty
// otherwise.
std::string DescribeWaitObject(const void* object);

// Windows-rules formatting (rtl.cpp) of a narrow format, for DbgPrint.
std::string FormatNarrow(const char* format, va_list args);

// Narrow text of a UTF-16 string (ASCII kept, others as '?').
std::string Narrow(const std::u16string& s);

}  // namespace simk::detail
