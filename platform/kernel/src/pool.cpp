// Pool with tags, driver image ranges, fault injection, the verifier and the
// debugger output routines.
#include "kernel_private.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace simk::detail {
namespace {

// Tracks every pool block handed out, the code ranges of registered driver images, counters that
// make chosen operations fail, and verifier messages. Each allocation is recorded by address,
// along with its size, tag, pool type, owning module and a sequence number; frees are checked
// against that record before the memory is released. Modules are looked up by address to charge
// each allocation to the image that called it. Fault counters are consumed by the allocators and
// by MmGetSystemRoutineAddress. Every verifier stop is logged, passed to an optional handler, and
// then aborts the process. One lock covers pool, modules and faults, and a second lock covers the
// verifier.
struct PoolRecord {
    std::size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string module;
    std::uint64_t seq;
};

// Keyed in Modules() by base address, so the end of a range is base plus size.
struct ModuleRange {
    std::size_t size;
    std::string name;
};

// Stays idle when count is 0. Otherwise it lets skip calls pass and then fails the next count
// calls. For example, with skip 2 and count 1, calls 1 and 2 pass, call 3 fails, and all later
// calls pass.
struct FaultCounter {
    std::uint32_t skip = 0;
    std::uint32_t count = 0;
    bool Consume() {
        if (count == 0) return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        --count;
        return true;
    }
};

std::mutex& PoolLock() {
    // Created on the heap and never freed, like the tables below, so all of them stay usable
    // during static destruction.
    static std::mutex* m = new std::mutex;
    return *m;
}

// All guarded by PoolLock.
std::map<const void*, PoolRecord>& Pool() {
    static auto* p = new std::map<const void*, PoolRecord>;
    return *p;
}
std::map<std::uintptr_t, ModuleRange>& Modules() {
    static auto* m = new std::map<std::uintptr_t, ModuleRange>;
    return *m;
}
std::map<Fault, FaultCounter>& Faults() {
    static auto* f = new std::map<Fault, FaultCounter>;
    return *f;
}
std::map<ULONG, FaultCounter>& TagFaults() {
    static auto* f = new std::map<ULONG, FaultCounter>;
    return *f;
}
std::vector<simk::FailedPoolAllocation>& FailedPool() {
    static auto* f = new std::vector<simk::FailedPoolAllocation>;
    return *f;
}
std::set<std::u16string>& HiddenRoutines() {
    static auto* h = new std::set<std::u16string>;
    return *h;
}
// Grows by one for every allocation and is never lowered, not even by ResetPool.
std::uint64_t g_poolSeq = 0;

std::string ModuleOfLocked(const void* address) {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    auto& mods = Modules();
    // upper_bound finds the first base above the address; the one before it is the greatest base
    // at or below it. With a module at 0x1000 of size 0x100, address 0x1050 maps to that module
    // and 0x1200 maps to "ntoskrnl".
    auto it = mods.upper_bound(a);
    if (it == mods.begin()) return "ntoskrnl";
    --it;
    if (a >= it->first && a < it->first + it->second.size) return it->second.name;
    return "ntoskrnl";
}

bool IsPagedType(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

std::mutex& VerifierLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
simk::VerifierHandler& Handler() {
    static auto* h = new simk::VerifierHandler;
    return *h;
}
std::vector<std::string>& Messages() {
    static auto* v = new std::vector<std::string>;
    return *v;
}

}  // namespace

void* AllocTracked(std::size_t size, ULONG tag, POOL_TYPE type, const void* caller, bool zero) {
    // A pageable allocation above APC_LEVEL stops the verifier before any memory is taken.
    if (IsPagedType(type) && CurrentIrql() > APC_LEVEL)
        VerifierStop("pageable pool allocation (tag %s) at IRQL %u", TagText(tag).c_str(), unsigned(CurrentIrql()));
    // Rounds up to a multiple of 16, as aligned_alloc requires here: 1 gives 16 and 17 gives 32. A
    // request of 0 still gets 16 bytes.
    std::size_t rounded = (size + 15) & ~std::size_t(15);
    if (rounded == 0) rounded = 16;
    void* p = std::aligned_alloc(16, rounded);
    if (!p) return nullptr;
    // Memory the caller asked not to be zeroed is filled with a pattern, so
    // code that reads it before writing it shows up.
    std::memset(p, zero ? 0 : 0xCD, rounded);
    std::lock_guard<std::mutex> lk(PoolLock());
    // The requested size is recorded, not the rounded one, and frees and reports use that size.
    Pool()[p] = PoolRecord{size, tag, type, ModuleOfLocked(caller), ++g_poolSeq};
    return p;
}

void FreeTracked(void* p, ULONG tag, bool checkTag, const char* api) {
    if (!p) VerifierStop("%s of a null pointer", api);
    std::size_t size = 0;
    bool known = false;
    ULONG have = 0;
    {
        std::lock_guard<std::mutex> lk(PoolLock());
        auto it = Pool().find(p);
        if (it != Pool().end()) {
            known = true;
            size = it->second.size;
            have = it->second.tag;
        }
    }
    // The lookup runs under the lock, but the stops run outside it, so a verifier handler can call
    // the pool inspection routines.
    if (!known) VerifierStop("%s of %p, which is not an allocated pool block (freed twice?)", api, p);
    if (checkTag && have != tag) {
        std::string haveText = TagText(have), wantText = TagText(tag);
        VerifierStop("%s of %p with tag %s; the block was allocated with tag %s", api, p, wantText.c_str(),
                     haveText.c_str());
    }
    // The freed range is checked before its record is erased and before the bytes are overwritten.
    CheckFreedRange(p, size, api);
    {
        std::lock_guard<std::mutex> lk(PoolLock());
        Pool().erase(p);
    }
    // Fills the requested bytes with 0xDD before release, so a dangling read sees a recognizable
    // pattern.
    std::memset(p, 0xDD, size);
    std::free(p);
}

bool IsTracked(const void* p) {
    std::lock_guard<std::mutex> lk(PoolLock());
    return Pool().count(p) != 0;
}

std::string ModuleOf(const void* address) {
    std::lock_guard<std::mutex> lk(PoolLock());
    return ModuleOfLocked(address);
}

bool ShouldFail(Fault fault) {
    std::lock_guard<std::mutex> lk(PoolLock());
    auto it = Faults().find(fault);
    return it != Faults().end() && it->second.Consume();
}

bool ShouldFailPool(ULONG tag, std::size_t size, const void* caller) {
    std::lock_guard<std::mutex> lk(PoolLock());
    bool fail = false;
    auto it = Faults().find(Fault::PoolAllocation);
    // The global pool counter is consumed first. The tag counter is consulted only if the global
    // one did not fail this call, so one call uses up at most one failure.
    if (it != Faults().end() && it->second.Consume()) fail = true;
    auto t = TagFaults().find(tag);
    if (!fail && t != TagFaults().end() && t->second.Consume()) fail = true;
    if (fail) FailedPool().push_back(simk::FailedPoolAllocation{size, tag, ModuleOfLocked(caller)});
    return fail;
}

bool RoutineHidden(const std::u16string& name) {
    std::lock_guard<std::mutex> lk(PoolLock());
    return HiddenRoutines().count(name) != 0;
}

void ResetPool() {
    std::lock_guard<std::mutex> lk(PoolLock());
    // Frees every outstanding block without the 0xDD fill and without tag or range checks; the
    // sequence counter keeps its value.
    for (auto& [p, rec] : Pool()) std::free(const_cast<void*>(p));
    Pool().clear();
}

void ResetFaults() {
    std::lock_guard<std::mutex> lk(PoolLock());
    Faults().clear();
    TagFaults().clear();
    FailedPool().clear();
    // Hidden routine names are cleared along with the fault counters.
    HiddenRoutines().clear();
}

void ResetVerifierMessages() {
    std::lock_guard<std::mutex> lk(VerifierLock());
    Messages().clear();
}

}  // namespace simk::detail

