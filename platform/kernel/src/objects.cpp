// Object manager and memory manager parts: processes, handle tables, object
// references, user address ranges, buffer probes and MDLs.
#include "kernel_private.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>

namespace simk::detail {
// Declared ahead because ProbeAndLock, in the unnamed namespace below, raises page lock counts
// before CountLocks is defined.
void CountLocks(PEPROCESS process, const void* address, std::size_t length, int delta);

namespace {

constexpr std::size_t kPageSize = 4096;
// A handle is a kernel handle when every bit of this mask is set in its value; user handles stay
// small (4, 8, 12, ...), so they never match it.
constexpr std::uintptr_t kKernelHandleBit = 0xFFFFFFFF80000000ULL;
// IoFreeMdl checks this tag, so only blocks that IoAllocateMdl or MmAllocatePagesForMdlEx made can
// be freed as MDLs.
constexpr ULONG kMdlTag = POOL_TAG('M', 'd', 'l', ' ');
// Destroyed process objects kept even when no driver references them.
constexpr std::size_t kKeptDestroyed = 64;

// One handle: what it refers to, the object's kind, and the access granted when it was made.
// ObReferenceObjectByHandle checks that access for user-mode callers.
struct HandleEntry {
    ObjectKind kind;
    void* object;
    ACCESS_MASK granted;
};

// Handle values start at 4 and grow by 4 for each new handle. Closed values are never reused while
// the table lives.
struct HandleTable {
    std::map<std::uintptr_t, HandleEntry> entries;
    std::uintptr_t next = 4;
};

// A user allocation or mapped region, split into 4096-byte pages, each with its own access. The
// locks vector starts empty. CountLocks sizes it to the page count the first time a page is
// locked.
struct UserRange {
    std::size_t size;
    std::vector<UserAccess> pages;
    bool owned = true;  // false: memory of the process's program, mapped by its owner
    std::vector<std::uint32_t> locks = {};  // per page: MDLs that hold it locked (MmProbeAndLockPages)
};

// The per-process state that the object manager keeps. Its map of ranges is keyed by base address,
// so a lookup with upper_bound followed by one step back finds the range that may hold an address.
struct ProcessData {
    std::unique_ptr<_EPROCESS> object;
    HandleTable handles;
    std::map<std::uintptr_t, UserRange> ranges;
};

// Counted objects. A thread starts at 1 (its own reference), a user event at 1 (its handle), and a
// process at 0. Only threads and freeAtZero events are freed when the count reaches zero.
struct ObjectInfo {
    ObjectKind kind;
    LONG refs;        // a process: the references drivers took (ObReferenceObject), none at first
    bool freeAtZero;  // kernel-allocated event
};

// Every object-manager table, guarded by ObjectLock. Objects of destroyed processes move to
// retired, while their ObjectInfo entries stay in objects until the retired object is trimmed or
// reused.
struct Objects {
    std::map<PEPROCESS, std::unique_ptr<ProcessData>> processes;
    PEPROCESS system = nullptr;
    std::uint64_t nextProcessId = 4;
    HandleTable kernelHandles;
    std::map<void*, std::size_t> handleCounts;
    std::map<ObjectKind, std::function<void(void*)>> closeHooks;
    std::map<void*, ObjectInfo> objects;
    std::vector<std::unique_ptr<_EPROCESS>> retired;  // destroyed processes
};

// Allocated once and never deleted, so the tables stay valid no matter in which order static
// objects are destroyed.
Objects& O() {
    static auto* o = new Objects;
    return *o;
}

// A new process; its object is `reused` (the object of a destroyed process)
// when given, else a new one.
PEPROCESS NewProcessLocked(const std::string& name, std::unique_ptr<_EPROCESS> reused = nullptr) {
    // Caller holds ObjectLock. Ids go 4, 8, 12, ... So after ResetObjects the System process
    // always gets id 4.
    auto& o = O();
    auto data = std::make_unique<ProcessData>();
    data->object = reused ? std::move(reused) : std::make_unique<_EPROCESS>();
    // Clearing the header resets a reused object to unsignalled, so it is not signalled from its
    // previous life.
    std::memset(&data->object->Header, 0, sizeof data->object->Header);
    data->object->Header.Type = kObjProcess;
    data->object->id = o.nextProcessId;
    o.nextProcessId += 4;
    data->object->name = name;
    data->object->destroyed = false;
    data->object->wow64 = false;
    PEPROCESS p = data->object.get();
    o.processes[p] = std::move(data);
    // Assigning here, not emplacing, gives a reused address a fresh entry with no driver
    // references.
    o.objects[p] = ObjectInfo{ObjectKind::Process, 0, false};
    return p;
}

ProcessData* DataOf(PEPROCESS process) {
    auto it = O().processes.find(process);
    return it == O().processes.end() ? nullptr : it->second.get();
}

bool IsKernelHandle(HANDLE h) {
    return (reinterpret_cast<std::uintptr_t>(h) & kKernelHandleBit) == kKernelHandleBit;
}

// The table a handle value belongs to for the calling thread.
HandleTable* TableFor(HANDLE h) {
    // Kernel handles are global. Any other value is looked up in the calling thread's current
    // process, so the same value can name different objects in different processes.
    if (IsKernelHandle(h)) return &O().kernelHandles;
    ProcessData* d = DataOf(CurrentProcess());
    return d ? &d->handles : nullptr;
}

// Removes a handle; returns the hook to call (if its object lost its last
// handle) and whether the handle's own object reference must be dropped.
NTSTATUS RemoveHandleLocked(HandleTable& table, HANDLE h, std::function<void()>* after) {
    // Caller holds ObjectLock. The work in *after must run only once the lock is released:
    // ObfDereferenceObject and the close hooks may take ObjectLock again, and a std::mutex cannot
    // be locked twice.
    auto it = table.entries.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == table.entries.end()) return STATUS_INVALID_HANDLE;
    HandleEntry e = it->second;
    table.entries.erase(it);
    auto& o = O();
    // handleCounts counts the open handles of each object across all tables. The close hook fires
    // only when an object's last handle closes.
    bool last = --o.handleCounts[e.object] == 0;
    if (last) o.handleCounts.erase(e.object);
    std::function<void(void*)> hook;
    if (last) {
        auto hk = o.closeHooks.find(e.kind);
        if (hk != o.closeHooks.end()) hook = hk->second;
    }
    // Only event and thread handles own a reference, and only for objects still counted in the
    // objects table. This matches the reference that DuplicateUserHandle adds.
    bool drop = (e.kind == ObjectKind::Event || e.kind == ObjectKind::Thread) && o.objects.count(e.object);
    // The last handle of a file object ends the open: its driver gets CLEANUP
    // and CLOSE.
    bool closeFile = last && e.kind == ObjectKind::File;
    *after = [hook, drop, closeFile, object = e.object] {
        if (hook) hook(object);
        if (closeFile) CloseFileObject(object);
        if (drop) ObfDereferenceObject(object);
    };
    return STATUS_SUCCESS;
}

// Caller holds ObjectLock. Example: with next at 8, a kernel handle gets the value 8 with the
// kernel mask bits set, and next becomes 12.
HANDLE InsertHandleLocked(HandleTable& table, bool kernel, ObjectKind kind, void* object, ACCESS_MASK granted) {
    std::uintptr_t value = table.next;
    table.next += 4;
    if (kernel) value |= kKernelHandleBit;
    table.entries[value] = HandleEntry{kind, object, granted};
    O().handleCounts[object]++;
    return reinterpret_cast<HANDLE>(value);
}

// A user-mode caller may not use a kernel handle, even a valid one. A null handle or a handle from
// another process fails with STATUS_INVALID_HANDLE.
NTSTATUS LookupLocked(HANDLE handle, KPROCESSOR_MODE mode, HandleEntry* out) {
    if (!handle) return STATUS_INVALID_HANDLE;
    if (IsKernelHandle(handle) && mode == UserMode) return STATUS_INVALID_HANDLE;
    HandleTable* table = TableFor(handle);
    if (!table) return STATUS_INVALID_HANDLE;
    auto it = table->entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table->entries.end()) return STATUS_INVALID_HANDLE;
    *out = it->second;
    return STATUS_SUCCESS;
}

