// Device I/O of programs as real processes, against a driver of the test that
// records every request and holds the ones it is told to: overlapped requests
// pending and completed later, CancelIo of the calling thread, the NTSTATUS
// to Win32 mapping, buffers that are refused before the driver, direct I/O on
// memory shared with the machine, and a program that dies with a request
// pending and a handle open.
#include "machine.h"
#include "ks.h"
#include "process_server.h"
#include "simregistry.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// {3F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}
constexpr GUID kInterface = {0x3F1E2D3C, 0x4B5A, 0x4968, {0x87, 0x76, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

// The codes of the probe program (devio_probe.cpp).
constexpr ULONG kAnswer = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);   // in: status, fill byte
constexpr ULONG kHold = CTL_CODE(0x8000, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);     // held until the test ends it
constexpr ULONG kDirect = CTL_CODE(0x8000, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);  // in: status, fill byte
constexpr ULONG kNever = CTL_CODE(0x8000, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);    // must never arrive
constexpr ULONG kNeither = CTL_CODE(0x8000, 0x805, METHOD_NEITHER, FILE_ANY_ACCESS);   // in: status, fill byte
constexpr ULONG kHoldDirect = CTL_CODE(0x8000, 0x806, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);  // held

struct Seen {
    UCHAR major;
    ULONG code;
    void* mdlAddress;
    PEPROCESS process;
    PFILE_OBJECT file = nullptr;
    PFILE_OBJECT related = nullptr;  // creates
    std::vector<UCHAR> name;         // creates: the file name's bytes
    KPRIORITY priority = -1;         // of the thread the request came on
    int hostThread = 0;              // the program's host thread behind it
};

struct Driver {
    PDRIVER_OBJECT object = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::vector<Seen> seen;
    std::vector<PIRP> held;
    int cancelled = 0;
};
Driver* g_driver = nullptr;

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void Forget(PIRP irp) {
    auto& h = g_driver->held;
    h.erase(std::remove(h.begin(), h.end(), irp), h.end());
}

void CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Forget(irp);
    ++g_driver->cancelled;
    Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    Driver& d = *g_driver;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Seen seen{s->MajorFunction, 0, nullptr, IoGetCurrentProcess(), s->FileObject};
    if (s->MajorFunction == IRP_MJ_CREATE && s->FileObject != nullptr) {
        seen.related = s->FileObject->RelatedFileObject;
        const auto* name = reinterpret_cast<const UCHAR*>(s->FileObject->FileName.Buffer);
        if (name != nullptr) seen.name.assign(name, name + s->FileObject->FileName.Length);
    }
    if (s->MajorFunction == IRP_MJ_CLEANUP) {
        // Whatever the closing file still has held ends now.
        std::vector<PIRP> mine;
        for (PIRP h : d.held)
            if (IoGetCurrentIrpStackLocation(h)->FileObject == s->FileObject) mine.push_back(h);
        for (PIRP h : mine)
            if (IoSetCancelRoutine(h, nullptr) != nullptr) {
                Forget(h);
                Complete(h, STATUS_CANCELLED, 0);
            }
    }
    if (s->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        d.seen.push_back(seen);
        Complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    seen.code = s->Parameters.DeviceIoControl.IoControlCode;
    seen.priority = KeQueryPriorityThread(KeGetCurrentThread());
    seen.hostThread = simk::ThreadCompanion(KeGetCurrentThread());
    if (irp->MdlAddress) seen.mdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
    d.seen.push_back(seen);
    const ULONG inLength = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (seen.code == kHold || seen.code == kHoldDirect) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelHeld);
        d.held.push_back(irp);
        return STATUS_PENDING;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    if (seen.code == kNeither && inLength >= 5) {
        // The caller's addresses as they are (the probe's buffers, carried
        // into the machine's memory by the stand-in).
        const auto* in = static_cast<const UCHAR*>(s->Parameters.DeviceIoControl.Type3InputBuffer);
        std::memcpy(&status, in, 4);
        if (irp->UserBuffer != nullptr && outLength != 0) {
            std::memset(irp->UserBuffer, in[4], outLength / 2);  // the first half only
            information = outLength / 2;
        }
    }
    if ((seen.code == kAnswer || seen.code == kDirect) && inLength >= 5) {
        std::memcpy(&status, system, 4);
        const UCHAR fill = system[4];
        UCHAR* out = seen.code == kAnswer ? system
                     : irp->MdlAddress ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0))
                                       : nullptr;
        if (out != nullptr && outLength != 0) {
            std::memset(out, fill, outLength);
            information = outLength;
        }
    }
    Complete(irp, status, information);
    return status;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class DeviceIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/win32_devio_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        g_driver = &driver_;
        driver_.object = simk::CreateDriverObject(u"deviotest", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\deviotest",
                                                  "deviotest", nullptr);
        for (auto& f : driver_.object->MajorFunction) f = Dispatch;
        ASSERT_EQ(IoCreateDevice(driver_.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &driver_.device), STATUS_SUCCESS);
        driver_.device->Flags &= ~DO_DEVICE_INITIALIZING;
        simpnp::DeviceRecord record;
        record.instancePath = u"ROOT\\DEVIO\\0000";
        simpnp::RegisterDevice(driver_.device, record);
        ASSERT_EQ(IoRegisterDeviceInterface(driver_.device, &kInterface, nullptr, &link_), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
        server_ = std::make_unique<sim::ProcessServer>();
    }
    void TearDown() override {
        server_.reset();
        IoSetDeviceInterfaceState(&link_, FALSE);
        RtlFreeUnicodeString(&link_);
        simpnp::UnregisterDevice(driver_.device);
        IoDeleteDevice(driver_.device);
        simk::DeleteDriverObject(driver_.object);
        g_driver = nullptr;
        std::system(("rm -rf " + folder_).c_str());
    }

    // The link as user mode opens it ("\\?\...").
    std::string UserPath() const {
        std::u16string link(link_.Buffer, link_.Length / 2);
        std::string out = "\\\\?\\";
        for (std::size_t i = 4; i < link.size(); ++i) out.push_back(static_cast<char>(link[i]));
        return out;
    }
    std::uint32_t Run(const std::string& scenario, const std::string& tag, std::string argument = {},
                      const char* program = WIN32_DEVIO_PROBE) {
        sim::LaunchOptions options;
        options.arguments = {scenario, argument.empty() ? UserPath() : argument};
        options.stdoutPath = folder_ + "/" + tag + ".out";
        std::string error;
        std::uint32_t id = server_->Launch(program, options, &error);
        EXPECT_NE(id, 0u) << error;
        return id;
    }
    std::string Output(const std::string& tag) { return ReadFile(folder_ + "/" + tag + ".out"); }
    sim::ProcessResult Finish(std::uint32_t id) {
        EXPECT_TRUE(server_->Wait(id, 60 * simk::kTicksPerSecond));
        return server_->Result(id);
    }
    // Lets the machine run until the driver holds `count` requests.
    void UntilHeld(std::uint32_t id, std::size_t count) {
        for (int i = 0; i < 1000 && driver_.held.size() < count; ++i) server_->Wait(id, simk::kTicksPerMs);
        ASSERT_EQ(driver_.held.size(), count);
    }
    std::vector<ULONG> Codes() const {
        std::vector<ULONG> codes;
        for (const Seen& s : driver_.seen)
            if (s.major == IRP_MJ_DEVICE_CONTROL) codes.push_back(s.code);
        return codes;
    }
    std::size_t Count(UCHAR major) const {
        return std::count_if(driver_.seen.begin(), driver_.seen.end(), [major](const Seen& s) { return s.major == major; });
    }

    sim::Machine machine_;
    Driver driver_;
    UNICODE_STRING link_{};
    std::unique_ptr<sim::ProcessServer> server_;
    std::string folder_;
};

