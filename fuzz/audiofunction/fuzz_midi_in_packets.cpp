// Bulk IN transfers from a MIDI device, arbitrary bytes, through the IN side
// of a MIDI pipe into started kernel-streaming MIDI streams: the pipe splits
// them into event packets, the ports' streams decode them and hand one
// message per buffer to a kernel-streaming side that lends few and small
// buffers. Both flow-control settings, rings from one byte up, up to 16
// ports with up to 3 streams each, streams stopped and started in between.
//
// A transfer that flow control holds back waits, as the pipe's held request
// does, and the transfers after it queue behind it until a kick (buffers
// lent, every stream delivers) lets it go on.
//
// Findings: a crash or sanitizer report, a loop without end (libFuzzer's
// timeout), pool left behind, a buffer given back that is not one message
// (empty, longer than lent, a real-time byte not alone, an undefined byte),
// and any delivered byte stream that, encoded again as the OUT side does,
// gives an event packet with an invalid code index number, the wrong cable
// or stray bytes after those its code index number carries.
//
// Input layout:
//   byte 0     bit 0 flow control, bits 1-2 streams per port (0 to 3)
//   byte 1     input ring size: 1 + (byte & 0x3F)
//   byte 2     message ring size: 1 + (byte & 0x3F)
//   bytes 3-4  the cables that have a port (bit c, little-endian)
//   then steps, by the top two bits of their first byte:
//     00, 01   a transfer of (byte & 0x7F) bytes (at most 64) that follow
//     10       lend (1 + (byte >> 3 & 7)) buffers of (1 + (byte & 7)) bytes to
//              every stream (8: as many as they ask for), then kick
//     11       stop or start stream (byte & 0x3F) (modulo the streams)
#include <midi_port.h>
#include <simkernel.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

// The ports' and streams' object ids; the driver takes them from its
// streaming core.
u64 NewObjectId() {
    static u64 next = 0;
    return ++next;
}

namespace {

constexpr u32 kMaxPacketSize = 64;
constexpr std::size_t kMaxInput = 8192;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

bool IsRealTime(UCHAR b) { return b >= 0xF8; }
bool IsUndefined(UCHAR b) { return b == 0xF4 || b == 0xF5 || b == 0xF9 || b == 0xFD; }

// What the kernel-streaming side of one stream sees.
struct PinState {
    UCHAR cable = 0;
    ULONG available = 0;  // buffers it will still lend
    ULONG bufferSize = 1;
    KsStreamBuffer* lent = nullptr;
    std::vector<UCHAR> lentData;
    // The delivered bytes encoded again, as the OUT side would.
    std::vector<UCHAR> input = std::vector<UCHAR>(4096);
    std::vector<UCHAR> message = std::vector<UCHAR>(64);
    UsbMidiEventCoder encoder;
    KsStreamBuffer buffer{};
};

class FuzzCallback final : public KsCallbackInterface {
public:
    explicit FuzzCallback(std::vector<PinState>& pins) : pins_(pins) {}

    ULONG GetVersion() override { return 0; }
    NTSTATUS Reserved1() override { return 0; }
    void SetDiagnosticLevel(ULONG) override {}
    NTSTATUS Reserved3() override { return 0; }
    NTSTATUS CreateFilter(KsFilter**, ULONG64, const KsFilterBlob*) override { return STATUS_UNSUCCESSFUL; }
    void DestroyFilter(KsFilter*) override {}
    void NotifyVolumeChange(KsFilter*) override {}
    void NotifyMuteChange(KsFilter*) override {}
    void NotifyJackChange(KsFilter*) override {}
    void Reserved11(ULONG) override {}

    KsStreamBuffer* GetBuffer(KsPin* pin) override {
        PinState& p = Pin(pin);
        if (p.lent != nullptr || p.available == 0) return nullptr;
        p.available--;
        p.lentData.assign(p.bufferSize, 0xEE);
        p.buffer = KsStreamBuffer{};
        p.buffer.Data = p.lentData.data();
        p.buffer.Size = p.bufferSize;
        p.lent = &p.buffer;
        return p.lent;
    }

    void ReleaseBuffer(KsPin* pin, KsStreamBuffer* buffer) override {
        PinState& p = Pin(pin);
        Check(buffer != nullptr && buffer == p.lent);
        p.lent = nullptr;
        Check(buffer->BytesUsed <= buffer->Size);
        if (buffer->BytesUsed == 0) return;  // given back unused (stop)
        const UCHAR* data = buffer->Data;
        const ULONG n = buffer->BytesUsed;
        for (ULONG i = 0; i < n; ++i) {
            Check(!IsUndefined(data[i]));
            // A real-time byte travels alone.
            Check(!IsRealTime(data[i]) || n == 1);
        }
        Check(p.encoder.WriteInput(data, n) == n);
        UCHAR packet[4];
        while (p.encoder.EncodePacket(packet)) {
            Check(packet[0] >> 4 == p.cable);
            const UCHAR count = UsbMidiCinByteCount(packet[0] & 0xF);
            Check(count != 0);
            for (UCHAR k = count; k < 3; ++k) Check(packet[1 + k] == 0);
        }
    }

private:
    PinState& Pin(KsPin* pin) {
        const auto index = reinterpret_cast<std::uintptr_t>(pin) - 1;
        Check(index < pins_.size());
        return pins_[index];
    }

    std::vector<PinState>& pins_;
};

struct Transfer {
    std::vector<UCHAR> bytes;
    u32 offset = 0;
};

class Run {
public:
    Run(const uint8_t* data, size_t size) : data_(data), size_(size), callback_(pins_) {}

