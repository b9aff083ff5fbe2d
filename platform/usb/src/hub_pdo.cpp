// The hub's PDO for each connected function: PnP, power, the internal device
// I/O controls and the USBDI bus interface.
#include <nettle/sha1.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host_controller_private.h"
#include "simkernel.h"

namespace usbsim {

namespace {

// Pool tag for every allocation this file hands to callers: the ID and text strings and the target
// relation list.
constexpr ULONG kIdTag = POOL_TAG('U', 's', 'b', 'I');

// The PDO's extension holds only the Port pointer that CreatePdo stores, so any PDO created by
// CreatePdo resolves to its port here.
Port* PortOf(PDEVICE_OBJECT device) { return static_cast<PdoExtension*>(device->DeviceExtension)->port; }

// A pool copy of UTF-16 text (a multi-sz when it already holds its NULs),
// terminated; the caller of the query frees it with ExFreePool.
PWSTR PoolString(const std::u16string& text) {
    // The byte count includes one extra unit for the terminator. When the text is a multi-sz that
    // already ends in its own NUL, this extra unit supplies the second NUL that closes the list.
    SIZE_T bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kIdTag));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    out[text.size()] = 0;
    return out;
}

// Each char becomes one UTF-16 code unit with the same value, so ASCII text such as IDs and hex
// digits keeps its characters.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Upper-case hex, zero-padded to at least the given width: Hex(0x2a, 4) gives "002A". A value
// wider than the width is printed in full, not cut.
std::string Hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// The name space of the container ids this hub makes from serial numbers.
constexpr std::uint8_t kContainerNamespace[16] = {0x5e, 0x2b, 0x8c, 0x41, 0x7d, 0x0a, 0x4f, 0x63,
                                                  0x9b, 0x12, 0xc4, 0x7e, 0x30, 0xa9, 0x56, 0xd8};

// The container id of a function with a serial number, as Windows' hub
// makes it: a name-based (version 5, SHA-1) UUID of the serial number, the
// vendor id, the product id and the revision. A unit keeps it while it
// keeps all four; in DFU mode (another product id) or with a new firmware
// (another revision) it is another container.
std::u16string SerialContainerId(const std::u16string& serial, const USB_DEVICE_DESCRIPTOR& dd) {
    // The name is the serial followed by twelve hex digits. For example, VID 0x1234, PID 0x5678
    // and revision 0x0100 append "123456780100".
    const std::u16string name = serial + Widen(Hex(dd.idVendor, 4) + Hex(dd.idProduct, 4) + Hex(dd.bcdDevice, 4));
    // Encodes each code unit low byte first, so the hash input does not depend on the host's byte
    // order.
    std::string bytes;  // UTF-16LE
    for (char16_t c : name) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    sha1_ctx ctx;
    sha1_init(&ctx);
    // The namespace bytes are hashed before the name. A different namespace would give every
    // serial a different container id.
    sha1_update(&ctx, sizeof kContainerNamespace, kContainerNamespace);
    sha1_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof digest, digest);
    // Forces the version nibble to 5 and the variant bits to binary 10. Only the first 16 of the
    // 20 digest bytes are used; the rest are dropped.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    char text[40];
    // Prints the 16 bytes in digest order, grouped 4-2-2-2-6 and wrapped in braces, which is 38
    // characters plus NUL, within the 40-byte buffer.
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", digest[0],
                  digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                  digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return Widen(text);
}

}  // namespace

