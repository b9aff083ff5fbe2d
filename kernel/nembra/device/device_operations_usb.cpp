// The USB-level device operations: class and vendor control requests that
// user mode sends through the driver, copies of the device's descriptors,
// and the switch into and out of DFU mode.
//
// Everything here runs at PASSIVE_LEVEL under the driver-wide mutex and
// waits for the USB stack, bounded by the request's time-out.
#include <errors.h>
#include <nembra_ioctl.h>
#include <usb_descriptor_walk.h>
#include <usb_device.h>

#include "device_control.h"

namespace {

// Carries user-mode USB requests to the device: class and vendor control transfers, copies of the
// cached configuration, DFU interface and DFU functional descriptors and string descriptors, and
// the request that puts the device into or takes it out of DFU mode. The control-code handlers at
// the end copy a fixed record from the shared system buffer and call the matching ZivIduroDevice
// method, which writes any answer back into the IRP's MDL or the same buffer and sets the answered
// byte count. Audio-control requests are rewritten to address the audio control interface, and a
// successful SET CUR through that path is passed on to the kernel-streaming filters through
// NotifyKsOfControlSet. Entering DFU mode first dismantles the audio function, MIDI, child devices
// and notify pipe before the request is sent.
constexpr u32 kMaxControlTimeoutMs = 30000;
constexpr UCHAR kDfuFunctionalType = 0x21;
constexpr UCHAR kDfuDetach = 0x00;
constexpr UCHAR kVendorDfuEnter = 0xF2;
constexpr UCHAR kVendorDfuLeave = 0xF3;
constexpr ULONG kMaxLanguageIds = 32;

// URB functions by recipient (device, interface, endpoint, other), class
// request then vendor request.
constexpr USHORT kControlFunctions[4][2] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
};

// True only for the three UAC 2.0 clock entity subtypes; a null unit, meaning no entity with that
// id, counts as no clock.
bool IsClockEntity(const AcUnit* unit) {
    if (unit == nullptr) return false;
    const UCHAR subtype = unit->Subtype();
    return subtype == afdesc::kAc20ClockSource || subtype == afdesc::kAc20ClockSelector ||
           subtype == afdesc::kAc20ClockMultiplier;
}

}  // namespace

// ---- Control request pass-through ---------------------------------------------------

