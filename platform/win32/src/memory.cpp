// User memory shared with the machine: VirtualAlloc and VirtualFree over the
// program's arena.
//
// The machine makes the arena when it starts the program: a memfd mapped at
// an address it chooses for this program, which it registers as the user
// memory of the program's kernel process. The program maps the same memfd at
// the same address (MAP_FIXED_NOREPLACE: if something of the program's own
// is already there the program stops instead of replacing it). So an address
// the program hands to a driver names the same bytes in both: probes,
// MmProbeAndLockPages and an MDL the driver keeps (ASIO buffers, statistics
// blocks registered by address) read and write what the program sees.
//
// The kernel sees a page of the arena only while it is allocated here:
// VirtualAlloc opens its pages in the machine, VirtualFree closes them again.
// Device I/O bounces buffers that lie elsewhere (stack, heap) through arena
// blocks of its own (device_io.cpp). When the program ends, the machine
// destroys its kernel process and unmaps the arena.
#include "win32_private.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

using win32sim::Op;

namespace win32impl {
namespace {

constexpr std::size_t kPage = 4096;

struct ArenaState {
    std::mutex lock;
    std::uintptr_t base = 0;
    std::size_t bytes = 0;
    std::map<std::uintptr_t, std::size_t> free;  // address -> bytes, coalesced
    std::map<std::uintptr_t, std::size_t> used;  // address -> bytes (whole pages)
    std::vector<std::uintptr_t> later;           // freed off the machine's threads
};

ArenaState& A() {
    static auto* a = new ArenaState;
    return *a;
}

bool Protect(std::uintptr_t address, std::size_t bytes, win32sim::ArenaAccess access) {
    Reply r;
    Call(Op::ArenaProtect, {address, bytes, static_cast<std::uint64_t>(access)}, &r);
    return r.header.error == 0;
}

}  // namespace

void AttachArena(std::uint64_t base, std::uint64_t bytes, int fd) {
    if (fd < 0 || base == 0 || bytes == 0) {
        if (fd >= 0) close(fd);
        return;
    }
    void* want = reinterpret_cast<void*>(base);
    void* got = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    close(fd);
    if (got != want) {
        if (got != MAP_FAILED) munmap(got, bytes);
        FailFast("the machine's shared user memory cannot be mapped at its address", 0xC0000017u);
    }
    ArenaState& a = A();
    std::lock_guard<std::mutex> lk(a.lock);
    a.base = base;
    a.bytes = bytes;
    a.free[base] = bytes;
}

bool InArena(const void* address, std::size_t bytes) {
    ArenaState& a = A();
    auto p = reinterpret_cast<std::uintptr_t>(address);
    return a.base != 0 && p >= a.base && bytes <= a.bytes && p - a.base <= a.bytes - bytes;
}

void ArenaFreeDeferred();

void* ArenaAllocate(std::size_t bytes) {
    if (bytes == 0 || bytes > (std::size_t(1) << 40)) return nullptr;
    const std::size_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
    ArenaFreeDeferred();
    ArenaState& a = A();
    std::uintptr_t found = 0;
    {
        std::lock_guard<std::mutex> lk(a.lock);
        for (auto it = a.free.begin(); it != a.free.end(); ++it) {
            if (it->second < rounded) continue;
            found = it->first;
            const std::size_t rest = it->second - rounded;
            a.free.erase(it);
            if (rest != 0) a.free[found + rounded] = rest;
            a.used[found] = rounded;
            break;
        }
    }
    if (found == 0) return nullptr;
    std::memset(reinterpret_cast<void*>(found), 0, rounded);
    if (!Protect(found, rounded, win32sim::ArenaAccess::ReadWrite)) {
        ArenaFree(reinterpret_cast<void*>(found));
        return nullptr;
    }
    return reinterpret_cast<void*>(found);
}

void ArenaFreeLater(void* address) {
    ArenaState& a = A();
    std::lock_guard<std::mutex> lk(a.lock);
    a.later.push_back(reinterpret_cast<std::uintptr_t>(address));
}

void ArenaFreeDeferred() {
    ArenaState& a = A();
    std::vector<std::uintptr_t> blocks;
    {
        std::lock_guard<std::mutex> lk(a.lock);
        blocks.swap(a.later);
    }
    for (std::uintptr_t b : blocks) ArenaFree(reinterpret_cast<void*>(b));
}

bool ArenaFree(void* address) {
    ArenaState& a = A();
    auto p = reinterpret_cast<std::uintptr_t>(address);
    std::size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lk(a.lock);
        auto it = a.used.find(p);
        if (it == a.used.end()) return false;
        bytes = it->second;
        a.used.erase(it);
    }
    // Closed to the kernel before the block can be handed out again.
    Protect(p, bytes, win32sim::ArenaAccess::NoAccess);
    std::lock_guard<std::mutex> lk(a.lock);
    auto next = a.free.lower_bound(p);
    if (next != a.free.end() && p + bytes == next->first) {
        bytes += next->second;
        next = a.free.erase(next);
    }
    if (next != a.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == p) {
            prev->second += bytes;
            return true;
        }
    }
    a.free[p] = bytes;
    return true;
}

}  // namespace win32impl

using namespace win32impl;

extern "C" {

LPVOID VirtualAlloc(LPVOID address, SIZE_T bytes, DWORD allocationType, DWORD protect) {
    // New committed read-write memory anywhere in the arena; placing it at a
    // given address or reserving without committing is not offered.
    if (address != nullptr || bytes == 0 || (allocationType & MEM_COMMIT) == 0 ||
        (allocationType & ~(MEM_COMMIT | MEM_RESERVE)) != 0 || protect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!Attached()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = ArenaAllocate(bytes);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T bytes, DWORD freeType) {
    if (freeType != MEM_RELEASE || bytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ArenaFree(address)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
