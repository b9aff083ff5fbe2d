#include "asio_driver.h"

std::uint32_t AsioDriver::UpdateChannelLists() { return 0; }
ASIOError AsioDriver::getChannels(LONG*, LONG*) { return ASE_NotPresent; }
ASIOError AsioDriver::getLatencies(LONG*, LONG*) { return ASE_OK; }
ASIOError AsioDriver::getBufferSize(LONG*, LONG*, LONG*, LONG*) { return ASE_NoClock; }
ASIOError AsioDriver::canSampleRate(ASIOSampleRate) { return ASE_NotPresent; }
ASIOError AsioDriver::getSampleRate(ASIOSampleRate*) { return ASE_NotPresent; }
ASIOError AsioDriver::setSampleRate(ASIOSampleRate) { return ASE_NotPresent; }
ASIOError AsioDriver::getClockSources(ASIOClockSource*, LONG*) { return ASE_NotPresent; }
ASIOError AsioDriver::setClockSource(LONG) { return ASE_NotPresent; }
ASIOError AsioDriver::getChannelInfo(ASIOChannelInfo*) { return ASE_NotPresent; }
HRESULT AsioDriver::GetChannelIdentification(std::uint32_t, std::uint32_t, char*, std::uint32_t) { return E_FAIL; }
