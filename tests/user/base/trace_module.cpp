// A library that carries the trace code, built twice (trace_module_a and
// trace_module_b) to show that each library has its own "default" context.
#include "trace.h"

extern "C" __attribute__((visibility("default"))) void* TraceModuleContext() { return &WnTraceDefaultContext(); }
