// Each side of the contracts as kernel code builds it (no exceptions, no
// RTTI, hidden visibility), for tests that call across the table of virtual
// operations between that code and test code built the ordinary way, as the
// drivers and the tests' fakes meet at run time.
#pragma once

#include "dsp_plugin.h"
#include "ks_host_interface.h"

namespace kernel_side {

// One recorded call: the operation's position in its class (0 = the first
// operation declared) and its arguments widened to 64 bits.
struct Record {
    int op;
    ULONG64 args[10];
};

struct Log {
    static constexpr int kCapacity = 32;
    Record records[kCapacity];
    int count;
};

// A KsHostInterface that records every call into `log` and answers 0 (and
// GetVersion KS_HOST_INTERFACE_VERSION; out values are 1000 + op).
KsHostInterface* MakeRecordingKsHost(Log* log);
void FreeRecordingKsHost(KsHostInterface* host);

// A DspPluginFactory whose instances record every call into `log`; the
// factory's own calls record as op 100 (CreateInstance) and 101
// (DestroyInstance).
DspPluginFactory* MakeRecordingDspFactory(Log* log);
void FreeRecordingDspFactory(DspPluginFactory* factory);

// Calls every KsCallbackInterface operation once, in declaration order, with
// arguments a test can recognise. `pin` is a pin with one frame of at least
// 4 bytes queued; the borrowed buffer's first 4 bytes are written with
// 0x11 0x22 0x33 0x44 and released with BytesUsed 4. Returns the filter
// handle CreateFilter wrote (null when it failed).
KsFilter* CallEveryKsCallbackOperation(KsCallbackInterface* callback, KsPin* pin, const KsFilterBlob* blob);

// Calls every DspPluginHost operation: SetValue("KernelValue", 4 bytes
// 0xA1B2C3D4 little-endian), then GetValue of it into an 8-byte buffer.
// Returns the value read back (0 when a call failed) and the count read.
ULONG CallEveryDspHostOperation(DspPluginHost* host, ULONG* lengthRead);

// Calls the DspPluginInterface operations as the host does for one bind and
// one stream run: GetVersion, Init(0x1234, 0x5678), GetHandleContextSize,
// OpenHandle, CreateProcessor(2, 2, 1, 1, 48000, 64, 24, 24, 1, 1), Reset,
// ProcessCaptureInt32 and ProcessPlaybackInt32 over the given lists with
// 64 frames, PrepareGetProperty / GetProperty / SetProperty / SaveState with
// the block, Start, DestroyProcessor, CloseHandle, Shutdown.
// `context` must hold GetHandleContextSize() zeroed bytes.
void CallDspInstanceAsHost(DspPluginInterface* plugin, LONG* const* devIn, LONG* const* appOut,
                           LONG* const* virtOut, LONG* const* appIn, LONG* const* virtIn, LONG* const* devOut,
                           PVOID context, PVOID block, ULONG length);

}  // namespace kernel_side
