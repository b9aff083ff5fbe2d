// DspPluginInstance: processor life cycle, processing entries, property calls
// and per-handle meter subscriptions.
#include "plugin_instance.h"

namespace dspmixer {
namespace {

// Only these four values count as integer formats; the float format is tested separately in
// CreateProcessor.
bool IsIntegerFormat(ULONG format) { return format == 8 || format == 16 || format == 24 || format == 32; }

}  // namespace

// Nothing is saved or stopped here: a running processor is deleted outright, and so are any
// detached gains. Only DestroyProcessor saves state.
DspPluginInstance::~DspPluginInstance() {
    delete processor_;  // without saving
    processor_ = nullptr;
    delete detached_;
    detached_ = nullptr;
    host_ = nullptr;
}

// With DSP_PLUGIN_DESTROY_FREE the memory goes back to the kTagPlugin pool through operator
// delete; otherwise only the destructor runs, in place.
void DspPluginInstance::Destroy(ULONG flags) {
    if (flags & DSP_PLUGIN_DESTROY_FREE)
        delete this;
    else
        this->~DspPluginInstance();
}

XSTATUS DspPluginInstance::CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG virtualInChannels,
                                           ULONG virtualOutChannels, ULONG sampleRate, ULONG maxFrames,
                                           ULONG formatA, ULONG formatB, LONG typeA, LONG typeB) {
    // Both formats must be of one kind. For example, formats 24 and 16 with typeA and typeB both
    // INT32 pass, but format 24 paired with DSP_PLUGIN_FORMAT_FLOAT gives
    // XSTATUS_FORMAT_NOT_SUPPORTED, as do differing types.
    const bool bothInteger = IsIntegerFormat(formatA) && IsIntegerFormat(formatB);
    const bool bothFloat = formatA == DSP_PLUGIN_FORMAT_FLOAT && formatB == DSP_PLUGIN_FORMAT_FLOAT;
    if (!(bothInteger || bothFloat) || typeA != typeB) return XSTATUS_FORMAT_NOT_SUPPORTED;
    // This runs after the format check, so a matching but unknown type gives
    // XSTATUS_INVALID_PARAMETER rather than a format error.
    if (typeA != DSP_PLUGIN_TYPE_INT32 && typeA != DSP_PLUGIN_TYPE_FLOAT) return XSTATUS_INVALID_PARAMETER;

    // A processor still present would be lost: stop it (saving its gains)
    // first.
    DestroyProcessor();

    MixerProcessor* p = nullptr;
    // Both processor kinds get the instance's clients_, so meter subscriptions outlive each
    // processor.
    if (typeA == DSP_PLUGIN_TYPE_INT32)
        p = MixerProcessorInt32::Create(&clients_, host_);
    else
        p = MixerProcessorFloat::Create(&clients_, host_);
    if (p == nullptr) return XSTATUS_NO_MEMORY;

    // If Init fails, the new processor is deleted and processor_ stays null, while detached_ is
    // kept for the next CreateProcessor.
    const XSTATUS status =
        p->Init(deviceOutChannels, deviceInChannels, virtualInChannels, virtualOutChannels, sampleRate, maxFrames);
    if (status != 0) {
        delete p;  // no Stop: nothing to save
        return status;
    }
    processor_ = p;
    // Gains stored while no processor ran pass to the new processor and are then freed, so
    // detached_ is never held next to a live processor.
    if (detached_ != nullptr) {
        processor_->AdoptGains(detached_);
        delete detached_;
        detached_ = nullptr;
    }
    return 0;
}

void DspPluginInstance::DestroyProcessor() {
    MixerProcessor* p = processor_;
    if (p == nullptr) return;
    // processor_ is null from here on, so the process entries do nothing and property calls take
    // the no-processor paths.
    processor_ = nullptr;
    // Saving runs while the processor still holds its gains, before they are detached.
    p->SaveState();
    // Keep the gains, so a gain set before the next processor exists can be
    // mapped and stored.
    DetachedGains* gains = p->DetachGains();
    // A null DetachGains result keeps the gains detached by an earlier processor instead of
    // discarding them.
    if (gains != nullptr) {
        delete detached_;
        detached_ = gains;
    }
    // Stop comes only after saving and detaching, just before the processor is freed.
    p->Stop();
    delete p;
}

void DspPluginInstance::Reset() {
    if (processor_ != nullptr) processor_->Reset();
}

void DspPluginInstance::Start() {
    if (processor_ != nullptr) processor_->Start();
}