// ExEventObjectType ends up pointing at this. ObReferenceObjectByHandle compares only its kind
// against the handle's kind.
_OBJECT_TYPE g_eventType{ObjectKind::Event, "Event"};
POBJECT_TYPE g_eventTypePointer = &g_eventType;

// The checks run in a fixed order. Zero length passes without looking at the address. Misalignment
// is reported before any range check. A range whose end wraps past the top of the address space is
// an access violation.
NTSTATUS ProbeRange(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
    if (length == 0) return STATUS_SUCCESS;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (alignment > 1 && (a % alignment) != 0) return STATUS_DATATYPE_MISALIGNMENT;
    if (a + length < a) return STATUS_ACCESS_VIOLATION;
    if (!UserRangeAccessible(CurrentProcess(), const_cast<const void*>(address), length, write))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

NTSTATUS ProbeAndLock(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op, bool raise) {
    // Locking twice is a verifier stop. The probe still goes on and sets the flag again.
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) VerifierStop("MmProbeAndLockPages on MDL %p whose pages are already locked", (void*)mdl);
    void* va = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    // Kernel-mode MDLs skip the probe and are charged to the System process. Only user-mode locks
    // raise the per-page lock counts that MmUnlockPages later lowers.
    if (mode == UserMode) {
        // IoReadAccess needs readable pages. Any other operation needs ReadWrite pages.
        bool write = op != IoReadAccess;
        if (!UserRangeAccessible(CurrentProcess(), va, mdl->ByteCount, write)) {
            // raise chooses between the two callers: MmProbeAndLockPages reports an unhandled
            // exception, and SehMmProbeAndLockPages returns the status to its caller.
            if (raise)
                VerifierStop("unhandled exception STATUS_ACCESS_VIOLATION in MmProbeAndLockPages(%p, %u bytes)", va,
                             mdl->ByteCount);
            return STATUS_ACCESS_VIOLATION;
        }
    }
    mdl->Process = mode == UserMode ? CurrentProcess() : SystemProcess();
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (mode == UserMode) CountLocks(mdl->Process, va, mdl->ByteCount, +1);
    return STATUS_SUCCESS;
}

}  // namespace

