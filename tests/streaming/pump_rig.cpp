#include "pump_rig.h"

#include <simkernel.h>

#include <algorithm>
#include <vector>

#include "lower_device.h"
#include "plugin_instance.h"

namespace pumprig {

const Shape kShapes[4] = {
    {"2ch/48kHz/FS", false, 48000, 2, 2, 16},
    {"8ch/96kHz/HS", true, 96000, 8, 4, 24},
    {"32ch/192kHz/HS", true, 192000, 32, 4, 24},
    {"64ch/48kHz/HS", true, 48000, 64, 4, 24},
};

namespace {

using usbio_test::Bytes;

constexpr u8 kOutInterface = 1;
constexpr u8 kInInterface = 2;
constexpr u8 kOutEndpoint = 0x01;
constexpr u8 kInEndpoint = 0x82;

// The device: IN packets of the nominal samples of its rate, OUT packets
// taken whole.
class NominalDevice : public usbio_test::ScriptedFunction {
public:
    u32 inBytes = 0;                         // per IN packet
    std::vector<std::uint8_t>* outSink = nullptr;  // where the OUT packets' bytes go, or null

    usbsim::TransferResult Isochronous(std::uint8_t endpointAddress, const usbsim::IsoSlot&, std::uint8_t* data,
                                       std::uint32_t length) override {
        ++isoPackets;
        if ((endpointAddress & 0x80) == 0) {
            if (outSink != nullptr) outSink->insert(outSink->end(), data, data + length);
            return usbsim::TransferResult::Ack(length);
        }
        const u32 n = std::min<u32>(inBytes, length);
        for (u32 i = 0; i < n; ++i) data[i] = static_cast<u8>(i * 37 + isoPackets);
        return usbsim::TransferResult::Ack(n);
    }
};

// wMaxPacketSize for a packet of `bytes` (high speed: up to three
// transactions of at most 1024 bytes).
u16 MaxPacketField(u32 bytes, bool highSpeed) {
    if (!highSpeed || bytes <= 1024) return static_cast<u16>(bytes);
    const u32 transactions = (bytes + 1023) / 1024;
    const u32 size = (bytes + transactions - 1) / transactions;
    return static_cast<u16>(((transactions - 1) << 11) | size);
}

u32 FieldBytes(u16 field, bool highSpeed) {
    const u32 size = field & 0x7FF;
    return highSpeed ? size * (1 + ((field >> 11) & 3)) : size;
}

}  // namespace

// The DSP mixer plug-in's factory as its device answers it: one instance.
class PumpRig::MixerFactory final : public DspPluginFactory {
public:
    DspPluginInterface* CreateInstance(DspPluginHost* host) override {
        instance_ = dspmixer::DspPluginInstance::Create(host);
        return instance_;
    }
    void DestroyInstance(DspPluginInterface*) override {
        if (instance_ != nullptr) instance_->Destroy(DSP_PLUGIN_DESTROY_FREE);
        instance_ = nullptr;
    }

private:
    dspmixer::DspPluginInstance* instance_ = nullptr;
};

PumpRig::PumpRig() = default;

PumpRig::PumpRig(PumpRig* machine) : machine_(machine) {}

PumpRig::~PumpRig() { Stop(); }

std::string PumpRig::Start(const Shape& shape, bool withMixer) {
    shape_ = shape;
    if (machine_ == nullptr) {
        SetUp();
    } else {
        driver = machine_->driver;
    }
    started_ = true;
    KeInitializeSpinLock(&driverLock_);
    KeInitializeMutex(&driverMutex_, 0);

    const u32 frameSize = shape.channels * shape.subslot;
    const u32 packetsPerMs = shape.highSpeed ? 8 : 1;
    const u32 nominal = shape.rate / 1000 / packetsPerMs;
    // The largest packet the engine sends at this rate (120 %), within what
    // one bus interval carries.
    const u32 m = packetsPerMs * 1000;
    const u32 maxSamples = (m + (shape.rate * 120 + 99) / 100 - 1) / m;
    const u32 ceiling = shape.highSpeed ? 3 * 1024 : 1023;
    const u32 bytes = std::min(maxSamples * frameSize, ceiling / frameSize * frameSize);
    const u16 field = MaxPacketField(bytes, shape.highSpeed);

    auto model = std::make_shared<NominalDevice>();
    model->speed = shape.highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
    model->inBytes = nominal * frameSize;
    model->configurations.clear();
    model->configurations.push_back(usbio_test::Configuration({
        usbio_test::InterfaceDesc(0, 0, 0, 0x01, 0x01),
        usbio_test::InterfaceDesc(kOutInterface, 0, 0, 0x01, 0x02),
        usbio_test::InterfaceDesc(kOutInterface, 1, 1, 0x01, 0x02),
        usbio_test::EndpointDesc(kOutEndpoint, 0x05, field, 1),
        usbio_test::InterfaceDesc(kInInterface, 0, 0, 0x01, 0x02),
        usbio_test::InterfaceDesc(kInInterface, 1, 1, 0x01, 0x02),
        usbio_test::EndpointDesc(kInEndpoint, 0x05, field, 1),
    }));
    function = model;
    if (machine_ == nullptr) {
        ConnectFunction(function);
    } else {
        // The fixture's connection, on the shared machine's controller.
        port = &machine_->hc->Connect(function);
        PDEVICE_OBJECT lower = nullptr;
        if (IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo) != STATUS_SUCCESS) return "device";
        lower = IoAttachDeviceToDeviceStack(fdo, port->Pdo());
        if (lower == nullptr) return "attach";
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        device = NewPoolObject<UsbDevice>(pooltag::kGeneral);
        if (device == nullptr) return "device object";
        device->lowerDeviceObject = lower;
        device->physicalDeviceObject = port->Pdo();
        configuration = new UsbConfiguration();
    }
    if (configuration == nullptr || configuration->Parse(this->device, 0) != STATUS_SUCCESS ||
        configuration->SelectConfiguration(this->device) != STATUS_SUCCESS) {
        return "configuration";
    }
    if (QueryLowerInterface(*this->device, USB_BUS_INTERFACE_USBDI_GUID,
                            reinterpret_cast<PINTERFACE>(&this->device->busInterface), 3,
                            sizeof(USB_BUS_INTERFACE_USBDI_V3)) != STATUS_SUCCESS) {
        return "bus interface";
    }
    this->device->busInterfaceHeld = 1;