void DspPluginInstance::ProcessCaptureInt32(LONG* const* devIn, LONG* const* appOut, LONG* const* virtOut,
                                            ULONG frames) {
    // The Type check makes the static_cast valid. A call with the wrong sample type, or with no
    // processor, leaves the buffers untouched.
    if (processor_ != nullptr && processor_->Type() == SampleType::Int32)
        static_cast<MixerProcessorInt32*>(processor_)->ProcessCapture(devIn, appOut, virtOut, frames);
}

void DspPluginInstance::ProcessPlaybackInt32(LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut,
                                             ULONG frames) {
    if (processor_ != nullptr && processor_->Type() == SampleType::Int32)
        static_cast<MixerProcessorInt32*>(processor_)->ProcessPlayback(appIn, virtIn, devOut, frames);
}

void DspPluginInstance::ProcessCaptureFloat(float* const* devIn, float* const* appOut, float* const* virtOut,
                                            ULONG frames) {
    if (processor_ != nullptr && processor_->Type() == SampleType::Float)
        static_cast<MixerProcessorFloat*>(processor_)->ProcessCapture(devIn, appOut, virtOut, frames);
}

void DspPluginInstance::ProcessPlaybackFloat(float* const* appIn, float* const* virtIn, float* const* devOut,
                                             ULONG frames) {
    if (processor_ != nullptr && processor_->Type() == SampleType::Float)
        static_cast<MixerProcessorFloat*>(processor_)->ProcessPlayback(appIn, virtIn, devOut, frames);
}

void DspPluginInstance::SetPropertyWithoutProcessor(PVOID handleContext, PVOID block, ULONG length) {
    // Blocks are read as a 4-byte magic at offset 0 and a 4-byte id at offset 4. Null pointers and
    // blocks shorter than DSP_MIXER_PAYLOAD_OFFSET are dropped without a status.
    if (handleContext == nullptr || block == nullptr || length < DSP_MIXER_PAYLOAD_OFFSET) return;
    const std::uint8_t* b = static_cast<const std::uint8_t*>(block);
    std::uint32_t magic = 0;
    std::uint32_t id = 0;
    // The fields are copied out with memcpy, so the block needs no alignment.
    __builtin_memcpy(&magic, b, 4);
    __builtin_memcpy(&id, b + 4, 4);
    if (magic != DSP_MIXER_MAGIC) return;
    // A meter-enable value sits at offset 8, so it needs 12 bytes. A shorter meter-enable block
    // goes to the else branch like any other id.
    if (id == DSP_MIXER_PROPERTY_METER_ENABLE && length >= 12) {
        std::uint32_t value = 0;
        __builtin_memcpy(&value, b + 8, 4);
        // The handle's one-byte context is the subscription flag, and Update sets or clears it and
        // keeps the subscribed-handle count.
        clients_.Update(static_cast<UCHAR*>(handleContext), value != 0);
    } else if (detached_ != nullptr) {
        // With neither a processor nor detached gains, any other property is dropped.
        detached_->SetProperty(b, length);  // stored by the SaveState that follows
    }
}

XSTATUS DspPluginInstance::SetProperty(PVOID handleContext, PVOID block, ULONG length) {
    // A live processor receives every property, meter enable included, and its status is returned.
    // Without one, the result is always 0.
    if (processor_ != nullptr) return processor_->SetProperty(handleContext, block, length);
    SetPropertyWithoutProcessor(handleContext, block, length);
    return 0;
}

XSTATUS DspPluginInstance::SaveState() {
    if (processor_ != nullptr) return processor_->SaveState();
    // With no processor, the detached gains are saved through the host. If neither exists, nothing
    // is saved and 0 is returned.
    if (detached_ != nullptr && host_ != nullptr) return detached_->SaveState(host_);
    return 0;
}

XSTATUS DspPluginInstance::GetProperty(PVOID handleContext, PVOID block, ULONG length) {
    // Without a processor the call succeeds and the caller's block keeps whatever it held.
    if (processor_ == nullptr) return 0;  // block left as it was
    return processor_->GetProperty(handleContext, block, length);
}

XSTATUS DspPluginInstance::OpenHandle(PVOID handleContext) {
    // Opening only rejects a null context; a handle counts as subscribed only after a meter-enable
    // property.
    return handleContext == nullptr ? XSTATUS_INVALID_PARAMETER : 0;
}

void DspPluginInstance::CloseHandle(PVOID handleContext) {
    // Closing clears the handle's subscription, so a handle that enabled meters drops out of the
    // count.
    if (handleContext != nullptr) clients_.Update(static_cast<UCHAR*>(handleContext), false);
}

}  // namespace dspmixer
