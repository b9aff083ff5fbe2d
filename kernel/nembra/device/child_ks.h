// The kernel-streaming child: the device on which Plug and Play loads the
// kernel-streaming driver. It holds the host interface it hands to that
// driver in its answer to IRP_MN_QUERY_INTERFACE; the host interface is on
// the owner's list of kernel-streaming children from the child's creation
// until the child leaves its owner.
#pragma once

#include <ks_host_service.h>

#include "child_pdo.h"

class KsChildDevice : public ChildPdoDevice {
public:
    explicit KsChildDevice(ZivIduroDevice* owner);
    ~KsChildDevice() override;

    bool IsKsChild() override { return true; }
    // PASSIVE_LEVEL. Always completes the request itself.
    NTSTATUS OnQueryInterface(PIRP irp) override;
    // Off the owner's list of kernel-streaming children; every stream the
    // kernel-streaming driver still has open is closed and the host forgets
    // the driver and the owner.
    void LeaveOwner() override;

    KsHostService m_host;
};
