/*
 * Implements the KernelTest fixture and the registry and pool helpers it shares with the tests.
 * SetUp creates a fresh simulated kernel and registry, the service's Parameters key and a driver
 * object; TearDown clears injected faults and then destroys the driver object and the kernel. The
 * key helpers go through the same Zw registry calls the code under test uses, except that
 * CreateKeyPath builds the path through simreg first. NewIrp prepares the next stack location as a
 * caller would, and Call adds a completion routine that halts completion, so the test can read the
 * IRP's results before freeing it.
 */
#include "kernel_fixture.h"

#include <simregistry.h>

namespace fwtest {

namespace {

// The UNICODE_STRING points into path without copying and counts two bytes per char16_t and no
// terminator, so path must stay alive for the length of the call.
NTSTATUS OpenOrCreate(const std::u16string& path, bool create, HANDLE* handle) {
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(path.c_str());
    name.Length = static_cast<USHORT>(path.size() * 2);
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    *handle = nullptr;
    return create ? ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                  : ZwOpenKey(handle, KEY_ALL_ACCESS, &attributes);
}

}  // namespace

HANDLE CreateKeyPath(const std::u16string& path) {
    // simreg::CreateKey makes every missing key along the path, so the Zw call afterwards only has
    // to open.
    simreg::CreateKey(path);
    HANDLE handle = OpenKeyPath(path);
    EXPECT_NE(handle, nullptr);
    return handle;
}

HANDLE OpenKeyPath(const std::u16string& path) {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(OpenOrCreate(path, false, &handle))) return nullptr;
    return handle;
}

void SetValue(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG bytes) {
    UNICODE_STRING valueName;
    valueName.Buffer = const_cast<PWSTR>(name.c_str());
    valueName.Length = static_cast<USHORT>(name.size() * 2);
    valueName.MaximumLength = valueName.Length;
    // ASSERT in a void helper only returns from this helper; the calling test keeps running unless
    // it checks for the failure.
    ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), bytes), STATUS_SUCCESS);
}

bool ValueExists(HANDLE key, const std::u16string& name) {
    UNICODE_STRING valueName;
    valueName.Buffer = const_cast<PWSTR>(name.c_str());
    valueName.Length = static_cast<USHORT>(name.size() * 2);
    valueName.MaximumLength = valueName.Length;
    ULONG result = 0;
    alignas(8) unsigned char buffer[64];
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &result);
    // Any status other than STATUS_OBJECT_NAME_NOT_FOUND counts as present, including
    // STATUS_BUFFER_OVERFLOW when the data is larger than the 64-byte buffer, so only the name
    // decides.
    return status != STATUS_OBJECT_NAME_NOT_FOUND;
}

std::vector<std::u16string> SubkeyNames(HANDLE key) {
    std::vector<std::u16string> names;
    // Indexes run from 0 until the first failing call, normally STATUS_NO_MORE_ENTRIES; a name
    // that does not fit the 1024-byte buffer also ends the list. NameLength is in bytes, so it is
    // halved to get a char16_t count.
    for (ULONG i = 0;; ++i) {
        alignas(8) unsigned char buffer[1024];
        ULONG result = 0;
        if (!NT_SUCCESS(ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof(buffer), &result))) break;
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    return names;
}

std::vector<std::u16string> ValueNames(HANDLE key) {
    std::vector<std::u16string> names;
    for (ULONG i = 0;; ++i) {
        alignas(8) unsigned char buffer[1024];
        ULONG result = 0;
        if (!NT_SUCCESS(ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof(buffer), &result))) break;
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    return names;
}

std::size_t PoolCount(const char* tag) {
    std::size_t count = 0;
    for (const auto& a : simk::OutstandingPool()) {
        // OutstandingPool lists the allocations not yet freed, and only those whose tag text
        // equals tag are counted; tests expect 0 to show that nothing was left behind.
        if (simk::TagText(a.tag) == tag) ++count;
    }
    return count;
}

void KernelTest::SetUp() {
    simk::CreateKernel();
    simreg::ResetRegistry();
    // The Parameters key exists from the start, so opening the driver's parameters key succeeds
    // unless a test deletes it.
    simreg::CreateKey(kServiceKey + u"\\Parameters");
    driver_ = simk::CreateDriverObject(kServiceName, kServiceKey, "fwtest", nullptr);
}

void KernelTest::TearDown() {
    // Injected faults are cleared before any teardown work, so a fault a test left behind cannot
    // affect the cleanup.
    simk::ClearFaults();
    if (driver_ != nullptr) simk::DeleteDriverObject(driver_);
    simk::DestroyKernel();
}

PIRP KernelTest::NewIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor) {
    // The IRP gets one stack location per device in top's stack. The next location is filled in
    // because IoCallDriver moves to it, and the status is preset so that a driver passing an
    // unhandled request down leaves STATUS_NOT_SUPPORTED in place.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    return irp;
}

PIRP KernelTest::NewPnpIrp(PDEVICE_OBJECT top, UCHAR minor) { return NewIrp(top, IRP_MJ_PNP, minor); }

PIRP KernelTest::NewPowerIrp(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PIRP irp = NewIrp(top, IRP_MJ_POWER, minor);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State = state;
    // Every power IRP built here carries PowerActionSleep as its shutdown type.
    next->Parameters.Power.ShutdownType = PowerActionSleep;
    return irp;
}

namespace {
struct CallContext {
    KEVENT done;
};
NTSTATUS CallCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<CallContext*>(context)->done, IO_NO_INCREMENT, FALSE);
    // STATUS_MORE_PROCESSING_REQUIRED halts I/O completion at this routine, so the IRP stays
    // allocated for Call to read its status and free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

KernelTest::Result KernelTest::Call(PDEVICE_OBJECT top, PIRP irp) {
    CallContext context;
    KeInitializeEvent(&context.done, NotificationEvent, FALSE);
    // The routine is invoked on success, error and cancel, so the event is set whatever the
    // outcome. It is set on the next stack location, so it must come after NewIrp and before
    // IoCallDriver.
    IoSetCompletionRoutine(irp, CallCompletion, &context, TRUE, TRUE, TRUE);
    Result result;
    result.returned = IoCallDriver(top, irp);
    // The wait also runs when IoCallDriver returned without pending, when the event is already
    // set. context lives on this stack frame, so Call must not return before the completion
    // routine has run.
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    result.status = irp->IoStatus.Status;
    result.information = irp->IoStatus.Information;
    result.pendingReturned = irp->PendingReturned != 0;
    IoFreeIrp(irp);
    return result;
}

}  // namespace fwtest
