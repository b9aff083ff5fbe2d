// A stand-in for nembra in the API tests: a device of the test's own driver
// with an enabled interface of nembra's interface class, answering the
// version handshake with whatever the test sets and every other control
// code as told (a status and a byte count, or held until the test completes
// it, with or without a cancel routine). It records the codes it received
// and the files open on it.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace apitest {

class FakeNembra {
public:
    struct Answer {
        NTSTATUS status = STATUS_SUCCESS;
        ULONG information = 0;  // bytes reported (and filled with 0x5A in the output)
        bool hold = false;      // pending until CompleteHeld
        bool cancellable = true;
    };

    // Creates the device and enables its interface of classGuid, with the
    // device instance id instancePath.
    FakeNembra(const GUID& classGuid, const std::u16string& instancePath);
    ~FakeNembra();
    FakeNembra(const FakeNembra&) = delete;
    FakeNembra& operator=(const FakeNembra&) = delete;

    // The handshake's answer.
    ULONG versionMajor = 6;
    ULONG versionMinor = 11;
    NTSTATUS handshakeStatus = STATUS_SUCCESS;
    // Other codes; a code without an entry gets STATUS_INVALID_DEVICE_REQUEST.
    std::map<ULONG, Answer> answers;

    std::vector<ULONG> codes;      // control codes in the order they came
    std::vector<std::string> log;  // "create", "close", "ioctl 0x80882004", in order
    int openFiles = 0;         // creates minus closes
    int cancelled = 0;         // held requests ended by their cancel routine
    std::size_t HeldCount() const { return held_.size(); }
    // Whether the first held request was asked to cancel.
    bool FirstHeldCancelRequested() const;
    // Completes the first held request.
    void CompleteHeld(NTSTATUS status, ULONG information);
    // Disables the interface (as a removal would).
    void DisableInterface();

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    static void CancelHeld(PDEVICE_OBJECT device, PIRP irp);
    void Forget(PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    UNICODE_STRING link_{};
    bool enabled_ = false;
    std::vector<PIRP> held_;
};

}  // namespace apitest