using namespace simk::detail;

// ---------------------------------------------------------------------------
// Pool API

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // The caller's return address, not this function's, decides which module the failure or
    // allocation is charged to.
    if (ShouldFailPool(Tag, NumberOfBytes, __builtin_return_address(0))) return nullptr;
    // This routine never zeroes, so the block arrives filled with 0xCD.
    return AllocTracked(NumberOfBytes, Tag, PoolType, __builtin_return_address(0), false);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    bool paged = (Flags & POOL_FLAG_PAGED) != 0;
    bool nonPaged = (Flags & POOL_FLAG_NON_PAGED) != 0;
    // Naming both pools, or neither, returns null before any fault counter is consumed.
    if (paged == nonPaged) return nullptr;  // exactly one pool must be named
    if (ShouldFailPool(Tag, NumberOfBytes, __builtin_return_address(0))) return nullptr;
    // Memory is zeroed unless POOL_FLAG_UNINITIALIZED is given.
    return AllocTracked(NumberOfBytes, Tag, paged ? PagedPool : NonPagedPoolNx, __builtin_return_address(0),
                        (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { FreeTracked(P, Tag, true, "ExFreePoolWithTag"); }

void ExFreePool(PVOID P) { FreeTracked(P, 0, false, "ExFreePool"); }

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    auto a = static_cast<const UCHAR*>(Source1);
    auto b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

// ---------------------------------------------------------------------------
// Routine lookup

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    if (!SystemRoutineName || !SystemRoutineName->Buffer) return nullptr;
    // Length counts bytes, so the name holds Length / 2 characters and needs no terminator.
    std::u16string name(SystemRoutineName->Buffer, SystemRoutineName->Length / sizeof(WCHAR));
    if (ShouldFail(simk::Fault::SystemRoutineLookup) || RoutineHidden(name)) return nullptr;
    std::string narrow;
    for (char16_t c : name) {
        // Only characters from 1 to 0x7E can name a symbol; a NUL or anything above 0x7E yields
        // null.
        if (c == 0 || c > 0x7E) return nullptr;
        narrow += static_cast<char>(c);
    }
    Dl_info self{};
    // Finds the path of the library that contains this routine.
    if (!dladdr(reinterpret_cast<void*>(&MmGetSystemRoutineAddress), &self) || !self.dli_fname) return nullptr;
    // With RTLD_NOLOAD this returns a handle only to the library that is already loaded, and loads
    // nothing new; the matching dlclose drops that extra reference.
    void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void* sym = dlsym(handle, narrow.c_str());
    dlclose(handle);
    if (!sym) return nullptr;
    // Only routines of this library, not of the libraries it depends on.
    Dl_info where{};
    // dlsym can resolve to a dependency's symbol, so the image base of the result is compared with
    // this library's.
    if (!dladdr(sym, &where) || where.dli_fbase != self.dli_fbase) return nullptr;
    return sym;
}

// ---------------------------------------------------------------------------
// Debugger output and bug checks

ULONG DbgPrint(PCSTR Format, ...) {
    // Output goes to stderr only when SIMKERNEL_DBGPRINT is set. The return is 0 in every case,
    // and the format is not evaluated when output is off.
    if (!std::getenv("SIMKERNEL_DBGPRINT")) return 0;
    va_list ap;
    va_start(ap, Format);
    std::string text = FormatNarrow(Format, ap);
    va_end(ap);
    std::fputs(text.c_str(), stderr);
    return 0;
}

// The component and level arguments are ignored; output follows the same rule as DbgPrint.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
    if (!std::getenv("SIMKERNEL_DBGPRINT")) return 0;
    va_list ap;
    va_start(ap, Format);
    std::string text = FormatNarrow(Format, ap);
    va_end(ap);
    std::fputs(text.c_str(), stderr);
    return 0;
}

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    // A bug check becomes a verifier stop, so it ends the process after logging the code and all
    // four parameters.
    simk::VerifierStop("KeBugCheckEx(0x%08X, 0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode, (unsigned long long)P1,
                       (unsigned long long)P2, (unsigned long long)P3, (unsigned long long)P4);
}

