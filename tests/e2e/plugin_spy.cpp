/*
 * Records every call nembra makes on the DSP plug-in instance and passes each call on unchanged.
 * PluginSpyFilterEntry builds a pass-through filter and puts SpyPnp in front of its PnP dispatch.
 * SpyPnp lets the plug-in query reach the driver below, then swaps the factory it returned for the
 * single global SpyFactory. That factory wraps each instance the real factory makes in a
 * SpyInstance, whose methods append a PluginCall to a shared log. The log, the answer count and
 * the current wrapper share one mutex, and ResetPluginSpy clears all three between machines.
 */
#include "plugin_spy.h"

#include <memory>
#include <mutex>

#include <passthrough_driver.h>

namespace e2e {

namespace {

// Guards g_calls, g_answered and SpyFactory's current wrapper; Wrap sets the factory's real
// pointer without it.
std::mutex g_mutex;
std::vector<PluginCall> g_calls;
// Counts plug-in queries that came back successful with a factory; ClearPluginCalls leaves it
// alone, and only ResetPluginSpy zeroes it.
int g_answered = 0;

// The IRQL is read on the caller's thread, before the lock. The {} leaves unused argument slots
// zero, so a Start record has all ten at zero; CreateProcessor fills all ten.
void Record(PluginOp op, std::initializer_list<ULONG> args = {}, XSTATUS result = 0) {
    PluginCall call{op, KeGetCurrentIrql(), {}, result};
    ULONG* out = call.args;
    for (ULONG a : args) *out++ = a;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(call);
}

// Calls with no result are recorded before they are forwarded, so the log keeps their order of
// entry. Calls that return a status are recorded after, so the record carries the real instance's
// result, which is returned unchanged. GetVersion and GetHandleContextSize are forwarded without a
// record.
class SpyInstance final : public DspPluginInterface {
public:
    explicit SpyInstance(DspPluginInterface* real) : real_(real) {}
    DspPluginInterface* Real() const { return real_; }

    void Destroy(ULONG flags) override {
        Record(PluginOp::Destroy, {flags});
        real_->Destroy(flags);
    }
    ULONG GetVersion() override { return real_->GetVersion(); }
    XSTATUS Init(USHORT vendorId, USHORT productId) override {
        const XSTATUS r = real_->Init(vendorId, productId);
        Record(PluginOp::Init, {vendorId, productId}, r);
        return r;
    }
    void Shutdown() override {
        Record(PluginOp::Shutdown);
        real_->Shutdown();
    }
    XSTATUS CreateProcessor(ULONG devOut, ULONG devIn, ULONG virtIn, ULONG virtOut, ULONG rate, ULONG maxFrames,
                            ULONG formatA, ULONG formatB, LONG typeA, LONG typeB) override {
        const XSTATUS r =
            real_->CreateProcessor(devOut, devIn, virtIn, virtOut, rate, maxFrames, formatA, formatB, typeA, typeB);
        // Signed typeA and typeB are stored by bit pattern, so -1 is logged as 0xFFFFFFFF.
        Record(PluginOp::CreateProcessor,
               {devOut, devIn, virtIn, virtOut, rate, maxFrames, formatA, formatB, static_cast<ULONG>(typeA),
                static_cast<ULONG>(typeB)},
               r);
        return r;
    }
    void DestroyProcessor() override {
        Record(PluginOp::DestroyProcessor);
        real_->DestroyProcessor();
    }
    void Reset() override {
        Record(PluginOp::Reset);
        real_->Reset();
    }
    void Start() override {
        Record(PluginOp::Start);
        real_->Start();
    }
    void ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut, ULONG frames) override {
        Record(PluginOp::CaptureInt32, {frames});
        real_->ProcessCaptureInt32(devIn, appOut, virtOut, frames);
    }
    void ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut, ULONG frames) override {
        Record(PluginOp::PlaybackInt32, {frames});
        real_->ProcessPlaybackInt32(appIn, virtIn, devOut, frames);
    }
    void ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut, ULONG frames) override {
        Record(PluginOp::CaptureFloat, {frames});
        real_->ProcessCaptureFloat(devIn, appOut, virtOut, frames);
    }
    void ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut, ULONG frames) override {
        Record(PluginOp::PlaybackFloat, {frames});
        real_->ProcessPlaybackFloat(appIn, virtIn, devOut, frames);
    }
    XSTATUS SetProperty(PVOID context, PVOID block, ULONG length) override {
        const XSTATUS r = real_->SetProperty(context, block, length);
        Record(PluginOp::SetProperty, {length}, r);
        return r;
    }
    XSTATUS SaveState() override {
        const XSTATUS r = real_->SaveState();
        Record(PluginOp::SaveState, {}, r);
        return r;
    }
    XSTATUS PrepareGetProperty(PVOID context, PVOID block, ULONG length) override {
        const XSTATUS r = real_->PrepareGetProperty(context, block, length);
        Record(PluginOp::PrepareGetProperty, {length}, r);
        return r;
    }
    XSTATUS GetProperty(PVOID context, PVOID block, ULONG length) override {
        const XSTATUS r = real_->GetProperty(context, block, length);
        Record(PluginOp::GetProperty, {length}, r);
        return r;
    }
    ULONG GetHandleContextSize() override { return real_->GetHandleContextSize(); }
    XSTATUS OpenHandle(PVOID context) override {
        const XSTATUS r = real_->OpenHandle(context);
        Record(PluginOp::OpenHandle, {}, r);
        return r;
    }
    void CloseHandle(PVOID context) override {
        Record(PluginOp::CloseHandle);
        real_->CloseHandle(context);
    }

