// The children of a USB audio device (its kernel-streaming child and its
// USB subdevices) share one base that knows the owning device.
#pragma once

#include <pdo_device.h>

class ZivIduroDevice;

// A child of the USB audio device: it knows its owner and answers the two
// questions that tell the driver's children apart.
//
// A child never outlives its owner's knowledge of it: when the owner is
// removed it deletes its children, and a child that was surprise-removed
// (it stays until its own remove request) lets go of the owner right then,
// so nothing of the owner is reached through it afterwards.
class ChildPdoDevice : public PdoDeviceBase {
public:
    ChildPdoDevice(BusFdoDevice* parent, ZivIduroDevice* owner) : PdoDeviceBase(parent), m_owner(owner) {
        m_presence = kPresenceToBeDropped;
    }

    virtual bool IsKsChild() { return false; }
    virtual bool IsUsbSubdevice() { return false; }

    void OnParentGone() override { LeaveOwner(); }
    // Takes the child off every list its owner keeps of it and forgets the
    // owner. Runs under the PDO's lock when the owner goes first, and again
    // (finding nothing left to do) when the child is destroyed.
    virtual void LeaveOwner() { m_owner = nullptr; }

    ZivIduroDevice* m_owner;
};
