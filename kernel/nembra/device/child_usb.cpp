// USB subdevices: which interfaces of the selected configuration get one,
// their creation, and the USB requests they answer themselves.
#include "child_usb.h"

#include <errors.h>
#include <usbioctl.h>
#include <usbspec.h>

#include "ziv_iduro_device.h"

namespace {

// Size of the scratch buffer in which each subdevice's configuration descriptor is built.
// BuildAssociation and the single-interface path in CreateUsbSubdevices refuse any group that
// would take wTotalLength past it, so Append never writes beyond it.
constexpr u32 kSubdeviceConfigBytes = 4096;
// Characters in each string buffer of CreateUsbSubdevice. Every RtlStringCchPrintfW there is
// bounded by it, so an id that is too long fails the printf and the subdevice instead of
// overrunning the buffer.
constexpr u32 kIdChars = 1024;
// Bytes offered to IoGetDeviceProperty: one WCHAR short of the 2048-byte buffer, so the property
// never reaches the last character, which CreateUsbSubdevice then sets to zero as a terminator.
constexpr ULONG kLocationBytes = 2046;
// Timeout handed to every SubmitSelectInterface call made for a subdevice, both on
// select-interface and select-configuration requests.
constexpr ULONG kSelectTimeoutMs = 500;
// Bytes of USBD_INTERFACE_INFORMATION before its Pipes array. It is the smallest Length an
// interface information may claim, and the least that must lie inside the URB before its header
// fields are read.
constexpr u32 kInterfaceInfoHeaderBytes = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
// The length rule used by every descriptor walk in this file, so the scan, HasInterface and
// deconfiguration accept the same descriptors.
constexpr auto kStandardRule = usbdesc::LengthRule::StandardType;

// Sets the URB's USBD status, reports no bytes in IoStatus.Information and completes the request
// with the NT status. The return value is the completion status, which callers return as their
// own.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS urbStatus) {
    urb->UrbHeader.Status = urbStatus;
    irp->IoStatus.Information = 0;
    return CompleteWithStatus(irp, status);
}