namespace simk {

// ---------------------------------------------------------------------------
// Verifier

void SetVerifierHandler(VerifierHandler handler) {
    std::lock_guard<std::mutex> lk(VerifierLock());
    Handler() = std::move(handler);
}

void VerifierStop(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    // Messages longer than the buffer are truncated by vsnprintf.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::string message(buf);
    VerifierHandler handler;
    {
        std::lock_guard<std::mutex> lk(VerifierLock());
        Messages().push_back(message);
        handler = Handler();
    }
    // The handler runs before the abort and outside the lock, so it sees the message and may read
    // VerifierMessages; the stop still ends the process if the handler returns.
    if (handler) handler(message);
    std::fprintf(stderr, "*** VERIFIER STOP: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string> VerifierMessages() {
    std::lock_guard<std::mutex> lk(VerifierLock());
    return Messages();
}

// ---------------------------------------------------------------------------
// Fault injection

void InjectFault(Fault fault, std::uint32_t skip, std::uint32_t count) {
    std::lock_guard<std::mutex> lk(PoolLock());
    // Replaces any counter already set for this fault, including one that has been partly
    // consumed.
    Faults()[fault] = FaultCounter{skip, count};
}

void InjectPoolFault(ULONG tag, std::uint32_t skip, std::uint32_t count) {
    std::lock_guard<std::mutex> lk(PoolLock());
    TagFaults()[tag] = FaultCounter{skip, count};
}

// Also clears the record of failed allocations and the list of hidden routines.
void ClearFaults() { ResetFaults(); }

std::vector<FailedPoolAllocation> FailedPoolAllocations() {
    std::lock_guard<std::mutex> lk(PoolLock());
    return FailedPool();
}

void HideSystemRoutine(const std::u16string& name) {
    std::lock_guard<std::mutex> lk(PoolLock());
    HiddenRoutines().insert(name);
}

// ---------------------------------------------------------------------------
// Inspection of pool and modules

std::uint64_t PoolAllocationCount() {
    std::lock_guard<std::mutex> lk(PoolLock());
    // Counts every allocation made so far, not only those still outstanding.
    return g_poolSeq;
}

std::vector<PoolAllocation> OutstandingPool() {
    std::lock_guard<std::mutex> lk(PoolLock());
    std::vector<std::pair<std::uint64_t, PoolAllocation>> list;
    for (auto& [p, rec] : Pool())
        list.push_back({rec.seq, PoolAllocation{const_cast<void*>(p), rec.size, rec.tag, rec.type, rec.module}});
    // Sorted by sequence number, so the list follows allocation order rather than address order.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PoolAllocation> out;
    for (auto& e : list) out.push_back(e.second);
    return out;
}

std::map<std::string, std::size_t> OutstandingPoolByTag(const std::string& module) {
    std::map<std::string, std::size_t> out;
    for (const auto& a : OutstandingPool())
        if (module.empty() || a.module == module) out[TagText(a.tag)]++;
    return out;
}

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // Byte 0 comes first, so tag 0x64636261 reads "abcd". A byte outside 0x20 to 0x7E shows as
        // '.'.
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

void RegisterModule(const std::string& moduleName, const void* base, std::size_t size) {
    std::lock_guard<std::mutex> lk(PoolLock());
    auto& mods = Modules();
    // Drops any earlier range under this name, so registering a module again moves it instead of
    // adding a second range.
    for (auto it = mods.begin(); it != mods.end();) {
        if (it->second.name == moduleName)
            it = mods.erase(it);
        else
            ++it;
    }
    // Keyed by base, so a different module already registered at the same base is replaced.
    mods[reinterpret_cast<std::uintptr_t>(base)] = ModuleRange{size, moduleName};
}

void UnregisterModule(const std::string& moduleName) {
    std::lock_guard<std::mutex> lk(PoolLock());
    auto& mods = Modules();
    // Blocks already charged to the module keep its name after it is unregistered.
    for (auto it = mods.begin(); it != mods.end();) {
        if (it->second.name == moduleName)
            it = mods.erase(it);
        else
            ++it;
    }
}

}  // namespace simk