// The program issues a held request with its event signalled beforehand and
// sees 997 with the event reset; the test then ends the request as a device
// event would, with data: the program's wait ends with the output and the
// OVERLAPPED already written.
TEST_F(DeviceIoTest, OverlappedRequestPendsThenCompletesWithItsOutputWrittenBeforeTheEvent) {
    std::uint32_t id = Run("pending", "pending");
    UntilHeld(id, 1);
    EXPECT_FALSE(server_->Wait(id, 50 * simk::kTicksPerMs)) << "the program waits for the held request";
    PIRP irp = driver_.held.front();
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    driver_.held.clear();
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x6E, 24);
    Complete(irp, STATUS_SUCCESS, 24);
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("pending");
    EXPECT_EQ(Output("pending"), "issued 997 reset 258 incomplete 996 0\nended 0 24 24 6e6e\n");
    EXPECT_EQ(Codes(), std::vector<ULONG>({kHold}));
}

// Without FILE_FLAG_OVERLAPPED the call waits for the held request (the
// clock moves on meanwhile) and returns its output when the driver ends it.
TEST_F(DeviceIoTest, SynchronousHandleWaitsForAHeldRequest) {
    std::uint32_t id = Run("sync-hold", "sync");
    UntilHeld(id, 1);
    EXPECT_FALSE(server_->Wait(id, 250 * simk::kTicksPerMs)) << "the program waits in DeviceIoControl";
    PIRP irp = driver_.held.front();
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    driver_.held.clear();
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x3C, 24);
    Complete(irp, STATUS_SUCCESS, 24);
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("sync");
    const std::string out = Output("sync");
    EXPECT_EQ(out.rfind("sync 1 24 3c after ", 0), 0u) << out;
    EXPECT_GE(std::strtoul(out.c_str() + 19, nullptr, 10), 250u) << out;
}