// Leaked on purpose, like O(), so the lock outlives static destruction.
std::mutex& ObjectLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

void ResetObjects() {
    std::lock_guard<std::mutex> lk(ObjectLock());
    auto& o = O();
    // Only owned ranges came from UserAllocate. Mapped ranges belong to their owner and are not
    // freed here.
    for (auto& [p, data] : o.processes)
        for (auto& [base, r] : data->ranges)
            if (r.owned) std::free(reinterpret_cast<void*>(base));
    o.processes.clear();
    // closeHooks survive a reset; only DestroyObjects clears them.
    o.kernelHandles = HandleTable{};
    o.handleCounts.clear();
    o.objects.clear();
    o.retired.clear();
    o.nextProcessId = 4;
    o.system = NewProcessLocked("System");
}

void DestroyObjects() {
    // Kernel-allocated events are collected under the lock and deleted after it is released. This
    // happens before ResetObjects, which clears the table that marks them.
    std::vector<void*> events;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        for (auto& [obj, info] : O().objects)
            if (info.freeAtZero) events.push_back(obj);
    }
    for (void* e : events) delete static_cast<PKEVENT>(e);
    ResetObjects();
    std::lock_guard<std::mutex> lk(ObjectLock());
    O().closeHooks.clear();
}

// Walks the range one page at a time. Example: a range based at B of size 8192, asked for [B+100,
// B+5100), checks page 0, moves to B+4096, checks page 1, then stops at B+8192. Any gap between
// ranges fails the probe.
bool UserRangeAccessible(PEPROCESS process, const void* address, std::size_t length, bool write) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d) return false;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t end = a + length;
    if (end < a) return false;
    while (a < end) {
        auto it = d->ranges.upper_bound(a);
        if (it == d->ranges.begin()) return false;
        --it;
        std::uintptr_t base = it->first;
        // The address is past the end of the nearest range below it, so it falls in a gap.
        if (a >= base + it->second.size) return false;
        std::size_t page = (a - base) / kPageSize;
        UserAccess acc = it->second.pages[page];
        if (acc == UserAccess::NoAccess || (write && acc != UserAccess::ReadWrite)) return false;
        a = base + (page + 1) * kPageSize;
    }
    return true;
}

// Adds delta to the lock count of every page of [address, address + length)
// that is user memory of the process (never below 0).
void CountLocks(PEPROCESS process, const void* address, std::size_t length, int delta) {
    // Pages outside user memory end the walk early without an error, so kernel addresses given
    // here change nothing.
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d || length == 0) return;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = a + length;
    while (a < end) {
        auto it = d->ranges.upper_bound(a);
        if (it == d->ranges.begin()) return;
        --it;
        const std::uintptr_t base = it->first;
        if (a >= base + it->second.size) return;
        std::vector<std::uint32_t>& locks = it->second.locks;
        // Sized lazily, because ranges start with an empty locks vector.
        if (locks.size() != it->second.pages.size()) locks.resize(it->second.pages.size(), 0);
        const std::size_t page = (a - base) / kPageSize;
        // A positive delta adds its full amount. A negative one subtracts only 1 and never goes
        // below 0.
        if (delta > 0) locks[page] += static_cast<std::uint32_t>(delta);
        else if (locks[page] > 0) locks[page] -= 1;
        a = base + (page + 1) * kPageSize;
    }
}

void RegisterThreadObject(_KTHREAD* object) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    // emplace leaves an entry that is already registered unchanged.
    O().objects.emplace(object, ObjectInfo{ObjectKind::Thread, 1, false});
}

