// The interface of an ASIO driver object as a host calls it. A host
// creates the driver through COM with the driver's own CLSID as the
// interface id and calls the methods in this slot order.
#pragma once

#include "asio.h"
#include "combase.h"

struct IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;         // 32 bytes
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;     // 124 bytes
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};

// A unique text id per channel of a driver object: the channel's id and
// the device instance id. Reached by QueryInterface with its IID.
// {D7C05AB5-7D9C-4DCD-9898-8A75914E3435}
inline constexpr IID IID_IAsioChannelIdentification = {
    0xD7C05AB5, 0x7D9C, 0x4DCD, {0x98, 0x98, 0x8A, 0x75, 0x91, 0x4E, 0x34, 0x35}};

struct IAsioChannelIdentification : public IUnknown {
    // isInput 1 for an input channel; index as in getChannelInfo. The text
    // and its terminator are written to buffer[size].
    virtual HRESULT GetChannelIdentification(std::uint32_t isInput, std::uint32_t index, char* buffer,
                                             std::uint32_t size) = 0;

protected:
    ~IAsioChannelIdentification() = default;
};