// CancelIo cancels the calling thread's requests only: another thread's
// CancelIo on the same handle leaves the request pending.
TEST_F(DeviceIoTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    std::uint32_t id = Run("cancel", "cancel");
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("cancel");
    EXPECT_EQ(Output("cancel"), "other thread: still 996\ncancelled 995 0\n");
    EXPECT_EQ(driver_.cancelled, 1);
    EXPECT_TRUE(driver_.held.empty());
}

// Each status the driver ends a request with, as the program's
// DeviceIoControl reports it; buffered output only when the status is not
// an error (a warning such as STATUS_BUFFER_OVERFLOW keeps its data and
// reports their count).
TEST_F(DeviceIoTest, StatusesMapToWin32ErrorsAndBuffersFollowTheStatus) {
    sim::ProcessResult r = Finish(Run("errors", "errors"));
    EXPECT_EQ(r.exitCode, 0u) << Output("errors");
    EXPECT_EQ(Output("errors"),
              "00000000 -> ok 8 aa\n"
              "ee000049 -> 0xee000049 n=untouched 5a\n"
              "e000000d -> 0xe000000d n=untouched 5a\n"
              "c0000120 -> 995 n=untouched 5a\n"
              "c0000034 -> 2 n=untouched 5a\n"
              "c0000056 -> 5 n=untouched 5a\n"
              "c000000d -> 87 n=untouched 5a\n"
              "80000005 -> 234 n=written aa\n"
              "c0000005 -> 998 n=untouched 5a\n"
              "c000009a -> 1450 n=untouched 5a\n"
              "c0000010 -> 1 n=untouched 5a\n"
              "c0000272 -> 1169 n=untouched 5a\n"
              "c0000184 -> 22 n=untouched 5a\n"
              "c0ff0001 -> 317 n=untouched 5a\n");
}

// A buffer larger than the room the shared arena has is carried to the
// driver like any other, in every transfer method; the driver's own answer
// comes back.
TEST_F(DeviceIoTest, BuffersLargerThanTheArenaReachTheDriver) {
    sim::ProcessResult r = Finish(Run("large", "large"));
    EXPECT_EQ(r.exitCode, 0u) << Output("large");
    EXPECT_EQ(Output("large"),
              "buffered out -> ok 8388608 first b7 last b7\n"
              "direct out -> ok 8388608 first b7 last b7\n"
              "neither out -> ok 4194304 first b7 last 5a\n"
              "buffered in -> 1784\n");
    EXPECT_EQ(Codes(), std::vector<ULONG>({kAnswer, kDirect, kNeither, kAnswer}));
}

// A NULL buffer with a length is refused with 998 before the driver: the
// driver never sees the code the program used for it.
TEST_F(DeviceIoTest, NullBufferWithALengthFailsBeforeTheDriver) {
    sim::ProcessResult r = Finish(Run("null", "null"));
    EXPECT_EQ(r.exitCode, 0u) << Output("null");
    EXPECT_EQ(Output("null"), "in 998\nout 998\nafter 0\n");
    EXPECT_EQ(Codes(), std::vector<ULONG>({kAnswer}));
}

