// The firmware-update worker and the DFU requests of the update's device
// (see dfu_worker.h and nembra_device.h).
#include "dfu_worker.h"

#include <xstatus.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

// DFU 1.1 class requests, and the device's request to fall back to its
// factory image.
constexpr std::uint8_t kDfuDnload = 1;
constexpr std::uint8_t kDfuUpload = 2;
constexpr std::uint8_t kDfuGetStatus = 3;
constexpr std::uint8_t kDfuClrStatus = 4;
constexpr std::uint8_t kDfuGetState = 5;
constexpr std::uint8_t kDfuAbort = 6;
constexpr std::uint8_t kDfuRevertFactoryImage = 0xF1;

// DFU states the run tells apart.
constexpr std::uint8_t kDfuIdle = 2;
constexpr std::uint8_t kDfuDnloadSync = 3;
constexpr std::uint8_t kDfuDnBusy = 4;
constexpr std::uint8_t kDfuDnloadIdle = 5;
constexpr std::uint8_t kDfuManifestSync = 6;
constexpr std::uint8_t kDfuManifest = 7;
constexpr std::uint8_t kDfuManifestWaitReset = 8;
constexpr std::uint8_t kDfuUploadIdle = 9;
constexpr std::uint8_t kDfuError = 10;

// The time limit each control request record carries to the driver.
constexpr std::uint32_t kDfuRequestTimeoutMs = 30000;
// Status requests per busy or manifestation phase.
constexpr std::uint32_t kDfuPolls = 100;
// Room for an instance id. The last character is always forced to a terminator after each read.
constexpr std::uint32_t kInstanceIdChars = 512;
constexpr std::uint32_t kLocationChars = 256;

// A terminated copy of an id, so data() can be passed to WnStringEqualNoCase later.
std::vector<WCHAR> CopyId(const WCHAR* id) {
    std::vector<WCHAR> copy(id, id + WnStrLenW(id));
    copy.push_back(0);
    return copy;
}

