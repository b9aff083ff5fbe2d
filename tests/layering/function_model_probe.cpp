// Must not compile: the audio function model and the device configuration
// sit below the streaming engine and cannot see its headers.
#include <device_settings.h>
#include <streaming_engine.h>