// Direct output into VirtualAlloc memory: the driver's MDL describes the
// program's own address and its bytes are the program's, written without a
// copy; a buffer elsewhere (the stack) is bounced and comes back whole,
// also when the request fails. Once the program has ended the machine has
// unmapped its arena.
TEST_F(DeviceIoTest, DirectOutputReachesSharedMemoryAtTheProgramsAddress) {
    sim::ProcessResult r = Finish(Run("shared", "shared"));
    const std::string out = Output("shared");
    EXPECT_EQ(r.exitCode, 0u) << out;
    ASSERT_EQ(out.rfind("arena ", 0), 0u) << out;
    const std::uintptr_t arena = std::strtoull(out.c_str() + 6, nullptr, 16);
    ASSERT_EQ(Codes(), std::vector<ULONG>({kDirect, kDirect}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(driver_.seen[1].mdlAddress), arena);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(driver_.seen[2].mdlAddress), arena) << "the stack buffer is bounced";
    EXPECT_NE(out.find("shared ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stack 87 c3c3\n"), std::string::npos) << out;
    // The program has ended: the machine no longer maps its arena.
    unsigned char resident = 0;
    errno = 0;
    EXPECT_EQ(mincore(reinterpret_cast<void*>(arena & ~std::uintptr_t(4095)), 4096, &resident), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// METHOD_NEITHER with the program's stack buffers: the driver gets
// addresses it can use, and what it wrote in place reaches the caller's
// buffer; the untouched half keeps the caller's bytes, also for a failure.
// A warning reports its byte count with ERROR_MORE_DATA.
TEST_F(DeviceIoTest, NeitherBuffersReachTheDriverAndItsWritesComeBack) {
    sim::ProcessResult r = Finish(Run("neither", "neither"));
    EXPECT_EQ(r.exitCode, 0u) << Output("neither");
    EXPECT_EQ(Output("neither"), "00000000 -> ok 4 c4c4c4c4 5a5a5a5a\n"
                                 "80000005 -> 234 4 c4c4c4c4 5a5a5a5a\n"
                                 "c000000d -> 87 untouched c4c4c4c4 5a5a5a5a\n");
}

// An interface registered with a reference string: its path opens the
// device with the file name "\<reference string>"; the plain interface's
// path with none.
TEST_F(DeviceIoTest, ReferenceStringOfTheInterfaceIsTheFileName) {
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"Wave_01");
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(driver_.device, &kInterface, &reference, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    std::u16string wide(link.Buffer, link.Length / 2);
    std::string path = "\\\\?\\";
    for (std::size_t i = 4; i < wide.size(); ++i) path.push_back(static_cast<char>(wide[i]));
    EXPECT_EQ(Finish(Run("open", "ref", path)).exitCode, 0u) << Output("ref");
    EXPECT_EQ(Finish(Run("open", "plain")).exitCode, 0u) << Output("plain");
    EXPECT_EQ(Finish(Run("open", "wrong", path.substr(0, path.size() - 2) + "02")).exitCode, 0u);
    EXPECT_EQ(Output("ref") + Output("plain") + Output("wrong"), "open 0\nopen 0\nopen 2\n");
    std::vector<std::u16string> names;
    for (const Seen& seen : driver_.seen) {
        if (seen.major != IRP_MJ_CREATE) continue;
        names.emplace_back(reinterpret_cast<const char16_t*>(seen.name.data()), seen.name.size() / 2);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"\\Wave_01", u""}));
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

// KsCreatePin opens relative to the program's handle: the create names the
// handle's file object as related and carries the pin-create name. The
// program closes the root's handle first: the root is cleaned up at once but
// closed only after the file opened relative to it.
// SetupDiOpenDeviceInterfaceRegKey opens the key the driver writes through
// IoOpenDeviceInterfaceRegistryKey: the program enumerates exactly its
// values. Write access, a record of another size or set and a destroyed set
// are refused with Windows' codes.
TEST_F(DeviceIoTest, InterfaceRegistryKeyIsTheOneTheDriverWrites) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link_, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING name;
    static const WCHAR kText[] = u"Probe";
    RtlInitUnicodeString(&name, u"FriendlyName");
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<WCHAR*>(kText), sizeof kText), STATUS_SUCCESS);
    ULONG number = 0x2A;
    RtlInitUnicodeString(&name, u"Mode");
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &number, sizeof number), STATUS_SUCCESS);
    ZwClose(key);

    sim::ProcessResult r = Finish(Run("interface-key", "key", "{3F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}"));
    EXPECT_EQ(r.exitCode, 0u) << Output("key");
    EXPECT_EQ(Output("key"),
              "value FriendlyName 1 12 50\n"
              "value Mode 4 4 2a\n"
              "end 259\n"
              "write-access 5\n"
              "wrong-size 1784\n"
              "not-of-the-set 87\n"
              "no-data 87\n"
              "destroyed-set 6\n");
}

