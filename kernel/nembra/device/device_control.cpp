// The device I/O control interface of a USB audio device: the dispatch
// routine with its gates and status convention, the table of control codes,
// the version handshake and the notification requests, and the posting of
// notifications to the device's handles.
//
// Every request but IOCTL_NEMBRA_ASIO_BUFFER_DONE runs under the driver-wide
// mutex from its gates to its answer. A request's gates come in a fixed
// order: the device must be started, then the input length, the output
// length, the run mode (DFU mode for the two DFU requests) and the handle's
// ASIO client; the handler checks its own arguments after that. A failure is
// completed or-ed with the customer bit (an XSTATUS keeps its value, a kernel
// status passed through becomes 0xE.......) and answers no bytes.
#include "device_control.h"

#include <driver_object.h>
#include <user_objects.h>

namespace {

// Answers the device I/O control requests. OnDeviceControl reads the IRP into a
// DeviceControlRequest, takes the lock and checks that the device is started and the handle
// present. DispatchControlCode then finds the code's row in kRules, applies the row's size rule,
// run-mode gate and client gate, and calls the row's handler. Every result travels as an XSTATUS
// and is turned once into the IRP's status and byte count. The notification requests work on the
// handle's own queue, while the posting functions hand one notification to every handle of a
// device, or of every device of the driver. kAny in a length column leaves that length unchecked.
constexpr u32 kAny = 0xFFFFFFFFu;

// Bits or-ed into a row's gates. CheckRunMode tests kGateDfu before kGateRun. DispatchControlCode
// tests kGateClient last, after the sizes and the run mode have passed.
enum ControlGate : u8 {
    kGateNone = 0,
    kGateRun = 1,     // DeviceRunMode 1
    kGateDfu = 2,     // DeviceRunMode 2
    kGateClient = 4,  // the handle holds an ASIO client
};

// Size rules beyond an exact length.
enum SizeRule : u8 {
    // Only this rule reads both length columns. kSizeChannelIds still reads the input column.
    // Every other rule ignores the columns and checks the relation given beside it.
    kSizeExact = 0,
    kSizeDspGet,          // run mode first; in = out > 0
    kSizeDspSet,          // run mode first; in > 0
    kSizeChannelIds,      // out a multiple of 16
    kSizeMeterRecords,    // in a multiple of 20
    kSizeMeterRead,       // in a multiple of 20, out a multiple of 8, in / 20 = out / 8
    kSizeAtLeastHeader,   // out at least 12
};

// One row of the dispatch table. FindRule matches on code alone, so the other fields apply to
// whichever row is found first for a code.
struct ControlCodeRule {
    u32 code;
    u32 input;   // exact length, or kAny
    u32 output;  // exact length, or kAny
    u8 gates;
    u8 sizeRule;
    DeviceControlHandler handler;  // null: not yet available
};

// clang-format off
constexpr ControlCodeRule kRules[] = {
    {IOCTL_NEMBRA_GET_INTERFACE_VERSION, kAny, sizeof(DriverInterfaceVersion), kGateNone, kSizeExact, &DeviceControlHandlers::GetInterfaceVersion},
    {IOCTL_NEMBRA_GET_DIAGNOSTIC_LEVEL, 8, 8, kGateNone, kSizeExact, &DeviceControlHandlers::GetDiagnosticLevel},
    {IOCTL_NEMBRA_SET_DIAGNOSTIC_LEVEL, 8, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::SetDiagnosticLevel},
    {IOCTL_NEMBRA_NOP, kAny, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::Nop},
    {IOCTL_NEMBRA_DRIVER_STATISTICS, 4, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::GetDriverStatistics},
    {IOCTL_NEMBRA_GET_DEVICE_STATISTICS, 4, sizeof(DeviceStatistics), kGateNone, kSizeExact, &DeviceControlHandlers::GetDeviceStatistics},
    {IOCTL_NEMBRA_ENABLE_TIMING_STATISTICS, 4, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::EnableTimingStatistics},
    {IOCTL_NEMBRA_CONTROL_REQUEST_OUT, 24, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::ControlRequestOut},
    {IOCTL_NEMBRA_CONTROL_REQUEST_IN, 24, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::ControlRequestIn},
    {IOCTL_NEMBRA_GET_USB_DESCRIPTOR, 12, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::GetUsbDescriptor},
    {IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, 4, kAny, kGateDfu, kSizeExact, &DeviceControlHandlers::DfuSelectAltSetting},
    {IOCTL_NEMBRA_DFU_SELECT_TARGET, 4, kAny, kGateDfu, kSizeExact, &DeviceControlHandlers::DfuSelectTarget},
    {IOCTL_NEMBRA_SET_DFU_MODE, 4, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::SetDfuMode},
    {IOCTL_NEMBRA_GET_DEVICE_USB_MODE, kAny, 16, kGateNone, kSizeExact, &DeviceControlHandlers::GetDeviceUsbMode},
    {IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, kAny, 1040, kGateNone, kSizeExact, &DeviceControlHandlers::GetDeviceProperties},
    {IOCTL_NEMBRA_GET_CHANNEL_ID_STRING, 8, 256, kGateRun, kSizeExact, &DeviceControlHandlers::GetChannelIdString},
    {IOCTL_NEMBRA_GET_CONTROL_PANEL_OPTIONS, kAny, 128, kGateRun, kSizeExact, &DeviceControlHandlers::GetControlPanelOptions},
    {IOCTL_NEMBRA_GET_CLIENT_INFO, kAny, 12, kGateRun, kSizeExact, &DeviceControlHandlers::GetClientInfo},
    {IOCTL_NEMBRA_REGISTER_DEVICE_NOTIFICATION, sizeof(DeviceNotificationRegistration), kAny, kGateNone, kSizeExact, &DeviceControlHandlers::RegisterDeviceNotification},
    {IOCTL_NEMBRA_READ_DEVICE_NOTIFICATION, kAny, kAny, kGateNone, kSizeAtLeastHeader, &DeviceControlHandlers::ReadDeviceNotification},
    {IOCTL_NEMBRA_GET_DEVICE_STREAMING_MODE, kAny, 8, kGateRun, kSizeExact, &DeviceControlHandlers::GetDeviceStreamingMode},
    {IOCTL_NEMBRA_SET_DEVICE_STREAMING_MODE, 8, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetDeviceStreamingMode},
    {IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES, kAny, 132, kGateRun, kSizeExact, &DeviceControlHandlers::GetSupportedSampleRates},
    {IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE, kAny, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetCurrentSampleRate},
    {IOCTL_NEMBRA_SET_SAMPLE_RATE, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetSampleRate},
    {IOCTL_NEMBRA_SET_CURRENT_CLOCK_SOURCE, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetCurrentClockSource},
    {IOCTL_NEMBRA_GET_CLOCK_SOURCES, kAny, 136, kGateRun, kSizeExact, &DeviceControlHandlers::GetClockSources},
    {IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, 4, 340, kGateRun, kSizeExact, &DeviceControlHandlers::GetClockSourceInfo},
    {IOCTL_NEMBRA_GET_ASIO_INSTANCE_INFO, 4, 196, kGateRun, kSizeExact, &DeviceControlHandlers::GetAsioInstanceInfo},
    {IOCTL_NEMBRA_SET_ASIO_BUFFER_PREFERRED_SIZE, 16, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetAsioBufferPreferredSize},
    {IOCTL_NEMBRA_SET_PREFERRED_ASIO_DEVICE, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetPreferredAsioDevice},
    {IOCTL_NEMBRA_CLEAR_PREFERRED_ASIO_DEVICE, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::ClearPreferredAsioDevice},
    {IOCTL_NEMBRA_GET_ASIO_RELATION, kAny, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetAsioRelation},
    {IOCTL_NEMBRA_GET_ASIO_INSTANCE_ALLOWED, 4, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetAsioInstanceAllowed},
    {IOCTL_NEMBRA_GET_STREAM_FORMATS_IN, kAny, 10632, kGateRun, kSizeExact, &DeviceControlHandlers::GetStreamFormats},
    {IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT, kAny, 10632, kGateRun, kSizeExact, &DeviceControlHandlers::GetStreamFormats},
    {IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_IN, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetCurrentStreamFormatIn},
    {IOCTL_NEMBRA_SET_CURRENT_STREAM_FORMAT_OUT, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetCurrentStreamFormatOut},
    {IOCTL_NEMBRA_GET_STREAM_FORMAT_SELECTION_MODE, kAny, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetStreamFormatSelectionMode},
    {IOCTL_NEMBRA_SET_SOUND_DEVICE_PROFILE, kAny, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetSoundDeviceProfile},
    {IOCTL_NEMBRA_SET_VIRTUAL_SOUND_DEVICE_PROFILE, kAny, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetVirtualSoundDeviceProfile},
    {IOCTL_NEMBRA_GET_DSP_PROPERTY, kAny, kAny, kGateRun, kSizeDspGet, &DeviceControlHandlers::GetDspProperty},
    {IOCTL_NEMBRA_SET_DSP_PROPERTY, kAny, kAny, kGateRun, kSizeDspSet, &DeviceControlHandlers::SetDspProperty},
    {IOCTL_NEMBRA_GET_STREAM_CHANNEL_COUNT, 4, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetStreamChannelCount},
    {IOCTL_NEMBRA_GET_STREAM_CHANNEL_IDS, 4, kAny, kGateRun, kSizeChannelIds, &DeviceControlHandlers::GetStreamChannelIds},
    {IOCTL_NEMBRA_SET_PEAK_METER_DECAY, 4, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetPeakMeterDecay},
    {IOCTL_NEMBRA_ENABLE_PEAK_METERS, kAny, kAny, kGateRun, kSizeMeterRecords, &DeviceControlHandlers::EnablePeakMeters},
    {IOCTL_NEMBRA_DISABLE_PEAK_METERS, kAny, kAny, kGateRun, kSizeMeterRecords, &DeviceControlHandlers::DisablePeakMeters},
    {IOCTL_NEMBRA_GET_PEAK_METERS, kAny, kAny, kGateRun, kSizeMeterRead, &DeviceControlHandlers::GetPeakMeters},
    {IOCTL_NEMBRA_GET_CHANNEL_COUNT, 4, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetChannelCount},
    {IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, 8, 340, kGateRun, kSizeExact, &DeviceControlHandlers::GetChannelProperties},
    {IOCTL_NEMBRA_GET_CHANNEL_INFO, 8, 324, kGateRun, kSizeExact, &DeviceControlHandlers::GetChannelInfo},
    {IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO, 8, 16, kGateRun, kSizeExact, &DeviceControlHandlers::GetVolumeMuteInfo},
    {IOCTL_NEMBRA_GET_VOLUME, 12, 12, kGateRun, kSizeExact, &DeviceControlHandlers::GetVolume},
    {IOCTL_NEMBRA_SET_VOLUME, 12, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetVolume},
    {IOCTL_NEMBRA_GET_MUTE, 12, 12, kGateRun, kSizeExact, &DeviceControlHandlers::GetMute},
    {IOCTL_NEMBRA_SET_MUTE, 12, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetMute},
    {IOCTL_NEMBRA_SET_HW_CHANNEL_HIDDEN_FLAGS, 36, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::SetHwChannelHiddenFlags},
    {IOCTL_NEMBRA_GET_CUSTOM_STRING, 260, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::GetCustomString},
    {IOCTL_NEMBRA_ASIO_OPEN, 8, kAny, kGateRun, kSizeExact, &DeviceControlHandlers::AsioOpen},
    {IOCTL_NEMBRA_ASIO_GET_STATE, kAny, 292, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioGetState},
    {IOCTL_NEMBRA_ASIO_GET_CHANNEL_LIST, kAny, 8200, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioGetChannelList},
    {IOCTL_NEMBRA_ASIO_GET_CHANNEL_DESCRIPTOR, 16, 108, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioGetChannelDescriptor},
    {IOCTL_NEMBRA_ASIO_GET_LATENCIES, kAny, 8, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioGetLatencies},
    {IOCTL_NEMBRA_ASIO_SET_SAMPLE_RATE, 4, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioSetSampleRate},
    {IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, 4, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioSetIoFormat},
    {IOCTL_NEMBRA_ASIO_GET_INSTANCE_INDEX, kAny, 4, kGateRun, kSizeExact, &DeviceControlHandlers::GetAsioInstanceIndex},
    {IOCTL_NEMBRA_ASIO_SET_BUFFER_SIZE, 4, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioSetBufferSize},
    {IOCTL_NEMBRA_ASIO_ACTIVATE_CHANNEL, 16, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioActivateChannel},
    {IOCTL_NEMBRA_ASIO_RELEASE_CHANNEL, 16, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioReleaseChannel},
    {IOCTL_NEMBRA_ASIO_REGISTER_STATISTICS, 32, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioRegisterStatistics},
    {IOCTL_NEMBRA_ASIO_UNREGISTER_STATISTICS, kAny, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioUnregisterStatistics},
    {IOCTL_NEMBRA_ASIO_REGISTER_CHANNEL_BUFFER, 24, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioRegisterChannelBuffer},
    {IOCTL_NEMBRA_ASIO_UNREGISTER_CHANNEL_BUFFER, 16, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioUnregisterChannelBuffer},
    {IOCTL_NEMBRA_ASIO_START, 4, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioStart},
    {IOCTL_NEMBRA_ASIO_STOP, kAny, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioStop},
    {IOCTL_NEMBRA_ASIO_PREPARE, kAny, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioPrepare},
    {IOCTL_NEMBRA_ASIO_SET_SUSPENDED, 8, kAny, kGateRun | kGateClient, kSizeExact, &DeviceControlHandlers::AsioSetSuspended},
    {IOCTL_NEMBRA_ASIO_GET_THREAD_PRIORITY, kAny, 4, kGateClient, kSizeExact, &DeviceControlHandlers::AsioGetThreadPriority},
    {IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY, 4, kAny, kGateClient, kSizeExact, &DeviceControlHandlers::AsioSetThreadPriority},
    {IOCTL_NEMBRA_ASIO_SET_THREAD_BASE_PRIORITY, 4, kAny, kGateClient, kSizeExact, &DeviceControlHandlers::AsioSetThreadBasePriority},
    {IOCTL_NEMBRA_ASIO_SHOW_HIDDEN_CHANNELS, 4, kAny, kGateNone, kSizeExact, &DeviceControlHandlers::AsioShowHiddenChannels},
};
// clang-format on

const ControlCodeRule* FindRule(u32 code) {
    // Linear scan in table order with the first match winning, so a later row repeating a code
    // would never be reached.
    for (const ControlCodeRule& rule : kRules) {
        if (rule.code == code) return &rule;
    }
    // A null result sends the code to ExtendedInfoOrUnknown in DispatchControlCode.
    return nullptr;
}

// A row with neither run bit, or with only kGateClient, passes in any run mode. No row sets both
// run bits, so at most one of the two tests can fail for a row.
XSTATUS CheckRunMode(const ZivIduroDevice* device, u8 gates) {
    // Outside DFU mode a DFU request reports XSTATUS_NOT_ALLOWED, while an audio request outside
    // audio mode reports XSTATUS_INVALID_MODE, so the two refusals can be told apart.
    if ((gates & kGateDfu) != 0 && device->m_runMode != kRunModeDfu) return XSTATUS_NOT_ALLOWED;
    if ((gates & kGateRun) != 0 && device->m_runMode != kRunModeAudio) return XSTATUS_INVALID_MODE;
    return XSTATUS_SUCCESS;
}

// Returns the first size failure for the row's rule, with the lengths taken straight from the IRP
// stack location.
XSTATUS CheckSizes(const ControlCodeRule& rule, u32 in, u32 out) {
    switch (rule.sizeRule) {
        case kSizeDspGet:
            // Example: in 64 and out 64 pass. In 64 and out 32 fail, and so do 0 and 0, because
            // the lengths must match and be non-zero.
            return (in == out && in > 0) ? XSTATUS_SUCCESS : XSTATUS_INVALID_BUFFER_SIZE;
        case kSizeDspSet:
            return in > 0 ? XSTATUS_SUCCESS : XSTATUS_INVALID_BUFFER_SIZE;
        case kSizeChannelIds:
            // The input column, 4 in its row, is checked before the output, so a wrong input
            // reports INBUF even when the output is also wrong.
            if (in != rule.input) return XSTATUS_INVALID_INBUF_SIZE;
            // Example: out 48 passes as three ids and out 40 fails. Out 0 also passes, because
            // zero is a multiple.
            return out % sizeof(StreamChannelId) == 0 ? XSTATUS_SUCCESS : XSTATUS_INVALID_BUFFER_SIZE;
        case kSizeMeterRecords:
            // Example: in 60 is three records and passes, in 50 fails. In 0 passes as zero
            // records.
            return in % sizeof(PeakMeterChannel) == 0 ? XSTATUS_SUCCESS : XSTATUS_INVALID_BUFFER_SIZE;
        case kSizeMeterRead:
            // Example: in 40 with out 16 is 2 channels and 2 values, so it passes. In 40 with out
            // 8 gives 2 against 1 and fails. In 0 with out 0 passes.
            if (in % sizeof(PeakMeterChannel) != 0 || out % sizeof(PeakMeterValue) != 0 ||
                in / sizeof(PeakMeterChannel) != out / sizeof(PeakMeterValue)) {
                return XSTATUS_INVALID_BUFFER_SIZE;
            }
            return XSTATUS_SUCCESS;
        case kSizeAtLeastHeader:
            // Only the output is checked, and the input may be any length. ReadDeviceNotification
            // can count on room for at least the header.
            return out >= NEMBRA_NOTIFICATION_HEADER_SIZE ? XSTATUS_SUCCESS : XSTATUS_INVALID_OUTBUF_SIZE;
        default:
            // Reached by kSizeExact and by any rule value not listed. The input is tested before
            // the output.
            if (rule.input != kAny && in != rule.input) return XSTATUS_INVALID_INBUF_SIZE;
            if (rule.output != kAny && out != rule.output) return XSTATUS_INVALID_OUTBUF_SIZE;
            return XSTATUS_SUCCESS;
    }
}

// The status a request completes with: 0, or the failure with the customer
// bit.
NTSTATUS CompletionStatus(XSTATUS result) {
    // An XSTATUS that already has the customer bit keeps its value. A kernel failure such as
    // 0xC0000001 becomes 0xE0000001. Only XSTATUS_SUCCESS maps to STATUS_SUCCESS.
    return result == XSTATUS_SUCCESS ? STATUS_SUCCESS : static_cast<NTSTATUS>(result | kXstatusCustomerBit);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

// PASSIVE_LEVEL, remove lock held by the framework.
NTSTATUS ZivIduroDevice::OnDeviceControl(PIRP irp) {
    FW_PASSIVE_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Value-initialized, so answered stays 0 unless a handler sets it. A request such as Nop
    // therefore answers no bytes.
    DeviceControlRequest request{};
    request.irp = irp;
    request.code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.buffer = static_cast<u8*>(irp->AssociatedIrp.SystemBuffer);
    // Null when the IRP has no file object. Apart from IOCTL_NEMBRA_ASIO_BUFFER_DONE, such a
    // request is refused before dispatch.
    request.handle = stack->FileObject != nullptr ? static_cast<HandleContext*>(stack->FileObject->FsContext) : nullptr;

    // This code skips the table, the started check and Lock(). It only needs a handle that holds a
    // client.
    if (request.code == IOCTL_NEMBRA_ASIO_BUFFER_DONE) {
        // The per-buffer signal of a streaming client: the device mutex only,
        // no size checks. Without a client on the handle it is refused.
        KeWaitForSingleObject(&m_deviceMutex, Executive, KernelMode, FALSE, nullptr);
        StreamingClient* client = request.handle != nullptr ? request.handle->asioClient : nullptr;
        if (client != nullptr) client->BufferDone();
        const XSTATUS result = client != nullptr ? XSTATUS_SUCCESS : XSTATUS_REJECTED;
        KeReleaseMutex(&m_deviceMutex, FALSE);
        // The IRP status is the XSTATUS itself, without CompletionStatus, and no bytes are
        // answered whatever the lengths.
        irp->IoStatus.Status = static_cast<NTSTATUS>(result);
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return static_cast<NTSTATUS>(result);
    }

    // The started check runs before the handle check, so a stopped device reports
    // XSTATUS_INVALID_DEVICE_STATE even for a request without a handle.
    Lock();
    XSTATUS result;
    if (m_pnpState != kPnpStarted) {
        result = XSTATUS_INVALID_DEVICE_STATE;
    } else if (request.handle == nullptr) {
        result = XSTATUS_INVALID_HANDLE;
    } else {
        result = DispatchControlCode(&request);
    }
    // The lock is dropped before completion, so IoCompleteRequest never runs under it.
    Unlock();

    const NTSTATUS status = CompletionStatus(result);
    irp->IoStatus.Status = status;
    // A failure answers 0 bytes even when the handler had already set answered.
    irp->IoStatus.Information = result == XSTATUS_SUCCESS ? request.answered : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the same status the IRP was completed with.
    return status;
}

// Runs under the lock taken in OnDeviceControl, and only with a non-null request->handle, which
// the client gate and the handlers dereference without checking.
XSTATUS ZivIduroDevice::DispatchControlCode(DeviceControlRequest* request) {
    const ControlCodeRule* rule = FindRule(request->code);
    if (rule == nullptr) return ExtendedInfoOrUnknown(request);
    XSTATUS result;
    // Example: IOCTL_NEMBRA_GET_DSP_PROPERTY in DFU mode with both lengths 0 reports
    // XSTATUS_INVALID_MODE. A row with kSizeExact and wrong lengths reports its size error even in
    // the wrong mode.
    if (rule->sizeRule == kSizeDspGet || rule->sizeRule == kSizeDspSet) {
        // The plug-in requests look at the run mode before their sizes.
        result = CheckRunMode(this, rule->gates);
        if (result == XSTATUS_SUCCESS) result = CheckSizes(*rule, request->inputLength, request->outputLength);
    } else {
        result = CheckSizes(*rule, request->inputLength, request->outputLength);
        if (result == XSTATUS_SUCCESS) result = CheckRunMode(this, rule->gates);
    }
    if (result != XSTATUS_SUCCESS) return result;
    // Tested only after sizes and mode pass. A handle without a client gets XSTATUS_REJECTED, the
    // same answer IOCTL_NEMBRA_ASIO_BUFFER_DONE gives.
    if ((rule->gates & kGateClient) != 0 && request->handle->asioClient == nullptr) return XSTATUS_REJECTED;
    // Every row has its handler; a row without one would answer as a code
    // outside the table.
    if (rule->handler == nullptr) return XSTATUS_NOT_SUPPORTED;
    // The handler's result is returned unchanged. It may be a kernel status cast to XSTATUS, as
    // RegisterDeviceNotification returns, and CompletionStatus maps it later.
    return rule->handler(this, request);
}

// Codes outside the table: a buffered code of the family with a function of
// 0x800 to 0xBFF is an extended information request n = function - 0x900
// (device_properties_extended.cpp); every other code is not supported.

// ---------------------------------------------------------------------------
// Requests answered here

XSTATUS DeviceControlHandlers::GetInterfaceVersion(ZivIduroDevice*, DeviceControlRequest* request) {
    // The major and minor pair is written twice, with a zeroed tail. The output length equals
    // sizeof version by its row, so the copy fits, and it overwrites whatever input shared the
    // buffer.
    const DriverInterfaceVersion version{NEMBRA_INTERFACE_VERSION_MAJOR, NEMBRA_INTERFACE_VERSION_MINOR,
                                         NEMBRA_INTERFACE_VERSION_MAJOR, NEMBRA_INTERFACE_VERSION_MINOR, {0, 0}};
    RtlCopyMemory(request->buffer, &version, sizeof version);
    request->answered = sizeof version;
    return XSTATUS_SUCCESS;
}

// Only the common checks apply: the device is started and the handle is present. It answers 0
// bytes.
XSTATUS DeviceControlHandlers::Nop(ZivIduroDevice*, DeviceControlRequest*) { return XSTATUS_SUCCESS; }

XSTATUS DeviceControlHandlers::RegisterDeviceNotification(ZivIduroDevice*, DeviceControlRequest* request) {
    // The input length equals sizeof registration by its row, so the copy reads only supplied
    // bytes. It is taken before anything else touches the shared buffer.
    DeviceNotificationRegistration registration;
    RtlCopyMemory(&registration, request->buffer, sizeof registration);
    DeviceNotificationQueue& queue = request->handle->notifications;
    // Any event held from an earlier registration is released first, so each registration replaces
    // the last. A zero mask leaves the queue holding no event.
    queue.ReleaseEvent();
    if (registration.CategoryMask == 0) {
        // A zero mask unregisters: queued notifications are dropped and the mask becomes 0.
        queue.Clear();
        queue.mask = 0;
        return XSTATUS_SUCCESS;
    }
    // SkipProcess receives the registering process unless the flag is set. Post receives each
    // notification's skipProcess, which NotifyHandles fills with the current process when
    // fromCallingProcess is true.
    if ((registration.Flags & NEMBRA_NOTIFY_FLAG_OWN_EVENTS) == 0) queue.SkipProcess(IoGetCurrentProcess());
    // A 32-bit program puts a 32-bit handle at offset 4.
    u64 handleValue = registration.Event;
    // The value is cut to its low 32 bits for a 32-bit caller. A value that is zero after the cut
    // means the registration holds no event.
    if (IoIs32bitProcess(request->irp)) handleValue = static_cast<u32>(handleValue);
    if (handleValue != 0) {
        PKEVENT event = nullptr;
        // The handle is referenced with the IRP's RequestorMode.
        const NTSTATUS status = ReferenceUserEvent(&event, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handleValue)),
                                                   request->irp->RequestorMode);
        // The kernel status is returned as is and later gains the customer bit. The event released
        // above stays released, and the mask is not updated.
        if (!NT_SUCCESS(status)) return static_cast<XSTATUS>(status);
        queue.HoldEvent(event);
    }
    // The mask is set only after any event was taken, so a failed reference leaves the mask as it
    // was.
    queue.mask = registration.CategoryMask;
    return XSTATUS_SUCCESS;
}

