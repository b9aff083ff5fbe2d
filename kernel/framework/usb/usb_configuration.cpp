/*
 * Holds a device's configuration descriptor block, builds the select-configuration request from
 * it, keeps one record of pipe information per interface and swaps alternate settings. Parse reads
 * the block through ReadDescriptor, lists the interfaces at alternate setting 0, builds the URB
 * with USBD_CreateConfigurationRequestEx and makes a record per list entry from its endpoint
 * descriptors. SelectConfiguration writes the records' pipe settings into the URB, submits it,
 * copies the returned handles back and frees the list and URB. PrepareSelectInterface builds a URB
 * and a record set aside, and SubmitSelectInterface sends it and puts the record in place of the
 * old one. Every walk of the block sets the sticky broken flag when it breaks; the lookups then
 * return null until FreeBlock drops the block.
 */
#include "usb_configuration.h"

namespace {

// ReadDescriptor refuses a header whose wTotalLength is above this, before anything is allocated.
constexpr ULONG kMaximumConfigurationBytes = 4096;
// The MaximumTransferSize that AddInterfaceRecord gives each pipe; a caller may change it in a
// record before it is copied into a request.
constexpr ULONG kDefaultMaximumTransferSize = 4096;

// USBD_INTERFACE_INFORMATION without its pipe array, and one pipe entry.
constexpr ULONG kInterfaceInfoHeaderBytes = (ULONG)offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG kPipeInfoBytes = (ULONG)sizeof(USBD_PIPE_INFORMATION);
// With both at 24 bytes, an interface with 2 pipes takes 24 + 2 * 24 = 72 bytes.
static_assert(kInterfaceInfoHeaderBytes == 24 && kPipeInfoBytes == 24);
// Select-interface URB without the interface information's pipe array.
constexpr ULONG kSelectInterfaceHeaderBytes =
    (ULONG)offsetof(struct _URB_SELECT_INTERFACE, Interface) + kInterfaceInfoHeaderBytes;
// So the interface information starts 32 bytes into the select-interface URB.
static_assert(kSelectInterfaceHeaderBytes == 56);

// Example: 3 pipes give 24 + 3 * 24 = 96 bytes; with at most 255 pipes the result cannot overflow.
ULONG InterfaceInfoBytes(ULONG pipes) { return kInterfaceInfoHeaderBytes + kPipeInfoBytes * pipes; }

// An interface information whose Length covers its own pipe array.
bool InterfaceInfoConsistent(const USBD_INTERFACE_INFORMATION* info) {
    // Length is checked against the header before NumberOfPipes is read, and the 255 cap keeps
    // InterfaceInfoBytes small before the last comparison.
    return info != nullptr && info->Length >= kInterfaceInfoHeaderBytes && info->NumberOfPipes <= 255 &&
           info->Length >= InterfaceInfoBytes(info->NumberOfPipes);
}

// Copies the caller-set fields of every pipe (maximum transfer size, pipe
// flags) from a record into an interface information of the same Length.
bool CopyPipeSettings(USBD_INTERFACE_INFORMATION* to, const USBD_INTERFACE_INFORMATION* from) {
    // Equal Length and NumberOfPipes tie `from` to the checked `to`, so the loop stays inside both
    // pipe arrays.
    if (!InterfaceInfoConsistent(to) || to->Length != from->Length || to->NumberOfPipes != from->NumberOfPipes) {
        return false;
    }
    // Only the two caller-set fields are copied; the handles and endpoint data already in `to` are
    // left as they are.
    for (ULONG i = 0; i < from->NumberOfPipes; ++i) {
        to->Pipes[i].MaximumTransferSize = from->Pipes[i].MaximumTransferSize;
        to->Pipes[i].PipeFlags = from->Pipes[i].PipeFlags;
    }
    return true;
}

}  // namespace

