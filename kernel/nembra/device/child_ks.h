// The kernel-streaming child: the device on which Plug and Play loads the
// kernel-streaming driver. It answers that driver's query for the host
// interface through its owner (ZivIduroDevice::QueryKsHostInterface).
#pragma once

#include "child_pdo.h"

class KsChildDevice : public ChildPdoDevice {
public:
    explicit KsChildDevice(ZivIduroDevice* owner);
    ~KsChildDevice() override;

    bool IsKsChild() override { return true; }
    // PASSIVE_LEVEL. Always completes the request itself.
    NTSTATUS OnQueryInterface(PIRP irp) override;
    void LeaveOwner() override;
};