    engine_ = std::make_unique<StreamingEngine>(this);
    engine_->idleStopDelay = 3000;
    out_ = AddStream(kIsoStreamOut, kOutEndpoint, FieldBytes(field, shape.highSpeed));
    in_ = AddStream(kIsoStreamIn, kInEndpoint, FieldBytes(field, shape.highSpeed));
    if (in_ == nullptr || out_ == nullptr) return "streams";

    if (withMixer) {
        factory_ = std::make_unique<MixerFactory>();
        binding_ = std::make_unique<DspPluginBinding>();
        binding_->host.SetPhysicalDevice(port->Pdo());
        const XSTATUS status = binding_->BindInstance(factory_.get(), 0x7A11, 0x0A26);
        if (status != XSTATUS_SUCCESS) return "mixer bind";
        engine_->plugin = binding_.get();
    }

    engine_->SetStreamingMode(2);
    if (engine_->state == kEngineInactive && engine_->ActivateStreaming(shape.rate) != 0) return "activation";
    simk::AdvanceMs(500);
    if (engine_->monitor.state != kMonitorRunning) return "start monitor";
    if (in_->attached == 0 || out_->attached == 0) return "attachment";
    // Let the first periods settle the request lists.
    for (int i = 0; i < 20; ++i) Period();
    return {};
}