bool ReleaseThreadObject(_KTHREAD* object) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    auto it = O().objects.find(object);
    // An unregistered object has no other references, so the caller may free it.
    if (it == O().objects.end()) return true;
    if (--it->second.refs > 0) return false;
    O().objects.erase(it);
    return true;
}

}  // namespace simk::detail

using namespace simk::detail;

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

namespace simk {

// One hook per kind; a second call replaces the first. The hook runs outside ObjectLock, when the
// object's last handle closes.
void SetHandleCloseHook(ObjectKind kind, std::function<void(void* object)> hook) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    O().closeHooks[kind] = std::move(hook);
}

HANDLE CreateHandle(bool kernelHandle, ObjectKind kind, void* object, ACCESS_MASK granted) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    if (kernelHandle) return InsertHandleLocked(O().kernelHandles, true, kind, object, granted);
    // A user handle goes into the calling thread's current process. Without live process data
    // there is no handle (null).
    ProcessData* d = DataOf(CurrentProcess());
    if (!d) return nullptr;
    return InsertHandleLocked(d->handles, false, kind, object, granted);
}

NTSTATUS LookupHandle(HANDLE handle, ObjectKind kind, KPROCESSOR_MODE mode, void** object, ACCESS_MASK* granted) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    HandleEntry e;
    NTSTATUS st = LookupLocked(handle, mode, &e);
    if (!NT_SUCCESS(st)) return st;
    // The kind is checked only after the handle itself is found, so a wrong handle reports
    // STATUS_INVALID_HANDLE rather than a type mismatch.
    if (e.kind != kind) return STATUS_OBJECT_TYPE_MISMATCH;
    if (object) *object = e.object;
    if (granted) *granted = e.granted;
    return STATUS_SUCCESS;
}

std::size_t OpenHandleCount(ObjectKind kind) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    std::size_t n = 0;
    // Counts every table: the kernel table and those of all live processes. Handles of destroyed
    // processes are gone already.
    for (auto& [v, e] : O().kernelHandles.entries) n += e.kind == kind;
    for (auto& [p, d] : O().processes)
        for (auto& [v, e] : d->handles.entries) n += e.kind == kind;
    return n;
}

PEPROCESS SystemProcess() {
    std::lock_guard<std::mutex> lk(ObjectLock());
    // Created on first use when ResetObjects has not run yet.
    if (!O().system) O().system = NewProcessLocked("System");
    return O().system;
}

PEPROCESS CreateProcess(const std::string& name) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    return NewProcessLocked(name);
}

void DestroyProcess(PEPROCESS process) {
    std::vector<std::function<void()>> afters;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        ProcessData* d = DataOf(process);
        // The System process is never destroyed, and an unknown or already destroyed process is
        // ignored.
        if (!d || process == O().system) return;
        std::vector<std::uintptr_t> handles;
        // Values are copied first because RemoveHandleLocked erases from the map being walked.
        for (auto& [v, e] : d->handles.entries) handles.push_back(v);
        for (auto v : handles) {
            std::function<void()> after;
            RemoveHandleLocked(d->handles, reinterpret_cast<HANDLE>(v), &after);
            afters.push_back(std::move(after));
        }
        for (auto& [base, r] : d->ranges)
            if (r.owned) std::free(reinterpret_cast<void*>(base));
        d->ranges.clear();
        process->destroyed = true;
    }
    // Run without the lock, because they call ObfDereferenceObject and CloseFileObject, which may
    // take ObjectLock. Drivers then see handles closed before the process object is signalled.
    for (auto& f : afters) f();
    SignalDispatcherObject(&process->Header);  // waiters on the process see it end
    std::lock_guard<std::mutex> lk(ObjectLock());
    // The process object itself stays while a driver holds a reference to
    // it, and the latest destroyed ones stay without, so a driver that kept
    // the pointer a little longer does not see its address reused by a new
    // process at once, unless a test asks for that with
    // CreateProcessInPlaceOf (only for an object no driver holds a reference
    // to, as the kernel frees it then). Older unreferenced ones are freed: a
    // machine that starts programs all day stays flat.
    auto& o = O();
    auto it = o.processes.find(process);
    if (it != o.processes.end()) {
        // Only the object moves to retired. The handle table and ranges die with the ProcessData,
        // while the ObjectInfo entry stays for drivers' references.
        o.retired.push_back(std::move(it->second->object));
        o.processes.erase(it);
    }
    // Trims the oldest entries beyond 64, skipping referenced ones. Example: with 66 retired and
    // entry 0 still referenced, i moves to 1 and entry 1 is freed. The loop then ends with 65,
    // since i is no longer below 65 - 64.
    for (std::size_t i = 0; o.retired.size() > kKeptDestroyed && i < o.retired.size() - kKeptDestroyed;) {
        auto info = o.objects.find(o.retired[i].get());
        if (info != o.objects.end() && info->second.refs > 0) {
            ++i;
            continue;
        }
        if (info != o.objects.end()) o.objects.erase(info);
        o.retired.erase(o.retired.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::size_t detail::ProcessObjectCount() {
    std::lock_guard<std::mutex> lk(ObjectLock());
    // Live and retired objects both count, so this exceeds the number of live processes by up to
    // 64 kept objects, plus referenced ones.
    return O().processes.size() + O().retired.size();
}

std::size_t detail::ObjectTableCount() {
    std::lock_guard<std::mutex> lk(ObjectLock());
    return O().objects.size();
}

PEPROCESS CreateProcessInPlaceOf(PEPROCESS destroyed, const std::string& name) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    auto& o = O();
    // Only an object still in retired can be reused. Once trimmed, its memory is gone and the call
    // returns null.
    auto it = std::find_if(o.retired.begin(), o.retired.end(),
                           [destroyed](const std::unique_ptr<_EPROCESS>& p) { return p.get() == destroyed; });
    if (it == o.retired.end()) return nullptr;
    auto info = o.objects.find(destroyed);
    if (info != o.objects.end() && info->second.refs > 0) return nullptr;  // still referenced: the object stays
    std::unique_ptr<_EPROCESS> object = std::move(*it);
    o.retired.erase(it);
    // Reuses the same address with a new id and a fresh, unreferenced ObjectInfo. A driver that
    // kept the old pointer now sees the new process.
    return NewProcessLocked(name, std::move(object));
}

LONG ProcessReferenceCount(PEPROCESS process) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    auto it = O().objects.find(process);
    // 0 for an unknown address, and also for a counted object that is not a process.
    return it != O().objects.end() && it->second.kind == ObjectKind::Process ? it->second.refs : 0;
}

