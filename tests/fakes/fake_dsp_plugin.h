// A recording stand-in for the plug-in side of the DSP plug-in contract: the
// DspPluginFactory that nembra receives from its query, and the
// DspPluginInterface instances it creates. For tests of nembra's host side.
//
// Every call is recorded in order with its arguments. Answers are set per
// test (version, Init, CreateProcessor, property and handle statuses). The
// fake also checks the host's side of the call rules and records a
// violation when the host breaks one:
//   - process calls only between a successful CreateProcessor and
//     DestroyProcessor, only the pair of the processor's type, with frames
//     not above maxFrames, and with a non-null pointer for every channel of
//     every list (the list lengths follow from the CreateProcessor counts);
//   - CreateProcessor only while no processor exists;
//   - OpenHandle, CloseHandle and the property calls with a non-null handle
//     context (the plug-in answers a null one, but nembra never passes it).
// Process calls read every input sample and write every output sample for
// `frames` samples, so a host that passes anything but arrays of channel
// pointers fails loudly under the sanitizers. Outputs are pass-through by
// channel index (capture: appOut[c] = devIn[c]; playback: devOut[c] =
// appIn[c]); outputs without a same-index input are written with 0.
//
// Safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp_plugin.h"

namespace contract_fakes {

class FakeDspPlugin final : public DspPluginInterface {
public:
    enum class Op {
        Destroy,
        GetVersion,
        Init,
        Shutdown,
        CreateProcessor,
        DestroyProcessor,
        Reset,
        Start,
        ProcessCaptureInt32,
        ProcessPlaybackInt32,
        ProcessCaptureFloat,
        ProcessPlaybackFloat,
        SetProperty,
        SaveState,
        PrepareGetProperty,
        GetProperty,
        GetHandleContextSize,
        OpenHandle,
        CloseHandle,
    };

    struct Call {
        Op op;
        // Init: {vendor, product}; CreateProcessor: the ten arguments in
        // order (types as their 32-bit pattern); process calls: {frames};
        // Destroy: {flags}.
        std::vector<ULONG> args;
        PVOID handleContext = nullptr;
        std::vector<UCHAR> block;  // property calls: the block as it arrived
        XSTATUS result = 0;
    };

    struct Processor {
        ULONG deviceOut, deviceIn, virtualIn, virtualOut;
        ULONG sampleRate, maxFrames;
        ULONG formatA, formatB;
        LONG typeA, typeB;
    };

    explicit FakeDspPlugin(DspPluginHost* host);
    FakeDspPlugin(const FakeDspPlugin&) = delete;
    FakeDspPlugin& operator=(const FakeDspPlugin&) = delete;

    // DspPluginInterface
    void Destroy(ULONG flags) override;
    ULONG GetVersion() override;
    XSTATUS Init(USHORT vendorId, USHORT productId) override;
    void Shutdown() override;
    XSTATUS CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG virtualInChannels,
                            ULONG virtualOutChannels, ULONG sampleRate, ULONG maxFrames, ULONG formatA, ULONG formatB,
                            LONG typeA, LONG typeB) override;
    void DestroyProcessor() override;
    void Reset() override;
    void Start() override;
    void ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut, ULONG frames) override;
    void ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut, ULONG frames) override;
    void ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut, ULONG frames) override;
    void ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut, ULONG frames) override;
    XSTATUS SetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    XSTATUS SaveState() override;
    XSTATUS PrepareGetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    XSTATUS GetProperty(PVOID handleContext, PVOID block, ULONG length) override;
    ULONG GetHandleContextSize() override;
    XSTATUS OpenHandle(PVOID handleContext) override;
    void CloseHandle(PVOID handleContext) override;

    // Answers. Defaults: DSP_PLUGIN_VERSION, handle context size 1, all
    // statuses 0.
    void SetVersion(ULONG version);
    void SetInitResult(XSTATUS status);
    void SetCreateProcessorResult(XSTATUS status);
    void SetPropertyResults(XSTATUS set, XSTATUS prepare, XSTATUS get, XSTATUS save);
    void SetHandleContextSize(ULONG size);
    void SetOpenHandleResult(XSTATUS status);
    // Bytes a successful GetProperty copies into the block (at most its
    // length); empty leaves the block as it came.
    void SetGetPropertyAnswer(std::vector<UCHAR> answer);

    DspPluginHost* Host() const { return host_; }
    bool HasProcessor() const;
    Processor CurrentProcessor() const;  // the live processor (zeroes when none)
    std::vector<Call> Calls() const;
    std::vector<Op> Ops() const;
    std::size_t CountOf(Op op) const;
    void ClearCalls();
    std::vector<std::string> Violations() const;
    // Handle contexts opened and not yet closed.
    std::size_t OpenHandleCount() const;

