#include "asio_driver.h"

ASIOError AsioDriver::start() { return ASE_NotPresent; }
ASIOError AsioDriver::stop() { return ASE_OK; }
ASIOError AsioDriver::getSamplePosition(ASIOSamples*, ASIOTimeStamp*) { return ASE_OK; }
ASIOError AsioDriver::createBuffers(ASIOBufferInfo*, LONG, LONG, ASIOCallbacks*) { return ASE_NotPresent; }
ASIOError AsioDriver::disposeBuffers() { return ASE_OK; }
ASIOError AsioDriver::StartStreaming() { return ASE_NotPresent; }
void AsioDriver::StopStreaming() {}
void AsioDriver::EndThread() {}
std::uint32_t AsioDriver::WorkerThreadRoutine() { return 0; }
