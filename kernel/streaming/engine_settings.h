// The streaming engine's own values of the device's hardware key, read once
// when the device object is added (after the device's settings), into the
// engine's fields:
//
//   EnableWatchdogStreamingRestart  flag, default 1
//   StreamingHoldOnInterval         ms, default 3000
//   StreamingBufferMaxDuration      ms, default 1, at most
//                                   kMaxRequestDurationMs
//
// The registry is outside input: a missing value or one of another type
// keeps the default, and a value out of range keeps it too and is written to
// the event log. PASSIVE_LEVEL, before the device can receive requests.
#pragma once

#include "streaming_engine.h"

// The longest request the engine asks for: an isochronous URB carries at
// most kMaxIsoPacketsPerRequest packets, one per millisecond at the longest
// interval.
inline constexpr u32 kMaxRequestDurationMs = kMaxIsoPacketsPerRequest;

// Reads the values from the open device key. logObject: the device object
// whose event log gets a value out of range (may be null).
void ReadStreamingEngineSettingsFromKey(HANDLE deviceKey, StreamingEngine* engine, void* logObject);
// The same, opening the hardware key of the physical device object for
// reading; returns the status of opening it (the defaults stay).
NTSTATUS ReadStreamingEngineSettings(PDEVICE_OBJECT pdo, StreamingEngine* engine, void* logObject);
