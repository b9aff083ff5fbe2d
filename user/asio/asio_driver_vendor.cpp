// future() with the standard and the vendor selectors, the control panel,
// and suspend and resume.
#include <xstatus.h>

#include <cstring>

#include "asio_driver.h"
#include "asio_library.h"
#include "asio_system.h"

namespace {

// Bits of the device state's Formats mask that FormatAvailable tests; a host format type other
// than PCM or DSD matches no bit and is never available.
constexpr std::uint32_t kPcmFormat = 1u << 0;
constexpr std::uint32_t kDsdFormat = 1u << 1;
// Capacity of the control panel's command line, terminator included, which holds the quoted path,
// a space and the configured arguments.
constexpr std::uint32_t kCommandLineChars = 8192;

// The system's power callback: context is the object's
// SuspendResumeNotificationCallbackInterface.
ULONG SuspendResumeCallback(PVOID context, ULONG type, PVOID setting);

// Maps the host's format type to its bit: with formats = 2 (DSD only), kASIOPCMFormat gives false
// and kASIODSDFormat gives true.
bool FormatAvailable(std::uint32_t formats, LONG formatType) {
    if (formatType == kASIOPCMFormat) return (formats & kPcmFormat) != 0;
    if (formatType == kASIODSDFormat) return (formats & kDsdFormat) != 0;
    return false;
}

// A program given by a bare name or a folder below the library's: no
// drive, no leading separator, no ".." step, nothing that would end the
// quoted path early.
bool IsInsideLibraryFolder(const WCHAR* program) {
    if (program[0] == u'\\' || program[0] == u'/') return false;
    std::uint32_t start = 0;
    // start marks the first character of the current step, and each separator or the terminator
    // closes a step. With "tools\..\x.exe", the separator at index 8 closes the step from index 6,
    // which is two dots long, so the program is refused. Single dots and "..." pass.
    for (std::uint32_t i = 0;; ++i) {
        WCHAR c = program[i];
        if (c == u':' || c == u'"') return false;
        if (c == 0 || c == u'\\' || c == u'/') {
            if (i - start == 2 && program[start] == u'.' && program[start + 1] == u'.') return false;
            if (c == 0) return true;
            start = i + 1;
        }
    }
}

// A full path with its drive ("C:\Panel\panel.exe"), started as written:
// a drive letter, a colon and a separator, and no other colon or quote.
bool IsFullPathWithDrive(const WCHAR* program) {
    WCHAR letter = program[0];
    if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return false;
    if (program[1] != u':' || (program[2] != u'\\' && program[2] != u'/')) return false;
    // The scan starts at the separator, so the drive's own colon at index 1 is skipped and only a
    // later colon or quote refuses the path.
    for (const WCHAR* c = program + 2; *c != 0; ++c)
        if (*c == u':' || *c == u'"') return false;
    return true;
}

// Appends text to buffer[capacity]; false when it does not fit whole.
bool Append(WCHAR* buffer, std::uint32_t capacity, const WCHAR* text) {
    // The +1 keeps room for the terminator, so nothing partial is appended. With capacity 260, a
    // buffer of 250 and a text of 10, 261 > 260 refuses the text.
    if (WnStrLenW(buffer) + WnStrLenW(text) + 1 > capacity) return false;
    WnStrCatW(buffer, capacity, text);
    return true;
}

}  // namespace

