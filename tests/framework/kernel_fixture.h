// Test fixture: a simulated kernel per test, a driver object for the test's
// own device objects, and helpers to build registry keys and IRPs.
#pragma once

#include <gtest/gtest.h>
#include <simkernel.h>

#include <object_base.h>

#include <string>
#include <vector>

namespace fwtest {

inline const std::u16string kServiceName = u"fwtest";
inline const std::u16string kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fwtest";

// Creates every missing key along an absolute path and returns a handle to
// the last one (KEY_ALL_ACCESS); the caller closes it.
HANDLE CreateKeyPath(const std::u16string& path);
// Opens an absolute path (KEY_ALL_ACCESS), or null.
HANDLE OpenKeyPath(const std::u16string& path);
void SetValue(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG bytes);
inline void SetString(HANDLE key, const std::u16string& name, const std::u16string& text) {
    SetValue(key, name, REG_SZ, text.c_str(), static_cast<ULONG>((text.size() + 1) * 2));
}
inline void SetDword(HANDLE key, const std::u16string& name, ULONG value) {
    SetValue(key, name, REG_DWORD, &value, 4);
}
bool ValueExists(HANDLE key, const std::u16string& name);
std::vector<std::u16string> SubkeyNames(HANDLE key);
std::vector<std::u16string> ValueNames(HANDLE key);

// Counts of outstanding pool by tag for the framework's tags.
std::size_t PoolCount(const char* tag);

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A PnP IRP built for the top of `device`'s stack, preset as the PnP
    // manager does (STATUS_NOT_SUPPORTED, Information 0).
    static PIRP NewPnpIrp(PDEVICE_OBJECT top, UCHAR minor);
    static PIRP NewPowerIrp(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
    static PIRP NewIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor);

    // What came back of an IRP sent with Call.
    struct Result {
        NTSTATUS returned = STATUS_UNSUCCESSFUL;  // IoCallDriver's value
        NTSTATUS status = STATUS_UNSUCCESSFUL;    // IoStatus.Status at completion
        ULONG_PTR information = 0;
        bool pendingReturned = false;
    };
    // Sends an IRP built with NewIrp to `top`, waits for its completion and
    // frees it.
    static Result Call(PDEVICE_OBJECT top, PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace fwtest
