// Device handles of user processes: open by symbolic link, device I/O control
// with the buffers of a user-mode caller, cleanup and close by CloseHandle and
// by the end of the process.
#include "kernel_fixture.h"

#include "simregistry.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr GUID kTestInterface = {0x6B1C2D3E, 0x4F50, 0x4A61, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
constexpr ULONG kCode = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the driver saw of one request.
struct Seen {
    UCHAR major = 0;
    KPROCESSOR_MODE mode = KernelMode;
    PEPROCESS process = nullptr;
    PFILE_OBJECT file = nullptr;
    ULONG code = 0;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    std::vector<UCHAR> system;  // the system buffer as it arrived
    bool hadSystemBuffer = false;
    bool hadMdl = false;
    ULONG mdlBytes = 0;
    bool mdlLocked = false;
    void* mdlAddress = nullptr;
};

// The driver under the stack: records every request and answers device
// control with `answer` bytes written at the start of the system buffer (or
// the MDL's buffer) and the status and Information it is given.
struct Driver {
    PDRIVER_OBJECT object = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::vector<Seen> seen;
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::vector<UCHAR> answer;
    bool pend = false;     // device control is held (in `held`) until the test completes it
    PIRP held = nullptr;
};
Driver* g_driver = nullptr;

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    Driver& d = *g_driver;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Seen r;
    r.major = s->MajorFunction;
    r.mode = irp->RequestorMode;
    r.process = IoGetCurrentProcess();
    r.file = s->FileObject;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    if (r.major == IRP_MJ_CREATE) status = d.createStatus;
    if (r.major == IRP_MJ_DEVICE_CONTROL) {
        r.code = s->Parameters.DeviceIoControl.IoControlCode;
        r.inputLength = s->Parameters.DeviceIoControl.InputBufferLength;
        r.outputLength = s->Parameters.DeviceIoControl.OutputBufferLength;
        auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        r.hadSystemBuffer = system != nullptr;
        const ULONG length = (r.code & 3) == METHOD_BUFFERED ? std::max(r.inputLength, r.outputLength) : r.inputLength;
        if (system != nullptr) r.system.assign(system, system + length);
        if (irp->MdlAddress != nullptr) {
            r.hadMdl = true;
            r.mdlBytes = MmGetMdlByteCount(irp->MdlAddress);
            r.mdlLocked = (irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED) != 0;
            r.mdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
        }
        UCHAR* target = (r.code & 3) == METHOD_BUFFERED
                            ? system
                            : (irp->MdlAddress ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0))
                                               : nullptr);
        if (target != nullptr && !d.answer.empty()) std::memcpy(target, d.answer.data(), d.answer.size());
        status = d.status;
        information = d.information;
        if (d.pend) {
            d.seen.push_back(std::move(r));
            IoMarkIrpPending(irp);
            d.held = irp;
            return STATUS_PENDING;
        }
    }
    d.seen.push_back(std::move(r));
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Forward(PDEVICE_OBJECT device, PIRP irp) {
    if (device == g_driver->pdo) return Dispatch(device, irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g_driver->pdo, irp);
}

class UserIoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        simreg::ResetRegistry();
        g_driver = &driver_;
        driver_.object = simk::CreateDriverObject(u"useriotest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\useriotest",
                                                  "useriotest", nullptr);
        for (auto& f : driver_.object->MajorFunction) f = Forward;
        ASSERT_EQ(IoCreateDevice(driver_.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &driver_.pdo), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &driver_.fdo), STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(driver_.fdo, driver_.pdo);
        for (PDEVICE_OBJECT d : {driver_.pdo, driver_.fdo}) d->Flags &= ~DO_DEVICE_INITIALIZING;
        simpnp::DeviceRecord record;
        record.instancePath = u"ROOT\\USERIO\\0000";
        simpnp::RegisterDevice(driver_.pdo, record);
        ASSERT_EQ(IoRegisterDeviceInterface(driver_.pdo, &kTestInterface, nullptr, &link_), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
        a_ = simk::CreateProcess("a.exe");
        b_ = simk::CreateProcess("b.exe");
    }
    void TearDown() override {
        RtlFreeUnicodeString(&link_);
        simpnp::ClearDevices();
        IoDetachDevice(driver_.pdo);
        IoDeleteDevice(driver_.fdo);
        IoDeleteDevice(driver_.pdo);
        simk::DeleteDriverObject(driver_.object);
        g_driver = nullptr;
        KernelTest::TearDown();
    }
    std::u16string Link() const { return std::u16string(link_.Buffer, link_.Length / 2); }
    HANDLE Open(PEPROCESS process) {
        HANDLE h = nullptr;
        EXPECT_EQ(simk::OpenDeviceInterface(process, Link(), &h), STATUS_SUCCESS);
        return h;
    }
    // User memory of the process, filled with `fill`.
    UCHAR* UserBytes(PEPROCESS process, std::size_t size, UCHAR fill,
                     simk::UserAccess access = simk::UserAccess::ReadWrite) {
        auto* p = static_cast<UCHAR*>(simk::UserAllocate(process, size));
        std::memset(p, fill, size);
        simk::UserProtect(process, p, size, access);
        return p;
    }
    // Pool the I/O manager keeps for requests (system buffers, IRPs, MDLs).
    static std::size_t RequestPool() {
        std::size_t n = 0;
        for (const simk::PoolAllocation& a : simk::OutstandingPool()) {
            const std::string tag = simk::TagText(a.tag);
            n += tag == "IoBf" || tag == "Irp " || tag == "Mdl ";
        }
        return n;
    }
    std::vector<UCHAR> Majors() const {
        std::vector<UCHAR> m;
        for (const Seen& s : driver_.seen) m.push_back(s.major);
        return m;
    }

    Driver driver_;
    UNICODE_STRING link_{};
    PEPROCESS a_ = nullptr;
    PEPROCESS b_ = nullptr;
};