// Standard and vendor selectors share this switch, and any selector not listed answers
// ASE_NotPresent.
ASIOError AsioDriver::future(LONG selector, void* opt) {
    switch (selector) {
    case kAsioCanTimeInfo:
        return ASE_SUCCESS;

    case kAsioSetIoFormat: {
        if (opt == nullptr) return ASE_NotPresent;
        // The channel lists are never rebuilt under live buffers.
        if (state_.load() >= 2) return ASE_InvalidMode;
        LONG type = static_cast<ASIOIoFormat*>(opt)->FormatType;
        std::uint32_t formats;
        {
            WnCriticalSectionLock lock(stateLock_);
            // The mask is copied under the lock so that stateLock_ is not held across the device
            // request that follows.
            formats = deviceState_.Formats;
        }
        if (!FormatAvailable(formats, type)) return ASE_NotPresent;
        std::uint32_t mode = type == kASIODSDFormat ? NEMBRA_ASIO_IO_FORMAT_DSD : NEMBRA_ASIO_IO_FORMAT_PCM;
        if (device_.IoctlSync(IOCTL_NEMBRA_ASIO_SET_IO_FORMAT, &mode, sizeof mode, nullptr, 0) != 0)
            return ASE_NotPresent;
        // The state is read again before the lists are rebuilt. UpdateChannelLists' own status is
        // dropped, so an empty rebuild still answers ASE_SUCCESS here.
        if (UpdateDeviceState() != 0) return ASE_NoClock;
        UpdateChannelLists();
        return ASE_SUCCESS;
    }

    case kAsioGetIoFormat:
        if (opt == nullptr) return ASE_NotPresent;
        // Answered from dsdMode_ alone, without a device request.
        static_cast<ASIOIoFormat*>(opt)->FormatType = dsdMode_.load() ? kASIODSDFormat : kASIOPCMFormat;
        return ASE_SUCCESS;

    case kAsioCanDoIoFormat: {
        if (opt == nullptr) return ASE_NotPresent;
        WnCriticalSectionLock lock(stateLock_);
        return FormatAvailable(deviceState_.Formats, static_cast<ASIOIoFormat*>(opt)->FormatType) ? ASE_SUCCESS
                                                                                                   : ASE_NotPresent;
    }

    case kVendorGetThreadPriority: {
        if (opt == nullptr) return ASE_InvalidParameter;
        std::uint32_t priority = 0;
        if (device_.IoctlSync(IOCTL_NEMBRA_ASIO_GET_THREAD_PRIORITY, nullptr, 0, &priority, sizeof priority) != 0)
            return ASE_HWMalfunction;
        *static_cast<std::int32_t*>(opt) = static_cast<std::int32_t>(priority);
        return ASE_SUCCESS;
    }

    case kVendorSetThreadPriority:
    case kVendorSetThreadBasePriority: {
        if (opt == nullptr) return ASE_InvalidParameter;
        std::int32_t value = *static_cast<const std::int32_t*>(opt);
        // Both setters share one path, and the selector only picks the request code.
        std::uint32_t code = selector == kVendorSetThreadPriority ? IOCTL_NEMBRA_ASIO_SET_THREAD_PRIORITY
                                                                  : IOCTL_NEMBRA_ASIO_SET_THREAD_BASE_PRIORITY;
        if (device_.IoctlSync(code, &value, sizeof value, nullptr, 0) != 0) return ASE_HWMalfunction;
        return ASE_SUCCESS;
    }

    case kVendorShowHiddenChannels: {
        if (opt == nullptr) return ASE_InvalidParameter;
        // Like a format change, this rebuilds the channel lists, so it is refused once buffers
        // exist.
        if (state_.load() >= 2) return ASE_InvalidMode;
        // Any nonzero host value becomes 1.
        std::uint32_t show = *static_cast<const std::int32_t*>(opt) != 0 ? 1u : 0u;
        if (device_.IoctlSync(IOCTL_NEMBRA_ASIO_SHOW_HIDDEN_CHANNELS, &show, sizeof show, nullptr, 0) != 0)
            return ASE_HWMalfunction;
        if (UpdateDeviceState() != 0) return ASE_NoClock;
        UpdateChannelLists();
        return ASE_SUCCESS;
    }

    case kVendorGetDeviceInfo: {
        if (opt == nullptr) return ASE_InvalidParameter;
        auto* info = static_cast<AsioVendorDeviceInfo*>(opt);
        // Zeroed first so that every field left unfilled reads as zero. A failure to read the
        // instance id still returns after the earlier fields are filled.
        std::memset(info, 0, sizeof *info);
        info->VendorId = properties_.VendorId;
        info->ProductId = properties_.ProductId;
        info->BcdDevice = properties_.BcdDevice;
        WnStrCpyW(info->SerialNumber, 128, properties_.SerialNumber);
        WnStrCpyW(info->Manufacturer, 128, properties_.Manufacturer);
        WnStrCpyW(info->DeviceName, 128, properties_.FriendlyName);
        if (device_.GetInstanceIdString(info->InstanceId, 256) != 0) return ASE_HWMalfunction;
        std::memcpy(info->ContainerId, &device_.ContainerId(), sizeof info->ContainerId);
        return ASE_SUCCESS;
    }

    default:
        return ASE_NotPresent;
    }
}

// Every call reports ASE_NotPresent.
ASIOError AsioDriver::outputReady() { return ASE_NotPresent; }