// Machine-side access for the dispatch routines.
struct HubDispatch {
    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS InternalControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS Other(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS QueryId(Port& p, PIRP irp, PIO_STACK_LOCATION stack);
    static NTSTATUS QueryInterface(Port& p, PIRP irp, PIO_STACK_LOCATION stack);
    static NTSTATUS QueryCapabilities(Port& p, PIO_STACK_LOCATION stack);
    static NTSTATUS QueryText(Port& p, PIRP irp, PIO_STACK_LOCATION stack);

    // USBDI bus interface; BusContext is the Port.
    static void Reference(PVOID context) { InterlockedIncrement(&static_cast<Port*>(context)->busInterfaceReferences_); }
    // Pairs with Reference. QueryInterface takes one reference for the caller, and the caller's
    // InterfaceDereference call gives it back.
    static void Dereference(PVOID context) {
        InterlockedDecrement(&static_cast<Port*>(context)->busInterfaceReferences_);
    }
    // Either out pointer may be null and is then skipped. No capability bits are reported.
    static void GetVersion(PVOID, PUSBD_VERSION_INFORMATION info, PULONG caps) {
        if (info != nullptr) {
            info->USBDI_Version = 0x600;
            info->Supported_USB_Version = 0x200;
        }
        if (caps != nullptr) *caps = 0;
    }
    // Reports the controller's current frame number for the port that is the bus context.
    static NTSTATUS QueryBusTime(PVOID context, PULONG frame) {
        if (frame == nullptr) return STATUS_INVALID_PARAMETER;
        *frame = static_cast<Port*>(context)->hc_.CurrentFrame();
        return STATUS_SUCCESS;
    }
    static NTSTATUS QueryBusTimeEx(PVOID context, PULONG counter) {
        if (counter == nullptr) return STATUS_INVALID_PARAMETER;
        *counter = static_cast<Port*>(context)->hc_.CurrentMicroframeCounter();
        return STATUS_SUCCESS;
    }
    static NTSTATUS SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }
    static NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }
    // Any speed other than Full counts as high speed.
    static BOOLEAN IsDeviceHighSpeed(PVOID context) {
        return static_cast<Port*>(context)->function_->BusSpeed() != Speed::Full;
    }
    // Accepts and discards log entries.
    static NTSTATUS EnumLogEntry(PVOID, ULONG, ULONG, ULONG, ULONG) { return STATUS_SUCCESS; }
    // Copies each requested field from the controller options. A null out pointer just skips that
    // field.
    static NTSTATUS QueryControllerType(PVOID context, PULONG flags, PUSHORT vendor, PUSHORT device, PUCHAR cls,
                                        PUCHAR subClass, PUCHAR revision, PUCHAR progIf) {
        const ControllerOptions& o = static_cast<Port*>(context)->hc_.options_;
        if (flags) *flags = o.hcdiOptionFlags;
        if (vendor) *vendor = o.pciVendorId;
        if (device) *device = o.pciDeviceId;
        if (cls) *cls = o.pciClass;
        if (subClass) *subClass = o.pciSubClass;
        if (revision) *revision = o.pciRevisionId;
        if (progIf) *progIf = o.pciProgIf;
        return STATUS_SUCCESS;
    }
};

// Every major function first defaults to Other, so any IRP without its own handler is completed
// with the status it already carries. PnP, power and internal device control are then given their
// own handlers.
PDRIVER_OBJECT HostController::CreateHubDriver() {
    PDRIVER_OBJECT driver = simk::CreateDriverObject(
        u"usbhub", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\usbhub", "usbhub", nullptr);
    if (driver == nullptr) return nullptr;
    for (auto& f : driver->MajorFunction) f = &HubDispatch::Other;
    driver->MajorFunction[IRP_MJ_PNP] = &HubDispatch::Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = &HubDispatch::Power;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &HubDispatch::InternalControl;
    return driver;
}

// On failure p.pdo_ is left as it was. The extension's port pointer is set before
// DO_DEVICE_INITIALIZING is cleared, so the PDO never accepts IRPs without a port.
void HostController::CreatePdo(Port& p) {
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(hubDriver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status) || pdo == nullptr) return;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = &p;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    p.pdo_ = pdo;
}

NTSTATUS HubDispatch::Other(PDEVICE_OBJECT, PIRP irp) {
    // A PDO completes what it does not handle with the status it carries.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// PoStartNextPowerIrp is called before completion. Only set-power and query-power succeed; every
// other minor code is completed with its incoming status.
NTSTATUS HubDispatch::Power(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        // The bus driver records the device power state it has set.
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        irp->IoStatus.Status = status;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Each case computes a status that is written back to the IRP before completion. Cases that leave
// status untouched, such as unknown minors, complete with what the IRP carried.
NTSTATUS HubDispatch::Pnp(PDEVICE_OBJECT device, PIRP irp) {
    Port& p = *PortOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    bool deleteAfter = false;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        // A function still on the bus keeps its PDO (a disable); one that has
        // left it loses the PDO with this REMOVE.
        deleteAfter = !p.connected_ && !p.pdoDeleted_;
        break;
    case IRP_MN_QUERY_ID:
        status = QueryId(p, irp, stack);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = QueryCapabilities(p, stack);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = QueryText(p, irp, stack);
        break;
    case IRP_MN_QUERY_INTERFACE:
        status = QueryInterface(p, irp, stack);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only the target relation is answered. The list holds this PDO with an extra reference,
        // which the receiver of the relations releases.
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* rel = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kIdTag));
            if (rel == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            rel->Count = 1;
            rel->Objects[0] = device;
            ObReferenceObject(device);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
            status = STATUS_SUCCESS;
        }
        // Bus relations and the others: not ours, left as they came.
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The delete comes after completion so the IRP is finished while its device object still
    // exists. Port lives outside the extension, so p stays usable after IoDeleteDevice.
    if (deleteAfter) {
        p.pdoDeleted_ = true;
        IoDeleteDevice(device);
    }
    return status;
}

