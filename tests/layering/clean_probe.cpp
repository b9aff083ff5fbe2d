// Builds: the same package library without a simulation header.
#include <ziv_iduro_device.h>

int LayeringProbe() { return 0; }
