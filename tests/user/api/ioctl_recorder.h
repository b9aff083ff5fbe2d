// Records the device I/O control requests that reach nembra's device object
// from user mode: the control code and the input bytes of each, in the
// order the driver received them. Installed in front of the driver's own
// dispatch routine for the test's lifetime and removed before the device
// goes away. A test may also answer a code in the driver's place (a status
// and the answer's bytes), to play a driver that fails or reports odd lists.
//
//   IoctlRecorder recorder(DeviceOf(port));
//   recorder.Answer(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, XSTATUS_FAILED);
//   ... run a program ...
//   std::vector<IoctlRecorder::Request> requests = recorder.Take();
#pragma once

#include <wdm.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "ziv_iduro_device.h"

namespace apitest {

class IoctlRecorder {
public:
    struct Request {
        std::uint32_t code = 0;
        std::vector<std::uint8_t> input;
        std::uint32_t outputLength = 0;
    };

    explicit IoctlRecorder(ZivIduroDevice* device) {
        driver_ = device->StreamingWorkDevice()->DriverObject;
        original_ = driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL];
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Dispatch;
        Instance() = this;
    }
    ~IoctlRecorder() {
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = original_;
        Instance() = nullptr;
    }
    IoctlRecorder(const IoctlRecorder&) = delete;
    IoctlRecorder& operator=(const IoctlRecorder&) = delete;

    std::vector<Request> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Request> taken;
        taken.swap(requests_);
        return taken;
    }
    // From now on, requests with this code complete with status and (on
    // success) the answer's bytes, as far as the output buffer holds them,
    // without reaching the driver.
    void Answer(std::uint32_t code, std::uint32_t status, std::vector<std::uint8_t> answer = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back({code, status, std::move(answer)});
    }
    template <typename Record>
    void Answer(std::uint32_t code, const Record& record) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        Answer(code, 0, std::vector<std::uint8_t>(bytes, bytes + sizeof record));
    }

    // The request with this code numbered `nth` (from 0, counted from now
    // on) completes with `status` without reaching the driver; the others
    // go on to it.
    void AnswerOnce(std::uint32_t code, std::size_t nth, std::uint32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        once_.push_back({code, nth, status, 0});
    }

    // From now on, requests with this code stay with the driver for `ms` of
    // machine time after its own handling, before they return to the
    // caller: whatever the driver signalled meanwhile runs first.
    void Hold(std::uint32_t code, std::int64_t ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        holds_.push_back({code, ms});
    }

    // The requests with one code, in order.
    std::vector<Request> Take(std::uint32_t code) {
        std::vector<Request> matching;
        for (Request& r : Take())
            if (r.code == code) matching.push_back(std::move(r));
        return matching;
    }

private:
    static IoctlRecorder*& Instance() {
        static IoctlRecorder* instance = nullptr;
        return instance;
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
        IoctlRecorder* self = Instance();
        const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        Request request;
        request.code = stack->Parameters.DeviceIoControl.IoControlCode;
        const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
        const auto* input = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        if (input != nullptr && length != 0) request.input.assign(input, input + length);
        request.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        const std::uint32_t code = request.code;
        std::optional<FakeAnswer> answer;
        std::int64_t holdMs = 0;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->requests_.push_back(std::move(request));
            for (const FakeAnswer& a : self->answers_)
                if (a.code == code) answer = a;
            for (OnceAnswer& o : self->once_)
                if (o.code == code && o.seen++ == o.nth) answer = FakeAnswer{code, o.status, {}};
            for (const HeldCode& h : self->holds_)
                if (h.code == code) holdMs = h.ms;
        }
        if (!answer) {
            const NTSTATUS status = self->original_(deviceObject, irp);
            if (holdMs != 0) {
                LARGE_INTEGER interval;
                interval.QuadPart = -holdMs * 10000;
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
            }
            return status;
        }
        ULONG_PTR written = 0;
        if (answer->status == 0) {
            const ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
            written = answer->bytes.size() < room ? answer->bytes.size() : room;
            if (written != 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, answer->bytes.data(), written);
        }
        const auto status = static_cast<NTSTATUS>(answer->status);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = written;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    struct FakeAnswer {
        std::uint32_t code;
        std::uint32_t status;
        std::vector<std::uint8_t> bytes;
    };

    struct OnceAnswer {
        std::uint32_t code;
        std::size_t nth;
        std::uint32_t status;
        std::size_t seen;
    };

    struct HeldCode {
        std::uint32_t code;
        std::int64_t ms;
    };

    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_DISPATCH original_ = nullptr;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<FakeAnswer> answers_;
    std::vector<OnceAnswer> once_;
    std::vector<HeldCode> holds_;
};

}  // namespace apitest
