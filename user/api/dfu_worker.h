// The firmware-update worker of the API library: one run at a time per
// process (and per interface class across processes, by a named event),
// carried out on a thread of its own. A run switches the device into DFU
// mode when it is not there yet, finds its DFU-mode self again, transfers
// (downloads, uploads or restores the factory image), and switches it back.
//
// The exports call Start, Status, End and the image accessors under the API
// lock; the thread never takes the API lock, and End leaves it while it
// waits for the thread, so that no export waits for a run's device. State and status are shared
// under the state lock, progress under the DFU device's lock (taken inside
// the state lock when both are read).
//
// While its thread runs, the worker holds a reference to the library, which
// the thread gives back as it ends (FreeLibraryAndExitThread): a program
// that frees the library during a run does not unmap the code the run is
// executing; the run goes on to its end and the library is unloaded then.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "nembra_device.h"
#include "wnbase.h"

enum DfuOperation : std::uint32_t {
    DfuOpDownload = 1,
    DfuOpUpload = 2,
    DfuOpRevertToFactoryImage = 3,
};

enum DfuProcState : std::uint32_t {
    DfuProcIdle = 0,
    DfuProcStarted = 1,
    DfuProcEnterDfuMode = 2,
    DfuProcTransfer = 3,
    DfuProcReturnToRunMode = 4,
    DfuProcSucceeded = 5,
    DfuProcFailed = 6,
};

// Run flags of the start functions.
inline constexpr std::uint32_t kDfuFlagStayInDfuMode = 0x10;
inline constexpr std::uint32_t kDfuFlagWaitForRunMode = 0x20;

class NembraDfuWorker {
public:
    static constexpr std::uint32_t kUploadCapacity = 1048576;
    static constexpr std::uint32_t kDeviceWaitMs = 120000;

    NembraDfuWorker();
    ~NembraDfuWorker();
    NembraDfuWorker(const NembraDfuWorker&) = delete;
    NembraDfuWorker& operator=(const NembraDfuWorker&) = delete;

    // Under the API lock. The loaded image (null or empty for upload and
    // revert), the enumerator of the API object (null: not enumerated),
    // the interface class and the library's own module (to hold it while
    // the thread runs).
    struct StartArguments {
        DfuOperation operation;
        std::uint32_t deviceIndex;
        std::uint32_t target;
        std::uint32_t flags;
        bool configurationLoaded;
        GUID interfaceClass;
        const std::uint8_t* image;
        std::uint32_t imageSize;
        WnDeviceInterfaceEnumerator* enumerator;
        HINSTANCE library;
    };
    std::uint32_t Start(const StartArguments& arguments);

    // NEMBRA_GetDfuStatus: state, last status and progress, read together.
    void Status(std::uint32_t* state, std::uint32_t* done, std::uint32_t* total, std::uint32_t* status);
    // NEMBRA_EndDfuProc, called under the API lock (apiLock), which it
    // leaves while it waits for the thread: in 200 ms slices, asking it to
    // stop each time, at most kEndWaitMs. XSTATUS_ABORTED when it had to
    // wait, else 0; the worker is then reset and idle. A thread still
    // running after kEndWaitMs (a request the driver holds) gives
    // XSTATUS_TIMEOUT with the run left as it is, asked to stop, for a
    // later end; an end while another one waits, XSTATUS_NOT_ALLOWED.
    std::uint32_t End(CRITICAL_SECTION* apiLock);
    // Longer than any one request of a run takes before the driver ends it.
    static constexpr std::uint32_t kEndWaitMs = 60000;
    // The library is unloading: ask the run to stop, without waiting.
    void SignalAbort();

    std::uint32_t State();
    // The uploaded image (from a successful upload until End): 0 with its
    // size, XSTATUS_NOT_ALLOWED while a run is active, or
    // XSTATUS_OBJECT_NOT_FOUND.
    std::uint32_t UploadedImageSize(std::uint32_t* size);
    std::uint32_t CopyUploadedImage(void* buffer, std::uint32_t size, std::uint32_t* imageSize);

private:
    std::uint32_t ThreadRoutine();
    std::uint32_t Run();
    std::uint32_t Transfer();
    std::uint32_t ReturnToRunMode();
    void SetState(std::uint32_t state);
    // Closes the DFU device and the event, frees the run image, clears the
    // uploaded flag (the thread handle is the caller's business).
    void Reset();
    // Waits (100 ms steps, kDeviceWaitMs in all) for an interface of the
    // class whose instance id is not in `known` and that is on this unit's
    // port (the first such one), and opens it as the run's device.
    std::uint32_t FindDevice(const std::vector<std::vector<WCHAR>>& known, const GUID& interfaceClass);
    // The instance ids of the enumerator's interfaces; with runModeOnly,
    // those of devices that open and do not report DFU mode.
    std::uint32_t ListDeviceInstances(WnDeviceInterfaceEnumerator& enumerator,
                                      std::vector<std::vector<WCHAR>>* list, bool runModeOnly);
    void FreeRunImage();

    std::uint32_t operation_ = 0;
    NembraDfuDevice device_;
    WnManualResetEvent runEvent_;
    WnThread thread_;
    WnThreadCallbackForwarderT<NembraDfuWorker> forwarder_;
    CRITICAL_SECTION stateLock_;
    std::uint32_t state_ = DfuProcIdle;       // under stateLock_
    std::uint32_t lastStatus_ = 0;            // under stateLock_
    bool ending_ = false;                     // under stateLock_: an End waits for the thread
    std::atomic<bool> abortWait_{false};
    std::uint8_t* runImage_ = nullptr;
    std::uint32_t runImageSize_ = 0;
    bool uploaded_ = false;                   // under stateLock_
    std::uint32_t target_ = 0;
    GUID enterClass_{};
    GUID returnClass_{};
    bool returnToRunMode_ = true;
    bool waitForRunMode_ = false;
    // The location of this unit's port as the run found it at the start
    // (terminated; empty when the system gave none).
    std::vector<WCHAR> unitLocation_;
    HMODULE libraryReference_ = nullptr;
};