TEST_F(DeviceIoTest, RelativeOpenKeepsItsRootUntilItCloses) {
    sim::ProcessResult r = Finish(Run("relative", "relative"));
    EXPECT_EQ(r.exitCode, 0u) << Output("relative");
    EXPECT_EQ(Output("relative"), "pin 0\nroot closed\npin answers 0\n");
    std::vector<std::pair<UCHAR, int>> order;  // major, 0 root / 1 pin
    ASSERT_FALSE(driver_.seen.empty());
    PFILE_OBJECT root = driver_.seen.front().file;
    PFILE_OBJECT pin = nullptr;
    for (const Seen& seen : driver_.seen) {
        if (seen.major == IRP_MJ_CREATE && seen.related != nullptr) {
            EXPECT_EQ(seen.related, root);
            pin = seen.file;
            // "\{KSNAME_Pin}", the connect record (pin id 1), the format.
            ASSERT_EQ(seen.name.size(), 2u + 76u + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT));
            EXPECT_EQ(seen.name[0], '\\');
            EXPECT_EQ(seen.name[2], '{');
            KSPIN_CONNECT connect;
            std::memcpy(&connect, seen.name.data() + 78, sizeof connect);
            EXPECT_EQ(connect.PinId, 1u);
        }
        if (seen.major != IRP_MJ_DEVICE_CONTROL) order.emplace_back(seen.major, seen.file == root ? 0 : seen.file == pin ? 1 : 2);
    }
    EXPECT_EQ(order, (std::vector<std::pair<UCHAR, int>>{{IRP_MJ_CREATE, 0},
                                                          {IRP_MJ_CREATE, 1},
                                                          {IRP_MJ_CLEANUP, 0},
                                                          {IRP_MJ_CLEANUP, 1},
                                                          {IRP_MJ_CLOSE, 1},
                                                          {IRP_MJ_CLOSE, 0}}));
    EXPECT_EQ(simk::OpenFileCount(driver_.device), 0u);
}

// A program that dies with a request held and its handle open: the request
// is cancelled, the driver sees cleanup then close in the program's process,
// and nothing of the program stays open.
TEST_F(DeviceIoTest, AProgramKilledWithARequestPendingHasItsFileClosed) {
    std::uint32_t id = Run("hold", "hold");
    UntilHeld(id, 1);
    PEPROCESS process = server_->KernelProcess(id);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(simk::OpenFileCount(driver_.device), 1u);
    server_->Kill(id);
    EXPECT_TRUE(driver_.held.empty());
    EXPECT_EQ(simk::OpenFileCount(driver_.device), 0u);
    ASSERT_EQ(Count(IRP_MJ_CLEANUP), 1u);
    ASSERT_EQ(Count(IRP_MJ_CLOSE), 1u);
    std::size_t cleanup = 0, close = 0;
    for (std::size_t i = 0; i < driver_.seen.size(); ++i) {
        if (driver_.seen[i].major == IRP_MJ_CLEANUP) cleanup = i;
        if (driver_.seen[i].major == IRP_MJ_CLOSE) close = i;
    }
    EXPECT_LT(cleanup, close);
    EXPECT_EQ(driver_.seen[cleanup].process, process);
}