// An injected fault for this ID type wins over the real answer. An injected success returns with a
// null string in Information.
NTSTATUS HubDispatch::QueryId(Port& p, PIRP irp, PIO_STACK_LOCATION stack) {
    BUS_QUERY_ID_TYPE type = stack->Parameters.QueryId.IdType;
    auto fault = p.queryIdFailures_.find(type);
    if (fault != p.queryIdFailures_.end()) {
        if (NT_SUCCESS(fault->second)) irp->IoStatus.Information = 0;  // success without an answer
        return fault->second;
    }
    // Every ID is derived from the stored device descriptor. VID 0x1234 with PID 0x5678 gives
    // "USB\VID_1234&PID_5678".
    const auto* dd = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(p.deviceDescriptor_.data());
    const std::string vidPid = "USB\\VID_" + Hex(dd->idVendor, 4) + "&PID_" + Hex(dd->idProduct, 4);
    std::u16string text;
    switch (type) {
    case BusQueryDeviceID:
        text = Widen(vidPid);
        break;
    case BusQueryInstanceID:
        // A serial number is used as the instance ID. Without one, the ID is built from the fixed
        // prefix and the port number.
        text = !p.serial_.empty() ? p.serial_ : Widen("6&1A2B3C4D&0&" + std::to_string(p.number_));
        break;
    case BusQueryContainerID:
        // Without a serial number the hub has none to give: the PnP manager
        // makes one for the removable device.
        if (p.serial_.empty()) return irp->IoStatus.Status;
        text = SerialContainerId(p.serial_, *dd);
        break;
    // A two-entry multi-sz: the ID with "&REV_" plus four hex digits, then the plain ID.
    // PoolString then adds the list's final NUL.
    case BusQueryHardwareIDs:
        text = Widen(vidPid + "&REV_" + Hex(dd->bcdDevice, 4));
        text.push_back(0);
        text += Widen(vidPid);
        text.push_back(0);
        break;
    case BusQueryCompatibleIDs: {
        std::string c[3];
        // When the device class is 0 (defined per interface) and a first interface was seen, the
        // IDs come from that interface's class, subclass and protocol. Otherwise they come from
        // the device descriptor's class triple.
        if (dd->bDeviceClass == 0 && p.haveFirstInterface_) {
            const std::uint8_t* k = p.firstInterfaceClass_;
            c[0] = "USB\\Class_" + Hex(k[0], 2) + "&SubClass_" + Hex(k[1], 2) + "&Prot_" + Hex(k[2], 2);
            c[1] = "USB\\Class_" + Hex(k[0], 2) + "&SubClass_" + Hex(k[1], 2);
            c[2] = "USB\\Class_" + Hex(k[0], 2);
        } else {
            c[0] = "USB\\DevClass_" + Hex(dd->bDeviceClass, 2) + "&SubClass_" + Hex(dd->bDeviceSubClass, 2) +
                   "&Prot_" + Hex(dd->bDeviceProtocol, 2);
            c[1] = "USB\\DevClass_" + Hex(dd->bDeviceClass, 2) + "&SubClass_" + Hex(dd->bDeviceSubClass, 2);
            c[2] = "USB\\DevClass_" + Hex(dd->bDeviceClass, 2);
        }
        // Writes the three IDs from most to least specific, each NUL-terminated, then ends with
        // "USB\COMPOSITE".
        for (const std::string& s : c) {
            text += Widen(s);
            text.push_back(0);
        }
        text += u"USB\\COMPOSITE";
        text.push_back(0);
        break;
    }
    default:
        return irp->IoStatus.Status;
    }
    // The string is allocated from pool with kIdTag. Whoever sent the query frees it with
    // ExFreePool.
    PWSTR out = PoolString(text);
    if (out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(out);
    return STATUS_SUCCESS;
}

// The description falls back to "USB Device" when the function has no product string. Text types
// other than description and location keep the IRP's status.
NTSTATUS HubDispatch::QueryText(Port& p, PIRP irp, PIO_STACK_LOCATION stack) {
    std::u16string text;
    if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        text = p.product_.empty() ? std::u16string(u"USB Device") : p.product_;
    } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        char buf[40];
        // Port 3 gives "Port_#0003.Hub_#0001". The hub number is always 1.
        std::snprintf(buf, sizeof buf, "Port_#%04u.Hub_#0001", p.number_);
        text = Widen(buf);
    } else {
        return irp->IoStatus.Status;
    }
    PWSTR out = PoolString(text);
    if (out == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(out);
    return STATUS_SUCCESS;
}

