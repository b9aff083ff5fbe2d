// Property handlers of nembraks's filters, nodes and streaming pins: jack
// descriptions, signal-processing modes and the proposed format on the
// filter; mute and volume on their nodes; the position on a streaming pin.
//
// Each handler finds the filter instance of the request, its KsFilter (the
// blob copy and builder) and the device's bound host; when any is missing it
// answers STATUS_NOT_SUPPORTED. Mute, volume and jack state are asked of the
// host on every request (nothing is cached) and its failures are returned
// unchanged as the request's status. Property requests arrive at
// PASSIVE_LEVEL and take no lock of this driver; the position read takes
// the pin's processing mutex.
#pragma once

#include <ks.h>

NTSTATUS KsJackDescriptionHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsJackDescription2Handler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsSignalProcessingModesHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsSignalProcessingModesSupportHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsProposedFormatHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsMuteGetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsMuteSetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsVolumeGetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsVolumeSetHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsVolumeSupportHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS KsPositionHandler(PIRP irp, PKSIDENTIFIER request, PVOID data);
