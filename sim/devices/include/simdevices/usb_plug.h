// The machine's USB bus: a host controller whose hub PDOs join the simulated
// machine's PnP manager as root devices.
//
//   sim::Machine machine;
//   simdev::UsbBus usb(machine);
//   auto device = std::make_shared<simdev::DeviceModel>(*simdev::LoadProfileFile(path).profile);
//   usbsim::Port& port = usb.Plug(device);   // enumerated (and started when a driver serves it)
//   ...
//   usb.Unplug(port);                        // surprise removal
//
// A device that leaves the bus by itself (a restart request) is unplugged the
// same way, and its reconnection plugs a new PDO. Destroy the UsbBus before
// the Machine: it unplugs what is still connected first.
#pragma once

#include <memory>

#include "machine.h"
#include "simdevices/device_model.h"
#include "usbsim/host_controller.h"

namespace simdev {

class UsbBus {
public:
    explicit UsbBus(sim::Machine& machine, usbsim::ControllerOptions options = {});
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    usbsim::HostController& Controller() { return *controller_; }
    // Connects the device and waits until the PnP manager is idle again.
    usbsim::Port& Plug(std::shared_ptr<usbsim::Function> device, unsigned portNumber = 0);
    // Surprise disconnect; waits until the PnP manager is idle again.
    void Unplug(usbsim::Port& port);

private:
    sim::Machine& machine_;
    std::unique_ptr<usbsim::HostController> controller_;
};

}  // namespace simdev
