// Builds: the same library without a streaming header.
#include <audio_function_controller.h>
#include <device_settings.h>
#include <midi_port.h>

int FunctionModelLayeringProbe() { return 0; }