    void Go() {
        if (size_ < 5) return;
        MidiPortSettings settings;
        settings.flowControl = data_[0] & 1;
        const ULONG streamsPerPort = (data_[0] >> 1) & 3;
        settings.parserInputSize = 1 + (data_[1] & 0x3F);
        settings.parserOutputSize = 1 + (data_[2] & 0x3F);
        const u32 cables = data_[3] | data_[4] << 8;
        at_ = 5;

        UsbDevice usb;
        MidiPortList list;
        list.Bind(&usb, nullptr, nullptr, nullptr, settings);
        u64 pipeId = 0;
        Check(list.CreatePipe(&pipeId, true, 0x81, kMaxPacketSize) == XSTATUS_SUCCESS);
        MidiPipe* pipe = list.FindPipe(pipeId);
        Check(pipe != nullptr);
        std::vector<MidiPort*> ports;
        for (u32 c = 0; c < kMidiCableCount; ++c) {
            if ((cables & (1u << c)) == 0) continue;
            MidiPortConfig config{};
            config.portNumber = c;
            config.cable = static_cast<u8>(c);
            config.sharingAllowed = 1;
            u64 portId = 0;
            Check(list.CreatePort(config, pipeId, &portId) == XSTATUS_SUCCESS);
            ports.push_back(list.FindPort(portId));
        }
        MidiHostLink host;
        list.AttachHost(&host, &callback_);

        // The pins first: the streams keep pointers into them.
        pins_.resize(ports.size() * streamsPerPort);
        std::vector<KsMidiStream*> streams;
        for (std::size_t i = 0; i < pins_.size(); ++i) {
            MidiPort* port = ports[i / streamsPerPort];
            PinState& pin = pins_[i];
            pin.cable = port->config.cable;
            pin.encoder.Init(pin.cable, pin.input.data(), static_cast<ULONG>(pin.input.size()), pin.message.data(),
                             static_cast<ULONG>(pin.message.size()));
            void* memory = AllocateZeroedPool(NonPagedPoolNx, sizeof(KsMidiStream), pooltag::kGeneral);
            Check(memory != nullptr);
            auto* stream = new (memory)
                KsMidiStream(&list, true, &callback_, reinterpret_cast<KsPin*>(static_cast<std::uintptr_t>(i + 1)));
            Check(stream->AllocateBuffers(port) == XSTATUS_SUCCESS);
            KIRQL irql;
            KeAcquireSpinLock(&list.lock, &irql);
            host.streams.Append(stream);
            Check(stream->Attach() == XSTATUS_SUCCESS);
            KeReleaseSpinLock(&list.lock, irql);
            streams.push_back(stream);
        }

        while (at_ < size_) {
            const UCHAR step = data_[at_++];
            KIRQL irql;
            KeAcquireSpinLock(&list.lock, &irql);
            switch (step >> 6) {
                case 0:
                case 1: {
                    Transfer t;
                    std::size_t n = step & 0x7F;
                    if (n > kMaxPacketSize) n = kMaxPacketSize;
                    if (n > size_ - at_) n = size_ - at_;
                    t.bytes.assign(data_ + at_, data_ + at_ + n);
                    at_ += n;
                    queue_.push_back(std::move(t));
                    Drain(pipe);
                    break;
                }
                case 2:
                    for (PinState& p : pins_) {
                        // Lending without end: delivery must still end.
                        p.available = ((step >> 3) & 7) == 7 ? ~0u : 1 + ((step >> 3) & 7);
                        p.bufferSize = 1 + (step & 7);
                    }
                    // A kick: every stream delivers, then the held transfer
                    // goes on.
                    for (KsMidiStream* s : streams) {
                        if (s->attached != 0) s->DeliverInput();
                    }
                    Drain(pipe);
                    break;
                default:
                    if (!streams.empty()) {
                        KsMidiStream* s = streams[(step & 0x3F) % streams.size()];
                        if (s->attached != 0) {
                            s->Unlink();
                            s->ReturnBuffer();
                        } else {
                            Check(s->Attach() == XSTATUS_SUCCESS);
                        }
                    }
                    break;
            }
            KeReleaseSpinLock(&list.lock, irql);
        }

        for (KsMidiStream* s : streams) {
            KIRQL irql;
            KeAcquireSpinLock(&list.lock, &irql);
            s->Unlink();
            s->ReturnBuffer();
            host.streams.Remove(s);
            KeReleaseSpinLock(&list.lock, irql);
            s->~KsMidiStream();
            ExFreePoolWithTag(s, pooltag::kGeneral);
        }
        list.DetachHost(&host);
    }

private:
    // The queued transfers in order until one is held back.
    void Drain(MidiPipe* pipe) {
        while (!queue_.empty()) {
            Transfer& t = queue_.front();
            const u32 length = static_cast<u32>(t.bytes.size());
            const u32 stop = pipe->ParseInData(t.bytes.data(), length, t.offset);
            // All of it, or a whole packet from where it went on.
            Check(stop == length || (stop >= t.offset && stop < length && (stop - t.offset) % 4 == 0));
            if (stop < length) {
                // Only flow control holds a transfer back.
                Check(pipe->owner->Settings().flowControl != 0);
                t.offset = stop;
                return;
            }
            queue_.pop_front();
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<PinState> pins_;
    FuzzCallback callback_;
    std::deque<Transfer> queue_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    simk::CreateKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    Run(data, size).Go();
    // Every ring, port, pipe and stream is freed.
    if (!simk::OutstandingPool().empty()) __builtin_trap();
    return 0;
}
