// Must not compile: package code cannot see the machine's own headers.
#include <ziv_iduro_device.h>
#include <simkernel.h>