// The buffer of a request that carries data back: the transfer buffer, else
// the system address of the MDL. A failure is completed here and returned.
NTSTATUS MapTransferBuffer(PVOID buffer, PMDL mdl, ULONG length, u8** mapped, USBD_STATUS* urbStatus) {
    *mapped = nullptr;
    // Refused: a zero length, no buffer and no MDL, or only an MDL that is shorter than the
    // requested length. When a virtual buffer is given, the MDL is not consulted.
    if (length == 0 || (buffer == nullptr && mdl == nullptr) ||
        (buffer == nullptr && MmGetMdlByteCount(mdl) < length)) {
        *urbStatus = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        // Maps without execute rights. A null result means the mapping failed and is reported as a
        // lack of resources.
        buffer = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
        if (buffer == nullptr) {
            *urbStatus = USBD_STATUS_INSUFFICIENT_RESOURCES;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *mapped = static_cast<u8*>(buffer);
    // On success *mapped addresses at least length bytes; on failure it stays null and the caller
    // completes the URB with the statuses set here.
    return STATUS_SUCCESS;
}

// Whether the configuration block holds an alternate-setting-0 interface
// descriptor with this number: a subdevice selects only its own interfaces.
bool HasInterface(const u8* block, u32 length, u8 number) {
    // The iterator stops at the first descriptor it cannot accept, so an interface that lies after
    // a damaged descriptor is never found.
    usbdesc::DescriptorIterator walk(block, block + length, kStandardRule);
    for (; walk.Current() != nullptr; walk.Next()) {
        const u8* d = walk.Current();
        // Standard interface layout: byte 1 is the type, byte 2 bInterfaceNumber, byte 3
        // bAlternateSetting.
        if (d[1] == usbdesc::kInterface && d[3] == 0 && d[2] == number) return true;
    }
    return false;
}

// ---- The scan of the configuration ------------------------------------------

struct ScanInterface {
    const u8* descriptor;  // alternate setting 0
    u32 groupLength;       // up to the next such descriptor, association or the end
    i32 association;       // index of the owning association, or -1
};

// Owns the copy of the configuration, both scan arrays and the build buffer. The destructor frees
// whichever are set, so every early return in CreateUsbSubdevices releases them.
struct ScanRecord {
    u8* block = nullptr;  // copy of the configuration descriptor
    u32 blockSize = 0;
    ScanInterface* interfaces = nullptr;
    u32 interfaceCount = 0;
    const u8** associations = nullptr;
    u32 associationCount = 0;
    u8* buffer = nullptr;  // the configuration descriptor being built

    ~ScanRecord() {
        if (block != nullptr) ExFreePoolWithTag(block, pooltag::kUsbConfiguration);
        if (interfaces != nullptr) ExFreePoolWithTag(interfaces, pooltag::kGeneral);
        if (associations != nullptr) ExFreePoolWithTag(associations, pooltag::kGeneral);
        if (buffer != nullptr) ExFreePoolWithTag(buffer, pooltag::kGeneral);
    }

    // Linear search for the first entry with this interface number. descriptor[2] is a byte, so a
    // number above 255 never matches and yields null.
    ScanInterface* FindInterface(u32 number) {
        for (u32 i = 0; i < interfaceCount; ++i) {
            if (interfaces[i].descriptor[2] == number) return &interfaces[i];
        }
        return nullptr;
    }

    // Every alternate-setting-0 interface descriptor and every interface
    // association, in descriptor order; a damaged descriptor ends the walk
    // and the groups end where the last whole descriptor ends.
    XSTATUS Scan() {
        // Two passes over the same block under the same rule: pass 0 counts and sizes the arrays
        // exactly, pass 1 fills them. Both passes see the same descriptors, so pass 1's indexes
        // stay within pass 0's counts.
        const u8* end = block + blockSize;
        for (int pass = 0; pass < 2; ++pass) {
            u32 interfacesFound = 0;
            u32 associationsFound = 0;
            ScanInterface* open = nullptr;
            const u8* lastEnd = block;
            usbdesc::DescriptorIterator walk(block, end, kStandardRule);
            for (; walk.Current() != nullptr; walk.Next()) {
                const u8* d = walk.Current();
                // End of the last whole descriptor the iterator accepted; the final group ends
                // here instead of at blockSize.
                lastEnd = d + d[0];
                const bool isInterface = d[1] == usbdesc::kInterface && d[3] == 0;
                const bool isAssociation = d[1] == usbdesc::kInterfaceAssociation;
                if (!isInterface && !isAssociation) continue;
                // A group closes at the next alternate-setting-0 interface or association, so
                // alternate settings, endpoints and class-specific descriptors stay in the group
                // before them. Example: an interface at offset 9 followed by the next one at
                // offset 50 gives a groupLength of 41.
                if (pass == 1 && open != nullptr) {
                    open->groupLength = static_cast<u32>(d - open->descriptor);
                    open = nullptr;
                }
                if (isInterface) {
                    if (pass == 1) {
                        open = &interfaces[interfacesFound];
                        *open = ScanInterface{d, 0, -1};
                    }
                    ++interfacesFound;
                } else {
                    if (pass == 1) associations[associationsFound] = d;
                    ++associationsFound;
                }
            }
            if (pass == 1) {
                // The last open group runs to the end of the last whole descriptor, so trailing
                // damaged bytes are never copied into a subdevice.
                if (open != nullptr) open->groupLength = static_cast<u32>(lastEnd - open->descriptor);
                break;
            }
            // Counts from pass 0. A count of zero leaves its array null, and every loop bounded by
            // the counts then never touches it.
            interfaceCount = interfacesFound;
            associationCount = associationsFound;
            if (interfaceCount != 0) {
                interfaces = static_cast<ScanInterface*>(
                    AllocateZeroedPool(PagedPool, interfaceCount * sizeof(ScanInterface), pooltag::kGeneral));
                if (interfaces == nullptr) return XSTATUS_NO_MEMORY;
            }
            if (associationCount != 0) {
                associations = static_cast<const u8**>(
                    AllocateZeroedPool(PagedPool, associationCount * sizeof(const u8*), pooltag::kGeneral));
                if (associations == nullptr) return XSTATUS_NO_MEMORY;
            }
        }
        // An association owns the interfaces it names that no earlier one
        // owns.
        for (u32 a = 0; a < associationCount; ++a) {
            // Byte 2 of an association is bFirstInterface and byte 3 bInterfaceCount. Example:
            // first 2 and count 2 claim interfaces 2 and 3, unless an earlier association already
            // owns one of them.
            const u8* iad = associations[a];
            for (u32 k = 0; k < iad[3]; ++k) {
                ScanInterface* entry = FindInterface(iad[2] + k);
                if (entry != nullptr && entry->association < 0) entry->association = static_cast<i32>(a);
            }
        }
        return XSTATUS_SUCCESS;
    }

    // A configuration descriptor header in the zeroed buffer, with the
    // fields of the device's configuration descriptor.
    void StartDescriptor(u8 interfaces) {
        // Zeroes the whole buffer, so the high byte of wTotalLength starts at 0 and nothing left
        // from the previous subdevice's build remains.
        RtlZeroMemory(buffer, kSubdeviceConfigBytes);
        // bLength and bDescriptorType of a configuration descriptor; wTotalLength starts at 9,
        // which covers only this header.
        buffer[0] = 9;
        buffer[1] = usbdesc::kConfiguration;
        buffer[2] = 9;
        // bNumInterfaces. BuildAssociation starts it at 0 and counts up for each group it appends.
        buffer[4] = interfaces;
        buffer[5] = block[5];  // bConfigurationValue
        buffer[6] = block[6];  // iConfiguration
        buffer[7] = block[7];  // bmAttributes
        buffer[8] = block[8];  // bMaxPower
    }

    // Appends the group at the current wTotalLength and advances wTotalLength by its size. It
    // checks no bound itself; both callers compare the new total with kSubdeviceConfigBytes before
    // calling it.
    void Append(const ScanInterface& entry) {
        const u32 total = usbdesc::ReadLe16(buffer + 2);
        RtlCopyMemory(buffer + total, entry.descriptor, entry.groupLength);
        const u32 grown = total + entry.groupLength;
        buffer[2] = static_cast<u8>(grown);
        buffer[3] = static_cast<u8>(grown >> 8);
    }

    // The configuration descriptor of an association: the groups of its
    // interfaces, in number order.
    XSTATUS BuildAssociation(u32 index) {
        const u8* iad = associations[index];
        // An association that names no interfaces gets no descriptor.
        if (iad[3] == 0) return XSTATUS_INVALID_DESCRIPTOR;
        StartDescriptor(0);
        for (u32 k = 0; k < iad[3]; ++k) {
            const ScanInterface* entry = FindInterface(iad[2] + k);
            // Every named interface must exist, must be owned by this association rather than an
            // earlier one, and must have a non-empty group; otherwise the whole association is
            // refused.
            if (entry == nullptr || entry->association != static_cast<i32>(index) || entry->groupLength == 0) {
                return XSTATUS_INVALID_DESCRIPTOR;
            }
            // Example: a 9-byte header plus groups of 2000 and 2100 bytes makes 4109, which is
            // above 4096, so the association gets no subdevice.
            if (usbdesc::ReadLe16(buffer + 2) + entry->groupLength > kSubdeviceConfigBytes) {
                return XSTATUS_BUFFER_TOO_SMALL;
            }
            Append(*entry);
            ++buffer[4];
        }
        return XSTATUS_SUCCESS;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Which interfaces are the driver's own

bool ZivIduroDevice::IsInterfaceUsedByDriver(u8 n) {
    // Interfaces of the audio function, the MIDI function and the DFU interface stay with this
    // driver and never become subdevices.
    if (m_audioFunction.Created()) {
        if (m_audioFunction.InterfaceNumber() == n) return true;
        const AsTerminalStream* in = m_audioFunction.InTerminalStream();
        const AsTerminalStream* out = m_audioFunction.OutTerminalStream();
        if ((in != nullptr && in->InterfaceNumber() == n) || (out != nullptr && out->InterfaceNumber() == n)) {
            return true;
        }
    }
    if (m_midiFunction.Present()) {
        if (m_midiFunction.AcInterfaceNumber() == n) return true;
        const RefObjectArray<MidiStreamingInterface>& list = m_midiFunction.Interfaces();
        for (u32 i = 0; i < list.Count(); ++i) {
            if (list.At(i) != nullptr && list.At(i)->InterfaceNumber() == n) return true;
        }
    }
    // Byte 2 of the DFU interface descriptor is its interface number.
    return m_dfuInterfacePresent && m_dfuInterface != nullptr && m_dfuInterface[2] == n;
}

// Start step, PASSIVE_LEVEL, driver mutex held. *count: subdevices created.
// Failures of single subdevices are not reported.
XSTATUS ZivIduroDevice::CreateUsbSubdevices(u32* count) {
    FW_PASSIVE_CODE();
    *count = 0;
    const u8* selected = m_configuration.Block();
    const u32 size = m_configuration.BlockSize();
    // The selected configuration must be present, at least a configuration header long, and of
    // configuration type before it is scanned.
    if (selected == nullptr || size < usbdesc::kConfigurationLength || selected[1] != usbdesc::kConfiguration) {
        return XSTATUS_INVALID_DESCRIPTOR;
    }
    ScanRecord scan;
    // The scan works on a private copy of the configuration; every pointer in the interface and
    // association arrays points into this copy and lives only as long as the ScanRecord.
    scan.block = static_cast<u8*>(ExAllocatePoolWithTag(PagedPool, size, pooltag::kUsbConfiguration));
    if (scan.block == nullptr) return XSTATUS_NO_MEMORY;
    RtlCopyMemory(scan.block, selected, size);
    scan.blockSize = size;
    XSTATUS result = scan.Scan();
    if (result != XSTATUS_SUCCESS) return result;
    scan.buffer = static_cast<u8*>(AllocateZeroedPool(PagedPool, kSubdeviceConfigBytes, pooltag::kGeneral));
    if (scan.buffer == nullptr) return XSTATUS_NO_MEMORY;

    // Associations come first. One whose interfaces include any that are the driver's own or
    // blocked is skipped as a whole.
    for (u32 a = 0; a < scan.associationCount; ++a) {
        const u8* iad = scan.associations[a];
        bool skip = false;
        for (u32 k = 0; k < iad[3] && !skip; ++k) {
            const u32 number = iad[2] + k;
            // bFirstInterface + k can exceed 255. Example: first 254 and count 3 check 254 and
            // 255, then stop; BuildAssociation then finds no entry for 256 and fails, so that
            // association gets no subdevice.
            if (number > 0xFF) break;
            const ScanInterface* entry = scan.FindInterface(number);
            skip = IsInterfaceUsedByDriver(static_cast<u8>(number)) ||
                   (entry != nullptr && IsInterfaceBlocked(entry->descriptor));
        }
        if (skip || scan.BuildAssociation(a) != XSTATUS_SUCCESS) continue;
        // Bytes 4 to 6 of the association are the function's class, subclass and protocol. The
        // subdevice is numbered by its first interface.
        if (CreateUsbSubdevice(scan.buffer, iad[2], iad[4], iad[5], iad[6]) == XSTATUS_SUCCESS) ++*count;
    }
    // Only interfaces owned by no association get a one-interface subdevice here; an interface of
    // a skipped or failed association gets none.
    for (u32 i = 0; i < scan.interfaceCount; ++i) {
        const ScanInterface& entry = scan.interfaces[i];
        const u8* d = entry.descriptor;
        if (entry.association >= 0 || IsInterfaceUsedByDriver(d[2]) || IsInterfaceBlocked(d)) continue;
        // A group too large for a subdevice's descriptor gets no subdevice
        // rather than one whose descriptor lacks its interface.
        if (entry.groupLength == 0 || usbdesc::kConfigurationLength + entry.groupLength > kSubdeviceConfigBytes) {
            continue;
        }
        scan.StartDescriptor(1);
        scan.Append(entry);
        // Bytes 5 to 7 of the interface descriptor are its class, subclass and protocol.
        if (CreateUsbSubdevice(scan.buffer, d[2], d[5], d[6], d[7]) == XSTATUS_SUCCESS) ++*count;
    }
    // Succeeds even when no subdevice was created; *count tells the caller whether bus relations
    // need refreshing.
    return XSTATUS_SUCCESS;
}

// Buffer 0 holds the location (also the stem of the description), buffer 1 the hardware ids,
// buffer 2 the compatible ids and buffer 3 the description. If any allocation fails, no child is
// made.
XSTATUS ZivIduroDevice::CreateUsbSubdevice(const u8* configuration, u8 n, u8 c, u8 s, u8 p) {
    FW_PASSIVE_CODE();
    WCHAR* buffers[4] = {};
    XSTATUS result = XSTATUS_SUCCESS;
    for (WCHAR*& b : buffers) {
        b = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, kIdChars * sizeof(WCHAR), pooltag::kString));
        if (b == nullptr) result = XSTATUS_NO_MEMORY;
    }
    UsbSubdevice* child = nullptr;
    if (result == XSTATUS_SUCCESS) {
        WCHAR* location = buffers[0];
        ULONG length = 0;
        // The owner PDO's device description names the subdevice's location; if it cannot be read,
        // a fixed text is used instead.
        if (!NT_SUCCESS(IoGetDeviceProperty(Pdo(), DevicePropertyDeviceDescription, kLocationBytes, location,
                                            &length))) {
            RtlStringCchPrintfW(location, kIdChars, WIDE("USB Subdevice"));
        }
        location[kIdChars - 1] = 0;
        child = NewPoolObject<UsbSubdevice>(pooltag::kGeneral, this);
        if (child == nullptr) result = XSTATUS_NO_MEMORY;
    }
    if (child != nullptr) {
        NTSTATUS status = child->CreateDeviceObject(m_deviceObject->DriverObject);
        if (NT_SUCCESS(status)) {
            child->m_capabilities = m_capabilities;
            child->m_capabilities.Removable = 0;
            child->m_capabilities.SurpriseRemovalOK = 1;
            // Requests the subdevice does not answer are passed down to the owner's lower device
            // object, so it needs one stack location more than that stack.
            child->DeviceObject()->StackSize = static_cast<CCHAR>(m_usbDevice.lowerDeviceObject->StackSize + 1);
            // Copies the device descriptor and the built configuration into the child, so it
            // answers descriptor requests from its own copies.
            status = child->SetDescriptors(m_deviceDescriptor, configuration);
        }
        if (NT_SUCCESS(status)) {
            const u16 vid = VendorId();
            const u16 pid = ProductId();
            // Offset 12 of the device descriptor is bcdDevice.
            const u16 rev = usbdesc::ReadLe16(m_deviceDescriptor + 12);
            WCHAR* id = buffers[1];
            WCHAR* compatible = buffers[2];
            WCHAR* description = buffers[3];
            // Hardware ids are tried with REV first, then without; the REV form is also the device
            // id. Example: vid 1234, pid 0001, rev 0100 and interface 2 give
            // USB\VID_1234&PID_0001&REV_0100&MI_02. Compatible ids go from class, subclass and
            // protocol down to class only, and the chain stops at its first failure.
            bool stored =
                NT_SUCCESS(RtlStringCchPrintfW(id, kIdChars, WIDE("USB\\VID_%04X&PID_%04X&REV_%04X&MI_%02X"), vid, pid,
                                               rev, n)) &&
                child->m_hardwareIds.AppendMultiSz(id, NonPagedPoolNx) && child->m_deviceId.Assign(id, NonPagedPoolNx) &&
                NT_SUCCESS(RtlStringCchPrintfW(id, kIdChars, WIDE("USB\\VID_%04X&PID_%04X&MI_%02X"), vid, pid, n)) &&
                child->m_hardwareIds.AppendMultiSz(id, NonPagedPoolNx) &&
                NT_SUCCESS(RtlStringCchPrintfW(compatible, kIdChars, WIDE("USB\\CLASS_%02X&SUBCLASS_%02X&PROT_%02X"), c,
                                               s, p)) &&
                child->m_compatibleIds.AppendMultiSz(compatible, NonPagedPoolNx) &&
                NT_SUCCESS(RtlStringCchPrintfW(compatible, kIdChars, WIDE("USB\\CLASS_%02X&SUBCLASS_%02X"), c, s)) &&
                child->m_compatibleIds.AppendMultiSz(compatible, NonPagedPoolNx) &&
                NT_SUCCESS(RtlStringCchPrintfW(compatible, kIdChars, WIDE("USB\\CLASS_%02X"), c)) &&
                child->m_compatibleIds.AppendMultiSz(compatible, NonPagedPoolNx) &&
                child->m_instanceId.Assign(m_instanceId.IsEmpty() ? WIDE("0") : m_instanceId.buffer, NonPagedPoolNx) &&
                child->m_location.Assign(buffers[0], NonPagedPoolNx) &&
                NT_SUCCESS(RtlStringCchPrintfW(description, kIdChars, WIDE("%s Subdevice"), buffers[0])) &&
                child->m_description.Assign(description, NonPagedPoolNx);
            // Any formatting or storing failure in the chain is reported as a lack of memory.
            if (!stored) status = static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
        }
        if (NT_SUCCESS(status)) {
            child->m_presence = kPresencePresent;
            // Bus relations are not invalidated here; StartChildDevices does so once, after all
            // subdevices, when the count is not zero.
            AddChild(child, false);
        } else {
            // A child that failed any step is destroyed, and its status becomes the XSTATUS
            // result.
            child->Destroy(kDestroyFree);
            result = static_cast<XSTATUS>(status);
        }
    }
    // The string buffers are freed on every path, whether the child was added or not.
    for (WCHAR* b : buffers) {
        if (b != nullptr) ExFreePoolWithTag(b, pooltag::kString);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The subdevice

UsbSubdevice::UsbSubdevice(ZivIduroDevice* owner)
    : ChildPdoDevice(owner, owner), m_deviceDescriptor{}, m_configDescriptor(nullptr), m_configLength(0) {}

UsbSubdevice::~UsbSubdevice() {
    // Leaves the owner before the configuration copy is freed.
    LeaveOwner();
    if (m_configDescriptor != nullptr) ExFreePoolWithTag(m_configDescriptor, pooltag::kUsbConfiguration);
    m_configDescriptor = nullptr;
}

NTSTATUS UsbSubdevice::SetDescriptors(const u8* deviceDescriptor, const u8* configuration) {
    RtlCopyMemory(m_deviceDescriptor, deviceDescriptor, sizeof(m_deviceDescriptor));
    // Byte 17 is bNumConfigurations. A value of 2 or more becomes 1, so the subdevice reports only
    // the configuration it was built from; 0 and 1 stay as they are.
    if (m_deviceDescriptor[17] >= 2) m_deviceDescriptor[17] = 1;
    // The length comes from the wTotalLength of the descriptor built in the scan buffer.
    const u16 length = usbdesc::ReadLe16(configuration + 2);
    m_configDescriptor = static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, pooltag::kUsbConfiguration));
    if (m_configDescriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(m_configDescriptor, configuration, length);
    m_configLength = length;
    return STATUS_SUCCESS;
}

// Everything the subdevice does not answer itself goes to the USB stack
// below its owner; once the owner has gone, nothing does.
NTSTATUS UsbSubdevice::PassToOwnerStack(PIRP irp) {
    // m_owner is read once, so the check and the forwarding use the same owner.
    ZivIduroDevice* owner = m_owner;
    if (owner == nullptr || owner->m_usbDevice.lowerDeviceObject == nullptr) {
        irp->IoStatus.Information = 0;
        return CompleteWithStatus(irp, STATUS_NO_SUCH_DEVICE);
    }
    // The subdevice adds no stack location of its own; the lower driver sees the caller's
    // parameters unchanged.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(owner->m_usbDevice.lowerDeviceObject, irp);
}

NTSTATUS UsbSubdevice::OnQueryInterface(PIRP irp) {
    if (m_owner == nullptr) return CompleteWithStatus(irp, irp->IoStatus.Status);
    return PassToOwnerStack(irp);
}

NTSTATUS UsbSubdevice::OnInternalDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Idle notifications are refused here instead of being passed down to the owner's stack.
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
        irp->IoStatus.Information = 0;
        return CompleteWithStatus(irp, STATUS_NOT_SUPPORTED);
    }
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) return PassToOwnerStack(irp);
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb == nullptr) {
        irp->IoStatus.Information = 0;
        return CompleteWithStatus(irp, STATUS_INVALID_PARAMETER);
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE: {
        // Selection takes the owner's lock and waits for the USB stack with a timeout, so it is
        // done only at PASSIVE_LEVEL.
        if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
            return CompleteUrb(irp, urb, STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED);
        }
        ZivIduroDevice* owner = m_owner;
        if (owner == nullptr) return CompleteUrb(irp, urb, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
        USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        // The interface information must lie inside the URB.
        if (urb->UrbHeader.Length >= offsetof(_URB_SELECT_INTERFACE, Interface) + kInterfaceInfoHeaderBytes &&
            urb->UrbSelectInterface.Interface.Length <=
                urb->UrbHeader.Length - offsetof(_URB_SELECT_INTERFACE, Interface)) {
            // SelectInterface expects the driver mutex held, which Lock provides around the call.
            owner->Lock();
            status = SelectInterface(&urb->UrbSelectInterface.Interface, &urbStatus);
            owner->Unlock();
        } else {
            urbStatus = USBD_STATUS_INVALID_PARAMETER;
        }
        return CompleteUrb(irp, urb, status, urbStatus);
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(irp, urb);
    case URB_FUNCTION_GET_CONFIGURATION:
        return GetConfiguration(irp, urb);
    default:
        return PassToOwnerStack(irp);
    }
}

