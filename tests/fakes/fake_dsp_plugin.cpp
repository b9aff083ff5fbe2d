/*
 * Implements the recording fake plug-in and its factory. Each interface call takes the instance
 * mutex and appends a Call to calls_ before it checks anything. It then checks the host's call
 * rules and adds a message to violations_ when one is broken, and most calls still answer the
 * status the test set. CreateProcessor and DestroyProcessor set processor_, which the process
 * calls check their lists and frame counts against, and OpenHandle and CloseHandle keep
 * openHandles_. The factory owns every instance through unique_ptr, holds one at a time, and runs
 * the test's setup and Destroy outside its own lock.
 */
#include "fake_dsp_plugin.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace contract_fakes {

namespace {

// Copies a property block for the log. A null block or a zero length gives an empty vector, so a
// call with a length but no block is logged with no bytes and is never read through null.
std::vector<UCHAR> BlockCopy(PVOID block, ULONG length) {
    if (block == nullptr || length == 0) return {};
    const auto* bytes = static_cast<const UCHAR*>(block);
    return std::vector<UCHAR>(bytes, bytes + length);
}

}  // namespace

FakeDspPlugin::FakeDspPlugin(DspPluginHost* host) : host_(host) {}

// Only clears state. The object stays in the factory's instances_, so Calls() and Violations()
// stay readable after the host destroys it.
void FakeDspPlugin::Destroy(ULONG flags) {
    std::lock_guard lock(mutex_);
    // The factory owns the memory; destroying forgets the processor and the
    // host as the real instance does.
    hasProcessor_ = false;
    processor_ = {};
    host_ = nullptr;
    // Recorded after the reset, with the flags the host passed, for example
    // DSP_PLUGIN_DESTROY_FREE from FakeDspPluginFactory::DestroyInstance.
    RecordLocked({Op::Destroy, {flags}});
}

ULONG FakeDspPlugin::GetVersion() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::GetVersion, {}, nullptr, {}, version_});
    return version_;
}

XSTATUS FakeDspPlugin::Init(USHORT vendorId, USHORT productId) {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::Init, {vendorId, productId}, nullptr, {}, initResult_});
    return initResult_;
}

void FakeDspPlugin::Shutdown() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::Shutdown});
}

XSTATUS FakeDspPlugin::CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG virtualInChannels,
                                       ULONG virtualOutChannels, ULONG sampleRate, ULONG maxFrames, ULONG formatA,
                                       ULONG formatB, LONG typeA, LONG typeB) {
    std::lock_guard lock(mutex_);
    // Logged first, with the preset status, so a call that breaks a rule or fails still shows in
    // Calls(). typeA and typeB go in as their 32-bit pattern, so -1 is logged as 0xFFFFFFFF.
    RecordLocked({Op::CreateProcessor,
                  {deviceOutChannels, deviceInChannels, virtualInChannels, virtualOutChannels, sampleRate, maxFrames,
                   formatA, formatB, static_cast<ULONG>(typeA), static_cast<ULONG>(typeB)},
                  nullptr,
                  {},
                  createResult_});
    // A second create is flagged but not refused. With createResult_ at 0 it replaces the existing
    // processor's settings.
    if (hasProcessor_) ViolationLocked("CreateProcessor while a processor exists");
    // A failed create leaves hasProcessor_ and processor_ as they were, so a processor created
    // earlier stays live.
    if (createResult_ != 0) return createResult_;
    hasProcessor_ = true;
    processor_ = {deviceOutChannels, deviceInChannels, virtualInChannels, virtualOutChannels, sampleRate,
                  maxFrames,         formatA,          formatB,           typeA,              typeB};
    return 0;
}

void FakeDspPlugin::DestroyProcessor() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::DestroyProcessor});
    // Clears without checking whether a processor exists, so an unmatched DestroyProcessor is
    // logged but adds no violation.
    hasProcessor_ = false;
    processor_ = {};
}

void FakeDspPlugin::Reset() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::Reset});
}

void FakeDspPlugin::Start() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::Start});
}

