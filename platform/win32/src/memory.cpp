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
// blocks of its own (device_io.cpp); a buffer larger than the arena has room
// for goes through a block of the bounce region, a second shared region the
// machine makes when the program first needs it, large enough for any
// request (its pages are given back as its blocks are freed). When the
// program ends, the machine destroys its kernel process and unmaps both.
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

// A shared region and its blocks.
struct Region {
    std::mutex lock;
    std::uintptr_t base = 0;
    std::size_t bytes = 0;
    std::map<std::uintptr_t, std::size_t> free;  // address -> bytes, coalesced
    std::map<std::uintptr_t, std::size_t> used;  // address -> bytes (whole pages)
    bool Contains(std::uintptr_t p, std::size_t n) const {
        return base != 0 && p >= base && n <= bytes && p - base <= bytes - n;
    }
};

struct ArenaState : Region {
    std::vector<std::uintptr_t> later;  // freed off the machine's threads (either region)
};

ArenaState& A() {
    static auto* a = new ArenaState;
    return *a;
}

struct BounceState : Region {
    bool asked = false;  // the machine was asked for the region (once)
};

BounceState& B() {
    static auto* b = new BounceState;
    return *b;
}

bool Protect(std::uintptr_t address, std::size_t bytes, win32sim::ArenaAccess access) {
    Reply r;
    Call(Op::ArenaProtect, {address, bytes, static_cast<std::uint64_t>(access)}, &r);
    return r.header.error == 0;
}

// A block of whole pages, first fit; 0 when none is large enough.
std::uintptr_t Take(Region& region, std::size_t rounded) {
    std::lock_guard<std::mutex> lk(region.lock);
    for (auto it = region.free.begin(); it != region.free.end(); ++it) {
        if (it->second < rounded) continue;
        const std::uintptr_t found = it->first;
        const std::size_t rest = it->second - rounded;
        region.free.erase(it);
        if (rest != 0) region.free[found + rounded] = rest;
        region.used[found] = rounded;
        return found;
    }
    return 0;
}

// Gives a block back (coalesced with its free neighbours); 0 when it is not
// a block of the region, else its size.
std::size_t Unuse(Region& region, std::uintptr_t p) {
    std::lock_guard<std::mutex> lk(region.lock);
    auto it = region.used.find(p);
    if (it == region.used.end()) return 0;
    const std::size_t bytes = it->second;
    region.used.erase(it);
    return bytes;
}

void Release(Region& region, std::uintptr_t p, std::size_t bytes) {
    std::lock_guard<std::mutex> lk(region.lock);
    auto next = region.free.lower_bound(p);
    if (next != region.free.end() && p + bytes == next->first) {
        bytes += next->second;
        next = region.free.erase(next);
    }
    if (next != region.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == p) {
            prev->second += bytes;
            return;
        }
    }
    region.free[p] = bytes;
}

// A zeroed block open to the kernel, or null. The bounce region's free
// pages are zero already (new, or given back to the host).
void* Allocate(Region& region, std::size_t rounded, bool zero) {
    const std::uintptr_t found = Take(region, rounded);
    if (found == 0) return nullptr;
    if (zero) std::memset(reinterpret_cast<void*>(found), 0, rounded);
    if (!Protect(found, rounded, win32sim::ArenaAccess::ReadWrite)) {
        if (Unuse(region, found) != 0) Release(region, found, rounded);
        return nullptr;
    }
    return reinterpret_cast<void*>(found);
}

// The bounce region, asked of the machine the first time; false when the
// machine has none or it cannot be mapped at the machine's address.
bool EnsureBounceRegion() {
    BounceState& b = B();
    {
        std::lock_guard<std::mutex> lk(b.lock);
        if (b.base != 0) return true;
        if (b.asked) return false;
        b.asked = true;
    }
    Reply r;
    Call(Op::BounceRegion, {}, &r);
    const std::uint64_t base = r.header.r[0];
    const std::uint64_t bytes = r.header.r[1];
    if (r.header.error != 0 || r.fd < 0 || base == 0 || bytes == 0) {
        if (r.fd >= 0) close(r.fd);
        return false;
    }
    void* want = reinterpret_cast<void*>(base);
    void* got = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, r.fd, 0);
    close(r.fd);
    if (got != want) {
        if (got != MAP_FAILED) munmap(got, bytes);
        return false;
    }
    std::lock_guard<std::mutex> lk(b.lock);
    b.base = base;
    b.bytes = bytes;
    b.free[base] = bytes;
    return true;
}

void ArenaFreeDeferred();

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
    return A().Contains(reinterpret_cast<std::uintptr_t>(address), bytes);
}

void* ArenaAllocate(std::size_t bytes) {
    if (bytes == 0 || bytes > (std::size_t(1) << 40)) return nullptr;
    const std::size_t rounded = (bytes + kPage - 1) & ~(kPage - 1);
    ArenaFreeDeferred();
    return Allocate(A(), rounded, true);
}

void* BounceAllocate(std::size_t bytes) {
    if (void* block = ArenaAllocate(bytes)) return block;
    if (bytes == 0 || bytes > (std::size_t(1) << 40) || !EnsureBounceRegion()) return nullptr;
    return Allocate(B(), (bytes + kPage - 1) & ~(kPage - 1), false);
}

void ArenaFreeLater(void* address) {
    ArenaState& a = A();
    std::lock_guard<std::mutex> lk(a.lock);
    a.later.push_back(reinterpret_cast<std::uintptr_t>(address));
}

namespace {

void ArenaFreeDeferred() {
    ArenaState& a = A();
    std::vector<std::uintptr_t> blocks;
    {
        std::lock_guard<std::mutex> lk(a.lock);
        blocks.swap(a.later);
    }
    for (std::uintptr_t b : blocks) BounceFree(reinterpret_cast<void*>(b));
}

}  // namespace

bool ArenaFree(void* address) {
    ArenaState& a = A();
    auto p = reinterpret_cast<std::uintptr_t>(address);
    const std::size_t bytes = Unuse(a, p);
    if (bytes == 0) return false;
    // Closed to the kernel before the block can be handed out again. A
    // block a driver still holds locked is never handed out again (the
    // machine reports the fault): the driver may still write into it.
    if (Protect(p, bytes, win32sim::ArenaAccess::NoAccess)) Release(a, p, bytes);
    return true;
}

bool BounceFree(void* address) {
    if (ArenaFree(address)) return true;
    BounceState& b = B();
    auto p = reinterpret_cast<std::uintptr_t>(address);
    const std::size_t bytes = Unuse(b, p);
    if (bytes == 0) return false;
    if (!Protect(p, bytes, win32sim::ArenaAccess::NoAccess)) return true;  // locked: kept, as above
    // Its pages go back to the host, in the machine's mapping as well.
    madvise(address, bytes, MADV_REMOVE);
    Release(b, p, bytes);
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