XSTATUS ZivIduroDevice::SendControlRequest(const ControlRequestRecord& record, PIRP irp, u32 direction,
                                           u32* answered) {
    FW_PASSIVE_CODE();
    *answered = 0;
    // Only the low byte of Recipient counts: 0 device, 1 interface, 2 endpoint, 3 other, which are
    // the rows of kControlFunctions; anything higher is rejected below unless the audio-control
    // path forces it to 1.
    u32 recipient = record.Recipient & 0xFFu;
    USHORT wIndex = record.wIndex;
    const bool classRequest = record.ClassRequest != 0;
    const bool audioFunction = m_runMode == kRunModeAudio && m_audioFunction.Created();
    const UCHAR acInterface = m_audioFunction.InterfaceNumber();

    // An audio-control request must be a class request, in audio run mode, with the audio function
    // built; each failure has its own status.
    if (record.AudioControlRequest != 0) {
        if (!classRequest) return XSTATUS_INVALID_TYPE;
        if (m_runMode != kRunModeAudio) return XSTATUS_INVALID_MODE;
        if (!m_audioFunction.Created()) return XSTATUS_INVALID_AUDIO_FUNCTION;
        // Clocks change only through the clock operations, which rebuild
        // streaming around the change.
        const UCHAR entity = static_cast<UCHAR>(wIndex >> 8);
        // Only writes (direction 0) to a clock entity are refused; reading a clock through the
        // pass-through still works.
        if (direction == 0 && IsClockEntity(m_audioFunction.GetUnit(entity))) return XSTATUS_REJECTED;
        recipient = 1;
        // The high byte of wIndex keeps the entity id and the low byte becomes the audio control
        // interface number, e.g. wIndex 0x0A05 with interface 0 becomes 0x0A00.
        wIndex = static_cast<USHORT>((wIndex & 0xFF00u) | acInterface);
    } else if (classRequest && recipient == 1 && (wIndex & 0xFFu) == acInterface && audioFunction) {
        // Class requests to the audio control interface carry the flag.
        return XSTATUS_REJECTED;
    }
    if (recipient > 3) return XSTATUS_INVALID_PARAMETER;

    // Column 0 is the class function and column 1 the vendor function for the recipient.
    const USHORT function = kControlFunctions[recipient][classRequest ? 0 : 1];
    // IN transfers allow a short answer so the device may return fewer bytes than the MDL holds;
    // OUT transfers use no flags.
    const ULONG flags = direction != 0 ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    PMDL mdl = irp->MdlAddress;
    // The data stage is the whole MDL; without an MDL the transfer has no data stage and length 0.
    const ULONG length = mdl != nullptr ? MmGetMdlByteCount(mdl) : 0;
    // A time-out of 0 or above the limit becomes 30000 ms, e.g. 45000 gives 30000 while 500 stays
    // 500.
    const ULONG timeoutMs =
        (record.TimeoutMs == 0 || record.TimeoutMs > kMaxControlTimeoutMs) ? kMaxControlTimeoutMs : record.TimeoutMs;
    ULONG transferred = 0;
    USBD_STATUS urbStatus = 0;
    const NTSTATUS status = SendControlTransfer(&m_usbDevice, function, record.bRequest, record.wValue, wIndex, flags,
                                                nullptr, mdl, length, &transferred, timeoutMs, &urbStatus);
    if (!NT_SUCCESS(status)) return MapStatusToXstatus(status, urbStatus);
    // Only a successful SET CUR write sent through the audio-control path is reported to the
    // streaming filters, using the entity from the rewritten wIndex.
    if (record.AudioControlRequest != 0 && direction == 0 && record.bRequest == afreq::kCur) {
        NotifyKsOfControlSet(static_cast<UCHAR>(wIndex >> 8), record.wValue);
    }
    *answered = transferred;
    return XSTATUS_SUCCESS;
}

// A volume or mute the pass-through set on a feature-unit channel: the
// kernel-streaming filters read it again, so the Windows endpoints follow.
// The handles are not told; the program that sent the request knows.
void ZivIduroDevice::NotifyKsOfControlSet(UCHAR entity, USHORT wValue) {
    // In the request's wValue the high byte is the control selector and the low byte the channel
    // number used for the lookup below.
    const UCHAR controlSelector = static_cast<UCHAR>(wValue >> 8);
    ChannelUnitsInfo* info = nullptr;
    // A channel without unit info is ignored silently; the transfer itself already succeeded.
    if (m_audioFunction.FindChannelUnitsInfo(entity, static_cast<UCHAR>(wValue & 0xFFu), &info) != XSTATUS_SUCCESS ||
        info == nullptr) {
        return;
    }
    const LONG channel = static_cast<LONG>(info->channelIndex);
    const bool input = info->direction != 0;
    // Only volume and mute selectors on a channel whose info marks that control as supported cause
    // a notification; any other selector does nothing.
    if (controlSelector == afreq::kCsVolume && info->volumeSupported) {
        m_streaming.NotifyKsControlChange(kKsVolumeChange, channel, input);
    } else if (controlSelector == afreq::kCsMute && info->muteSupported) {
        m_streaming.NotifyKsControlChange(kKsMuteChange, channel, input);
    }
}

// ---- Descriptor copies ----------------------------------------------------------------