// Shared body of the four process calls: T is LONG or float, capture picks the list roles, and
// floatType says which pair the host called. Each failed check logs one violation and returns
// before any sample is touched, so a rejected call never dereferences the lists.
template <typename T>
void FakeDspPlugin::ProcessCall(Op op, bool capture, bool floatType, T* const* a, T* const* b, T* const* c,
                                ULONG frames) {
    std::lock_guard lock(mutex_);
    RecordLocked({op, {frames}});
    if (!hasProcessor_) {
        ViolationLocked("process call without a processor");
        return;
    }
    // Only typeA decides the processor's sample type; typeB is not consulted here.
    const bool processorFloat = processor_.typeA == DSP_PLUGIN_TYPE_FLOAT;
    if (processorFloat != floatType) {
        ViolationLocked("process call of the other sample type than the processor's");
        return;
    }
    // frames equal to maxFrames passes, and so does 0 frames, for which the loops below touch
    // nothing.
    if (frames > processor_.maxFrames) {
        ViolationLocked("process call with more frames than the processor's capacity");
        return;
    }
    // Capture: a = DevIn (devIn), b = AppOut (devIn), c = VirtOut (virtOut).
    // Playback: a = AppIn (devOut), b = VirtIn (virtIn), c = DevOut (devOut).
    const ULONG countA = capture ? processor_.deviceIn : processor_.deviceOut;
    // Example: a capture processor made with deviceIn 2 and virtualOut 1 expects DevIn and AppOut
    // lists of 2 pointers and a VirtOut list of 1. In playback, AppIn and DevOut both have
    // deviceOut entries.
    const ULONG countB = capture ? processor_.deviceIn : processor_.virtualIn;
    const ULONG countC = capture ? processor_.virtualOut : processor_.deviceOut;
    // A list whose count is 0 may be null; otherwise the list and each of its channel pointers
    // must be non-null. Only the first bad list or channel is reported, because the || chain below
    // stops at the first false.
    auto listOk = [&](T* const* list, ULONG count, const char* name) {
        if (count == 0) return true;
        if (list == nullptr) {
            ViolationLocked(std::string("process call with a null ") + name + " list");
            return false;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (list[i] == nullptr) {
                ViolationLocked(std::string("process call with a null channel in the ") + name + " list");
                return false;
            }
        }
        return true;
    };
    const char* nameA = capture ? "DevIn" : "AppIn";
    const char* nameB = capture ? "AppOut" : "VirtIn";
    const char* nameC = capture ? "VirtOut" : "DevOut";
    if (!listOk(a, countA, nameA) || !listOk(b, countB, nameB) || !listOk(c, countC, nameC)) return;

    // Read every input sample (folding the bits keeps the reads from being
    // dropped).
    std::uint32_t fold = 0;
    // memcpy into a uint32_t reads float and LONG samples alike without an aliasing cast. The
    // static_assert refuses to compile for any T of another size.
    auto readAll = [&](T* const* list, ULONG count) {
        for (ULONG ch = 0; ch < count; ++ch) {
            for (ULONG i = 0; i < frames; ++i) {
                std::uint32_t bits;
                static_assert(sizeof(T) == sizeof(bits));
                std::memcpy(&bits, &list[ch][i], sizeof(bits));
                fold ^= bits;
            }
        }
    };
    readAll(a, countA);
    // In capture, b is an output list, so only DevIn is read. In playback VirtIn is read too,
    // though no output is built from it.
    if (!capture) readAll(b, countB);
    // Write every output sample: pass-through by channel index.
    auto writeFrom = [&](T* const* out, ULONG outCount, T* const* in, ULONG inCount) {
        // Each output channel copies the input channel of the same index, or T{} (0) when the
        // input list has no such channel.
        for (ULONG ch = 0; ch < outCount; ++ch) {
            for (ULONG i = 0; i < frames; ++i) out[ch][i] = ch < inCount ? in[ch][i] : T{};
        }
    };
    if (capture) {
        // Example: with deviceIn 2, AppOut[0] gets DevIn[0] and AppOut[1] gets DevIn[1]. Passing 0
        // as inCount on the next line makes every VirtOut channel silent.
        writeFrom(b, countB, a, countA);  // AppOut <- DevIn
        writeFrom(c, countC, a, 0);       // VirtOut <- silence
    } else {
        // In playback, countA and countC are both deviceOut, so every DevOut channel copies its
        // AppIn channel.
        writeFrom(c, countC, a, countA);  // DevOut <- AppIn
    }
    // Merged into the member only after all writes, still under the lock.
    inputFold_ ^= fold;
}

void FakeDspPlugin::ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut, ULONG frames) {
    ProcessCall(Op::ProcessCaptureInt32, true, false, devIn, appOut, virtOut, frames);
}

void FakeDspPlugin::ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut, ULONG frames) {
    ProcessCall(Op::ProcessPlaybackInt32, false, false, appIn, virtIn, devOut, frames);
}

void FakeDspPlugin::ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut,
                                        ULONG frames) {
    ProcessCall(Op::ProcessCaptureFloat, true, true, devIn, appOut, virtOut, frames);
}

void FakeDspPlugin::ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut,
                                         ULONG frames) {
    ProcessCall(Op::ProcessPlaybackFloat, false, true, appIn, virtIn, devOut, frames);
}