NTSTATUS DuplicateUserHandle(PEPROCESS from, HANDLE handle, PEPROCESS to, HANDLE* duplicate) {
    *duplicate = nullptr;
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* source = DataOf(from);
    ProcessData* target = DataOf(to);
    // Only user handles of live processes can be duplicated. from and to may be the same process.
    if (source == nullptr || target == nullptr || IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
    auto it = source->handles.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == source->handles.entries.end()) return STATUS_INVALID_HANDLE;
    const HandleEntry e = it->second;
    // The handles of events and threads hold a reference each (dropped at close).
    if (e.kind == ObjectKind::Event || e.kind == ObjectKind::Thread) {
        auto object = O().objects.find(e.object);
        // The new handle owns its own reference, which the matching close drops in
        // RemoveHandleLocked.
        if (object != O().objects.end()) ++object->second.refs;
    }
    *duplicate = InsertHandleLocked(target->handles, false, e.kind, e.object, e.granted);
    return STATUS_SUCCESS;
}

void SetCurrentProcess(PEPROCESS process) { SetProcessOfCurrentThread(process); }

void SetProcess32Bit(PEPROCESS process, bool is32Bit) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    // Ignored for a process that is no longer live.
    if (DataOf(process) != nullptr) process->wow64 = is32Bit;
}

void* UserAllocate(PEPROCESS process, std::size_t size, UserAccess access) {
    // Rounds up to whole pages. Example: size 0 counts as 1 and gives 4096 bytes; size 5000 gives
    // 8192. aligned_alloc needs the size to be a multiple of the alignment.
    std::size_t rounded = ((size ? size : 1) + kPageSize - 1) & ~(kPageSize - 1);
    void* mem = std::aligned_alloc(kPageSize, rounded);
    if (!mem) return nullptr;
    std::memset(mem, 0, rounded);
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d) {
        std::free(mem);
        return nullptr;
    }
    // Every page gets the same access, and the range is owned, so UserFree, DestroyProcess and
    // ResetObjects free it.
    d->ranges[reinterpret_cast<std::uintptr_t>(mem)] = UserRange{rounded, std::vector<UserAccess>(rounded / kPageSize, access)};
    return mem;
}

bool UserMapRange(PEPROCESS process, void* base, std::size_t size) {
    auto a = reinterpret_cast<std::uintptr_t>(base);
    // Needs a nonzero, page-aligned base and size that do not wrap.
    if (size == 0 || a % kPageSize != 0 || size % kPageSize != 0 || a + size < a) return false;
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d) return false;
    auto next = d->ranges.lower_bound(a);
    // Overlap test. The first range at or above the base must start at or after its end, and the
    // range below must end at or before the base.
    if (next != d->ranges.end() && next->first < a + size) return false;
    if (next != d->ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.size > a) return false;
    }
    // Not owned: its memory is never freed here. Every page starts at NoAccess until UserProtect
    // opens it.
    d->ranges[a] = UserRange{size, std::vector<UserAccess>(size / kPageSize, UserAccess::NoAccess), false};
    return true;
}

