// Firmware update exports: the loaded image, and the update run of the
// library's DFU worker.
#include <xstatus.h>

#include "driver_api.h"
#include "nembraapi.h"

namespace {

// Fills the worker's start arguments while the API lock is held, so the configuration, the loaded
// image's pointer and size and the enumerator are all read at one moment, and returns whatever the
// worker's Start returns. Each of the three Start exports below reaches the worker only through
// here.
std::uint32_t StartRun(DfuOperation operation, std::uint32_t deviceIndex, std::uint32_t target,
                       std::uint32_t flags) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    NembraDfuWorker::StartArguments arguments{};
    arguments.operation = operation;
    arguments.deviceIndex = deviceIndex;
    arguments.target = target;
    arguments.flags = flags;
    arguments.configurationLoaded = api.Configuration().IsLoaded();
    // Without a loaded configuration, interfaceClass keeps the zero value from the {}
    // initialisation.
    if (arguments.configurationLoaded) arguments.interfaceClass = api.Configuration().InterfaceGuid();
    arguments.image = api.Firmware().Data();
    arguments.imageSize = api.Firmware().Size();
    // Null when no enumeration has been made, so the worker gets no enumerator rather than an
    // empty one.
    arguments.enumerator = api.IsEnumerated() ? &api.Enumerator() : nullptr;
    arguments.library = api.Instance();
    return api.DfuWorker().Start(arguments);
}

}  // namespace

NEMBRAAPI NEMBRA_STATUS NEMBRA_LoadFirmwareImageFromBuffer(const void* data, uint32_t size, uint32_t) {
    if (data == nullptr || size == 0) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    return api.Firmware().LoadFromBuffer(data, size);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_LoadFirmwareImageFromFile(const WCHAR* path, uint32_t) {
    if (path == nullptr || path[0] == 0) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    return api.Firmware().LoadFromFile(path);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_UnloadFirmwareImage(void) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    api.Firmware().Unload();
    return 0;
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetFirmwareImageSize(uint32_t* size, uint32_t which) {
    if (size == nullptr) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    // Only bit 0 of which is read: which = 1 asks the worker for the size of the image an upload
    // read back, while which = 0 or 2 gives the loaded image's size.
    if ((which & 1) != 0) return api.DfuWorker().UploadedImageSize(size);
    // With no image loaded, *size is left as the caller passed it.
    if (!api.Firmware().IsLoaded()) return XSTATUS_NOT_AVAILABLE;
    *size = api.Firmware().Size();
    return 0;
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetFirmwareImage(void* buffer, uint32_t size, uint32_t* imageSize, uint32_t) {
    if (buffer == nullptr || size == 0 || imageSize == nullptr) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    // Copies the image read back by an upload, not the loaded image.
    return api.DfuWorker().CopyUploadedImage(buffer, size, imageSize);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_StartDfuDownload(uint32_t deviceIndex, uint32_t dfuTarget, uint32_t flags) {
    // Targets run 0 to 255: 255 passes and 256 is refused before any lock is taken.
    if (dfuTarget >= 256) return XSTATUS_INVALID_PARAMETER;
    return StartRun(DfuOpDownload, deviceIndex, dfuTarget, flags);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_StartDfuUpload(uint32_t deviceIndex, uint32_t dfuTarget, uint32_t flags) {
    if (dfuTarget >= 256) return XSTATUS_INVALID_PARAMETER;
    return StartRun(DfuOpUpload, deviceIndex, dfuTarget, flags);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_StartDfuRevertToFactoryImage(uint32_t deviceIndex, uint32_t flags) {
    // Revert has no target of its own; it always asks for target 0.
    return StartRun(DfuOpRevertToFactoryImage, deviceIndex, 0, flags);
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_GetDfuStatus(uint32_t* state, uint32_t* bytesDone, uint32_t* bytesTotal,
                                            uint32_t* status) {
    if (state == nullptr) return XSTATUS_INVALID_PARAMETER;
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    // The locals start at 0, so any value Status does not write reaches the caller as 0.
    std::uint32_t s = 0, done = 0, total = 0, last = 0;
    api.DfuWorker().Status(&s, &done, &total, &last);
    *state = s;
    if (bytesDone != nullptr) *bytesDone = done;
    if (bytesTotal != nullptr) *bytesTotal = total;
    if (status != nullptr) *status = last;
    return 0;
}

NEMBRAAPI NEMBRA_STATUS NEMBRA_EndDfuProc(void) {
    NembraDriverApi& api = NembraApi();
    WnCriticalSectionLock lock(api.Lock());
    // The held API lock is handed to End as well as being held here.
    return api.DfuWorker().End(api.Lock());
}