UsbInterfaceRecord* UsbInterfaceRecord::Create(const USBD_INTERFACE_INFORMATION* information, const UCHAR* descriptor) {
    if (!InterfaceInfoConsistent(information)) return nullptr;
    // The record is sized for information->Length bytes of info, so the pipe array runs past the
    // declared struct.
    SIZE_T bytes = offsetof(UsbInterfaceRecord, info) + information->Length;
    // A short information, such as one with no pipes, still gets room for every declared member of
    // the record.
    if (bytes < sizeof(UsbInterfaceRecord)) bytes = sizeof(UsbInterfaceRecord);
    auto* record =
        static_cast<UsbInterfaceRecord*>(AllocateZeroedPool(NonPagedPoolNx, bytes, pooltag::kUsbConfiguration));
    if (record == nullptr) return nullptr;
    // Only the pointer is kept; it points into the held block and is valid only while that block
    // is.
    record->interfaceDescriptor = descriptor;
    RtlCopyMemory(&record->info, information, information->Length);
    return record;
}

void UsbInterfaceRecord::Free() { ExFreePoolWithTag(this, pooltag::kUsbConfiguration); }

UsbConfiguration::UsbConfiguration()
    : block(nullptr),
      blockSize(0),
      broken(0),
      interfaceList(nullptr),
      interfaceListEnd(nullptr),
      configurationUrb(nullptr),
      preparedUrb(nullptr),
      preparedRecord(nullptr),
      records{},
      configured(0),
      configurationHandle(nullptr),
      configurationValue(0) {
    // The offset lets PopFront and Next hand back the record itself from its link.
    records.Init(INTRUSIVE_LINK_OFFSET(UsbInterfaceRecord, link));
}

UsbConfiguration::~UsbConfiguration() { Clear(); }

void UsbConfiguration::FreeBlock() {
    if (block != nullptr) ExFreePoolWithTag(block, pooltag::kUsbConfiguration);
    block = nullptr;
    blockSize = 0;
    // A new block always starts unbroken.
    broken = 0;
}

void UsbConfiguration::FreeRecords() {
    while (void* node = records.PopFront()) static_cast<UsbInterfaceRecord*>(node)->Free();
}

void UsbConfiguration::FreePrepared() {
    if (preparedUrb != nullptr) ExFreePoolWithTag(preparedUrb, pooltag::kUsbConfiguration);
    preparedUrb = nullptr;
    if (preparedRecord != nullptr) preparedRecord->Free();
    preparedRecord = nullptr;
}

void UsbConfiguration::FreeSelection() {
    // This URB comes from USBD_CreateConfigurationRequestEx, not from this file's tagged
    // allocation, hence the untagged free.
    if (configurationUrb != nullptr) ExFreePool(configurationUrb);
    configurationUrb = nullptr;
    if (interfaceList != nullptr) ExFreePoolWithTag(interfaceList, pooltag::kUsbConfiguration);
    interfaceList = nullptr;
    interfaceListEnd = nullptr;
}

// Records, the prepared record and the list entries point into the block, so the block is freed
// last.
void UsbConfiguration::Clear() {
    FreeRecords();
    FreePrepared();
    FreeSelection();
    FreeBlock();
}

// ---------------------------------------------------------------------------
// Descriptor block

