// Builds the USB MIDI function model from an arbitrary configuration block,
// then runs every lookup the MIDI ports make, rebuilds and destroys it.
//
// Input layout:
//   byte 0   flags: bit 0 the audio control interface is required, bit 1 no
//            language IDs, bit 2 every string read fails
//   rest     the configuration block (copied to an exact-size allocation)
//
// String n answers n characters, so names beyond 127 characters are cut.
// Nothing in the block may make the model read or write out of bounds, loop
// without end, give a jack a cable a packet cannot carry or leak pool.
// Seeds (fuzz/corpus/fuzz_midi_function): the configuration blocks of the
// shipped profiles with a MIDI streaming interface.
#include <audio_control_request.h>
#include <midi_function.h>
#include <simkernel.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class StringDevice : public AudioControlRequestInterface {
public:
    StringDevice(bool languages, bool strings) : languages_(languages), strings_(strings) {
        setInterfaceRequestTimeout = 500;
    }

    NTSTATUS GetLanguageIds(USHORT* buffer, ULONG capacity, ULONG* count) override {
        *count = 0;
        if (!languages_ || capacity == 0) return STATUS_UNSUCCESSFUL;
        buffer[0] = 0x0409;
        *count = 1;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetStringDescriptor(UCHAR index, USHORT, PWCHAR buffer, ULONG capacity) override {
        if (index == 0 || capacity <= 1) return STATUS_INVALID_PARAMETER;
        buffer[0] = 0;
        if (!strings_) return STATUS_UNSUCCESSFUL;
        ULONG n = 0;
        for (; n + 1 < capacity && n < index; ++n) buffer[n] = static_cast<WCHAR>(u'a' + n % 26);
        buffer[n] = 0;
        return STATUS_SUCCESS;
    }

private:
    bool languages_;
    bool strings_;
};

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void Exercise(const MidiFunctionController& midi) {
    MidiStreamingInterface* ms = midi.FirstInterface();
    Check(ms != nullptr && midi.Present());
    for (bool in : {true, false}) {
        MidiEndpoint* endpoint = midi.GetMidiEndpoint(in);
        ULONG cables = midi.GetEmbeddedJackCount(in);
        Check(cables <= mididesc::kMaxCables);
        Check(endpoint != nullptr || cables == 0);
        for (ULONG cable = 0; cable <= cables && cable < 256; ++cable) {
            for (bool inJack : {true, false}) {
                for (bool external : {true, false}) {
                    MidiJack* jack = ms->FindJack(inJack, external, static_cast<UCHAR>(cable));
                    Check(jack == nullptr || jack->Cable() == cable);
                }
            }
            if (endpoint != nullptr && cable < cables) {
                (void)ms->FindJackById(endpoint->AssociatedJackIds()[cable]);
            }
        }
        if (endpoint != nullptr) (void)endpoint->GetBytesPerInterval(true);
    }
    for (ULONG i = 0; i < ms->Jacks().Count(); ++i) {
        MidiJack* jack = ms->Jacks()[i];
        Check(jack->HasCable() || jack->Cable() == mididesc::kNoCable);
        Check(ms->FindJackById(jack->JackId()) != nullptr);
        jack->Dump();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    simk::CreateKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    uint8_t flags = data[0];
    size_t length = size - 1;
    // An exact-size copy: any read past the block leaves the allocation.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
    if (length > 0) std::memcpy(block, data + 1, length);

    StringDevice device((flags & 0x2) == 0, (flags & 0x4) == 0);
    MidiFunctionController* midi = NewPoolObject<MidiFunctionController>(kAfObjectTag);
    if (midi != nullptr) {
        bool required = (flags & 0x1) != 0;
        XSTATUS status = midi->Create(block, static_cast<ULONG>(length), &device, required);
        if (status == XSTATUS_SUCCESS) {
            Exercise(*midi);
            // Building again on the same controller gives the same model.
            ULONG jacks = midi->FirstInterface()->Jacks().Count();
            Check(midi->Create(block, static_cast<ULONG>(length), &device, required) == XSTATUS_SUCCESS);
            Check(midi->FirstInterface()->Jacks().Count() == jacks);
            midi->ClearInterfaces();
        } else {
            Check(!midi->Present() && midi->Interfaces().Count() == 0);
        }
        midi->Destroy(kDestroyFree);
    }
    std::free(block);
    // The model frees everything it allocated.
    if (!simk::OutstandingPool().empty()) __builtin_trap();
    return 0;
}
