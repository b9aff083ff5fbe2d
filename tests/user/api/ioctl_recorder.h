// Records the device I/O control requests that reach nembra's device object
// from user mode: the control code and the input bytes of each, in the
// order the driver received them. Installed in front of the driver's own
// dispatch routine for the test's lifetime and removed before the device
// goes away.
//
//   IoctlRecorder recorder(DeviceOf(port));
//   ... run a program ...
//   std::vector<IoctlRecorder::Request> requests = recorder.Take();
#pragma once

#include <wdm.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "ziv_iduro_device.h"

namespace apitest {

class IoctlRecorder {
public:
    struct Request {
        std::uint32_t code = 0;
        std::vector<std::uint8_t> input;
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
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->requests_.push_back(std::move(request));
        }
        return self->original_(deviceObject, irp);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_DISPATCH original_ = nullptr;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace apitest