XSTATUS ZivIduroDevice::GetUsbDescriptor(const UsbDescriptorRequest& request, u8* buffer, u32 length,
                                         u32* answered) {
    FW_PASSIVE_CODE();
    *answered = 0;
    // A null or empty buffer is rejected before anything is read from the device.
    if (buffer == nullptr || length == 0) return XSTATUS_INVALID_PARAMETER;

    if (request.Selector == NEMBRA_DESCRIPTOR_STRING) {
        // String index 0 is the language-id table in USB, so it is not answered as a string.
        if (request.StringIndex == 0) return XSTATUS_INVALID_INDEX;
        // A language id beyond 16 bits would name another language once cut.
        if (static_cast<i32>(request.LanguageId) > 0xFFFF) return XSTATUS_INVALID_PARAMETER;
        USHORT language = static_cast<USHORT>(request.LanguageId);
        // A language id of 0 or below means the first language the device reports, e.g. -1 takes
        // languages[0]; a device that reports none fails.
        if (static_cast<i32>(request.LanguageId) <= 0) {
            USHORT languages[kMaxLanguageIds] = {};
            ULONG count = 0;
            const NTSTATUS status = m_usbDevice.GetLanguageIds(languages, kMaxLanguageIds, &count);
            if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
            if (count == 0) return static_cast<XSTATUS>(STATUS_UNSUCCESSFUL);
            language = languages[0];
        }
        // Nothing of the buffer but the string is answered; what follows
        // its terminator is zero.
        RtlZeroMemory(buffer, length);
        auto* text = reinterpret_cast<PWCHAR>(buffer);
        // Capacity counts whole characters, so an odd final byte of the buffer stays zero and
        // unused.
        const ULONG capacity = length / sizeof(WCHAR);
        const NTSTATUS status = m_usbDevice.GetStringDescriptor(request.StringIndex, language, text, capacity);
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
        ULONG characters = 0;
        while (characters < capacity && text[characters] != 0) ++characters;
        *answered = static_cast<u32>((characters < capacity ? characters + 1 : capacity) * sizeof(WCHAR));
        return XSTATUS_SUCCESS;
    }

    const u8* descriptor = nullptr;
    u32 size = 0;
    switch (request.Selector) {
        // The DFU interface descriptor is answered at its own length, taken from its first byte.
        case 0:  // the DFU interface descriptor
            if (m_dfuInterface != nullptr) {
                descriptor = m_dfuInterface;
                size = m_dfuInterface[0];
            }
            break;
        case NEMBRA_DESCRIPTOR_DFU_FUNCTIONAL:
            if (m_dfuInterface != nullptr && m_configDescriptor.data != nullptr) {
                // The walk runs from the DFU interface descriptor to the end of the configuration
                // block; the first Next skips the interface descriptor itself, and the first later
                // descriptor of the DFU functional type is answered.
                usbdesc::DescriptorIterator walk(m_dfuInterface, m_configDescriptor.data + m_configDescriptor.size,
                                                 usbdesc::LengthRule::Header);
                if (walk.Current() != nullptr) {
                    for (walk.Next(); walk.Current() != nullptr; walk.Next()) {
                        if (walk.Current()[1] == kDfuFunctionalType) {
                            descriptor = walk.Current();
                            size = descriptor[0];
                            break;
                        }
                    }
                }
            }
            break;
        case NEMBRA_DESCRIPTOR_CONFIGURATION:
            descriptor = m_configDescriptor.data;
            size = m_configDescriptor.size;
            break;
        default:
            return XSTATUS_INVALID_PARAMETER;
    }
    if (descriptor == nullptr || size == 0) return XSTATUS_NOT_AVAILABLE;
    // A buffer shorter than the descriptor fails with nothing copied; there is no partial answer.
    if (length < size) return XSTATUS_INVALID_DESCRIPTOR;
    RtlCopyMemory(buffer, descriptor, size);
    *answered = size;
    return XSTATUS_SUCCESS;
}

// ---- DFU mode -----------------------------------------------------------------------