private:
    void RecordLocked(Call call);
    void ViolationLocked(std::string message);
    template <typename T>
    void ProcessCall(Op op, bool capture, bool floatType, T* const* a, T* const* b, T* const* c, ULONG frames);
    // Records a property call and answers the result the test set for it
    // (read under the lock); `answer` copies the prepared answer into the
    // block on success.
    XSTATUS PropertyCall(Op op, PVOID handleContext, PVOID block, ULONG length, const XSTATUS& result, bool answer);

    mutable std::mutex mutex_;
    DspPluginHost* host_;
    bool hasProcessor_ = false;
    Processor processor_{};
    ULONG version_ = DSP_PLUGIN_VERSION;
    XSTATUS initResult_ = 0;
    XSTATUS createResult_ = 0;
    XSTATUS setResult_ = 0, prepareResult_ = 0, getResult_ = 0, saveResult_ = 0;
    ULONG contextSize_ = 1;
    XSTATUS openResult_ = 0;
    std::vector<UCHAR> getAnswer_;
    std::uint32_t inputFold_ = 0;  // xor of every input sample's bits
    std::vector<PVOID> openHandles_;
    std::vector<Call> calls_;
    std::vector<std::string> violations_;
};

// The factory nembra receives in the query answer. Like the real one it holds
// one instance: CreateInstance makes a new FakeDspPlugin (the earlier one
// stays alive but is no longer held) and DestroyInstance destroys the held
// instance whatever pointer it is given. Instances stay readable by the test
// after they are destroyed.
class FakeDspPluginFactory final : public DspPluginFactory {
public:
    struct Call {
        bool create;  // CreateInstance, else DestroyInstance
        DspPluginHost* host = nullptr;             // CreateInstance
        DspPluginInterface* argument = nullptr;    // DestroyInstance
        DspPluginInterface* result = nullptr;      // CreateInstance answer / instance destroyed
    };

    FakeDspPluginFactory() = default;
    FakeDspPluginFactory(const FakeDspPluginFactory&) = delete;
    FakeDspPluginFactory& operator=(const FakeDspPluginFactory&) = delete;

    DspPluginInterface* CreateInstance(DspPluginHost* host) override;
    void DestroyInstance(DspPluginInterface* instance) override;

    // While set, CreateInstance answers null (no memory).
    void SetCreateFails(bool fails);
    // Applied to every instance at its creation, before it is returned, so a
    // test can set the answers nembra will meet during the bind.
    void SetInstanceSetup(std::function<void(FakeDspPlugin&)> setup);

    // The instance the factory holds (null when none).
    FakeDspPlugin* Held() const;
    // Every instance ever made, in order.
    std::vector<FakeDspPlugin*> Instances() const;
    // Instances made and not destroyed through DestroyInstance.
    std::size_t LiveCount() const;
    std::vector<Call> Calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<FakeDspPlugin>> instances_;
    std::vector<bool> destroyed_;
    FakeDspPlugin* held_ = nullptr;
    bool createFails_ = false;
    std::function<void(FakeDspPlugin&)> setup_;
    std::vector<Call> calls_;
};

}  // namespace contract_fakes