// Shared body of SetProperty, PrepareGetProperty and GetProperty. result refers to one of the
// preset members and is copied only after the lock is taken, so a SetPropertyResults on another
// thread cannot change the answer mid-call.
XSTATUS FakeDspPlugin::PropertyCall(Op op, PVOID handleContext, PVOID block, ULONG length, const XSTATUS& result,
                                    bool answer) {
    std::lock_guard lock(mutex_);
    const XSTATUS status = result;
    // The block is copied before any answer is written into it, so the log keeps the bytes the
    // host sent.
    RecordLocked({op, {length}, handleContext, BlockCopy(block, length), status});
    // Both checks only log; the call still answers the preset status.
    if (handleContext == nullptr) ViolationLocked("property call without a handle context");
    if (block == nullptr && length != 0) ViolationLocked("property call with a length but no block");
    // Only GetProperty passes answer as true. The copy is cut to the block's length: with an
    // 8-byte answer and length 4, only the first 4 bytes are written.
    if (answer && status == 0 && !getAnswer_.empty() && block != nullptr) {
        std::memcpy(block, getAnswer_.data(), std::min<std::size_t>(getAnswer_.size(), length));
    }
    return status;
}

XSTATUS FakeDspPlugin::SetProperty(PVOID handleContext, PVOID block, ULONG length) {
    return PropertyCall(Op::SetProperty, handleContext, block, length, setResult_, false);
}

XSTATUS FakeDspPlugin::SaveState() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::SaveState, {}, nullptr, {}, saveResult_});
    return saveResult_;
}

XSTATUS FakeDspPlugin::PrepareGetProperty(PVOID handleContext, PVOID block, ULONG length) {
    return PropertyCall(Op::PrepareGetProperty, handleContext, block, length, prepareResult_, false);
}

XSTATUS FakeDspPlugin::GetProperty(PVOID handleContext, PVOID block, ULONG length) {
    return PropertyCall(Op::GetProperty, handleContext, block, length, getResult_, true);
}

ULONG FakeDspPlugin::GetHandleContextSize() {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::GetHandleContextSize, {}, nullptr, {}, contextSize_});
    return contextSize_;
}

XSTATUS FakeDspPlugin::OpenHandle(PVOID handleContext) {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::OpenHandle, {}, handleContext, {}, openResult_});
    // A null context logs a violation and answers XSTATUS_INVALID_PARAMETER without touching
    // openHandles_.
    if (handleContext == nullptr) {
        ViolationLocked("OpenHandle without a handle context");
        return XSTATUS_INVALID_PARAMETER;
    }
    // A reopen is flagged but, on success, added again, so it then takes two CloseHandle calls to
    // bring OpenHandleCount() back down.
    if (std::find(openHandles_.begin(), openHandles_.end(), handleContext) != openHandles_.end()) {
        ViolationLocked("OpenHandle with a context that is already open");
    }
    // Scans contextSize_ bytes, so the host must pass a zeroed context at least
    // GetHandleContextSize() bytes long. Only the first non-zero byte is reported.
    const auto* bytes = static_cast<const UCHAR*>(handleContext);
    for (ULONG i = 0; i < contextSize_; ++i) {
        if (bytes[i] != 0) {
            ViolationLocked("OpenHandle with a handle context that is not zeroed");
            break;
        }
    }
    // A failed open is logged but not tracked, so a later CloseHandle of that context counts as a
    // violation.
    if (openResult_ == 0) openHandles_.push_back(handleContext);
    return openResult_;
}

void FakeDspPlugin::CloseHandle(PVOID handleContext) {
    std::lock_guard lock(mutex_);
    RecordLocked({Op::CloseHandle, {}, handleContext});
    // Removes only the first matching entry.
    auto open = std::find(openHandles_.begin(), openHandles_.end(), handleContext);
    if (open == openHandles_.end()) {
        ViolationLocked("CloseHandle with a context that is not open");
        return;
    }
    openHandles_.erase(open);
}