XSTATUS ZivIduroDevice::SetDfuMode(u32 request) {
    FW_PASSIVE_CODE();
    // Both the flag and the cached interface descriptor are needed, since the descriptor supplies
    // the interface number used as wIndex below.
    if (!m_dfuInterfacePresent || m_dfuInterface == nullptr) return XSTATUS_NOT_SUPPORTED;
    UCHAR bRequest;
    if (request == NEMBRA_DFU_MODE_ENTER) {
        // The device leaves the bus for its DFU mode: nothing of the audio
        // function may still use it.
        m_streaming.StopStreaming();
        ReleaseAsioClientsOfEngine(&m_streaming);
        DeleteSoundDevices();
        m_streaming.DestroyStreamingObjects();
        FreeVolumeCaches();
        StopMidi();
        DropChildDevices(true);
        StopNotifyPipe();
        bRequest = kVendorDfuEnter;
    } else if (request == NEMBRA_DFU_MODE_LEAVE) {
        // Leaving DFU mode dismantles nothing and only sends the request.
        bRequest = kVendorDfuLeave;
    } else {
        return XSTATUS_INVALID_PARAMETER;
    }
    USHORT wValue = 0;
    // With the vendor path the request is F2 or F3 with wValue 0; otherwise it becomes DFU_DETACH,
    // whose wValue is the detach time-out cut to 16 bits.
    if (!m_dfuDetachNeedsReset) {
        // The standard protocol knows one request for both ways.
        bRequest = kDfuDetach;
        wValue = static_cast<USHORT>(m_dfuDetachTimeoutMs);
    }
    // A zero request time-out fails the call; when entering, the teardown above has already taken
    // place.
    if (m_dfuRequestTimeoutMs == 0) return MapStatusToXstatus(STATUS_INVALID_PARAMETER, 0);
    USBD_STATUS urbStatus = 0;
    const NTSTATUS status =
        SendControlTransfer(&m_usbDevice, URB_FUNCTION_CLASS_INTERFACE, bRequest, wValue, m_dfuInterface[2],
                            USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr, 0, nullptr, m_dfuRequestTimeoutMs, &urbStatus);
    if (!NT_SUCCESS(status)) return MapStatusToXstatus(status, urbStatus);
    return XSTATUS_SUCCESS;
}

// ---- Requests -----------------------------------------------------------------------

namespace {

// The data stage of a control transfer is at most 65535 bytes (wLength).
constexpr u32 kMaxControlDataBytes = 0xFFFF;

XSTATUS PassControlRequest(ZivIduroDevice* device, DeviceControlRequest* request, u32 direction) {
    // An output length beyond what wLength can express is refused before the record is read.
    if (request->outputLength > kMaxControlDataBytes) return XSTATUS_INVALID_BUFFER_SIZE;
    ControlRequestRecord record;
    // The record is read from the start of the system buffer, and the IRP's MDL carries the data
    // stage.
    RtlCopyMemory(&record, request->buffer, sizeof record);
    return device->SendControlRequest(record, request->irp, direction, &request->answered);
}

}  // namespace

// Direction 0 makes an OUT (host to device) transfer.
XSTATUS DeviceControlHandlers::ControlRequestOut(ZivIduroDevice* device, DeviceControlRequest* request) {
    return PassControlRequest(device, request, 0);
}

// Direction 1 makes an IN transfer, whose answered count is the number of bytes the device
// returned.
XSTATUS DeviceControlHandlers::ControlRequestIn(ZivIduroDevice* device, DeviceControlRequest* request) {
    return PassControlRequest(device, request, 1);
}

XSTATUS DeviceControlHandlers::GetUsbDescriptor(ZivIduroDevice* device, DeviceControlRequest* request) {
    UsbDescriptorRequest record;
    RtlCopyMemory(&record, request->buffer, sizeof record);
    // An output length of 0 passes a null buffer, which GetUsbDescriptor rejects as an invalid
    // parameter.
    u8* answer = request->outputLength != 0 ? request->buffer : nullptr;
    return device->GetUsbDescriptor(record, answer, request->outputLength, &request->answered);
}

XSTATUS DeviceControlHandlers::SetDfuMode(ZivIduroDevice* device, DeviceControlRequest* request) {
    u32 mode;
    // The first four bytes of the buffer choose enter or leave; any other value is rejected by
    // SetDfuMode.
    RtlCopyMemory(&mode, request->buffer, sizeof mode);
    return device->SetDfuMode(mode);
}
