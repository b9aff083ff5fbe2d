// Must not compile: package code cannot see the simulated host controller.
#include <ziv_iduro_device.h>
#include <usbsim/host_controller.h>