// Works on whole pages: every page that [address, address+size) touches takes the new access. It
// stops silently at the first address outside user memory.
void UserProtect(PEPROCESS process, void* address, std::size_t size, UserAccess access) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d) return;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t end = a + size;
    while (a < end) {
        auto it = d->ranges.upper_bound(a);
        if (it == d->ranges.begin()) return;
        --it;
        if (a >= it->first + it->second.size) return;
        std::size_t page = (a - it->first) / kPageSize;
        it->second.pages[page] = access;
        a = it->first + (page + 1) * kPageSize;
    }
}

// True as soon as one page of the range has a nonzero lock count. Zero size, or leaving user
// memory before such a page, gives false.
bool UserRangeLocked(PEPROCESS process, const void* address, std::size_t size) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d || size == 0) return false;
    auto a = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = a + size;
    while (a < end) {
        auto it = d->ranges.upper_bound(a);
        if (it == d->ranges.begin()) return false;
        --it;
        const std::uintptr_t base = it->first;
        if (a >= base + it->second.size) return false;
        const std::size_t page = (a - base) / kPageSize;
        // The bound check covers ranges whose locks vector was never sized.
        if (page < it->second.locks.size() && it->second.locks[page] != 0) return true;
        a = base + (page + 1) * kPageSize;
    }
    return false;
}

void UserFree(PEPROCESS process, void* address) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        ProcessData* d = DataOf(process);
        if (d) {
            auto it = d->ranges.find(reinterpret_cast<std::uintptr_t>(address));
            // Only the base address of an owned allocation matches. Mapped ranges and inner
            // addresses are not found.
            if (it != d->ranges.end() && it->second.owned) {
                d->ranges.erase(it);
                found = true;
            }
        }
    }
    if (!found) VerifierStop("UserFree of %p, which is not a user allocation of the process", address);
    std::free(address);
}

HANDLE CreateUserEvent(PEPROCESS process, EVENT_TYPE type, bool signalled) {
    // Made before taking the lock. If the process is not live, the event is deleted again and the
    // result is null.
    auto* ev = new KEVENT;
    KeInitializeEvent(ev, type, signalled ? TRUE : FALSE);
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d) {
        delete ev;
        return nullptr;
    }
    // The count of 1 is the handle's reference. Closing the last handle drops it, and at zero
    // freeAtZero deletes the event.
    O().objects[ev] = ObjectInfo{ObjectKind::Event, 1, true};
    return InsertHandleLocked(d->handles, false, ObjectKind::Event, ev, EVENT_ALL_ACCESS);
}

// Returns the object without taking a reference, and only for an event handle of that process.
PKEVENT UserEventObject(PEPROCESS process, HANDLE handle) {
    std::lock_guard<std::mutex> lk(ObjectLock());
    ProcessData* d = DataOf(process);
    if (!d) return nullptr;
    auto it = d->handles.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == d->handles.entries.end() || it->second.kind != ObjectKind::Event) return nullptr;
    return static_cast<PKEVENT>(it->second.object);
}

}  // namespace simk