private:
    DspPluginInterface* real_;
};

// Holds at most one wrapper: a second CreateInstance deletes the earlier SpyInstance, but not the
// real instance behind it.
class SpyFactory final : public DspPluginFactory {
public:
    void Wrap(DspPluginFactory* real) { real_ = real; }
    DspPluginInterface* CreateInstance(DspPluginHost* host) override {
        DspPluginInterface* real = real_->CreateInstance(host);
        std::lock_guard<std::mutex> lock(g_mutex);
        // A null from the real factory is returned as null and also drops any earlier wrapper.
        instance_.reset(real != nullptr ? new SpyInstance(real) : nullptr);
        return instance_.get();
    }
    void DestroyInstance(DspPluginInterface* instance) override {
        Record(PluginOp::DestroyInstance);
        // The cast holds only for instances this factory handed out; a null is passed on to the
        // real factory as null.
        SpyInstance* spy = static_cast<SpyInstance*>(instance);
        real_->DestroyInstance(spy != nullptr ? spy->Real() : nullptr);
        std::lock_guard<std::mutex> lock(g_mutex);
        // The wrapper is freed only after the real instance is destroyed, and only if it is the
        // current one, so a stale pointer leaves a newer wrapper in place.
        if (spy == instance_.get()) instance_.reset();
    }
    DspPluginInterface* Real() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return instance_ != nullptr ? instance_->Real() : nullptr;
    }
    // Real() answers null from here until Wrap and CreateInstance run again.
    void Forget() {
        std::lock_guard<std::mutex> lock(g_mutex);
        instance_.reset();
        real_ = nullptr;
    }

private:
    DspPluginFactory* real_ = nullptr;
    std::unique_ptr<SpyInstance> instance_;
};

SpyFactory g_factory;
PDRIVER_DISPATCH g_passThroughPnp = nullptr;

// Every IRP except a plug-in QUERY_INTERFACE goes to the pass-through dispatch saved at driver
// entry.
NTSTATUS SpyPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& query = stack->Parameters.QueryInterface;
    if (stack->MinorFunction != IRP_MN_QUERY_INTERFACE || query.InterfaceType == nullptr ||
        !IsEqualGUID(*query.InterfaceType, GUID_DSP_PLUGIN_INTERFACE)) {
        return g_passThroughPnp(device, irp);
    }
    // Down to the plug-in driver and back; then its factory is swapped for
    // the spy's, which makes the same instance behind a recording wrapper.
    auto* record = reinterpret_cast<DspPluginInterfaceRecord*>(query.Interface);
    PDEVICE_OBJECT lower = static_cast<wdmtest::PassThroughExtension*>(device->DeviceExtension)->lower;
    // Waits for the lower stack so the factory it wrote can be swapped before the IRP goes back
    // up. A failed answer or a null factory is left as it came and is not counted.
    const NTSTATUS status = wdmtest::ForwardAndWait(lower, irp);
    if (NT_SUCCESS(status) && record != nullptr && record->Factory != nullptr) {
        g_factory.Wrap(record->Factory);
        record->Factory = &g_factory;
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_answered;
    }
    // Completes here with the lower driver's status and the Information it set.
    return wdmtest::CompleteIrp(irp, status, irp->IoStatus.Information);
}

}  // namespace

// Indexed by the enum's value, so a new PluginOp needs its name at the same position here.
const char* PluginOpName(PluginOp op) {
    static const char* const kNames[] = {
        "Init",          "Shutdown",     "Destroy",       "CreateProcessor", "DestroyProcessor",   "Reset",
        "Start",         "CaptureInt32", "PlaybackInt32", "CaptureFloat",    "PlaybackFloat",      "SetProperty",
        "SaveState",     "PrepareGetProperty", "GetProperty", "OpenHandle",  "CloseHandle",        "DestroyInstance"};
    return kNames[static_cast<int>(op)];
}

// Builds the pass-through filter first, and only on success saves its PnP dispatch and installs
// SpyPnp. The saved pointer is global, so SpyPnp forwards to the dispatch of the last driver
// object set up.
NTSTATUS PluginSpyFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    const NTSTATUS status = wdmtest::PassThroughEntry(driver, registryPath);
    if (!NT_SUCCESS(status)) return status;
    g_passThroughPnp = driver->MajorFunction[IRP_MJ_PNP];
    driver->MajorFunction[IRP_MJ_PNP] = SpyPnp;
    return STATUS_SUCCESS;
}

std::vector<PluginCall> PluginCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void ClearPluginCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

int PluginQueriesAnswered() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_answered;
}

DspPluginInterface* SpiedInstance() { return g_factory.Real(); }

// Forget takes the lock itself, so it runs before the lock here is taken.
void ResetPluginSpy() {
    g_factory.Forget();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_answered = 0;
}

}  // namespace e2e
