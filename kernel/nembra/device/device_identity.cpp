// Who the device is: device descriptor and speed, strings, the PDO's ids and
// location, the friendly name; and the selection of the USB configuration.
// Runs inside the start hook under the driver mutex at PASSIVE_LEVEL; every
// USB request is synchronous.
#include "ziv_iduro_device.h"

#include <errors.h>

namespace {

constexpr u32 kWorkBufferChars = 1024;
constexpr u32 kLocationBytes = 2046;
constexpr u32 kMaxMultiStringChars = 0x10000;  // a bound for the ids the bus driver answers

// Stores at most kMaxIdentityChars characters of a terminated string.
bool StoreBounded(PoolWideString& target, const WCHAR* text, WCHAR* work) {
    u32 n = 0;
    while (n < kMaxIdentityChars && text[n] != 0) {
        work[n] = text[n];
        ++n;
    }
    work[n] = 0;
    return target.Assign(work, NonPagedPoolNx);
}

constexpr const WCHAR* kStringFailures[3] = {
    WIDE("Unable to retrieve Manufacturer string."),
    WIDE("Unable to retrieve Product string."),
    WIDE("Unable to retrieve Serial string."),
};

}  // namespace

NTSTATUS ZivIduroDevice::ReadDeviceIdentity() {
    FW_PASSIVE_CODE();
    NTSTATUS status = ReadDeviceDescriptorAndSpeed();
    if (!NT_SUCCESS(status)) return status;

    auto* work = static_cast<WCHAR*>(AllocateZeroedPool(PagedPool, kWorkBufferChars * sizeof(WCHAR), pooltag::kString));
    if (work == nullptr) {
        WriteErrorLogText(m_deviceObject, WIDE("Insufficient memory."), static_cast<NTSTATUS>(XSTATUS_NO_MEMORY));
        return static_cast<NTSTATUS>(XSTATUS_NO_MEMORY);
    }
    ReadDeviceStrings(work);
    status = ReadLocationAndIds(work);
    if (NT_SUCCESS(status)) status = QueryHardwareIds();
    ExFreePoolWithTag(work, pooltag::kString);
    return status;
}

