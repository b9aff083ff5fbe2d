// A streaming engine in steady state on the simulated USB stack, for
// measuring and checking whole pump periods: a high- or full-speed device
// with one isochronous OUT and one IN data stream (the IN stream clocks the
// OUT stream), N channels, and optionally the DSP mixer plug-in bound at
// its default routing.
//
// The device answers every IN packet with the nominal samples of its rate
// and takes every OUT packet. Once the streams have attached, a period is
// driven as the engine drives it: the bus time moves one millisecond, the
// completions queue their requests for the pump, and the engine's own pump
// entry point (ProcessStreamingCycle, under the driver spin lock) moves the
// period: IN packets through the capture movers and the plug-in, the clients'
// steps, the plug-in's playback processing and the playback movers into the
// OUT packets, and the two requests back to the bus. PreparePeriod and
// RunPump split the two, so a benchmark can time the pump alone; while the
// bus time moves for PreparePeriod the completions find the pump held and
// only queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "streaming_engine.h"
#include "usbio_support.h"

namespace pumprig {

struct Shape {
    const char* name;
    bool highSpeed;
    u32 rate;
    u32 channels;
    u32 subslot;  // bytes per sample slot
    u32 bits;
};

// 2 ch / 48 kHz full speed, 8 ch / 96 kHz, 32 ch / 192 kHz and 64 ch /
// 48 kHz high speed.
extern const Shape kShapes[4];

class PumpRig : public usbio_test::UsbIoFixture, public StreamingDeviceLink {
public:
    PumpRig();
    // A further device on the machine of `machine` (started before this rig
    // and stopped after it): its own port on that machine's host controller,
    // its own engine and driver lock.
    explicit PumpRig(PumpRig* machine);
    ~PumpRig() override;

    // Plugs the device, creates the streams and channels, binds the DSP mixer
    // when asked, activates streaming in always-on mode and runs until both
    // data streams feed the pump. Empty on success, else what went wrong.
    std::string Start(const Shape& shape, bool withMixer);
    // Stops streaming, releases the plug-in and the machine.
    void Stop();

    // One millisecond of bus time with the pump held: the period's IN and
    // OUT requests complete and wait for the pump.
    void PreparePeriod();
    // The engine's pump entry point once, under the driver spin lock.
    void RunPump();
    // PreparePeriod, then RunPump.
    void Period() {
        PreparePeriod();
        RunPump();
    }

    // The device appends the bytes of every OUT packet it takes to *sink
    // from now on (null: it keeps none).
    void KeepOutPackets(std::vector<std::uint8_t>* sink);

    StreamingEngine* Engine() { return engine_.get(); }
    AudioIsoStream* In() { return in_; }
    AudioIsoStream* Out() { return out_; }
    bool MixerBound() const { return binding_ != nullptr && binding_->Bound(); }

    // ---- StreamingDeviceLink ----
    PDEVICE_OBJECT StreamingWorkDevice() override { return fdo; }
    UsbDevice* StreamingUsbDevice() override { return device; }
    UsbConfiguration* StreamingConfiguration() override { return configuration; }
    bool StreamingHighSpeed() override { return shape_.highSpeed; }
    bool StreamingClass20() override { return true; }
    bool HasEffectiveStreamFormat() override { return true; }
    bool StreamingDsdMode() override { return false; }
    u32 StreamingBufferDepth() override { return 10; }
    XSTATUS ActivateStreamFormats() override;
    void DeactivateStreamFormats() override;
    void NotifyHandles(u32, u32, bool) override {}
    void LockDriver() override;
    void UnlockDriver() override;
    bool TryLockDriver(u32 timeoutMs) override;
    PKSPIN_LOCK DriverSpinLock() override { return &driverLock_; }

protected:
    void TestBody() override {}

private:
    class MixerFactory;
    AudioIsoStream* AddStream(u32 type, u8 address, u32 bytesPerInterval);

    Shape shape_{};
    PumpRig* machine_ = nullptr;  // the rig whose machine this one shares, or null
    bool started_ = false;
    std::unique_ptr<StreamingEngine> engine_;
    std::unique_ptr<DspPluginBinding> binding_;
    std::unique_ptr<MixerFactory> factory_;
    AudioIsoStream* in_ = nullptr;
    AudioIsoStream* out_ = nullptr;
    KSPIN_LOCK driverLock_{};
    KMUTEX driverMutex_{};
};

}  // namespace pumprig