TEST_F(UserIoTest, OpenByLinkSendsCreateInTheCallersContext) {
    HANDLE h = nullptr;
    // The user-mode spelling of the link names the same interface.
    std::u16string userForm = u"\\\\?\\" + Link().substr(4);
    ASSERT_EQ(simk::OpenDeviceInterface(a_, userForm, &h), STATUS_SUCCESS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(driver_.seen.size(), 1u);
    const Seen create = driver_.seen[0];
    EXPECT_EQ(create.major, IRP_MJ_CREATE);
    EXPECT_EQ(create.mode, UserMode);
    EXPECT_EQ(create.process, a_);
    ASSERT_NE(create.file, nullptr);
    EXPECT_EQ(create.file->DeviceObject, driver_.pdo);
    EXPECT_EQ(simk::OpenFileCount(driver_.pdo), 1u);

    // The handle is process a's: process b cannot use it.
    ULONG_PTR bytes = 99;
    EXPECT_EQ(simk::UserDeviceIoControl(b_, h, kCode, nullptr, 0, nullptr, 0, &bytes), STATUS_INVALID_HANDLE);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(driver_.seen.size(), 1u);
    EXPECT_EQ(simk::UserDeviceIoControl(a_, h, kCode, nullptr, 0, nullptr, 0, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(driver_.seen.back().file, create.file);
    EXPECT_EQ(driver_.seen.back().process, a_);
    EXPECT_FALSE(driver_.seen.back().hadSystemBuffer);  // nothing in, nothing out: no buffer
    EXPECT_EQ(simk::CloseUserHandle(a_, h), STATUS_SUCCESS);
}

TEST_F(UserIoTest, OpenFailsForUnknownOrDisabledLinksAndPassesAFailedCreate) {
    HANDLE h = nullptr;
    EXPECT_EQ(simk::OpenDeviceInterface(a_, u"\\??\\ROOT#NOTHING#0000#{0}", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link_, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(simk::OpenDeviceInterface(a_, Link(), &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(driver_.seen.empty());
    ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);

    driver_.createStatus = static_cast<NTSTATUS>(0xEE000049u);
    EXPECT_EQ(simk::OpenDeviceInterface(a_, Link(), &h), static_cast<NTSTATUS>(0xEE000049u));
    EXPECT_EQ(h, nullptr);
    // A failed create gets neither cleanup nor close.
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_EQ(simk::OpenFileCount(driver_.pdo), 0u);
}

TEST_F(UserIoTest, BufferedRequestPoisonsBeyondTheInputAndCopiesBackExactlyInformationBytes) {
    HANDLE h = Open(a_);
    UCHAR* in = UserBytes(a_, 6, 0x41);
    UCHAR* out = UserBytes(a_, 16, 0x11);
    driver_.answer = {1, 2, 3, 4, 5, 6, 7, 8};
    driver_.information = 4;  // wrote 8, reports 4
    ULONG_PTR bytes = 0;
    ASSERT_EQ(simk::UserDeviceIoControl(a_, h, kCode, in, 6, out, 16, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    const Seen r = driver_.seen.back();
    EXPECT_EQ(r.mode, UserMode);
    EXPECT_EQ(r.inputLength, 6u);
    EXPECT_EQ(r.outputLength, 16u);
    ASSERT_EQ(r.system.size(), 16u);  // one buffer of max(in, out)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.system[i], 0x41) << i;
    for (int i = 6; i < 16; ++i) EXPECT_EQ(r.system[i], simk::kSystemBufferPoison) << i;
    EXPECT_NE(simk::kSystemBufferPoison, 0);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 16),
              (std::vector<UCHAR>{1, 2, 3, 4, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));

    // A larger input than output: the buffer takes the whole input.
    driver_.information = 2;
    ASSERT_EQ(simk::UserDeviceIoControl(a_, h, kCode, out, 16, in, 2, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(driver_.seen.back().system.size(), 16u);

    // A failing status comes back unchanged and nothing is copied.
    std::memset(out, 0x11, 16);
    driver_.status = static_cast<NTSTATUS>(0xEE000045u);
    driver_.information = 0;
    EXPECT_EQ(simk::UserDeviceIoControl(a_, h, kCode, in, 6, out, 16, &bytes), static_cast<NTSTATUS>(0xEE000045u));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(out[0], 0x11);
    driver_.status = static_cast<NTSTATUS>(0xE00000BBu);
    EXPECT_EQ(simk::UserDeviceIoControl(a_, h, kCode, in, 6, out, 16, &bytes), static_cast<NTSTATUS>(0xE00000BBu));
    EXPECT_EQ(simk::CloseUserHandle(a_, h), STATUS_SUCCESS);
    EXPECT_EQ(RequestPool(), 0u);
}

TEST_F(UserIoTest, UserRangesAreProbedBeforeTheDriverSeesTheRequest) {
    HANDLE h = Open(a_);
    UCHAR* readable = UserBytes(a_, 64, 0x22, simk::UserAccess::ReadOnly);
    UCHAR* writable = UserBytes(a_, 4096, 0x33);  // one page
    UCHAR* noAccess = UserBytes(a_, 64, 0x44, simk::UserAccess::NoAccess);
    UCHAR* otherProcess = UserBytes(b_, 64, 0x55);
    const std::size_t before = driver_.seen.size();
    struct Row {
        const char* what;
        const void* in;
        ULONG inLength;
        void* out;
        ULONG outLength;
        NTSTATUS expected;
    } rows[] = {
        {"input without access", noAccess, 8, writable, 8, STATUS_ACCESS_VIOLATION},
        {"input of another process", otherProcess, 8, writable, 8, STATUS_ACCESS_VIOLATION},
        {"null input with a length", nullptr, 8, writable, 8, STATUS_ACCESS_VIOLATION},
        {"read-only output", readable, 8, readable, 8, STATUS_ACCESS_VIOLATION},
        {"output running past its range", readable, 8, writable + 4090, 8, STATUS_ACCESS_VIOLATION},
        {"kernel memory as output", readable, 8, &driver_, 8, STATUS_ACCESS_VIOLATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(simk::UserDeviceIoControl(a_, h, kCode, row.in, row.inLength, row.out, row.outLength, nullptr),
                  row.expected);
    }
    EXPECT_EQ(driver_.seen.size(), before);

    // Unaligned addresses are fine for buffered requests.
    driver_.answer = {9, 8, 7};
    driver_.information = 3;
    ULONG_PTR bytes = 0;
    ASSERT_EQ(simk::UserDeviceIoControl(a_, h, kCode, readable + 1, 5, writable + 3, 3, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(writable + 3, writable + 6), (std::vector<UCHAR>{9, 8, 7}));
    EXPECT_EQ(simk::CloseUserHandle(a_, h), STATUS_SUCCESS);
}

TEST_F(UserIoTest, DirectRequestsBufferTheInputAndLockTheOutput) {
    HANDLE h = Open(a_);
    UCHAR* in = UserBytes(a_, 24, 0x61);
    UCHAR* readOnly = UserBytes(a_, 100, 0x70, simk::UserAccess::ReadOnly);
    UCHAR* writable = UserBytes(a_, 100, 0x71);
    const ULONG inDirect = CTL_CODE(0x8000, 0x820, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
    const ULONG outDirect = CTL_CODE(0x8000, 0x821, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

    // IN_DIRECT needs read access only.
    ASSERT_EQ(simk::UserDeviceIoControl(a_, h, inDirect, in, 24, readOnly + 5, 40, nullptr), STATUS_SUCCESS);
    Seen r = driver_.seen.back();
    EXPECT_EQ(r.system, std::vector<UCHAR>(24, 0x61));
    EXPECT_TRUE(r.hadMdl);
    EXPECT_TRUE(r.mdlLocked);
    EXPECT_EQ(r.mdlBytes, 40u);
    EXPECT_EQ(r.mdlAddress, readOnly + 5);

    // OUT_DIRECT needs write access: the driver writes through the MDL.
    std::size_t before = driver_.seen.size();
    EXPECT_EQ(simk::UserDeviceIoControl(a_, h, outDirect, in, 24, readOnly, 40, nullptr), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(driver_.seen.size(), before);
    driver_.answer = {0xA0, 0xA1};
    driver_.information = 2;
    ULONG_PTR bytes = 0;
    ASSERT_EQ(simk::UserDeviceIoControl(a_, h, outDirect, in, 24, writable, 40, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(writable[0], 0xA0);
    EXPECT_EQ(writable[1], 0xA1);
    EXPECT_EQ(writable[2], 0x71);

    // No output: no MDL; no input: no system buffer.
    ASSERT_EQ(simk::UserDeviceIoControl(a_, h, outDirect, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    r = driver_.seen.back();
    EXPECT_FALSE(r.hadMdl);
    EXPECT_FALSE(r.hadSystemBuffer);
    EXPECT_EQ(simk::CloseUserHandle(a_, h), STATUS_SUCCESS);
    // Every MDL and buffer went back at completion.
    EXPECT_EQ(RequestPool(), 0u);
}

TEST_F(UserIoTest, CloseAndProcessEndSendCleanupThenClose) {
    HANDLE h = Open(a_);
    PFILE_OBJECT file = driver_.seen.back().file;
    ASSERT_EQ(simk::CloseUserHandle(a_, h), STATUS_SUCCESS);
    ASSERT_EQ(driver_.seen.size(), 3u);
    EXPECT_EQ(driver_.seen[1].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(driver_.seen[2].major, IRP_MJ_CLOSE);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(driver_.seen[i].file, file);
        EXPECT_EQ(driver_.seen[i].process, a_);
    }
    EXPECT_EQ(simk::OpenFileCount(driver_.pdo), 0u);
    EXPECT_EQ(simk::CloseUserHandle(a_, h), STATUS_INVALID_HANDLE);

    // A process that ends with two device handles open closes both, each
    // with its own file object; the other process's handle stays.
    driver_.seen.clear();
    Open(b_);
    Open(b_);
    HANDLE kept = Open(a_);
    ASSERT_EQ(simk::OpenFileCount(driver_.pdo), 3u);
    simk::DestroyProcess(b_);
    EXPECT_EQ(simk::OpenFileCount(driver_.pdo), 1u);
    ASSERT_EQ(driver_.seen.size(), 7u);
    EXPECT_EQ(driver_.seen[3].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(driver_.seen[4].major, IRP_MJ_CLOSE);
    EXPECT_EQ(driver_.seen[5].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(driver_.seen[6].major, IRP_MJ_CLOSE);
    EXPECT_EQ(driver_.seen[3].file, driver_.seen[0].file);
    EXPECT_EQ(driver_.seen[5].file, driver_.seen[1].file);
    EXPECT_EQ(driver_.seen[3].process, b_);
    EXPECT_EQ(simk::UserDeviceIoControl(a_, kept, kCode, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(simk::CloseUserHandle(a_, kept), STATUS_SUCCESS);
}

// Threads of this host process and its mappings (each host thread's stack is
// two: the stack and its guard page).
std::size_t HostThreads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

std::size_t HostMappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

// Each pending request's end is reported from a thread of its own; once it
// has reported, that thread is gone from the host: its host thread joined,
// its stack unmapped. A machine that runs for hours keeps a flat count.
TEST_F(UserIoTest, RequestsCompletedOneAfterAnotherLeaveNoEndedThreadsBehind) {
    HANDLE h = Open(a_);
    driver_.pend = true;
    std::size_t reported = 0;
    auto one = [&] {
        ASSERT_EQ(simk::UserDeviceIoControlAsync(a_, h, kCode, nullptr, 0, nullptr, 0, nullptr,
                                                 [&](NTSTATUS status, ULONG_PTR) {
                                                     EXPECT_EQ(status, STATUS_SUCCESS);
                                                     ++reported;
                                                 }),
                  STATUS_PENDING);
        ASSERT_NE(driver_.held, nullptr);
        PIRP irp = std::exchange(driver_.held, nullptr);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        simk::RunUntilIdle();
        driver_.seen.clear();
    };
    for (int i = 0; i < 50; ++i) one();  // the pool, the heap and the allocator's arenas settle
    simk::FlushEndedThreads();
    const std::size_t threads = HostThreads(), mappings = HostMappings();
    // Each request starts and ends a host thread, which the sanitizers make
    // costly; a few hundred show a leak of two mappings each just as well.
#if defined(NEMBRA_SANITIZED)
    constexpr int kRequests = 500;
#else
    constexpr int kRequests = 20000;
#endif
    for (int i = 0; i < kRequests; ++i) one();
    EXPECT_EQ(reported, 50u + kRequests);
    simk::FlushEndedThreads();
    EXPECT_LE(HostThreads(), threads);
    EXPECT_LE(HostMappings(), mappings + 16);
    EXPECT_EQ(simk::LiveThreadCount(), 1);
    EXPECT_EQ(simk::CloseUserHandle(a_, h), STATUS_SUCCESS);
}

// A handle duplicated into another process keeps the file object open when
// the opener ends: CLEANUP and CLOSE come with the last handle. The object
// of an ended process is reused for a new one only once no driver holds a
// reference to it.
TEST_F(UserIoTest, ADuplicatedHandleOutlivesItsOpenerWhoseObjectIsReusedOnceUnreferenced) {
    HANDLE h = Open(a_);
    PFILE_OBJECT file = driver_.seen.back().file;
    HANDLE duplicate = nullptr;
    EXPECT_EQ(simk::DuplicateUserHandle(a_, reinterpret_cast<HANDLE>(0x7FF0), b_, &duplicate), STATUS_INVALID_HANDLE);
    ASSERT_EQ(simk::DuplicateUserHandle(a_, h, b_, &duplicate), STATUS_SUCCESS);
    PEPROCESS ended = a_;
    ObReferenceObject(ended);  // as a driver keeps a process
    simk::DestroyProcess(a_);
    a_ = nullptr;
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_CREATE});
    EXPECT_EQ(simk::OpenFileCount(driver_.pdo), 1u);
    ASSERT_EQ(simk::UserDeviceIoControl(b_, duplicate, kCode, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(driver_.seen.back().file, file);
    EXPECT_EQ(driver_.seen.back().process, b_);

    EXPECT_EQ(simk::ProcessReferenceCount(ended), 1);
    EXPECT_EQ(simk::CreateProcessInPlaceOf(ended, "c.exe"), nullptr) << "referenced";
    EXPECT_EQ(simk::CreateProcessInPlaceOf(b_, "c.exe"), nullptr) << "b has not ended";
    ObDereferenceObject(ended);
    PEPROCESS reused = simk::CreateProcessInPlaceOf(ended, "c.exe");
    EXPECT_EQ(reused, ended);
    EXPECT_EQ(simk::CreateProcessInPlaceOf(ended, "d.exe"), nullptr) << "placed once";

    ASSERT_EQ(simk::CloseUserHandle(b_, duplicate), STATUS_SUCCESS);
    EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(simk::OpenFileCount(driver_.pdo), 0u);
    if (reused != nullptr) simk::DestroyProcess(reused);
}

}  // namespace
