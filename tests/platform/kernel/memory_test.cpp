// Processes, handle tables, user buffer probes and MDL locking.
#include "kernel_fixture.h"

namespace {

// Gives each test two user processes and, in app_, a three-page buffer whose pages are read-write,
// read-only and no-access in that order, so a probe can aim an offset at any protection or at a
// boundary between two.
class ProcessTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        app_ = simk::CreateProcess("app");
        other_ = simk::CreateProcess("other");
        // Only pages 1 and 2 are reprotected below; page 0 keeps the access the allocation gave
        // it, which the "read-write page" row expects to allow writing.
        buffer_ = static_cast<char*>(simk::UserAllocate(app_, 3 * 4096));
        // Page 1 read-only, page 2 inaccessible.
        simk::UserProtect(app_, buffer_ + 4096, 4096, simk::UserAccess::ReadOnly);
        simk::UserProtect(app_, buffer_ + 8192, 4096, simk::UserAccess::NoAccess);
    }
    // A test may leave app_ or other_ as the current process, so the system process is made
    // current before either is destroyed.
    void TearDown() override {
        simk::SetCurrentProcess(simk::SystemProcess());
        simk::DestroyProcess(app_);
        simk::DestroyProcess(other_);
        KernelTest::TearDown();
    }
    PEPROCESS app_ = nullptr, other_ = nullptr;
    char* buffer_ = nullptr;
};