AudioIsoStream* PumpRig::AddStream(u32 type, u8 address, u32 bytesPerInterval) {
    const u32 interval = shape_.highSpeed ? 1 : 8;
    IsoEndpointRecord r{address, 0, 1, 0, interval, bytesPerInterval};
    StreamLayout layout{};
    layout.interfaceNumber = 1;
    layout.secondInterfaceNumber = 1;
    layout.frameSize = shape_.channels * shape_.subslot;
    layout.sampleFormatCode = shape_.bits;
    layout.subslotSize = shape_.subslot;
    layout.bitResolution = shape_.bits;
    u64 id = 0;
    if (engine_->CreateIsoStream(type, r, &layout, &id) != 0) return nullptr;
    AudioIsoStream* s = engine_->FindStream(id);
    if (s == nullptr) return nullptr;
    for (u32 c = 0; c < shape_.channels; ++c) {
        ChannelIdentity identity{c, c * shape_.subslot, shape_.bits, shape_.bits, 1, 0};
        if (s->group.AddNewChannel(engine_.get(), type != kIsoStreamOut, false, identity, nullptr) != 0) return nullptr;
    }
    return s;
}

void PumpRig::Stop() {
    if (!started_) return;
    started_ = false;
    if (engine_ != nullptr) {
        engine_->StopStreaming();
        engine_->plugin = nullptr;
    }
    if (binding_ != nullptr) binding_->Unbind();
    engine_.reset();
    binding_.reset();
    factory_.reset();
    if (device != nullptr && device->busInterfaceHeld != 0 && device->busInterface.InterfaceDereference != nullptr) {
        device->busInterface.InterfaceDereference(device->busInterface.BusContext);
    }
    if (machine_ == nullptr) {
        TearDown();
        return;
    }
    // The fixture's tear-down of what this rig added to the shared machine.
    simk::RunUntilIdle();
    delete configuration;
    configuration = nullptr;
    if (device != nullptr) device->Destroy(kDestroyFree);
    device = nullptr;
    if (fdo != nullptr) {
        IoDetachDevice(simk::AttachedTo(fdo));
        IoDeleteDevice(fdo);
        fdo = nullptr;
    }
    driver = nullptr;
}

void PumpRig::KeepOutPackets(std::vector<std::uint8_t>* sink) {
    if (function != nullptr) static_cast<NominalDevice*>(function.get())->outSink = sink;
}

void PumpRig::PreparePeriod() {
    // The pump runs only for a streaming engine: held in the activated
    // state, completions queue their requests and return.
    const u32 state = engine_->state;
    engine_->state = kEngineActivated;
    simk::AdvanceMs(1);
    engine_->state = state;
}

void PumpRig::RunPump() {
    KIRQL irql;
    KeAcquireSpinLock(&driverLock_, &irql);
    engine_->ProcessStreamingCycle();
    KeReleaseSpinLock(&driverLock_, irql);
}

XSTATUS PumpRig::ActivateStreamFormats() {
    for (u8 i : {kOutInterface, kInInterface}) {
        if (configuration->PrepareSelectInterface(i, 1) != STATUS_SUCCESS) return XSTATUS_INTERNAL_ERROR;
        if (configuration->SubmitSelectInterface(device, 500, nullptr) != STATUS_SUCCESS) return XSTATUS_INTERNAL_ERROR;
    }
    return 0;
}

void PumpRig::DeactivateStreamFormats() {
    if (!port->Connected()) return;
    for (u8 i : {kOutInterface, kInInterface}) {
        if (configuration->PrepareSelectInterface(i, 0) == STATUS_SUCCESS) {
            configuration->SubmitSelectInterface(device, 500, nullptr);
        }
    }
}

void PumpRig::LockDriver() { KeWaitForSingleObject(&driverMutex_, Executive, KernelMode, FALSE, nullptr); }

void PumpRig::UnlockDriver() { KeReleaseMutex(&driverMutex_, FALSE); }

bool PumpRig::TryLockDriver(u32 timeoutMs) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    return KeWaitForSingleObject(&driverMutex_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

}  // namespace pumprig