ASIOError AsioDriver::controlPanel() {
    // The setting comes without its enclosing quotes (the configuration
    // takes them off).
    const WCHAR* program = instance_.controlPanel;
    // An empty setting means there is no panel to start.
    if (program[0] == 0) return ASE_NotPresent;
    // A full path is started as written; anything else is taken from the
    // library's folder, which it may not leave.
    WCHAR path[MAX_PATH] = {};
    if (IsFullPathWithDrive(program)) {
        if (!Append(path, MAX_PATH, program)) return ASE_NotPresent;
    } else {
        if (!IsInsideLibraryFolder(program)) return ASE_NotPresent;
        WnModulePath library;
        // A relative program is joined to the drive and then the folder of the library module.
        // Each Append refuses on overflow of MAX_PATH, and the panel is then reported as not
        // present.
        if (library.Init(AsioLibrary().module) != 0) return ASE_NotPresent;
        if (!Append(path, MAX_PATH, library.drive) || !Append(path, MAX_PATH, library.dir) ||
            !Append(path, MAX_PATH, program))
            return ASE_NotPresent;
    }

    // The path goes inside quotes, followed by a space and the arguments. If any piece does not
    // fit in kCommandLineChars, nothing is started.
    auto commandLine = std::make_unique<WCHAR[]>(kCommandLineChars);
    commandLine[0] = 0;
    if (!Append(commandLine.get(), kCommandLineChars, u"\"") || !Append(commandLine.get(), kCommandLineChars, path) ||
        !Append(commandLine.get(), kCommandLineChars, u"\" ") ||
        !Append(commandLine.get(), kCommandLineChars, instance_.controlPanelArgs))
        return ASE_NotPresent;
    // A program that does not start is not reported to the host.
    asiosys::StartProgram(commandLine.get());
    return ASE_OK;
}

// --- suspend and resume ---

namespace {

ULONG SuspendResumeCallback(PVOID context, ULONG type, PVOID setting) {
    // The system's registration passes the context back unchanged. A null context is ignored, and
    // every call answers 0.
    if (context == nullptr) return 0;
    auto* target = static_cast<SuspendResumeNotificationCallbackInterface*>(context);
    // A suspend goes to OnSuspend and either resume kind goes to OnResume; every other event type
    // is ignored.
    switch (type) {
    case 0x0004:  // PBT_APMSUSPEND
        target->OnSuspend();
        break;
    case 0x0007:  // PBT_APMRESUMESUSPEND
    case 0x0012:  // PBT_APMRESUMEAUTOMATIC
        target->OnResume();
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

void AsioDriver::OnSuspend() {
    // The flag is raised before the lock is taken, so a resume that follows always finds it set,
    // even when no device is open.
    suspended_.store(true);
    // deviceLock_ is the lock UpdateChannelLists holds while it closes the device, so the device
    // cannot close between the IsOpen check and the request.
    WnCriticalSectionLock lock(deviceLock_);
    if (!device_.IsOpen()) return;
    AsioSuspendRequest request{1, 0};
    device_.IoctlSync(IOCTL_NEMBRA_ASIO_SET_SUSPENDED, &request, sizeof request, nullptr, 0);
}

void AsioDriver::OnResume() {
    // Both resume events may come for one wake-up: the first one resumes.
    if (!suspended_.exchange(false)) return;
    WnCriticalSectionLock lock(deviceLock_);
    if (!device_.IsOpen()) return;
    AsioSuspendRequest request{0, 1};
    device_.IoctlSync(IOCTL_NEMBRA_ASIO_SET_SUSPENDED, &request, sizeof request, nullptr, 0);
}

std::uint32_t AsioDriver::RegisterSuspendResume() {
    // Dropping any earlier registration first means repeated calls leave only one active
    // registration.
    UnregisterSuspendResume();
    powerContext_ = this;
    HANDLE registration = nullptr;
    // powerContext_ is what SuspendResumeCallback casts to the notification interface. On failure,
    // powerRegistration_ stays null from the unregister above.
    DWORD error = asiosys::RegisterSuspendResume(&SuspendResumeCallback, powerContext_, &registration);
    if (error == 0) powerRegistration_ = registration;
    return error;
}

void AsioDriver::UnregisterSuspendResume() {
    // A null handle means nothing is registered. Clearing the handle afterwards makes a second
    // call do nothing.
    if (powerRegistration_ == nullptr) return;
    asiosys::UnregisterSuspendResume(powerRegistration_);
    powerRegistration_ = nullptr;
}
