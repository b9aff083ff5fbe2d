/*
 * Wraps a simulated USB host controller so port arrivals and departures become asynchronous root
 * plug and unplug requests on the machine. Plug, Unplug and the destructor each wait for the
 * machine's PnP work to go idle, so callers return only after those queued requests have been
 * handled.
 */
#include "simdevices/usb_plug.h"

namespace simdev {

UsbBus::UsbBus(sim::Machine& machine, usbsim::ControllerOptions options)
    : machine_(machine), controller_(std::make_unique<usbsim::HostController>(options)) {
    // Arrivals may come from the controller's reconnect thread: only queue.
    controller_->SetArrivalHandler([this](usbsim::Port& port) {
        if (port.Pdo() != nullptr) machine_.PlugRootAsync(port.Pdo());
    });
    controller_->SetDepartureHandler([this](usbsim::Port& port) {
        if (port.Pdo() != nullptr) machine_.UnplugRootAsync(port.Pdo());
    });
}

UsbBus::~UsbBus() {
    for (usbsim::Port* port : controller_->Ports()) {
        if (port->Connected()) controller_->Disconnect(*port);
    }
    // Teardown disconnects connected ports, then waits for the queued unplugs before destroying
    // the controller.
    machine_.WaitForPnpIdle();
    controller_.reset();
}

usbsim::Port& UsbBus::Plug(std::shared_ptr<usbsim::Function> device, unsigned portNumber) {
    usbsim::Port& port = controller_->Connect(std::move(device), portNumber);
    machine_.WaitForPnpIdle();
    return port;
}

void UsbBus::Unplug(usbsim::Port& port) {
    controller_->Disconnect(port);
    machine_.WaitForPnpIdle();
}

}  // namespace simdev
