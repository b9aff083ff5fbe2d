// Registers the simulated kernel that every DSP mixer test allocates from.
#include "dsp_test_support.h"

namespace {
const ::testing::Environment* const kKernel = ::testing::AddGlobalTestEnvironment(new dsptest::KernelEnvironment);
}  // namespace
