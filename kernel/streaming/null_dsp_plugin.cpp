/*
 * Records the rate and two device channel counts a processor is created with, and zeroes them
 * again when the processor or the plug-in is destroyed.
 */
#include "null_dsp_plugin.h"

void NullDspPlugin::Destroy(ULONG) { DestroyProcessor(); }

XSTATUS NullDspPlugin::CreateProcessor(ULONG deviceOutChannels, ULONG deviceInChannels, ULONG, ULONG,
                                       ULONG sampleRate, ULONG, ULONG, ULONG, LONG, LONG) {
    m_sampleRate = sampleRate;
    m_deviceOutChannels = deviceOutChannels;
    m_deviceInChannels = deviceInChannels;
    return XSTATUS_SUCCESS;
}

void NullDspPlugin::DestroyProcessor() {
    m_sampleRate = 0;
    m_deviceOutChannels = 0;
    m_deviceInChannels = 0;
}
