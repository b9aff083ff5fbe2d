// The device interfaces of a filter and the registry values under each
// interface key that tell the Windows audio endpoint builder how to treat
// the endpoint: the proxy class, the friendly name, the endpoint values and,
// from the sound device's templates below the USB device's hardware key, the
// endpoint and effects subkeys (or the default effects).
//
// PASSIVE_LEVEL. Registrations are never undone: a later CreateFilter with
// the same reference string registers the same interface again and
// overwrites the same values.
#pragma once

#include "kbase.h"

class KsFilter;

// Registers the filter's interface of `category` on the device's physical
// device object with the blob's reference string and writes its values;
// with keepLink the filter keeps the symbolic link name.
NTSTATUS RegisterFilterInterface(KsFilter* filter, const GUID& category, bool keepLink);

// Copies every direct subkey of `source` (with its values, not deeper) under
// `destination`. The source key's own values are not copied.
NTSTATUS CopyRegistryTree(HANDLE source, HANDLE destination);
// Copies every value of `source` to `destination`.
NTSTATUS CopyRegistryValues(HANDLE source, HANDLE destination);
// Creates FX\0 under the interface key with the default effects values.
NTSTATUS WriteDefaultEffects(HANDLE interfaceKey);