// Each row probes one range in both directions. "crosses into read-only" spans offsets 4000 to
// 4199, so 104 bytes lie in page 1: reading passes and writing fails. "past the allocation" starts
// at 12280 and ends at 12295, beyond the 12288-byte buffer. The zero-length row sits on the
// no-access page and still succeeds.
TEST_F(ProcessTest, ProbesCheckTheCurrentProcessRanges) {
    struct Row {
        const char* what;
        std::ptrdiff_t offset;
        SIZE_T length;
        ULONG alignment;
        NTSTATUS read, write;
    } rows[] = {
        {"read-write page", 0, 4096, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        {"crosses into read-only", 4000, 200, 1, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {"read-only page", 4096, 16, 4, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {"crosses into no-access", 8000, 400, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"past the allocation", 3 * 4096 - 8, 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"misaligned", 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT, STATUS_DATATYPE_MISALIGNMENT},
        {"zero length is never checked", 8192, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    // Probes judge an address against the current process's ranges, so app_ must be current for
    // the table to apply.
    simk::SetCurrentProcess(app_);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(SehProbeForRead(buffer_ + r.offset, r.length, r.alignment), r.read);
        EXPECT_EQ(SehProbeForWrite(buffer_ + r.offset, r.length, r.alignment), r.write);
    }
    // The same buffer seen from another process, and a kernel address.
    simk::SetCurrentProcess(other_);
    // The buffer exists only in app_, so the same address is out of range while other_ is current.
    EXPECT_EQ(SehProbeForRead(buffer_, 16, 1), STATUS_ACCESS_VIOLATION);
    simk::SetCurrentProcess(app_);
    // kernelLocal lives on the test thread's stack rather than in a user allocation, so the probe
    // fails even though its size and alignment are valid.
    int kernelLocal = 0;
    EXPECT_EQ(SehProbeForRead(&kernelLocal, sizeof kernelLocal, 4), STATUS_ACCESS_VIOLATION);
}

// The MDL describes 64 bytes that start 100 bytes into the read-only page.
TEST_F(ProcessTest, MdlLockingChecksAccessForUserMode) {
    simk::SetCurrentProcess(app_);
    PMDL mdl = IoAllocateMdl(buffer_ + 4096 + 100, 64, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer_ + 4096 + 100);
    // ByteOffset is the start's offset within its page: (4096 + 100) mod 4096 gives 100.
    EXPECT_EQ(mdl->ByteOffset, 100u);
    // Asking for write access to a read-only page fails and leaves nothing locked. Asking for read
    // access then locks the pages and records app_ as their process.
    EXPECT_EQ(SehMmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_ACCESS_VIOLATION);
    EXPECT_FALSE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(SehMmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_SUCCESS);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(mdl->Process, app_);
    PVOID va = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    EXPECT_EQ(va, buffer_ + 4096 + 100);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Unlocking clears both the locked and the mapped flag, which lets the same MDL be locked
    // again below.
    MmUnlockPages(mdl);
    EXPECT_FALSE(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));

    // With this fault injected, locking still succeeds but mapping returns null. The pages remain
    // locked, so they still have to be unlocked before the MDL is freed.
    simk::InjectFault(simk::Fault::MapLockedPages);
    ASSERT_EQ(SehMmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_SUCCESS);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);

    // The injected fault makes the next allocation return null. The empty pool also shows that
    // IoFreeMdl above returned the first MDL's memory.
    simk::InjectFault(simk::Fault::MdlAllocation);
    EXPECT_EQ(IoAllocateMdl(buffer_, 16, FALSE, FALSE, nullptr), nullptr);
    EXPECT_TRUE(simk::OutstandingPool().empty());
}

TEST_F(ProcessTest, HandleLookupsRespectProcessTypeAndMode) {
    HANDLE userEvent = simk::CreateUserEvent(app_, NotificationEvent, false);
    ASSERT_NE(userEvent, nullptr);
    // User handle values are multiples of 4.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(userEvent) % 4, 0u);
    KEVENT kernelEvent;
    KeInitializeEvent(&kernelEvent, NotificationEvent, FALSE);
    // The first argument true makes a kernel handle, which the table shows user mode cannot use.
    // The key handle is created while app_ is current, so it belongs to app_.
    HANDLE kernelHandle = simk::CreateHandle(true, simk::ObjectKind::Event, &kernelEvent, EVENT_ALL_ACCESS);
    int keyObject = 0;
    simk::SetCurrentProcess(app_);
    HANDLE keyHandle = simk::CreateHandle(false, simk::ObjectKind::Key, &keyObject, KEY_READ);

    struct Row {
        const char* what;
        PEPROCESS process;
        HANDLE handle;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    } rows[] = {
        {"own user event", app_, userEvent, UserMode, STATUS_SUCCESS},
        {"user event from another process", other_, userEvent, UserMode, STATUS_INVALID_HANDLE},
        {"kernel handle from user mode", app_, kernelHandle, UserMode, STATUS_INVALID_HANDLE},
        {"kernel handle from kernel mode", app_, kernelHandle, KernelMode, STATUS_SUCCESS},
        {"a key is not an event", app_, keyHandle, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"null handle", app_, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"made-up handle", app_, reinterpret_cast<HANDLE>(0x7FF0), UserMode, STATUS_INVALID_HANDLE},
    };
    // Each lookup asks for an event with EVENT_MODIFY_STATE. Every success takes a reference, so
    // it is dropped at once to keep counts balanced.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        simk::SetCurrentProcess(r.process);
        PVOID object = nullptr;
        NTSTATUS st = ObReferenceObjectByHandle(r.handle, EVENT_MODIFY_STATE, *ExEventObjectType, r.mode, &object, nullptr);
        EXPECT_EQ(st, r.expected);
        if (NT_SUCCESS(st)) {
            EXPECT_NE(object, nullptr);
            ObDereferenceObject(object);
        }
    }
    simk::SetCurrentProcess(app_);
    // The event object outlives its handle while referenced.
    PVOID object = nullptr;
    // The reference taken here keeps the event usable after its only handle closes. A second close
    // of the same value fails because the handle is gone.
    ASSERT_EQ(ObReferenceObjectByHandle(userEvent, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, simk::UserEventObject(app_, userEvent));
    EXPECT_EQ(ZwClose(userEvent), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(userEvent), STATUS_INVALID_HANDLE);
    KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
    ObDereferenceObject(object);

    // The close hook for keys fires only when the last handle to the object closes. With two
    // handles open, the first close adds nothing and the second adds &keyObject once.
    std::vector<void*> closed;
    simk::SetHandleCloseHook(simk::ObjectKind::Key, [&](void* o) { closed.push_back(o); });
    HANDLE second = simk::CreateHandle(false, simk::ObjectKind::Key, &keyObject, KEY_READ);
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), 2u);
    EXPECT_EQ(ZwClose(keyHandle), STATUS_SUCCESS);
    EXPECT_TRUE(closed.empty());  // one handle is still open
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(closed, std::vector<void*>{&keyObject});
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(app_));
    EXPECT_EQ(IoGetCurrentProcess(), app_);
}

// app_ holds an event handle and a key handle when it is destroyed. Its process object answers a
// zero-timeout wait with STATUS_TIMEOUT before the destroy and with STATUS_SUCCESS after it.
TEST_F(ProcessTest, DestroyingAProcessClosesItsHandles) {
    simk::CreateUserEvent(app_, SynchronizationEvent, true);
    simk::SetCurrentProcess(app_);
    int key = 0;
    simk::CreateHandle(false, simk::ObjectKind::Key, &key, KEY_READ);
    int hookCalls = 0;
    simk::SetHandleCloseHook(simk::ObjectKind::Key, [&](void*) { ++hookCalls; });
    simk::SetCurrentProcess(simk::SystemProcess());
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(app_, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    PEPROCESS ended = app_;
    simk::DestroyProcess(app_);
    EXPECT_EQ(KeWaitForSingleObject(ended, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // The replacement gives TearDown a live process to destroy. Its address differs from the
    // destroyed one.
    app_ = simk::CreateProcess("again");  // TearDown destroys it
    EXPECT_NE(app_, ended);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Event), 0u);
    EXPECT_EQ(simk::OpenHandleCount(simk::ObjectKind::Key), 0u);
}

}  // namespace
