// The kernel-streaming driver's query for the host interface, as long as the
// device has no host interface to hand out: the request is completed with
// the status it arrived with.
#include "child_ks.h"
#include "ziv_iduro_device.h"

NTSTATUS ZivIduroDevice::QueryKsHostInterface(KsChildDevice*, PIRP irp) {
    return CompleteWithStatus(irp, irp->IoStatus.Status);
}