// ---------------------------------------------------------------------------
// Object manager routines

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object, PVOID) {
    HandleEntry e;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        NTSTATUS st = LookupLocked(Handle, AccessMode, &e);
        if (!NT_SUCCESS(st)) return st;
    }
    // A null ObjectType accepts any kind.
    if (ObjectType && ObjectType->kind != e.kind) return STATUS_OBJECT_TYPE_MISMATCH;
    if (AccessMode == UserMode) {
        // For user mode, the low 24 bits of DesiredAccess must all be granted to the handle.
        // Kernel-mode callers skip the access check entirely.
        ACCESS_MASK specific = DesiredAccess & 0x00FFFFFF;
        if ((specific & ~e.granted) != 0) return STATUS_ACCESS_DENIED;
    }
    // Called after the lock is released, because ObfReferenceObject takes ObjectLock itself.
    ObfReferenceObject(e.object);
    *Object = e.object;
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
    std::function<void()> after;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        // The table is chosen from the handle value. A user handle closes in the calling thread's
        // current process only.
        HandleTable* table = TableFor(Handle);
        if (!table) return STATUS_INVALID_HANDLE;
        NTSTATUS st = RemoveHandleLocked(*table, Handle, &after);
        if (!NT_SUCCESS(st)) return st;
    }
    if (after) after();
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    LONG n;
    // Device objects have their own counts in the I/O manager and are tried first.
    if (AdjustDeviceReference(Object, +1, &n)) return n;
    std::lock_guard<std::mutex> lk(ObjectLock());
    auto it = O().objects.find(Object);
    // Not counted here. The nominal 1 keeps callers from treating the object as freed.
    if (it == O().objects.end()) return 1;  // an object this kernel does not count (file objects of the machine)
    return ++it->second.refs;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    LONG n;
    // Device objects first, as in ObfReferenceObject. An uncounted object returns 0 and nothing
    // happens.
    if (AdjustDeviceReference(Object, -1, &n)) return n;
    bool freeIt = false;
    bool freeThread = false;  // the last reference of an ended thread's object
    LONG refs;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        auto it = O().objects.find(Object);
        if (it == O().objects.end()) return 0;
        // A count already at 0 (an unreferenced process) or below is not changed. Control falls
        // through to the verifier stop.
        if (it->second.refs <= 0) {
            refs = it->second.refs;
        } else {
            refs = --it->second.refs;
            // An ended thread's object goes to FreeThreadObject, and a freeAtZero event is
            // deleted. Both happen only after the lock is released. A process at zero keeps its
            // object.
            if (refs == 0 && it->second.kind == simk::ObjectKind::Thread) {
                freeThread = true;
                O().objects.erase(it);
            } else if (refs == 0 && it->second.freeAtZero) {
                freeIt = true;
                O().objects.erase(it);
            }
            // Skips the verifier stop on the normal path.
            goto done;
        }
    }
    simk::VerifierStop("ObDereferenceObject of %p whose reference count is already %d", Object, refs);
done:
    if (freeThread) FreeThreadObject(static_cast<_KTHREAD*>(Object));
    if (freeIt) {
        // The event must not hold live scheduler state (waiters, for instance) when it is deleted.
        CheckFreedRange(Object, sizeof(KEVENT), "deleting the last reference");
        delete static_cast<PKEVENT>(Object);
    }
    return refs;
}

PEPROCESS IoGetCurrentProcess(void) { return CurrentProcess(); }

BOOLEAN IoIs32bitProcess(PIRP Irp) {
    // A kernel-mode request is never 32-bit. Without an IRP, the calling thread's current process
    // decides.
    if (Irp != nullptr && Irp->RequestorMode == KernelMode) return FALSE;
    return CurrentProcess()->wow64 ? TRUE : FALSE;
}

HANDLE PsGetCurrentProcessId(void) { return PsGetProcessId(CurrentProcess()); }

HANDLE PsGetProcessId(PEPROCESS Process) {
    // The process id becomes the handle value; System's id is 4 after ResetObjects.
    return Process ? reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Process->id)) : nullptr;
}

// ---------------------------------------------------------------------------
// Probes

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    // The raising form: a failed probe is reported as an unhandled exception. The Seh forms below
    // return the status instead.
    NTSTATUS st = ProbeRange(Address, Length, Alignment, false);
    if (!NT_SUCCESS(st))
        simk::VerifierStop("unhandled exception 0x%08X in ProbeForRead(%p, %zu)", unsigned(st), (const void*)Address, Length);
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    NTSTATUS st = ProbeRange(Address, Length, Alignment, true);
    if (!NT_SUCCESS(st))
        simk::VerifierStop("unhandled exception 0x%08X in ProbeForWrite(%p, %zu)", unsigned(st), (void*)Address, Length);
}

NTSTATUS SehProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    return ProbeRange(Address, Length, Alignment, false);
}

NTSTATUS SehProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    return ProbeRange(Address, Length, Alignment, true);
}

// ---------------------------------------------------------------------------
// MDLs

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    // Fails on an injected fault, a zero length, or a length above the limit checked here. In each
    // case no MDL is made.
    if (ShouldFail(simk::Fault::MdlAllocation)) return nullptr;
    if (Length == 0 || Length > 0x7FFFF000u) return nullptr;
    auto* mdl = static_cast<PMDL>(AllocTracked(sizeof(MDL), kMdlTag, NonPagedPoolNx, __builtin_return_address(0), true));
    auto va = reinterpret_cast<std::uintptr_t>(VirtualAddress);
    // Splits the address into page base and offset. Example: 0x12345 gives StartVa 0x12000 and
    // ByteOffset 0x345. The block is zeroed, so MdlFlags and Process start clear.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~std::uintptr_t(kPageSize - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    mdl->ByteCount = Length;
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    if (Irp) {
        // A primary MDL replaces Irp->MdlAddress. A secondary one is linked at the end of the
        // existing chain.
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* link = &Irp->MdlAddress;
            while (*link) link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    // Locked pages are reported but the MDL is still freed. The tag check rejects blocks that are
    // not MDLs.
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) simk::VerifierStop("IoFreeMdl of MDL %p whose pages are still locked", (void*)Mdl);
    FreeTracked(Mdl, kMdlTag, true, "IoFreeMdl");
}

