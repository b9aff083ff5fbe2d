// A spy between nembra.sys and the plug-in of nembradsp_mixer.sys: an
// in-process upper filter that joins the device's stack above the plug-in
// driver, lets the plug-in query go down to it, and hands nembra a factory
// of its own that wraps the plug-in's factory. Every call nembra makes on the
// instance is recorded (with the IRQL it came at and its arguments) and then
// made on the plug-in's instance unchanged, so the image does exactly what it
// would do without the spy.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include "dsp_plugin.h"

namespace e2e {

enum class PluginOp {
    Init,
    Shutdown,
    Destroy,
    CreateProcessor,
    DestroyProcessor,
    Reset,
    Start,
    CaptureInt32,
    PlaybackInt32,
    CaptureFloat,
    PlaybackFloat,
    SetProperty,
    SaveState,
    PrepareGetProperty,
    GetProperty,
    OpenHandle,
    CloseHandle,
    DestroyInstance,
};
const char* PluginOpName(PluginOp op);

struct PluginCall {
    PluginOp op;
    KIRQL irql;
    // CreateProcessor: its ten arguments in order; process calls: frames.
    ULONG args[10];
    XSTATUS result;
};

inline const std::u16string kSpyService = u"pluginspy";

// The spy filter's DriverEntry (installed as an in-process upper filter
// after nembradsp_mixer, so it sits above it).
DRIVER_INITIALIZE PluginSpyFilterEntry;

// Calls recorded since the last ClearPluginCalls.
std::vector<PluginCall> PluginCalls();
void ClearPluginCalls();
// Plug-in queries that went through the spy and came back with a factory.
int PluginQueriesAnswered();
// The plug-in's own instance behind the spy (null before the bind and after
// DestroyInstance), for the test's own calls, which are not recorded.
DspPluginInterface* SpiedInstance();
// Forgets everything (between machines).
void ResetPluginSpy();

}  // namespace e2e
