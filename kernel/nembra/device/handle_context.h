// One open user-mode handle of a USB audio device: created by IRP_MJ_CREATE,
// kept on the device's handle list, destroyed by IRP_MJ_CLOSE. The file
// object's FsContext points to it from a successful open until close.
//
// Besides what open and close need, it carries the handle's state of the
// device I/O control interface: the notification registration and queue.
// The ASIO client (released by cleanup) and the show-hidden flag are held here too.
#pragma once

#include <asio_client.h>
#include <device_notification.h>
#include <object_base.h>

class ZivIduroDevice;

// One handle fewer that asked for timing statistics (device_statistics.cpp).
void ReleaseTimingStatistics();
// Hands the driver's timing switch on to the measuring parts that do not
// read the count themselves.
void PublishTimingStatistics();

class HandleContext : public KernelObjectBase {
public:
    HandleContext(PFILE_OBJECT file, ZivIduroDevice* owner) : fileObject(file), link{}, device(owner) {}
    ~HandleContext() override { FreePluginData(); }

    // Per-handle teardown, run at cleanup and again at close, under the
    // device mutex: the queued notifications go, the registration ends and
    // the event is reset and released; a handle that asked for timing
    // statistics counts no more. The release of the handle's ASIO client
    // joins here with the ASIO clients.
    void Cleanup() {
        if (asioClient != nullptr) asioClient->Close();
        asioClient = nullptr;
        notifications.Clear();
        notifications.mask = 0;
        notifications.ReleaseEvent();
        if (timingStatistics != 0) {
            ReleaseTimingStatistics();
            timingStatistics = 0;
        }
    }

    // The plug-in's per-handle data: a zeroed block of the size the plug-in
    // asks for (tag "KnKn"), or none.
    bool AllocatePluginData(u32 size) {
        FreePluginData();
        if (size == 0) return true;
        pluginData = AllocateZeroedPool(NonPagedPoolNx, size, pooltag::kGeneral);
        if (pluginData == nullptr) return false;
        pluginDataSize = size;
        return true;
    }
    void FreePluginData() {
        if (pluginData != nullptr) ExFreePoolWithTag(pluginData, pooltag::kGeneral);
        pluginData = nullptr;
        pluginDataSize = 0;
    }

    PFILE_OBJECT fileObject;
    IntrusiveListLink link;
    ZivIduroDevice* device;
    void* pluginData = nullptr;
    u32 pluginDataSize = 0;
    // Registration (mask, event, skipped process) and the queued records.
    DeviceNotificationQueue notifications;
    // The handle's ASIO client, from IOCTL_NEMBRA_ASIO_OPEN to cleanup.
    StreamingClient* asioClient = nullptr;
    // IOCTL_NEMBRA_ASIO_SHOW_HIDDEN_CHANNELS.
    u8 showHiddenChannels = 0;
    // The handle counts once in the driver's timing-statistics users.
    u8 timingStatistics = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline constexpr i32 kHandleContextLinkOffset = (i32)offsetof(HandleContext, link);
#pragma GCC diagnostic pop
