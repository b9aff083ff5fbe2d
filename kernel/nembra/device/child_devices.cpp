// The child devices at the device's start and stop.
#include <errors.h>

#include "child_pdo.h"
#include "ziv_iduro_device.h"

// Start step, PASSIVE_LEVEL, driver mutex held: the USB subdevices, then
// the kernel-streaming child. Neither failure fails the start.
void ZivIduroDevice::StartChildDevices() {
    FW_PASSIVE_CODE();
    u32 created = 0;
    CreateUsbSubdevices(&created);
    if (created != 0) IoInvalidateDeviceRelations(Pdo(), BusRelations);
    const NTSTATUS status = CreateKsChild();
    if (!NT_SUCCESS(status)) WriteErrorLogText(m_deviceObject, WIDE("Failed to create KS child device."), status, kLogWarning);
}

// Stop step, PASSIVE_LEVEL, driver mutex held. Every child of this start
// leaves: the reported ones are dropped from the next bus-relations answer
// (and then removed by Plug and Play), so the next start never finds a
// child of the last one still reported beside its own. A child still held
// back was never reported, so it is taken off the lists and deleted now.
// With kernelStreamingOnly the USB subdevices stay.
void ZivIduroDevice::DropChildDevices(bool kernelStreamingOnly) {
    FW_PASSIVE_CODE();
    bool dropped = false;
    ChildPdoDevice* heldBack[8];
    u32 heldBackCount = 0;
    bool more = true;
    while (more) {
        more = false;
        heldBackCount = 0;
        ExAcquireFastMutex(&m_childListMutex);
        for (void* node = m_childList.first; node != nullptr; node = m_childList.Next(node)) {
            auto* child = static_cast<ChildPdoDevice*>(static_cast<PdoDeviceBase*>(node));
            if (!child->IsKsChild() && (kernelStreamingOnly || !child->IsUsbSubdevice())) continue;
            if (child->m_presence == kPresencePresent) {
                child->m_presence = kPresenceToBeDropped;
                dropped = true;
            } else if (child->m_presence == kPresenceHeldBack) {
                if (heldBackCount == sizeof(heldBack) / sizeof(heldBack[0])) {
                    more = true;
                    continue;
                }
                // The hold-back tick leaves it alone from now on.
                child->m_presence = kPresenceToBeDropped;
                heldBack[heldBackCount++] = child;
            }
        }
        ExReleaseFastMutex(&m_childListMutex);
        for (u32 i = 0; i < heldBackCount; ++i) {
            RemoveChild(heldBack[i]);
            heldBack[i]->Delete();
        }
    }
    if (dropped) IoInvalidateDeviceRelations(Pdo(), BusRelations);
}