NTSTATUS UsbConfiguration::ReadDescriptor(UsbDevice* device, UCHAR index) {
    FW_PASSIVE_CODE();
    FreeBlock();
    // Only the header is read first; its wTotalLength (bytes 2-3, little-endian) sizes the full
    // read.
    UCHAR header[usbdesc::kConfigurationLength] = {};
    ULONG transferred = 0;
    NTSTATUS status = GetDescriptorFromDevice(device, usbdesc::kConfiguration, index, 0, header, sizeof(header),
                                              &transferred, kUsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) return status;
    if (transferred != sizeof(header)) return STATUS_INVALID_BLOCK_LENGTH;
    const ULONG totalLength = usbdesc::ReadLe16(header + 2);
    // Example: wTotalLength 288 passes; 5000, or anything below the header's own length, is
    // refused.
    if (totalLength < usbdesc::kConfigurationLength || totalLength > kMaximumConfigurationBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* full = static_cast<UCHAR*>(AllocateZeroedPool(NonPagedPoolNx, totalLength, pooltag::kUsbConfiguration));
    if (full == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = GetDescriptorFromDevice(device, usbdesc::kConfiguration, index, 0, full, totalLength, &transferred,
                                     kUsbRequestTimeoutMs);
    // The block is held with the size the device really sent. An answer too
    // short for the configuration header, or one whose own wTotalLength
    // differs from the first answer's, cannot be trusted.
    if (NT_SUCCESS(status) &&
        (transferred < usbdesc::kConfigurationLength || usbdesc::ReadLe16(full + 2) != totalLength)) {
        status = STATUS_INVALID_BLOCK_LENGTH;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(full, pooltag::kUsbConfiguration);
        return status;
    }
    block = full;
    // Example: a device that claims 288 bytes but sends 200 is held as 200 bytes, and
    // ClampTotalLength rewrites wTotalLength to match.
    blockSize = transferred;
    ClampTotalLength();
    return STATUS_SUCCESS;
}

void UsbConfiguration::ClampTotalLength() {
    // Whoever reads wTotalLength from the held copy later (the USB stack on
    // selection, a copy for a child device) stays inside what is held.
    if (usbdesc::ReadLe16(block + 2) > blockSize) {
        // Example: blockSize 200 stores 0xC8 in byte 2 and 0x00 in byte 3.
        block[2] = (UCHAR)(blockSize & 0xFF);
        block[3] = (UCHAR)(blockSize >> 8);
    }
}

NTSTATUS UsbConfiguration::SetDescriptor(const UCHAR* descriptor, ULONG length, POOL_TYPE poolType) {
    // The old block goes first, so a refused input leaves no block held; the 0xFFFF bound is what
    // a 16-bit wTotalLength can hold.
    FreeBlock();
    if (descriptor == nullptr || length < usbdesc::kConfigurationLength || length > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* copy = static_cast<UCHAR*>(AllocateZeroedPool(poolType, length, pooltag::kUsbConfiguration));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, descriptor, length);
    block = copy;
    blockSize = length;
    ClampTotalLength();
    return STATUS_SUCCESS;
}

usbdesc::DescriptorIterator UsbConfiguration::WalkFrom(const UCHAR* position) {
    const UCHAR* end = block + blockSize;
    const UCHAR* first = position != nullptr ? position : block;
    // A position outside the held block is no descriptor of it.
    if (first < block || first >= end) first = nullptr;
    usbdesc::DescriptorIterator walk(first, end, usbdesc::LengthRule::StandardType);
    NoteBroken(walk);
    return walk;
}

usbdesc::DescriptorIterator UsbConfiguration::WalkAfter(const UCHAR* position) {
    usbdesc::DescriptorIterator walk = WalkFrom(position);
    // With a null position the walk stays on the first descriptor, so NextDescriptor(nullptr)
    // returns it.
    if (position != nullptr) {
        walk.Next();
        // The step itself can break the walk, hence a second check.
        NoteBroken(walk);
    }
    return walk;
}

void UsbConfiguration::NoteBroken(const usbdesc::DescriptorIterator& walk) {
    if (walk.IsBroken()) broken = 1;
}

const UCHAR* UsbConfiguration::NextDescriptor(const UCHAR* position) {
    if (block == nullptr || broken != 0) return nullptr;
    return WalkAfter(position).Current();
}

const UCHAR* UsbConfiguration::FindDescriptor(const UCHAR* position, UCHAR type) {
    if (block == nullptr || broken != 0) return nullptr;
    usbdesc::DescriptorIterator walk = WalkFrom(position);
    // The search includes `position` itself, so passing the last result back returns that same
    // descriptor again.
    for (; walk.Current() != nullptr; walk.Next()) {
        if (walk.Current()[1] == type) return walk.Current();
    }
    // Reached only when the walk ran out; a break in it is recorded here.
    NoteBroken(walk);
    return nullptr;
}

const UCHAR* UsbConfiguration::FindInterfaceDescriptor(const UCHAR* interfaceDescriptor, const UCHAR* position,
                                                       UCHAR type) {
    if (block == nullptr || broken != 0) return nullptr;
    // Passing the last result as `position` continues after it, so repeated calls yield each
    // descriptor of the type in turn.
    usbdesc::DescriptorIterator walk = WalkAfter(position != nullptr ? position : interfaceDescriptor);
    for (; walk.Current() != nullptr; walk.Next()) {
        const UCHAR found = walk.Current()[1];
        // Any interface descriptor ends the search, including another alternate setting of the
        // same interface.
        if (found == usbdesc::kInterface) return nullptr;
        if (found == type) return walk.Current();
    }
    NoteBroken(walk);
    return nullptr;
}

const UCHAR* UsbConfiguration::FindInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (block == nullptr || broken != 0) return nullptr;
    usbdesc::DescriptorIterator walk = WalkFrom(nullptr);
    for (; walk.Current() != nullptr; walk.Next()) {
        const UCHAR* p = walk.Current();
        // Bytes 2 and 3 of an interface descriptor are bInterfaceNumber and bAlternateSetting.
        if (p[1] == usbdesc::kInterface && p[2] == interfaceNumber && p[3] == alternateSetting) return p;
    }
    NoteBroken(walk);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Parse and select

bool UsbConfiguration::AddInterfaceRecord(const USBD_INTERFACE_INFORMATION* information, const UCHAR* descriptor,
                                          UsbInterfaceRecord** created) {
    UsbInterfaceRecord* record = UsbInterfaceRecord::Create(information, descriptor);
    if (record == nullptr) return false;
    const UCHAR* endpoint = descriptor;
    // The pipe count comes from the given information, not from the descriptor's bNumEndpoints.
    for (ULONG i = 0; i < record->info.NumberOfPipes; ++i) {
        // The endpoints of an interface follow it, before the next interface.
        endpoint = FindInterfaceDescriptor(descriptor, endpoint, usbdesc::kEndpoint);
        if (endpoint == nullptr) {
            record->Free();
            return false;
        }
        USBD_PIPE_INFORMATION& pipe = record->info.Pipes[i];
        pipe.EndpointAddress = endpoint[2];
        pipe.MaximumPacketSize = usbdesc::ReadLe16(endpoint + 4);
        pipe.Interval = endpoint[6];
        // The low two bits of bmAttributes are the transfer type, and control, isochronous, bulk
        // and interrupt map onto 0-3 of USBD_PIPE_TYPE.
        pipe.PipeType = (USBD_PIPE_TYPE)(endpoint[3] & 3);
        pipe.MaximumTransferSize = kDefaultMaximumTransferSize;
    }
    // A walk that broke on the way refuses the record even if every endpoint was found.
    if (broken != 0) {
        record->Free();
        return false;
    }
    if (created != nullptr) {
        *created = record;
    } else {
        records.Append(record);
    }
    return true;
}

NTSTATUS UsbConfiguration::Parse(UsbDevice* device, UCHAR index) {
    FW_PASSIVE_CODE();
    Clear();
    NTSTATUS status = ReadDescriptor(device, index);
    if (!NT_SUCCESS(status)) return status;

    // Byte 4 is bNumInterfaces; the extra zeroed entry ends the list for
    // USBD_CreateConfigurationRequestEx.
    const ULONG numInterfaces = block[4];
    interfaceList = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocateZeroedPool(
        NonPagedPoolNx, (numInterfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), pooltag::kUsbConfiguration));
    if (interfaceList == nullptr) {
        Clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    interfaceListEnd = interfaceList + numInterfaces;

    // The interfaces at alternate setting 0, in block order.
    ULONG found = 0;
    usbdesc::DescriptorIterator walk = WalkFrom(nullptr);
    for (; walk.Current() != nullptr; walk.Next()) {
        const UCHAR* p = walk.Current();
        // Only alternate setting 0 enters the list; for an interface with settings 0 and 1,
        // setting 1 is skipped.
        if (p[1] != usbdesc::kInterface || p[3] != 0) continue;
        // One more match would overwrite the terminating entry.
        if (found == numInterfaces) {
            Clear();
            return STATUS_BAD_DESCRIPTOR_FORMAT;
        }
        interfaceList[found++].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)p;
    }
    NoteBroken(walk);
    if (broken != 0) {
        Clear();
        return STATUS_BAD_DESCRIPTOR_FORMAT;
    }
    // Too few also fails: bNumInterfaces 2 with only one interface at setting 0.
    if (found != numInterfaces) {
        Clear();
        return STATUS_BAD_DESCRIPTOR_FORMAT;
    }

    // The builder sets each entry's Interface to its place in the URB, which the loop below
    // checks.
    configurationUrb = USBD_CreateConfigurationRequestEx((PUSB_CONFIGURATION_DESCRIPTOR)block, interfaceList);
    if (configurationUrb == nullptr) {
        Clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Records are appended in list order; SelectConfiguration pairs record i with entry i.
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e != interfaceListEnd; ++e) {
        if (e->Interface == nullptr || e->InterfaceDescriptor == nullptr ||
            !AddInterfaceRecord(e->Interface, (const UCHAR*)e->InterfaceDescriptor, nullptr)) {
            Clear();
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS UsbConfiguration::SelectConfiguration(UsbDevice* device) {
    FW_PASSIVE_CODE();
    // Needs a successful Parse with no selection since, because a successful selection frees the
    // URB.
    if (configurationUrb == nullptr) return STATUS_UNSUCCESSFUL;
    PUSBD_INTERFACE_LIST_ENTRY e = interfaceList;
    // Pipe settings changed in the records after Parse are written into the URB here.
    for (UsbInterfaceRecord* r = FirstRecord(); r != nullptr; r = NextRecord(r), ++e) {
        if (e == interfaceListEnd) return STATUS_UNSUCCESSFUL;
        if (e->Interface == nullptr || !CopyPipeSettings(e->Interface, &r->info)) return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = SubmitUrbSynchronously(device, configurationUrb, kUsbRequestTimeoutMs);
    if (!NT_SUCCESS(status)) return status;

    e = interfaceList;
    // The stack has filled the interface and pipe handles into the URB; each record takes them
    // back.
    for (UsbInterfaceRecord* r = FirstRecord(); r != nullptr; r = NextRecord(r), ++e) {
        if (!InterfaceInfoConsistent(e->Interface) || e->Interface->Length != r->info.Length) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(&r->info, e->Interface, r->info.Length);
    }
    configured = 1;
    configurationHandle = configurationUrb->UrbSelectConfiguration.ConfigurationHandle;
    // Byte 5 is bConfigurationValue.
    configurationValue = block[5];
    // The records now carry the handles; the block stays for later lookups.
    FreeSelection();
    return STATUS_SUCCESS;
}

NTSTATUS UsbConfiguration::Unconfigure(UsbDevice* device, bool sendRequest) {
    FW_PASSIVE_CODE();
    if (configured == 0) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (sendRequest) {
        URB urb;
        RtlZeroMemory(&urb, sizeof(urb));
        urb.UrbSelectConfiguration.Hdr.Length = (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION);
        urb.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        // A null configuration descriptor asks the stack to put the device in the unconfigured
        // state.
        urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
        status = SubmitUrbSynchronously(device, &urb, kUsbRequestTimeoutMs);
    }
    // Records and the prepared selection are dropped even when the request fails; its status is
    // still returned and the block is kept.
    FreeRecords();
    FreePrepared();
    configured = 0;
    configurationHandle = nullptr;
    configurationValue = 0;
    return status;
}

NTSTATUS UsbConfiguration::PrepareSelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (configured == 0) return STATUS_INVALID_DEVICE_STATE;
    // Any earlier prepared selection is discarded.
    FreePrepared();
    const UCHAR* descriptor = FindInterface(interfaceNumber, alternateSetting);
    if (descriptor == nullptr || broken != 0) return STATUS_NO_SUCH_MEMBER;

    // bNumEndpoints. Example: 2 endpoints make a 56 + 48 = 104-byte URB whose interface Length is
    // 72; 255 endpoints give 6176, which fits the USHORT.
    const ULONG pipes = descriptor[4];
    const ULONG urbBytes = kSelectInterfaceHeaderBytes + kPipeInfoBytes * pipes;
    auto* urb = static_cast<PURB>(AllocateZeroedPool(NonPagedPoolNx, urbBytes, pooltag::kUsbConfiguration));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto& s = urb->UrbSelectInterface;
    s.Hdr.Length = (USHORT)urbBytes;
    s.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    s.ConfigurationHandle = configurationHandle;
    s.Interface.Length = (USHORT)InterfaceInfoBytes(pipes);
    s.Interface.InterfaceNumber = interfaceNumber;
    s.Interface.AlternateSetting = alternateSetting;
    s.Interface.NumberOfPipes = pipes;

    // The new record waits aside; it replaces the interface's record only
    // once the device has entered the alternate setting.
    UsbInterfaceRecord* record = nullptr;
    // The record copies the URB's interface header and fills its pipes from the endpoint
    // descriptors.
    if (!AddInterfaceRecord(&s.Interface, descriptor, &record)) {
        ExFreePoolWithTag(urb, pooltag::kUsbConfiguration);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    preparedUrb = urb;
    preparedRecord = record;
    return STATUS_SUCCESS;
}

NTSTATUS UsbConfiguration::SubmitSelectInterface(UsbDevice* device, ULONG timeoutMs, USBD_STATUS* urbStatus) {
    FW_PASSIVE_CODE();
    if (configured == 0) return STATUS_INVALID_DEVICE_STATE;
    if (preparedUrb == nullptr || preparedRecord == nullptr) return STATUS_UNSUCCESSFUL;
    USBD_INTERFACE_INFORMATION* info = &preparedUrb->UrbSelectInterface.Interface;
    // Changes made through PreparedInterface go into the URB just before it is sent.
    if (!CopyPipeSettings(info, &preparedRecord->info)) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = SubmitUrbSynchronously(device, preparedUrb, timeoutMs);
    // The USBD status is reported even when the submission fails.
    if (urbStatus != nullptr) *urbStatus = preparedUrb->UrbHeader.Status;
    // On failure the URB and record stay prepared, so a later submit or FreePrepared deals with
    // them.
    if (!NT_SUCCESS(status)) return status;
    if (!InterfaceInfoConsistent(info) || info->Length != preparedRecord->info.Length) return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(&preparedRecord->info, info, preparedRecord->info.Length);

    // Only one record per interface number is kept; the old one is removed and freed.
    if (UsbInterfaceRecord* old = FindRecord(preparedRecord->info.InterfaceNumber)) {
        records.Remove(old);
        old->Free();
    }
    // Appended at the end, so after a change the record order no longer follows interface order.
    records.Append(preparedRecord);
    preparedRecord = nullptr;
    ExFreePoolWithTag(preparedUrb, pooltag::kUsbConfiguration);
    preparedUrb = nullptr;
    return STATUS_SUCCESS;
}

UsbInterfaceRecord* UsbConfiguration::FindRecord(UCHAR interfaceNumber) {
    // Linear search; returns the first record with the number.
    for (UsbInterfaceRecord* r = FirstRecord(); r != nullptr; r = NextRecord(r)) {
        if (r->info.InterfaceNumber == interfaceNumber) return r;
    }
    return nullptr;
}