// An injected capabilities failure returns its status before the structure is touched.
NTSTATUS HubDispatch::QueryCapabilities(Port& p, PIO_STACK_LOCATION stack) {
    if (p.failCapabilities_) return p.capabilitiesStatus_;
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr) return STATUS_INVALID_PARAMETER;
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 0;
    // UniqueID is claimed only when the function has a serial number, which matches the instance
    // ID choice in QueryId.
    caps->UniqueID = p.serial_.empty() ? 0 : 1;
    caps->Address = p.number_;
    caps->UINumber = p.number_;
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every sleeping state, and every state after them up to PowerSystemMaximum, maps to D3. D1
    // and D2 are reported as unsupported.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    caps->D1Latency = 0;
    caps->D2Latency = 0;
    caps->D3Latency = 0;
    return STATUS_SUCCESS;
}

// Interface types other than USBDI keep the IRP's status. Injected failures are keyed by the
// requested version.
NTSTATUS HubDispatch::QueryInterface(Port& p, PIRP irp, PIO_STACK_LOCATION stack) {
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    if (type == nullptr || !(*type == USB_BUS_INTERFACE_USBDI_GUID)) return irp->IoStatus.Status;
    const USHORT version = stack->Parameters.QueryInterface.Version;
    auto fault = p.busInterfaceFailures_.find(version);
    if (fault != p.busInterfaceFailures_.end()) return fault->second;
    static const USHORT sizes[] = {sizeof(USB_BUS_INTERFACE_USBDI_V0), sizeof(USB_BUS_INTERFACE_USBDI_V1),
                                   sizeof(USB_BUS_INTERFACE_USBDI_V2), sizeof(USB_BUS_INTERFACE_USBDI_V3)};
    // This version check must come before sizes[version] is read, because the table has entries
    // only for versions 0 to 3.
    if (version > USB_BUSIF_USBDI_VERSION_3) return STATUS_NOT_SUPPORTED;
    if (stack->Parameters.QueryInterface.Size < sizes[version] || stack->Parameters.QueryInterface.Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bi = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V3*>(stack->Parameters.QueryInterface.Interface);
    USB_BUS_INTERFACE_USBDI_V3 full{};
    full.Size = sizes[version];
    full.Version = version;
    full.BusContext = &p;
    full.InterfaceReference = &HubDispatch::Reference;
    full.InterfaceDereference = &HubDispatch::Dereference;
    full.GetUSBDIVersion = &HubDispatch::GetVersion;
    full.QueryBusTime = &HubDispatch::QueryBusTime;
    full.SubmitIsoOutUrb = &HubDispatch::SubmitIsoOutUrb;
    full.QueryBusInformation = &HubDispatch::QueryBusInformation;
    full.IsDeviceHighSpeed = &HubDispatch::IsDeviceHighSpeed;
    full.EnumLogEntry = &HubDispatch::EnumLogEntry;
    full.QueryBusTimeEx = &HubDispatch::QueryBusTimeEx;
    full.QueryControllerType = &HubDispatch::QueryControllerType;
    // The full V3 table is built, but only the requested version's size is copied. A caller asking
    // for V1 thus gets exactly a V1 layout, and its buffer is not overrun.
    std::memcpy(bi, &full, sizes[version]);
    // One reference is taken for the caller on success only. The failure paths above return
    // without touching the count.
    Reference(&p);
    return STATUS_SUCCESS;
}

NTSTATUS HubDispatch::InternalControl(PDEVICE_OBJECT device, PIRP irp) {
    Port& p = *PortOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // The URB IRP goes to the controller's SubmitUrb, and its status is returned unchanged.
        return p.hc_.SubmitUrb(p, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (out == nullptr) return HostController::CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        *out = p.connected_ ? (USBD_PORT_CONNECTED | USBD_PORT_ENABLED) : 0;
        return HostController::CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        // Reset and enable succeed only while the function is still connected.
        return HostController::CompleteIrp(irp, p.connected_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    // Idle notification, cycle port and every unknown code are completed as not supported.
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    default:
        return HostController::CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    }
}

}  // namespace usbsim