// Window classes, a window that is never shown, and its thread's message
// loop: creation messages reach the class's procedure, a message posted by
// another thread wakes GetMessageW after that thread's 100 ms of machine
// time, WM_CLOSE through DefWindowProcW destroys the window, and a post to
// the destroyed window fails.
TEST_F(DeviceIoTest, WindowsAndTheMessageLoopRunOnMachineTime) {
    sim::ProcessResult r = Finish(Run("windows", "windows", "-"));
    EXPECT_EQ(r.exitCode, 0u) << Output("windows");
    EXPECT_EQ(Output("windows"),
              "class 1410 87\n"
              "nccreate create\n"
              "userdata 0 1234\n"
              "user 7 8 after 100\n"
              "close destroy quit 0 5\n"
              "post 1400\n");
}

// A window registered for the interface class: disabling and enabling the
// interface return at once while the program waits in GetMessageW (the PnP
// side never waits for it); the program then gets, in order, the broadcast
// DBT_DEVNODES_CHANGED and the removal and arrival with the interface's path.
// Unregistering works after the window is gone, once.
TEST_F(DeviceIoTest, DeviceChangeReachesARegisteredWindowInOrder) {
    std::uint32_t id = Run("devnotify", "notify", "{3F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}");
    EXPECT_FALSE(server_->Wait(id, 100 * simk::kTicksPerMs));
    EXPECT_EQ(Output("notify"), "registered\n");
    const simk::Ticks before = simk::Now();
    ASSERT_EQ(IoSetDeviceInterfaceState(&link_, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(simk::Now(), before);
    EXPECT_EQ(Output("notify"), "registered\n") << "delivered later, in the program's own wait";
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("notify");
    EXPECT_EQ(Output("notify"), "registered\n"
                                "devnodes 0\n"
                                "8004 " + UserPath() + "\n"
                                "devnodes 0\n"
                                "8000 " + UserPath() + "\n"
                                "unregistered 1 0 6\n");
}

// A thread's priority level reaches the kernel with its requests: the
// driver sees the normal class's base 8 with the level added, 15 for
// time-critical and 1 for idle. The thread the requests come on knows the
// program's host thread behind it (which real-time scheduling moves with
// the priority): one thread of the program's, not of the machine's process.
TEST_F(DeviceIoTest, TheKernelSeesTheCallingThreadsPriority) {
    sim::ProcessResult r = Finish(Run("priority", "priority", {}, WIN32_SYSTEM_PROBE));
    EXPECT_EQ(r.exitCode, 0u) << Output("priority");
    std::vector<KPRIORITY> priorities;
    std::set<int> hostThreads;
    for (const Seen& s : driver_.seen) {
        if (s.major != IRP_MJ_DEVICE_CONTROL) continue;
        priorities.push_back(s.priority);
        hostThreads.insert(s.hostThread);
    }
    EXPECT_EQ(priorities, (std::vector<KPRIORITY>{8, 15, 6, 10, 1}));
    ASSERT_EQ(hostThreads.size(), 1u);
    const int hostThread = *hostThreads.begin();
    EXPECT_GT(hostThread, 0);
    EXPECT_NE(access(("/proc/self/task/" + std::to_string(hostThread)).c_str(), F_OK), 0);
}

// A program frees the buffer of a direct request the driver still holds
// (its pages locked): the machine reports it, the block is kept from reuse,
// and the driver's write at the end does not reach the next allocation.
TEST_F(DeviceIoTest, MemoryFreedWhileADriverHoldsItLockedIsReportedAndNotReused) {
    std::uint32_t id = Run("free-locked", "free-locked");
    UntilHeld(id, 1);
    for (int i = 0; i < 100 && Output("free-locked").empty(); ++i) server_->Wait(id, simk::kTicksPerMs);
    EXPECT_EQ(server_->LockedFrees(id), 1);
    PIRP irp = driver_.held.front();
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    driver_.held.clear();
    auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
    ASSERT_NE(out, nullptr);
    std::memset(out, 0x5A, 8192);
    Complete(irp, STATUS_SUCCESS, 8192);
    sim::ProcessResult r = Finish(id);
    EXPECT_EQ(r.exitCode, 0u) << Output("free-locked");
    EXPECT_EQ(Output("free-locked"), "freed; next block distinct 1\nended 0; next block written 0\n");
}

}  // namespace
