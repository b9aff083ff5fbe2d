// A tiny plain-WDM driver written for the machine tests, linked into the test
// program and installed as an in-process driver. It can be a function driver
// (and then a bus driver with child PDOs it creates on request) or a
// pass-through upper filter. Every PnP and power IRP it sees is logged as
// "<device>:<MINOR>" so tests can check arrival order through the stack.
#pragma once

#include "machine.h"

#include <string>
#include <vector>

namespace testdrv {

struct Behaviour {
    NTSTATUS vetoQueryStop = STATUS_SUCCESS;    // the function driver fails QUERY_STOP with this
    NTSTATUS vetoQueryRemove = STATUS_SUCCESS;  // the function driver of the bus fails QUERY_REMOVE with this
    NTSTATUS entryStatus = STATUS_SUCCESS;      // DriverEntry result
    bool leaveInitializing = false;             // AddDevice forgets to clear DO_DEVICE_INITIALIZING
    bool leakInAddDevice = false;               // AddDevice allocates pool "Leak" and never frees it
};

Behaviour& Config();
std::vector<std::string>& Log();
void Reset();

// Driver entries: the function driver ("fdo") and the upper filter ("filter").
DRIVER_INITIALIZE FunctionEntry;
DRIVER_INITIALIZE FilterEntry;

// Bus side of the function driver that sits on the first simbus device.
// AddChild creates a child PDO ("child<N>", hardware id TESTBUS\CHILD) and asks
// for a new BusRelations; DropChild stops reporting it.
PDEVICE_OBJECT AddChild();
void DropChild(PDEVICE_OBJECT child);
PDEVICE_OBJECT BusFdo();
int LivePdoCount();  // child PDOs not yet deleted

sim::DriverService FunctionService(std::vector<std::u16string> ids = {u"SIMBUS\\TEST", u"TESTBUS\\CHILD"});
sim::DriverService FilterService(std::vector<std::u16string> ids = {u"SIMBUS\\TEST"});
sim::SimBusDeviceConfig TestDevice(const char16_t* instance = u"1");

}  // namespace testdrv