// Device and configuration descriptors come from the subdevice's own copies; every other
// descriptor type is passed down to the owner's stack.
NTSTATUS UsbSubdevice::GetDescriptor(PIRP irp, PURB urb) {
    auto& request = urb->UrbControlDescriptorRequest;
    u8* buffer = nullptr;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = MapTransferBuffer(request.TransferBuffer, request.TransferBufferMDL,
                                        request.TransferBufferLength, &buffer, &urbStatus);
    if (!NT_SUCCESS(status)) return CompleteUrb(irp, urb, status, urbStatus);
    const u8* source = nullptr;
    ULONG available = 0;
    if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        source = m_deviceDescriptor;
        available = sizeof(m_deviceDescriptor);
    } else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        source = m_configDescriptor;
        available = m_configLength;
    } else {
        return PassToOwnerStack(irp);
    }
    // Copies as many bytes as both sides allow. Example: a request for 9 bytes of a 60-byte
    // configuration returns only the header, whose wTotalLength tells the caller how much to ask
    // for next.
    const ULONG copied = request.TransferBufferLength < available ? request.TransferBufferLength : available;
    RtlCopyMemory(buffer, source, copied);
    // Reports the number of bytes actually written back to the caller.
    request.TransferBufferLength = copied;
    return CompleteUrb(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS UsbSubdevice::GetConfiguration(PIRP irp, PURB urb) {
    auto& request = urb->UrbControlGetConfigurationRequest;
    u8* buffer = nullptr;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = MapTransferBuffer(request.TransferBuffer, request.TransferBufferMDL,
                                        request.TransferBufferLength, &buffer, &urbStatus);
    if (!NT_SUCCESS(status)) return CompleteUrb(irp, urb, status, urbStatus);
    ZivIduroDevice* owner = m_owner;
    if (owner == nullptr) return CompleteUrb(irp, urb, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    // One byte: the owner's current configuration value.
    buffer[0] = owner->m_configuration.ConfigurationValue();
    request.TransferBufferLength = 1;
    return CompleteUrb(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// PASSIVE_LEVEL, driver mutex held. Selects an alternate setting of one of
// the subdevice's interfaces on the owner's configuration and hands the
// interface and pipe handles back in the caller's information.
NTSTATUS UsbSubdevice::SelectInterface(USBD_INTERFACE_INFORMATION* information, USBD_STATUS* urbStatus) {
    ZivIduroDevice* owner = m_owner;
    *urbStatus = USBD_STATUS_INVALID_PARAMETER;
    if (owner == nullptr) {
        *urbStatus = USBD_STATUS_DEVICE_GONE;
        return STATUS_NO_SUCH_DEVICE;
    }
    // Only interfaces present in the subdevice's own configuration may be selected.
    if (information->Length < kInterfaceInfoHeaderBytes ||
        !HasInterface(m_configDescriptor, m_configLength, information->InterfaceNumber)) {
        return STATUS_INVALID_PARAMETER;
    }
    UsbConfiguration& configuration = owner->m_configuration;
    // Both the interface number and the alternate setting are taken from the caller's information.
    if (!NT_SUCCESS(configuration.PrepareSelectInterface(information->InterfaceNumber, information->AlternateSetting))) {
        return STATUS_INVALID_PARAMETER;
    }
    USBD_INTERFACE_INFORMATION* record = configuration.PreparedInterface();
    // The caller's information must be at least as long as the prepared record; this also keeps
    // the reads of its Pipes entries below within that length.
    if (record == nullptr || information->Length < record->Length) return STATUS_INVALID_PARAMETER;
    // The caller's maximum transfer size and pipe flags are carried into the request for each
    // pipe.
    for (ULONG i = 0; i < record->NumberOfPipes; ++i) {
        record->Pipes[i].MaximumTransferSize = information->Pipes[i].MaximumTransferSize;
        record->Pipes[i].PipeFlags = information->Pipes[i].PipeFlags;
    }
    NTSTATUS status = configuration.SubmitSelectInterface(&owner->m_usbDevice, kSelectTimeoutMs, urbStatus);
    if (!NT_SUCCESS(status)) return status;
    // Interface and pipe handles are read from the owner's record after the selection succeeds.
    const UsbInterfaceRecord* selected = configuration.FindRecord(information->InterfaceNumber);
    if (selected == nullptr || information->Length < selected->info.Length) return STATUS_UNSUCCESSFUL;
    const USHORT callerLength = information->Length;
    RtlCopyMemory(information, &selected->info, selected->info.Length);
    // The copy overwrites Length with the record's; the caller's own length is put back.
    information->Length = callerLength;
    *urbStatus = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS UsbSubdevice::SelectConfiguration(PIRP irp, PURB urb) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return CompleteUrb(irp, urb, STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED);
    // The URB must reach at least to Interface so that the ConfigurationDescriptor field can be
    // read.
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) {
        return CompleteUrb(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    ZivIduroDevice* owner = m_owner;
    if (owner == nullptr) return CompleteUrb(irp, urb, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    auto& select = urb->UrbSelectConfiguration;
    const u8* requested = reinterpret_cast<const u8*>(select.ConfigurationDescriptor);
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;

    // A non-null descriptor selects the configuration; a null one deconfigures.
    if (requested != nullptr) {
        // Only the subdevice's own configuration, byte for byte.
        if (usbdesc::ReadLe16(requested + 2) != m_configLength ||
            RtlCompareMemory(requested, m_configDescriptor, m_configLength) != m_configLength) {
            return CompleteUrb(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        // Each interface information leads by its Length to the next; every
        // one must lie inside the URB.
        const u32 urbLength = urb->UrbHeader.Length;
        u32 offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
        owner->Lock();
        // Byte 4 is bNumInterfaces: one interface information per interface. Example: with two
        // interfaces and a first Length of 56, the second information starts 56 bytes after the
        // first.
        for (u32 i = 0; i < m_configDescriptor[4]; ++i) {
            auto* information = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<u8*>(urb) + offset);
            if (offset + kInterfaceInfoHeaderBytes > urbLength || information->Length < kInterfaceInfoHeaderBytes ||
                offset + information->Length > urbLength) {
                status = STATUS_INVALID_PARAMETER;
                urbStatus = USBD_STATUS_INVALID_PARAMETER;
                break;
            }
            // Interfaces are selected in turn; the first failure ends the loop and its status
            // completes the URB.
            status = SelectInterface(information, &urbStatus);
            if (!NT_SUCCESS(status)) break;
            offset += information->Length;
        }
        // The configuration handle is returned only when every interface was selected.
        if (NT_SUCCESS(status)) select.ConfigurationHandle = owner->m_configuration.ConfigurationHandle();
        owner->Unlock();
        return CompleteUrb(irp, urb, status, urbStatus);
    }

    // Deconfigure: alternate setting 0 of each of the subdevice's interfaces.
    owner->Lock();
    // Walks the subdevice's own descriptor, so only its interfaces are reset to setting 0; the
    // first failure stops the walk.
    usbdesc::DescriptorIterator walk(m_configDescriptor, m_configDescriptor + m_configLength, kStandardRule);
    for (; walk.Current() != nullptr; walk.Next()) {
        const u8* d = walk.Current();
        if (d[1] != usbdesc::kInterface || d[3] != 0) continue;
        status = owner->m_configuration.PrepareSelectInterface(d[2], 0);
        if (NT_SUCCESS(status)) {
            status = owner->m_configuration.SubmitSelectInterface(&owner->m_usbDevice, kSelectTimeoutMs, &urbStatus);
        } else {
            urbStatus = USBD_STATUS_INVALID_PARAMETER;
        }
        if (!NT_SUCCESS(status)) break;
    }
    owner->Unlock();
    // On failure, the USB status of the failing step is returned alongside the NT status.
    return CompleteUrb(irp, urb, status, NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : urbStatus);
}