void FakeDspPlugin::SetVersion(ULONG version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

void FakeDspPlugin::SetInitResult(XSTATUS status) {
    std::lock_guard lock(mutex_);
    initResult_ = status;
}

void FakeDspPlugin::SetCreateProcessorResult(XSTATUS status) {
    std::lock_guard lock(mutex_);
    createResult_ = status;
}

void FakeDspPlugin::SetPropertyResults(XSTATUS set, XSTATUS prepare, XSTATUS get, XSTATUS save) {
    std::lock_guard lock(mutex_);
    setResult_ = set;
    prepareResult_ = prepare;
    getResult_ = get;
    saveResult_ = save;
}

void FakeDspPlugin::SetHandleContextSize(ULONG size) {
    std::lock_guard lock(mutex_);
    contextSize_ = size;
}

void FakeDspPlugin::SetOpenHandleResult(XSTATUS status) {
    std::lock_guard lock(mutex_);
    openResult_ = status;
}

void FakeDspPlugin::SetGetPropertyAnswer(std::vector<UCHAR> answer) {
    std::lock_guard lock(mutex_);
    getAnswer_ = std::move(answer);
}

bool FakeDspPlugin::HasProcessor() const {
    std::lock_guard lock(mutex_);
    return hasProcessor_;
}

FakeDspPlugin::Processor FakeDspPlugin::CurrentProcessor() const {
    std::lock_guard lock(mutex_);
    return processor_;
}

std::vector<FakeDspPlugin::Call> FakeDspPlugin::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Just the op of each logged call, in the same order, for comparing with an expected sequence.
std::vector<FakeDspPlugin::Op> FakeDspPlugin::Ops() const {
    std::lock_guard lock(mutex_);
    std::vector<Op> ops;
    ops.reserve(calls_.size());
    for (const Call& call : calls_) ops.push_back(call.op);
    return ops;
}

std::size_t FakeDspPlugin::CountOf(Op op) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

// Empties the call log only; violations, open handles and the processor are kept.
void FakeDspPlugin::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::vector<std::string> FakeDspPlugin::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::size_t FakeDspPlugin::OpenHandleCount() const {
    std::lock_guard lock(mutex_);
    return openHandles_.size();
}

// Both helpers expect the caller to hold mutex_.
void FakeDspPlugin::RecordLocked(Call call) { calls_.push_back(std::move(call)); }

void FakeDspPlugin::ViolationLocked(std::string message) { violations_.push_back(std::move(message)); }

// Makes and holds a new instance unless createFails_ is set. In that case the call is logged with
// a null result and the held instance is left as it was. An instance held before is not destroyed;
// it is only no longer held.
DspPluginInterface* FakeDspPluginFactory::CreateInstance(DspPluginHost* host) {
    std::function<void(FakeDspPlugin&)> setup;
    FakeDspPlugin* made = nullptr;
    {
        std::lock_guard lock(mutex_);
        Call call{true, host};
        if (!createFails_) {
            instances_.push_back(std::make_unique<FakeDspPlugin>(host));
            destroyed_.push_back(false);
            made = instances_.back().get();
            held_ = made;
            call.result = made;
            // The setup is copied under the lock and run after the lock is released, so it may
            // call back into the factory (for example Held()) without deadlocking on the
            // non-recursive mutex.
            setup = setup_;
        }
        calls_.push_back(call);
    }
    if (made != nullptr && setup) setup(*made);
    return made;
}

// Destroys whatever held_ points at, regardless of the instance passed, and logs both pointers.
// With nothing held, the call is logged with a null result and nothing is destroyed. Destroy runs
// after the factory lock is released, since it takes the instance's own lock.
void FakeDspPluginFactory::DestroyInstance(DspPluginInterface* instance) {
    FakeDspPlugin* victim;
    {
        std::lock_guard lock(mutex_);
        Call call{false};
        call.argument = instance;
        call.result = held_;
        calls_.push_back(call);
        victim = held_;
        held_ = nullptr;
        // Marks the slot destroyed so that LiveCount() drops; the object itself stays in
        // instances_ for the test to inspect.
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            if (instances_[i].get() == victim) destroyed_[i] = true;
        }
    }
    // The real factory deletes the instance through its deleting destructor.
    if (victim != nullptr) victim->Destroy(DSP_PLUGIN_DESTROY_FREE);
}

void FakeDspPluginFactory::SetCreateFails(bool fails) {
    std::lock_guard lock(mutex_);
    createFails_ = fails;
}

void FakeDspPluginFactory::SetInstanceSetup(std::function<void(FakeDspPlugin&)> setup) {
    std::lock_guard lock(mutex_);
    setup_ = std::move(setup);
}

FakeDspPlugin* FakeDspPluginFactory::Held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<FakeDspPlugin*> FakeDspPluginFactory::Instances() const {
    std::lock_guard lock(mutex_);
    std::vector<FakeDspPlugin*> all;
    for (const auto& instance : instances_) all.push_back(instance.get());
    return all;
}

// A failed create adds no slot, so it never counts here.
std::size_t FakeDspPluginFactory::LiveCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(destroyed_.begin(), destroyed_.end(), false));
}

std::vector<FakeDspPluginFactory::Call> FakeDspPluginFactory::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace contract_fakes