// The device descriptor, and the speed facts: high speed as the bus sees it,
// and from bcdUSB whether the device can run at high speed or SuperSpeed (a
// USB 2.0 device at full speed is high-speed capable when it answers the
// device qualifier).
NTSTATUS ZivIduroDevice::ReadDeviceDescriptorAndSpeed() {
    m_highSpeed = false;
    if (m_usbDevice.busInterfaceHeld && m_usbDevice.busInterface.IsDeviceHighSpeed != nullptr) {
        m_highSpeed = m_usbDevice.busInterface.IsDeviceHighSpeed(m_usbDevice.busInterface.BusContext) != 0;
    }
    m_highSpeedCapable = false;
    m_superSpeed = false;

    ULONG bytes = 0;
    NTSTATUS status = GetDescriptorFromDevice(&m_usbDevice, usbdesc::kDevice, 0, 0, m_deviceDescriptor,
                                              sizeof(m_deviceDescriptor), &bytes, kUsbRequestTimeoutMs);
    if (NT_SUCCESS(status) && bytes != sizeof(m_deviceDescriptor)) status = STATUS_INVALID_BLOCK_LENGTH;
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(m_deviceObject, WIDE("Get Device Descriptor failed."), status);
        return status;
    }

    const USHORT bcdUsb = usbdesc::ReadLe16(m_deviceDescriptor + 2);
    if (bcdUsb >= 0x0300) {
        m_superSpeed = true;
        m_highSpeedCapable = true;
    } else if (bcdUsb >= 0x0200) {
        if (m_highSpeed) {
            m_highSpeedCapable = true;
        } else {
            u8 qualifier[10] = {};
            bytes = 0;
            if (NT_SUCCESS(GetDescriptorFromDevice(&m_usbDevice, usbdesc::kDeviceQualifier, 0, 0, qualifier,
                                                   sizeof(qualifier), &bytes, kUsbRequestTimeoutMs)) &&
                bytes == sizeof(qualifier)) {
                m_highSpeedCapable = true;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Manufacturer, product and serial number in the device's first language.
// A device without them keeps empty strings; each failure is a warning.
void ZivIduroDevice::ReadDeviceStrings(WCHAR* work) {
    USHORT languages[2] = {};
    ULONG languageCount = 0;
    NTSTATUS status = m_usbDevice.GetLanguageIds(languages, 2, &languageCount);
    if (!NT_SUCCESS(status) || languageCount == 0) {
        WriteErrorLogText(m_deviceObject, WIDE("Unable to retrieve language ID list."),
                          NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status, kLogWarning);
        return;
    }
    const u8 indexes[3] = {m_deviceDescriptor[14], m_deviceDescriptor[15], m_deviceDescriptor[16]};
    PoolWideString* targets[3] = {&m_manufacturer, &m_product, &m_serialNumber};
    for (u32 i = 0; i < 3; ++i) {
        if (indexes[i] == 0) continue;
        RtlZeroMemory(work, kWorkBufferChars * sizeof(WCHAR));
        status = m_usbDevice.GetStringDescriptor(indexes[i], languages[0], work, kWorkBufferChars);
        if (!NT_SUCCESS(status)) {
            WriteErrorLogText(m_deviceObject, kStringFailures[i], status, kLogWarning, indexes[i]);
            continue;
        }
        work[kMaxIdentityChars] = 0;
        targets[i]->Assign(work, NonPagedPoolNx);
    }
}

// The PDO's location (a fixed text when the bus has none), then its device
// id and instance id, each cut to kMaxIdentityChars characters.
NTSTATUS ZivIduroDevice::ReadLocationAndIds(WCHAR* work) {
    PDEVICE_OBJECT self = m_deviceObject;
    NTSTATUS status = STATUS_SUCCESS;
    RtlZeroMemory(work, kWorkBufferChars * sizeof(WCHAR));
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(m_usbDevice.physicalDeviceObject, DevicePropertyLocationInformation,
                                        kLocationBytes, work, &length))) {
        CopyWideString(work, WIDE("USB audio device"), kWorkBufferChars);
    }
    work[kWorkBufferChars - 1] = 0;
    WCHAR* bounded = static_cast<WCHAR*>(
        AllocateZeroedPool(PagedPool, (kMaxIdentityChars + 1) * sizeof(WCHAR), pooltag::kString));
    if (bounded == nullptr || !StoreBounded(m_location, work, bounded)) {
        WriteErrorLogText(self, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }

    struct IdQuery {
        BUS_QUERY_ID_TYPE type;
        PoolWideString* target;
        const WCHAR* failure;
    } queries[2] = {{BusQueryDeviceID, &m_deviceId, WIDE("Query DeviceID failed.")},
                    {BusQueryInstanceID, &m_instanceId, WIDE("Query InstanceID failed.")}};
    for (const IdQuery& query : queries) {
        if (!NT_SUCCESS(status)) break;
        WCHAR* id = nullptr;
        NTSTATUS answered = QueryLowerDeviceId(m_usbDevice, query.type, &id);
        if (!NT_SUCCESS(answered) || id == nullptr) {
            WriteErrorLogText(self, query.failure, NT_SUCCESS(answered) ? STATUS_SUCCESS : answered);
            if (id != nullptr) ExFreePool(id);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (!StoreBounded(*query.target, id, bounded)) {
            WriteErrorLogText(self, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        ExFreePool(id);
    }
    if (bounded != nullptr) ExFreePoolWithTag(bounded, pooltag::kString);
    return status;
}

NTSTATUS ZivIduroDevice::QueryHardwareIds() {
    FW_PASSIVE_CODE();
    PDEVICE_OBJECT self = m_deviceObject;
    WCHAR* answer = nullptr;
    NTSTATUS status = QueryLowerDeviceId(m_usbDevice, BusQueryHardwareIDs, &answer);
    if (!NT_SUCCESS(status) || answer == nullptr) {
        WriteErrorLogText(self, WIDE("Query HardwareID failed."), NT_SUCCESS(status) ? STATUS_SUCCESS : status);
        if (answer != nullptr) ExFreePool(answer);
        return STATUS_UNSUCCESSFUL;
    }
    // Measure the multi-string (up to its double terminator, within a bound)
    // and take a copy of our own, with two more terminators so that a cut
    // answer still ends.
    u32 chars = 0;
    while (chars + 1 < kMaxMultiStringChars && !(answer[chars] == 0 && (chars == 0 || answer[chars - 1] == 0))) {
        ++chars;
    }
    const u32 total = chars + 1;
    auto* copy = static_cast<WCHAR*>(AllocateZeroedPool(NonPagedPoolNx, (total + 2) * sizeof(WCHAR), pooltag::kMultiString));
    if (copy != nullptr) RtlCopyMemory(copy, answer, total * sizeof(WCHAR));
    ExFreePool(answer);
    if (copy == nullptr) {
        WriteErrorLogText(self, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = STATUS_SUCCESS;
    m_hardwareIds.Free();
    WCHAR bounded[kMaxIdentityChars + 1];
    for (const WCHAR* id = copy; *id != 0;) {
        u32 length = 0;
        while (id[length] != 0) ++length;
        const WCHAR* text = id;
        for (u32 i = 0; i < length; ++i) {
            if (id[i] == u'\\') {
                text = id + i + 1;
                break;
            }
        }
        CopyWideString(bounded, text, kMaxIdentityChars + 1);
        if (!m_hardwareIds.AppendMultiSz(bounded, NonPagedPoolNx)) {
            WriteErrorLogText(self, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        id += length + 1;
    }
    ExFreePoolWithTag(copy, pooltag::kMultiString);
    return status;
}

NTSTATUS ZivIduroDevice::UpdateFriendlyName() {
    const WCHAR* name = nullptr;
    if (m_audioFunction.Created() && m_audioFunction.Name() != nullptr && m_audioFunction.Name()[0] != 0) {
        name = m_audioFunction.Name();
    } else if (!m_product.IsEmpty() && m_product.buffer[0] != 0) {
        name = m_product.buffer;
    } else {
        name = WIDE("USB audio device");
    }
    if (!m_friendlyName.Assign(name, NonPagedPoolNx)) {
        WriteErrorLogText(m_deviceObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZivIduroDevice::SelectConfiguration() {
    FW_PASSIVE_CODE();
    NTSTATUS status = m_configuration.Parse(&m_usbDevice, m_settings.configurationIndex);
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(m_deviceObject, WIDE("Prepare Set Configuration failed."), status);
        return status;
    }
    // Feedback endpoints whose polling interval the streaming engine cannot
    // serve: one warning each, the selection goes on. Isochronous endpoints
    // stating a bInterval outside 1..16 are served as if they stated 1 or 16:
    // one warning for all of them.
    if (m_highSpeed) {
        bool intervalCorrected = false;
        for (const UCHAR* d = m_configuration.FindDescriptor(nullptr, usbdesc::kEndpoint); d != nullptr;) {
            const u8 address = d[2];
            const u8 attributes = d[3];
            const u8 usage = (attributes >> 4) & 0x3;
            const bool isochronous = (attributes & 0x3) == 1;
            if (isochronous && (address & 0x80) != 0 && (usage == 1 || usage == 2) && d[6] > 4) {
                WriteErrorLogText(m_deviceObject, WIDE("Unsupported bInterval on feedback endpoint (max 4)"),
                                  static_cast<NTSTATUS>(XSTATUS_INVALID_DEVICE_CONFIG), kLogWarning);
            }
            if (isochronous && usbdesc::HighSpeedIsoInterval(d[6]) != d[6]) intervalCorrected = true;
            const UCHAR* next = m_configuration.NextDescriptor(d);
            d = next != nullptr ? m_configuration.FindDescriptor(next, usbdesc::kEndpoint) : nullptr;
        }
        if (intervalCorrected) {
            WriteErrorLogText(m_deviceObject, WIDE("Invalid bInterval on isochronous endpoint (corrected to 1..16)"),
                              static_cast<NTSTATUS>(XSTATUS_INVALID_EP_INTERVAL), kLogWarning);
        }
    }
    status = m_configuration.SelectConfiguration(&m_usbDevice);
    if (!NT_SUCCESS(status)) {
        WriteErrorLogText(m_deviceObject, WIDE("Set Configuration failed."), status);
        return status;
    }
    return STATUS_SUCCESS;
}