XSTATUS DeviceControlHandlers::ReadDeviceNotification(ZivIduroDevice*, DeviceControlRequest* request) {
    // ReadOldest fills request->answered. That count reaches Information only when the result is
    // success.
    return request->handle->notifications.ReadOldest(request->buffer, request->outputLength, &request->answered);
}

// ---------------------------------------------------------------------------
// Posting notifications

void ZivIduroDevice::PostNotification(const DeviceNotification& notification, PEPROCESS skipProcess) {
    // Each handle's queue receives the same notification and skipProcess.
    for (void* p = m_handleList.first; p != nullptr; p = m_handleList.Next(p)) {
        static_cast<HandleContext*>(p)->notifications.Post(notification, skipProcess);
    }
}

void ZivIduroDevice::NotifyHandles(u32 category, u32 event, bool fromCallingProcess) {
    DeviceNotification notification{};
    notification.Category = category;
    notification.Event = event;
    // Without fromCallingProcess no process is passed to skip.
    PostNotification(notification, fromCallingProcess ? IoGetCurrentProcess() : nullptr);
}

void BroadcastAsioChannelNotification(u32 instanceIndex, PEPROCESS skipProcess) {
    DeviceNotification notification{};
    notification.Category = NEMBRA_NOTIFY_CATEGORY_USERS;
    notification.Event = NEMBRA_NOTIFY_ASIO_CHANNELS;
    // The payload is the 4-byte instance index.
    notification.PayloadSize = sizeof instanceIndex;
    RtlCopyMemory(notification.Payload, &instanceIndex, sizeof instanceIndex);
    // Covers every device of the driver, not only the one whose client changed.
    IntrusiveList& devices = TheDriver()->m_deviceList;
    for (void* p = devices.first; p != nullptr; p = devices.Next(p)) {
        static_cast<ZivIduroDevice*>(p)->PostNotification(notification, skipProcess);
    }
}
