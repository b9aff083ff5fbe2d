// The device I/O control interface of nembra's USB audio devices: one
// request as the dispatch routine hands it to a handler, and the handlers
// that answer requests themselves.
#pragma once

#include "ziv_iduro_device.h"

// One device I/O control request. With METHOD_BUFFERED the request and the
// answer share `buffer`: a handler reads the request fields it needs before
// it writes its answer.
struct DeviceControlRequest {
    // Handlers reach the IRP for IoIs32bitProcess and RequestorMode.
    PIRP irp;
    // The control code stays available, so a handler shared by two rows, such as GetStreamFormats,
    // can tell them apart.
    u32 code;
    // Both lengths have passed the row's size rule before a handler runs, so a handler may rely on
    // that rule's lengths.
    u32 inputLength;
    u32 outputLength;
    u8* buffer;              // the system buffer (null when both lengths are 0)
    // OnDeviceControl refuses a null handle before dispatch, so handlers can dereference it.
    HandleContext* handle;   // of the file object
    // Starts at 0, and a handler that writes no answer leaves it so.
    u32 answered;            // bytes of the answer (Information on success)
};

// A handler runs after the request's gates passed, under the driver mutex.
using DeviceControlHandler = XSTATUS (*)(ZivIduroDevice* device, DeviceControlRequest* request);

// Static members, so each one's address is a plain DeviceControlHandler stored in a table row.
struct DeviceControlHandlers {
    static XSTATUS GetInterfaceVersion(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS Nop(ZivIduroDevice* device, DeviceControlRequest* request);
    // Input must be exactly one DeviceNotificationRegistration, and the output is ignored. No
    // run-mode gate applies.
    static XSTATUS RegisterDeviceNotification(ZivIduroDevice* device, DeviceControlRequest* request);
    // Output must be at least the notification header, and the input may be any length.
    static XSTATUS ReadDeviceNotification(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_operations.cpp
    static XSTATUS SetCurrentClockSource(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetCurrentStreamFormatIn(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetCurrentStreamFormatOut(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_operations_usb.cpp
    static XSTATUS ControlRequestOut(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS ControlRequestIn(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetUsbDescriptor(ZivIduroDevice* device, DeviceControlRequest* request);
    // No run-mode gate, so it is accepted in either mode.
    static XSTATUS SetDfuMode(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_statistics.cpp
    static XSTATUS GetDeviceStatistics(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetDriverStatistics(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS EnableTimingStatistics(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_control_meters.cpp
    static XSTATUS GetStreamChannelCount(ZivIduroDevice* device, DeviceControlRequest* request);
    // Input must be 4 bytes and the output a whole number of StreamChannelId entries. An output of
    // 0 passes.
    static XSTATUS GetStreamChannelIds(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetPeakMeterDecay(ZivIduroDevice* device, DeviceControlRequest* request);
    // The input must be a whole number of PeakMeterChannel records. The same holds for
    // DisablePeakMeters.
    static XSTATUS EnablePeakMeters(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS DisablePeakMeters(ZivIduroDevice* device, DeviceControlRequest* request);
    // There must be as many PeakMeterValue slots in the output as PeakMeterChannel records in the
    // input.
    static XSTATUS GetPeakMeters(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_control_inline.cpp
    static XSTATUS GetDiagnosticLevel(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetDiagnosticLevel(ZivIduroDevice* device, DeviceControlRequest* request);
    // Like DfuSelectTarget, this is accepted only in DFU mode.
    static XSTATUS DfuSelectAltSetting(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS DfuSelectTarget(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetDeviceUsbMode(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetChannelIdString(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetControlPanelOptions(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetClientInfo(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetStreamFormatSelectionMode(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetDeviceStreamingMode(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetDeviceStreamingMode(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetCurrentSampleRate(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetSampleRate(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetAsioRelation(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetAsioInstanceIndex(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetAsioInstanceAllowed(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetSoundDeviceProfile(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetVirtualSoundDeviceProfile(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetHwChannelHiddenFlags(ZivIduroDevice* device, DeviceControlRequest* request);
    // The run mode is checked before the lengths, and input and output must be equal and non-zero.
    static XSTATUS GetDspProperty(ZivIduroDevice* device, DeviceControlRequest* request);
    // Run mode first, then any non-zero input.
    static XSTATUS SetDspProperty(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetChannelCount(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetChannelInfo(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_properties.cpp
    static XSTATUS GetDeviceProperties(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetSupportedSampleRates(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetClockSources(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetClockSourceInfo(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetStreamFormats(ZivIduroDevice* device, DeviceControlRequest* request);  // both directions
    static XSTATUS GetChannelProperties(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetVolumeMuteInfo(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetCustomString(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_properties_volume.cpp
    static XSTATUS GetVolume(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetVolume(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS GetMute(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetMute(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_control_asio.cpp
    static XSTATUS AsioOpen(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioGetChannelList(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioActivateChannel(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioReleaseChannel(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioRegisterChannelBuffer(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioUnregisterChannelBuffer(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioRegisterStatistics(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioUnregisterStatistics(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioStart(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioStop(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioSetSuspended(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioPrepare(ZivIduroDevice* device, DeviceControlRequest* request);
    // This and the two thread priority setters have the client gate but no run-mode gate, so they
    // work in any run mode once the handle holds a client.
    static XSTATUS AsioGetThreadPriority(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioSetThreadPriority(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioSetThreadBasePriority(ZivIduroDevice* device, DeviceControlRequest* request);
    // No gate beyond a started device and a present handle, and a 4-byte input.
    static XSTATUS AsioShowHiddenChannels(ZivIduroDevice* device, DeviceControlRequest* request);
    // device_asio_requests.cpp
    static XSTATUS GetAsioInstanceInfo(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetAsioBufferPreferredSize(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS SetPreferredAsioDevice(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS ClearPreferredAsioDevice(ZivIduroDevice* device, DeviceControlRequest* request);
    // Needs audio mode and a client, and an output of exactly 292 bytes.
    static XSTATUS AsioGetState(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioGetChannelDescriptor(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioGetLatencies(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioSetSampleRate(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioSetIoFormat(ZivIduroDevice* device, DeviceControlRequest* request);
    static XSTATUS AsioSetBufferSize(ZivIduroDevice* device, DeviceControlRequest* request);
};

// Posts {16, 48, 4, instance index} to every handle of every started device
// of the driver (an ASIO client activated or released a channel).
void BroadcastAsioChannelNotification(u32 instanceIndex, PEPROCESS skipProcess);
