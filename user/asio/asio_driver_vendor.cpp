#include "asio_driver.h"

ASIOError AsioDriver::controlPanel() { return ASE_NotPresent; }
ASIOError AsioDriver::future(LONG, void*) { return ASE_NotPresent; }
ASIOError AsioDriver::outputReady() { return ASE_NotPresent; }
void AsioDriver::OnSuspend() {}
void AsioDriver::OnResume() {}
std::uint32_t AsioDriver::RegisterSuspendResume() { return 0; }
void AsioDriver::UnregisterSuspendResume() {}
