// A kernel, a host controller and one device model on a port, with helpers
// that send IRPs to the port's PDO the way a client driver does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "simdevices/device_model.h"
#include "simkernel.h"
#include "usbdlib.h"
#include "usbdi.h"
#include "usbsim/host_controller.h"

namespace usbtest {

using simdev::Bytes;

// One IRP sent down, and what its completion saw.
struct Sent {
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;  // what IoCallDriver returned
    bool completed = false;
    bool completedInsideCall = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    KIRQL irql = 0;
    int order = 0;
    simk::Ticks time = 0;  // machine clock when the completion routine ran
};

class StackTest : public ::testing::Test {
protected:
    // Profile of the device; the high-speed class 2.0 interface by default.
    virtual simdev::Profile MakeProfile();
    virtual usbsim::ControllerOptions Options() { return {}; }

    void SetUp() override;
    void TearDown() override;

    // Sends an URB down; returns the record (owned by the fixture).
    Sent& SubmitUrb(PURB urb, PDEVICE_OBJECT target = nullptr);
    // Sends an internal device control with Argument1.
    Sent& SendInternal(ULONG code, PVOID argument1, PDEVICE_OBJECT target = nullptr);
    // A PnP IRP with IoStatus.Status preset to `preset`; `prepare` fills the stack.
    Sent& SendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare = {},
                  NTSTATUS preset = STATUS_NOT_SUPPORTED, PDEVICE_OBJECT target = nullptr);

    // Selects configuration 1 with every interface at alt 0 (URB kept in `config`).
    void SelectConfiguration();
    // Selects an alternate setting; returns the URB (kept alive by the fixture).
    PURB SelectInterface(UCHAR number, UCHAR alternate, Sent** sent = nullptr);
    USBD_PIPE_INFORMATION* PipeOf(UCHAR endpointAddress);

    PURB ControlUrb(USHORT function, UCHAR request, USHORT value, USHORT index, bool in, void* buffer, ULONG length);
    PURB BulkUrb(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length);
    PURB IsoUrb(USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG packetSize, ULONG startFrame, bool asap);
    PURB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe);
    ULONG CurrentFrame();

    std::unique_ptr<usbsim::HostController> hc;
    std::shared_ptr<simdev::DeviceModel> device;
    usbsim::Port* port = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PURB config = nullptr;
    Bytes configBlock;  // the client's copy of configuration 0
    std::vector<PURB> selects;  // latest interface information per select
    std::vector<std::unique_ptr<Sent>> sent;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    int completions = 0;
    bool inCall = false;
};

}  // namespace usbtest