// Case-insensitive match against ids recorded before a re-enumeration. FindDevice uses it to skip
// interfaces that were already there.
bool InList(const std::vector<std::vector<WCHAR>>& list, const WCHAR* id) {
    for (const std::vector<WCHAR>& known : list)
        if (WnStringEqualNoCase(known.data(), id)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The update's device

std::uint32_t NembraDfuDevice::Open(WnDeviceInterfaceEnumerator& enumerator, std::uint32_t position) {
    // The interface number is reset first, so a failed open cannot keep the previous device's
    // number. An open whose mode query fails is closed, so the device is either open with the
    // number from QueryUsbMode or closed.
    dfuInterfaceNumber = 0xFF;
    if (std::uint32_t status = NembraDeviceInterface::Open(enumerator, position)) return status;
    bool dfuMode = false;
    if (std::uint32_t status = QueryUsbMode(&dfuMode)) {
        Close();
        return status;
    }
    return 0;
}

// The interface number stored here becomes the wIndex of every DFU request this device sends.
std::uint32_t NembraDfuDevice::QueryUsbMode(bool* dfuMode) {
    DeviceUsbMode mode{};
    if (std::uint32_t status = Ioctl(IOCTL_NEMBRA_GET_DEVICE_USB_MODE, nullptr, 0, &mode, sizeof mode))
        return status;
    dfuInterfaceNumber = mode.DfuInterfaceNumber;
    *dfuMode = mode.DfuMode != 0;
    return 0;
}

std::uint32_t NembraDfuDevice::SetDfuMode(std::uint32_t mode) {
    return Ioctl(IOCTL_NEMBRA_SET_DFU_MODE, &mode, sizeof mode, nullptr, 0);
}

std::uint32_t NembraDfuDevice::DfuSelectAltSetting(std::uint8_t alternateSetting) {
    DfuAltSettingRequest request{};
    request.AlternateSetting = alternateSetting;
    return Ioctl(IOCTL_NEMBRA_DFU_SELECT_ALT_SETTING, &request, sizeof request, nullptr, 0);
}

std::uint32_t NembraDfuDevice::DfuSelectTarget(std::uint16_t target) {
    DfuTargetRequest request{};
    request.Target = target;
    return Ioctl(IOCTL_NEMBRA_DFU_SELECT_TARGET, &request, sizeof request, nullptr, 0);
}

// The buffer is zeroed so any bytes the driver does not answer read as 0. The driver's byte count
// is clamped to the buffer before parsing.
std::uint32_t NembraDfuDevice::ReadFunctionalDescriptor() {
    UsbDescriptorRequest request{};
    request.Selector = NEMBRA_DESCRIPTOR_DFU_FUNCTIONAL;
    std::memset(functionalBytes, 0, sizeof functionalBytes);
    std::uint32_t bytes = 0;
    if (std::uint32_t status = Ioctl(IOCTL_NEMBRA_GET_USB_DESCRIPTOR, &request, sizeof request, functionalBytes,
                                     sizeof functionalBytes, &bytes))
        return status;
    if (bytes > sizeof functionalBytes) bytes = sizeof functionalBytes;
    return nembra::ParseDfuFunctionalDescriptor(functionalBytes, bytes, &functional);
}

// Builds a class request to the DFU interface; `in` picks the IN or OUT ioctl. *bytes is the
// smaller of the driver's count and length: asked for 6, a reported 10 gives 6.
std::uint32_t NembraDfuDevice::DfuRequest(bool in, std::uint8_t request, std::uint16_t value, void* data,
                                          std::uint32_t length, std::uint32_t* bytes) {
    ControlRequestRecord record{};
    record.ClassRequest = 1;
    record.AudioControlRequest = 0;
    record.Recipient = 1;  // the DFU interface
    record.bRequest = request;
    record.wValue = value;
    record.wIndex = dfuInterfaceNumber;
    record.TimeoutMs = kDfuRequestTimeoutMs;
    std::uint32_t transferred = 0;
    std::uint32_t status = Ioctl(in ? IOCTL_NEMBRA_CONTROL_REQUEST_IN : IOCTL_NEMBRA_CONTROL_REQUEST_OUT, &record,
                                 sizeof record, data, length, &transferred);
    // The driver's count is outside input: never more than was asked for.
    if (bytes != nullptr) *bytes = transferred < length ? transferred : length;
    return status;
}

std::uint32_t NembraDfuDevice::DfuAbort() { return DfuRequest(false, kDfuAbort, 0, nullptr, 0); }

std::uint32_t NembraDfuDevice::DfuClearStatus() { return DfuRequest(false, kDfuClrStatus, 0, nullptr, 0); }

std::uint32_t NembraDfuDevice::DfuRevertFactoryImage() {
    return DfuRequest(false, kDfuRevertFactoryImage, 0, nullptr, 0);
}

// The state is one byte. An answer with no byte is an error, not state 0.
std::uint32_t NembraDfuDevice::DfuGetState(std::uint8_t* state) {
    std::uint8_t answer = 0;
    std::uint32_t bytes = 0;
    if (std::uint32_t status = DfuRequest(true, kDfuGetState, 0, &answer, 1, &bytes)) return status;
    if (bytes < 1) return XSTATUS_INVALID_BUFFER_SIZE;
    *state = answer;
    return 0;
}

// The 6-byte status answer: byte 0 is kept in lastDfuStatus for error codes, bytes 1 to 3 are the
// poll time little-endian, and byte 4 is the state. Bytes 10 27 00 give 0x2710, which is 10000 ms.
std::uint32_t NembraDfuDevice::DfuGetStatus(std::uint32_t* pollMs, std::uint8_t* state) {
    std::uint8_t answer[6] = {};
    std::uint32_t bytes = 0;
    if (std::uint32_t status = DfuRequest(true, kDfuGetStatus, 0, answer, sizeof answer, &bytes)) return status;
    if (bytes < sizeof answer) return XSTATUS_INVALID_BUFFER_SIZE;
    std::memcpy(lastDfuStatus, answer, sizeof answer);
    *pollMs = answer[1] | (answer[2] << 8) | (answer[3] << 16);
    *state = answer[4];
    return 0;
}

// Abort returns the sync, download-idle, manifest-sync and upload-idle states to idle, and the
// error state is cleared. Busy, manifest and any other state are refused. The state is read again
// afterwards, and only idle counts as success.
std::uint32_t NembraDfuDevice::EnsureDfuIdle() {
    std::uint8_t state = 0;
    if (std::uint32_t status = DfuGetState(&state)) return status;
    if (state == kDfuIdle) return 0;
    std::uint32_t status;
    switch (state) {
    case kDfuDnloadSync:
    case kDfuDnloadIdle:
    case kDfuManifestSync:
    case kDfuUploadIdle:
        status = DfuAbort();
        break;
    case kDfuError:
        status = DfuClearStatus();
        break;
    default:
        return XSTATUS_INVALID_DEVICE_STATE;
    }
    if (status != 0) return status;
    if ((status = DfuGetState(&state)) != 0) return status;
    return state == kDfuIdle ? 0 : XSTATUS_INVALID_DEVICE_STATE;
}

// Progress is updated under dfuLock_, the lock Status takes to read it.
void NembraDfuDevice::AddProgress(std::uint32_t bytes) {
    WnCriticalSectionLock lock(&dfuLock_);
    bytesDone += bytes;
}

// On a stop request the device is also told to abort, so it leaves the transfer. That request's
// own result is ignored; the caller gets XSTATUS_ABORTED.
std::uint32_t NembraDfuDevice::StopRequested() {
    if (abortRequested) {
        DfuAbort();
        return XSTATUS_ABORTED;
    }
    return 0;
}

// Sleeps in slices of at most kPollSliceMs and checks for a stop before each one, so an abort is
// noticed within one slice. A wait of 0 still checks once.
std::uint32_t NembraDfuDevice::PollWait(std::uint32_t ms) {
    for (;;) {
        if (std::uint32_t status = StopRequested()) return status;
        if (ms == 0) return 0;
        const std::uint32_t slice = ms < kPollSliceMs ? ms : kPollSliceMs;
        WnSleep(slice);
        ms -= slice;
    }
}

std::uint32_t NembraDfuDevice::Download(const std::uint8_t* data, std::uint32_t size) {
    const std::uint32_t blockSize = nembra::DfuBlockSize(functional);
    // A transfer size of 0 never passes ReadFunctionalDescriptor; a block
    // size of 0 would send nothing but the end of the image.
    if (blockSize == 0) return XSTATUS_INVALID_DESCRIPTOR;
    // Each block is sent, then the status is polled until the device reports download-idle.
    nembra::DfuBlockWalk walk(size, blockSize);
    nembra::DfuBlock block{};
    std::uint32_t pollMs = 0;
    std::uint8_t state = 0;
    while (walk.Next(&block)) {
        if (std::uint32_t status = StopRequested()) return status;
        if (std::uint32_t status = DfuRequest(false, kDfuDnload, block.number,
                                              const_cast<std::uint8_t*>(data + block.offset), block.length))
            return status;
        if (std::uint32_t status = DfuGetStatus(&pollMs, &state)) return status;
        std::uint32_t pollsLeft = kDfuPolls;
        bool firstAnswer = true;
        while (state != kDfuDnloadIdle) {
            if (std::uint32_t status = StopRequested()) return status;
            if (state == kDfuDnloadSync) {
                // Download-sync is accepted only as the first answer after a block; after a busy
                // wait the device must have moved on.
                if (!firstAnswer) return XSTATUS_INVALID_DEVICE_STATE;
            } else if (state == kDfuDnBusy) {
                // Busy answers are waited out with the device's own poll time, at most kDfuPolls
                // times per block.
                if (pollsLeft == 0) return XSTATUS_TIMEOUT;
                if (std::uint32_t status = PollWait(pollMs)) return status;
                --pollsLeft;
            } else if (state == kDfuError) {
                // The device's status byte from the last GetStatus is combined into the error
                // code.
                return XSTATUS_DFU_STATE_ERROR | lastDfuStatus[0];
            } else {
                return XSTATUS_INVALID_DEVICE_STATE;
            }
            firstAnswer = false;
            if (std::uint32_t status = DfuGetStatus(&pollMs, &state)) return status;
        }
        // Only blocks the device has acknowledged count as progress.
        AddProgress(block.length);
    }

    // The end of the image: a block without data, numbered on.
    if (std::uint32_t status =
            DfuRequest(false, kDfuDnload, static_cast<std::uint16_t>(walk.BlockCount() & 0xFFFF), nullptr, 0))
        return status;
    if (std::uint32_t status = DfuGetStatus(&pollMs, &state)) return status;
    std::uint32_t pollsLeft = kDfuPolls;
    // dfuMANIFEST-SYNC is an answer only to the first question: once asked
    // again (after it, or after dfuMANIFEST) the device must have moved on.
    bool firstAnswer = true;
    while (state != kDfuIdle) {
        if (std::uint32_t status = StopRequested()) return status;
        if (state == kDfuManifest) {
            if (pollsLeft == 0) return XSTATUS_TIMEOUT;
            if (std::uint32_t status = PollWait(pollMs)) return status;
            --pollsLeft;
            // A device that is not manifestation tolerant cannot answer once
            // it has manifested: the download is complete.
            if (!functional.ManifestationTolerant()) return 0;
        } else if (state == kDfuManifestSync) {
            if (!firstAnswer) return XSTATUS_INVALID_DEVICE_STATE;
        } else if (state == kDfuManifestWaitReset) {
            return XSTATUS_INVALID_DEVICE_STATE;
        } else if (state == kDfuError) {
            return XSTATUS_DFU_STATE_ERROR | lastDfuStatus[0];
        } else {
            return XSTATUS_INVALID_PARAMETER;
        }
        firstAnswer = false;
        if (std::uint32_t status = DfuGetStatus(&pollMs, &state)) return status;
    }
    return 0;
}

// Outputs are cleared first, so a failure leaves no image. A successful image is allocated with
// new[] and handed to the caller.
std::uint32_t NembraDfuDevice::Upload(std::uint8_t target, std::uint32_t uploadCapacity, std::uint8_t** image,
                                      std::uint32_t* imageSize) {
    *image = nullptr;
    *imageSize = 0;
    if (!IsOpen()) return XSTATUS_NOT_OPENED;
    if (std::uint32_t status = ReadFunctionalDescriptor()) return status;
    if (!functional.CanUpload()) return XSTATUS_NOT_SUPPORTED;
    // The target is the alternate setting, as for a download.
    if (std::uint32_t status = DfuSelectAltSetting(target)) return status;
    WnSleep(1000);
    if (std::uint32_t status = EnsureDfuIdle()) return status;
    if (std::uint32_t status = DfuSelectTarget(target)) return status;

    // The buffer is allocated without throwing, so a lack of memory becomes a status.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[uploadCapacity]);
    if (!buffer) return XSTATUS_NO_MEMORY;
    const std::uint32_t blockSize = nembra::DfuBlockSize(functional);
    if (blockSize == 0) return XSTATUS_INVALID_DESCRIPTOR;
    std::uint32_t offset = 0;
    for (std::uint32_t number = 0;; ++number) {
        if (abortRequested) {
            DfuAbort();
            return XSTATUS_ABORTED;
        }
        // The block number is cut to 16 bits for wValue and wraps with the loop counter.
        const auto wValue = static_cast<std::uint16_t>(number & 0xFFFF);
        // With capacity 1024 and block size 256, four full blocks fill the buffer. One more block
        // is then requested: an empty answer means the image fits exactly; any data means it is
        // too large.
        if (offset == uploadCapacity) {
            // The buffer is full: the image fits only when the device has
            // nothing more to send.
            std::uint8_t probe[nembra::kDfuMaxBlockBytes];
            std::uint32_t received = 0;
            if (std::uint32_t status = DfuRequest(true, kDfuUpload, wValue, probe, blockSize, &received))
                return status;
            if (received != 0) {
                DfuAbort();
                return XSTATUS_INVALID_BUFFER_SIZE;
            }
            break;
        }
        const std::uint32_t room = uploadCapacity - offset;
        // The request is cut to the room left. With capacity 1000, block size 256 and offset 768,
        // only 232 bytes are asked for.
        const std::uint32_t asked = blockSize < room ? blockSize : room;
        std::uint32_t received = 0;
        if (std::uint32_t status = DfuRequest(true, kDfuUpload, wValue, buffer.get() + offset, asked, &received))
            return status;
        AddProgress(received);
        offset += received;
        if (received < asked) break;  // a short block ends the image
    }
    // The image is copied to an allocation of exactly its size. An empty upload succeeds with a
    // null image and size 0.
    if (offset != 0) {
        auto* copy = new (std::nothrow) std::uint8_t[offset];
        if (copy == nullptr) return XSTATUS_NO_MEMORY;
        std::memcpy(copy, buffer.get(), offset);
        *image = copy;
        *imageSize = offset;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The worker

NembraDfuWorker::NembraDfuWorker() : forwarder_(this, &NembraDfuWorker::ThreadRoutine) {
    InitializeCriticalSection(&stateLock_);
}

NembraDfuWorker::~NembraDfuWorker() {
    // The library is going away. A running thread holds a reference to it,
    // so the thread has ended here, or the process is ending and the thread
    // with it: nothing is waited for.
    SignalAbort();
    Reset();
    thread_.Close();
    DeleteCriticalSection(&stateLock_);
}

// state_ is written by the worker thread and read by API calls, so every access goes through
// stateLock_.
void NembraDfuWorker::SetState(std::uint32_t state) {
    WnCriticalSectionLock lock(&stateLock_);
    state_ = state;
}

std::uint32_t NembraDfuWorker::State() {
    WnCriticalSectionLock lock(&stateLock_);
    return state_;
}

void NembraDfuWorker::FreeRunImage() {
    delete[] runImage_;
    runImage_ = nullptr;
    runImageSize_ = 0;
}

// Releases everything a run holds: the device, the named event, the image and the unit's location.
// uploaded_ is cleared under the lock. state_ is left as it is.
void NembraDfuWorker::Reset() {
    device_.Close();
    device_.dfuInterfaceNumber = 0xFF;
    runEvent_.Close();
    {
        WnCriticalSectionLock lock(&stateLock_);
        uploaded_ = false;
    }
    FreeRunImage();
    unitLocation_.clear();
}

// abortRequested stops the transfer loops at their next StopRequested check; abortWait_ stops
// FindDevice's wait. Both are set without a lock.
void NembraDfuWorker::SignalAbort() {
    device_.abortRequested = true;
    abortWait_ = true;
}

std::uint32_t NembraDfuWorker::Start(const StartArguments& a) {
    if (!a.configurationLoaded) return XSTATUS_INVALID_CONFIGURATION;
    if (a.operation == DfuOpDownload && (a.image == nullptr || a.imageSize == 0)) return XSTATUS_NO_IMAGE_LOADED;
    // A new run starts only from idle, which End restores.
    if (State() != DfuProcIdle) return XSTATUS_NOT_ALLOWED;

    {
        // Progress is reset under the device lock so Status never reads a half-reset pair. An
        // upload starts with a total of 0.
        WnCriticalSectionLock lock(device_.DfuLock());
        device_.abortRequested = false;
        device_.bytesTotal = a.image != nullptr ? a.imageSize : 0;
        device_.bytesDone = 0;
    }
    {
        WnCriticalSectionLock lock(&stateLock_);
        uploaded_ = false;
    }
    returnToRunMode_ = (a.flags & kDfuFlagStayInDfuMode) == 0;
    waitForRunMode_ = (a.flags & kDfuFlagWaitForRunMode) != 0;

    if (a.enumerator == nullptr) {
        Reset();
        return XSTATUS_ENUM_REQUIRED;
    }
    // The index is checked against the enumerator before anything is opened.
    if (a.deviceIndex >= a.enumerator->DeviceCount()) return XSTATUS_INVALID_INDEX;

    std::uint32_t status = device_.Open(*a.enumerator, a.deviceIndex);
    if (status != 0) {
        Reset();
        return status;
    }
    // The unit's port: where it comes back after each re-enumeration.
    unitLocation_.clear();
    {
        WCHAR location[kLocationChars];
        if (a.enumerator->GetLocation(a.deviceIndex, location, kLocationChars) == 0 && location[0] != 0)
            unitLocation_ = CopyId(location);
    }

    // One update per interface class on the machine: the run's named event.
    WCHAR guid[64];
    if (StringFromGUID2(a.interfaceClass, guid, 64) == 0) {
        Reset();
        return static_cast<std::uint32_t>(E_FAIL);
    }
    WCHAR name[260];
    if (WnFormatStringW(name, 260, u"Nembra_DFU_Event_%s", guid) != 0) {
        Reset();
        return XSTATUS_INTERNAL_ERROR;
    }
    WnStrReplaceChars(name, u"\\", u'_');
    // The named event guards the interface class across processes. Creating an existing name
    // returns a handle with ERROR_ALREADY_EXISTS, which is read at once, before any other call.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    const DWORD createError = GetLastError();
    if (event == nullptr) {
        Reset();
        return createError != 0 ? createError : XSTATUS_FAILED;
    }
    runEvent_.Attach(event);
    // The handle is attached before this check, so Reset also closes the duplicate handle to the
    // existing event.
    if (createError == ERROR_ALREADY_EXISTS) {
        Reset();
        return XSTATUS_IN_USE;
    }

    {
        WnCriticalSectionLock lock(&stateLock_);
        lastStatus_ = 0;
    }
    abortWait_ = false;
    operation_ = a.operation;
    target_ = a.target;
    enterClass_ = a.interfaceClass;
    returnClass_ = a.interfaceClass;
    FreeRunImage();
    // The image is copied, so the caller's buffer is not used after Start returns.
    if (a.operation == DfuOpDownload) {
        runImage_ = new (std::nothrow) std::uint8_t[a.imageSize];
        if (runImage_ == nullptr) {
            Reset();
            return XSTATUS_NO_MEMORY;
        }
        std::memcpy(runImage_, a.image, a.imageSize);
        runImageSize_ = a.imageSize;
    }

    // The thread keeps the library loaded until it has ended.
    libraryReference_ = nullptr;
    if (a.library != nullptr) {
        WnModulePath module;
        if ((status = module.Init(a.library)) == 0) {
            libraryReference_ = LoadLibraryW(module.path);
            if (libraryReference_ == nullptr) status = GetLastError();
        }
        if (status != 0) {
            Reset();
            return status;
        }
    }

    // The state leaves idle before the thread starts, so a concurrent Start or a second End sees a
    // run in progress.
    SetState(DfuProcStarted);
    if ((status = thread_.Start(&forwarder_)) != 0) {
        {
            WnCriticalSectionLock lock(&stateLock_);
            state_ = DfuProcFailed;
            lastStatus_ = status;
        }
        // The thread never ran, so the library reference is released here instead of by
        // ThreadRoutine.
        Reset();
        if (libraryReference_ != nullptr) FreeLibrary(libraryReference_);
        libraryReference_ = nullptr;
        return status;
    }
    return 0;
}

// FreeLibraryAndExitThread releases Start's library reference and ends the thread without
// returning into the library's code. The final return is reached only when no reference was taken.
std::uint32_t NembraDfuWorker::ThreadRoutine() {
    const std::uint32_t status = Run();
    HMODULE library = libraryReference_;
    {
        WnCriticalSectionLock lock(&stateLock_);
        if (status == 0) {
            state_ = DfuProcSucceeded;
        } else {
            state_ = DfuProcFailed;
            lastStatus_ = status;
        }
    }
    // The device and the event stay open until NEMBRA_EndDfuProc. The
    // library's code must not be returned to once its reference is gone.
    if (library != nullptr) FreeLibraryAndExitThread(library, status);
    return status;
}

std::uint32_t NembraDfuWorker::Run() {
    if (!device_.IsOpen()) return XSTATUS_NOT_OPENED;
    bool dfuMode = false;
    // A failed mode query is treated as run mode, so the switch to DFU mode is attempted.
    if (device_.QueryUsbMode(&dfuMode) != 0) dfuMode = false;  // taken as run mode
    if (!dfuMode) {
        SetState(DfuProcEnterDfuMode);
        // The interface ids present before the switch are recorded, so FindDevice ignores all of
        // them and waits for a new one.
        std::vector<std::vector<WCHAR>> known;
        {
            NembraEnumerator enumerator;
            if (std::uint32_t status = enumerator.Enumerate(enterClass_, true)) return status;
            if (std::uint32_t status = ListDeviceInstances(enumerator, &known, false)) return status;
        }
        if (std::uint32_t status = device_.SetDfuMode(NEMBRA_DFU_MODE_ENTER)) return status;
        device_.Close();
        WnSleep(1000);
        if (std::uint32_t status = FindDevice(known, enterClass_)) return status;
        bool nowDfu = false;
        // The interface found after the switch must itself report DFU mode.
        if (device_.QueryUsbMode(&nowDfu) != 0 || !nowDfu) return XSTATUS_INVALID_MODE;
    }

    SetState(DfuProcTransfer);
    if (std::uint32_t status = Transfer()) return status;
    if (!returnToRunMode_) return 0;
    return ReturnToRunMode();
}

std::uint32_t NembraDfuWorker::Transfer() {
    // The target is cut to 8 bits; it selects both the alternate setting and the DFU target.
    const auto target = static_cast<std::uint8_t>(target_);
    switch (operation_) {
    case DfuOpDownload: {
        if (std::uint32_t status = device_.ReadFunctionalDescriptor()) return status;
        if (!device_.functional.CanDownload()) return XSTATUS_NOT_SUPPORTED;
        if (std::uint32_t status = device_.DfuSelectAltSetting(target)) return status;
        WnSleep(1000);
        if (std::uint32_t status = device_.EnsureDfuIdle()) return status;
        if (std::uint32_t status = device_.DfuSelectTarget(target)) return status;
        return device_.Download(runImage_, runImageSize_);
    }
    case DfuOpUpload: {
        std::uint8_t* image = nullptr;
        std::uint32_t size = 0;
        if (std::uint32_t status = device_.Upload(target, kUploadCapacity, &image, &size)) return status;
        // A unit with nothing to send answers the first block empty: that is
        // an uploaded image too, of size 0.
        FreeRunImage();
        runImage_ = image;
        runImageSize_ = size;
        // uploaded_ is set under stateLock_ because UploadedImageSize and CopyUploadedImage read
        // it under that lock.
        WnCriticalSectionLock lock(&stateLock_);
        uploaded_ = true;
        return 0;
    }
    case DfuOpRevertToFactoryImage: {
        // Reverting always uses alternate setting 0, whatever target was given.
        if (std::uint32_t status = device_.DfuSelectAltSetting(0)) return status;
        WnSleep(1000);
        return device_.DfuRevertFactoryImage();
    }
    default:
        return XSTATUS_INTERNAL_ERROR;
    }
}

std::uint32_t NembraDfuWorker::ReturnToRunMode() {
    SetState(DfuProcReturnToRunMode);
    std::vector<std::vector<WCHAR>> known;
    // The snapshot holds the interfaces that open and are not confirmed in DFU mode. The unit's
    // own DFU interface, which answers in DFU mode, stays out of it.
    if (waitForRunMode_) {
        NembraEnumerator enumerator;
        if (std::uint32_t status = enumerator.Enumerate(returnClass_, true)) return status;
        if (std::uint32_t status = ListDeviceInstances(enumerator, &known, true)) return status;
    }
    if (std::uint32_t status = device_.SetDfuMode(NEMBRA_DFU_MODE_LEAVE)) return status;
    device_.Close();
    WnSleep(200);
    WnSleep(1000);
    // Without waiting, the run succeeds as soon as the leave request has been sent.
    if (!waitForRunMode_) return 0;
    if (std::uint32_t status = FindDevice(known, returnClass_)) return status;
    bool dfuMode = true;
    if (device_.QueryUsbMode(&dfuMode) != 0 || dfuMode) return XSTATUS_INVALID_MODE;
    return 0;
}

// Stops at the enumerator's count or ERROR_NO_MORE_ITEMS; any other error ends the listing with
// that error.
std::uint32_t NembraDfuWorker::ListDeviceInstances(WnDeviceInterfaceEnumerator& enumerator,
                                                   std::vector<std::vector<WCHAR>>* list, bool runModeOnly) {
    list->clear();
    for (std::uint32_t position = 0;; ++position) {
        WCHAR id[kInstanceIdChars];
        if (position >= enumerator.DeviceCount()) return 0;
        std::uint32_t error = enumerator.GetInstanceId(position, id, kInstanceIdChars, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) return 0;
        if (error != 0) return error;
        id[kInstanceIdChars - 1] = 0;
        if (runModeOnly) {
            NembraDfuDevice probe;
            // The base class Open is used, so the probe's own mode query below decides. An
            // interface that cannot be opened is left out.
            if (probe.NembraDeviceInterface::Open(enumerator, position) != 0) continue;
            bool dfuMode = false;
            const bool answered = probe.QueryUsbMode(&dfuMode) == 0;
            probe.Close();
            if (answered && dfuMode) continue;
        }
        list->push_back(CopyId(id));
    }
}

// Enumerates again every 100 ms until a new interface appears, kDeviceWaitMs has passed, or an
// abort is signalled. A candidate is an id not in known, on the unit's location when that is
// known.
std::uint32_t NembraDfuWorker::FindDevice(const std::vector<std::vector<WCHAR>>& known, const GUID& interfaceClass) {
    // The unit comes back on its own USB port, whose location Windows keeps
    // across a re-enumeration there; its container id it does not keep (the
    // DFU mode has its own product id, a new firmware its own revision).
    const bool locationKnown = !unitLocation_.empty();
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        NembraEnumerator enumerator;
        if (std::uint32_t status = enumerator.Enumerate(interfaceClass, true)) return status;
        std::uint32_t candidates = 0;
        std::uint32_t chosen = 0;
        for (std::uint32_t position = 0; position < enumerator.DeviceCount(); ++position) {
            WCHAR id[kInstanceIdChars];
            std::uint32_t error = enumerator.GetInstanceId(position, id, kInstanceIdChars, nullptr);
            // Either code ends this round's scan with the candidates found so far.
            if (error == ERROR_NO_MORE_ITEMS || error == ERROR_NOT_FOUND) break;
            if (error != 0) return error;
            id[kInstanceIdChars - 1] = 0;
            if (InList(known, id)) continue;
            // Another unit that re-enumerates at the same time is on another
            // port: never taken for this one.
            if (locationKnown) {
                WCHAR location[kLocationChars];
                if (enumerator.GetLocation(position, location, kLocationChars) != 0 ||
                    !WnStringEqualNoCase(location, unitLocation_.data()))
                    continue;
            }
            // The first candidate is chosen; counting goes on so that ambiguity can be detected.
            if (candidates++ == 0) chosen = position;
        }
        if (candidates != 0) {
            // Without the unit's location, two new interfaces cannot be told
            // apart: flashing the wrong one is not an option.
            if (!locationKnown && candidates > 1) return XSTATUS_NO_RELATED_DEVICE;
            return device_.Open(enumerator, chosen);
        }
        // Timeout and abort are checked only after a round that found no candidate.
        if (GetTickCount64() - start >= kDeviceWaitMs) return XSTATUS_TIMEOUT;
        if (abortWait_) return XSTATUS_ABORTED;
        WnSleep(100);
    }
}

// Takes stateLock_, then the device lock. done, total and status may be null; state may not.
void NembraDfuWorker::Status(std::uint32_t* state, std::uint32_t* done, std::uint32_t* total,
                             std::uint32_t* status) {
    WnCriticalSectionLock lock(&stateLock_);
    *state = state_;
    if (status != nullptr) *status = lastStatus_;
    WnCriticalSectionLock progress(device_.DfuLock());
    if (done != nullptr) *done = device_.bytesDone;
    if (total != nullptr) *total = device_.bytesTotal;
}

// Entered with apiLock held, and takes stateLock_ under it. While a run is in progress, apiLock is
// released during the wait so other API calls can go on.
std::uint32_t NembraDfuWorker::End(CRITICAL_SECTION* apiLock) {
    bool waited = false;
    bool running = false;
    {
        WnCriticalSectionLock lock(&stateLock_);
        if (ending_) return XSTATUS_NOT_ALLOWED;
        // Idle: no thread, and a start may follow at once.
        running = ending_ = state_ != DfuProcIdle;
    }
    if (running) {
        // No start can come in meanwhile (the state is not idle) and a
        // second end is refused: the thread is this call's alone.
        LeaveCriticalSection(apiLock);
        bool ended = false;
        for (std::uint32_t waitedMs = 0;; waitedMs += 200) {
            // The thread is waited for in 200 ms steps. After each step that times out, an abort
            // is signalled again, until kEndWaitMs is reached.
            const std::uint32_t result = thread_.Wait(200);
            if (result != WAIT_TIMEOUT) {
                // Ended (the handle is closed), or a wait that cannot be made.
                if (result != 0) thread_.Close();
                ended = true;
                break;
            }
            waited = true;
            SignalAbort();
            if (waitedMs >= kEndWaitMs) break;
        }
        // apiLock is taken again before stateLock_, the same order the calls above use.
        EnterCriticalSection(apiLock);
        WnCriticalSectionLock lock(&stateLock_);
        ending_ = false;
        // On timeout the thread is still running, so nothing is reset and the state stays as it is
        // for a later End.
        if (!ended) return XSTATUS_TIMEOUT;
    }
    Reset();
    {
        WnCriticalSectionLock lock(device_.DfuLock());
        device_.abortRequested = false;
        device_.bytesTotal = 0;
        device_.bytesDone = 0;
    }
    abortWait_ = false;
    {
        WnCriticalSectionLock lock(&stateLock_);
        state_ = DfuProcIdle;
        lastStatus_ = 0;
    }
    // XSTATUS_ABORTED tells the caller that the thread had to be asked to stop.
    return waited ? XSTATUS_ABORTED : 0;
}

std::uint32_t NembraDfuWorker::UploadedImageSize(std::uint32_t* size) {
    WnCriticalSectionLock lock(&stateLock_);
    // An image exists only after an upload succeeded, until End resets the worker.
    if (!uploaded_) return XSTATUS_NOT_AVAILABLE;
    *size = runImageSize_;
    return 0;
}

std::uint32_t NembraDfuWorker::CopyUploadedImage(void* buffer, std::uint32_t size, std::uint32_t* imageSize) {
    WnCriticalSectionLock lock(&stateLock_);
    // Refused while the state is between Started and ReturnToRunMode by value, when the worker
    // thread may still be writing the image.
    if (state_ >= DfuProcStarted && state_ <= DfuProcReturnToRunMode) return XSTATUS_NOT_ALLOWED;
    if (!uploaded_) return XSTATUS_OBJECT_NOT_FOUND;
    if (size < runImageSize_) return XSTATUS_BUFFER_TOO_SMALL;
    // An empty image copies nothing but still succeeds with a size of 0.
    if (runImageSize_ != 0) std::memcpy(buffer, runImage_, runImageSize_);
    *imageSize = runImageSize_;
    return 0;
}
