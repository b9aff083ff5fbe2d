// The children of a USB audio device (its kernel-streaming child and its
// USB subdevices) share one base that knows the owning device.
#pragma once

#include <pdo_device.h>

class ZivIduroDevice;

// A child of the USB audio device: it knows its owner and answers the two
// questions that tell the driver's children apart.
class ChildPdoDevice : public PdoDeviceBase {
public:
    ChildPdoDevice(BusFdoDevice* parent, ZivIduroDevice* owner) : PdoDeviceBase(parent), m_owner(owner) {
        m_presence = kPresenceToBeDropped;
    }

    virtual bool IsKsChild() { return false; }
    virtual bool IsUsbSubdevice() { return false; }

    ZivIduroDevice* m_owner;
};