void MmBuildMdlForNonPagedPool(PMDL Mdl) {
    Mdl->MappedSystemVa = static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    // A null Process means MmUnlockPages does not change any page lock counts for this MDL.
    Mdl->Process = nullptr;
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    ProbeAndLock(MemoryDescriptorList, AccessMode, Operation, true);
}

NTSTATUS SehMmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    return ProbeAndLock(MemoryDescriptorList, AccessMode, Operation, false);
}

void MmUnlockPages(PMDL Mdl) {
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED))
        simk::VerifierStop("MmUnlockPages of MDL %p whose pages are not locked (unlocked twice?)", (void*)Mdl);
    // Only user-mode locks were counted. Kernel-mode locks carry the System process and are
    // skipped here.
    if (Mdl->Process != nullptr && Mdl->Process != simk::SystemProcess())
        CountLocks(Mdl->Process, static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset, Mdl->ByteCount, -1);
    // Unlocking also ends any system mapping.
    Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    Mdl->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
    // Either a locked MDL or a nonpaged-pool MDL may be mapped.
    if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        simk::VerifierStop("MmMapLockedPagesSpecifyCache of MDL %p whose pages are not locked", (void*)Mdl);
    if (ShouldFail(simk::Fault::MapLockedPages)) return nullptr;
    // User memory is host memory shared with the machine: the system address
    // is the same address.
    Mdl->MappedSystemVa = static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

namespace {
constexpr ULONG kPagesTag = POOL_TAG('M', 'm', 'P', 'g');
// Links each MDL from MmAllocatePagesForMdlEx to its pages block. Guarded by ObjectLock and never
// deleted.
std::map<PMDL, void*>& PageMdls() {
    static auto* m = new std::map<PMDL, void*>;
    return *m;
}
}  // namespace

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T TotalBytes,
                             MEMORY_CACHING_TYPE, ULONG) {
    if (ShouldFail(simk::Fault::MdlAllocation)) return nullptr;
    if (TotalBytes == 0 || TotalBytes > 0x7FFFF000u) return nullptr;
    const void* caller = __builtin_return_address(0);
    // The page block is rounded to whole pages. Example: 5000 bytes gives 8192, and ByteCount
    // reports 8192, not 5000.
    const std::size_t rounded = (TotalBytes + kPageSize - 1) & ~std::size_t(kPageSize - 1);
    void* pages = AllocTracked(rounded, kPagesTag, NonPagedPoolNx, caller, true);
    auto* mdl = static_cast<PMDL>(AllocTracked(sizeof(MDL), kMdlTag, NonPagedPoolNx, caller, true));
    auto va = reinterpret_cast<std::uintptr_t>(pages);
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~std::uintptr_t(kPageSize - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    mdl->ByteCount = static_cast<ULONG>(rounded);
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    // Marked locked from the start, so the MDL can be mapped without a probe.
    mdl->MdlFlags = MDL_PAGES_LOCKED;
    std::lock_guard<std::mutex> lk(ObjectLock());
    PageMdls()[mdl] = pages;
    return mdl;
}

void MmFreePagesFromMdl(PMDL Mdl) {
    void* pages = nullptr;
    {
        std::lock_guard<std::mutex> lk(ObjectLock());
        auto it = PageMdls().find(Mdl);
        if (it != PageMdls().end()) {
            pages = it->second;
            PageMdls().erase(it);
        }
    }
    // Only MDLs that MmAllocatePagesForMdlEx returned are known here.
    if (pages == nullptr)
        simk::VerifierStop("MmFreePagesFromMdl of MDL %p that MmAllocatePagesForMdlEx did not return", (void*)Mdl);
    if (Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        simk::VerifierStop("MmFreePagesFromMdl of MDL %p that is still mapped", (void*)Mdl);
    FreeTracked(pages, kPagesTag, true, "MmFreePagesFromMdl");
    // Frees only the pages. The MDL stays allocated, and clearing its flags lets IoFreeMdl free it
    // without the locked-pages stop.
    Mdl->MdlFlags = 0;
    Mdl->ByteCount = 0;
}

void MmUnmapLockedPages(PVOID, PMDL Mdl) {
    if (!(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA))
        simk::VerifierStop("MmUnmapLockedPages of MDL %p that is not mapped", (void*)Mdl);
    // Clears only the mapped flag. MappedSystemVa keeps its address, and the pages stay locked.
    Mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}
