// Helpers the device's property, volume and interrupt files share.
#pragma once

#include "ziv_iduro_device.h"

// The format a direction streams: the current format, its DSD twin in DSD
// mode, else its IEC 61937 twin while the direction streams that; null when
// the direction has none.
AsStreamFormat* PropertyStreamedFormat(AudioFunctionController& af, bool in);

// A stream format by its id (interface number << 16 | alternate setting):
// the input terminal stream first, then the output terminal stream.
AsStreamFormat* PropertyFindStreamFormat(AudioFunctionController& af, u32 id);

// The volume range of a channel-units record, when it is readable: the
// record has a volume control, its channel number does not exceed the
// unit's highest, the unit's control word of that channel has the volume
// bits and the unit holds a validated range for it.
// XSTATUS_OBJECT_NOT_FOUND without a record, XSTATUS_NOT_SUPPORTED otherwise.
XSTATUS ReadChannelVolumeRange(const ChannelUnitsInfo* info, VolumeRange* range);

// The volume characteristic: factors in percent as Q16 by whole percent of
// the position in the range.
namespace volumecurve {
inline constexpr i64 kHundredPercent = 0x640000;  // 100 % as Q16
extern const i32 kSet[100];
extern const i32 kGet[100];
// The curve index of v in [lo, hi] (d = hi - lo > 0): 0 at lo, else the
// whole percent of the position, clamped to 0..99.
u32 Index(i64 v, i64 lo, i64 d);
// A requested volume b (1/65536 dB) as it goes to the device, and a device
// volume f as it is reported, in a range [lo, hi] of 1/65536 dB. A value
// outside the range, or a range with hi <= lo, passes unchanged.
i64 ApplySetCurve(i64 b, i64 lo, i64 hi);
i64 ApplyGetCurve(i64 f, i64 lo, i64 hi);
}  // namespace volumecurve

// An i16 volume (1/256 dB) as 1/65536 dB; -32768 (-infinity) is 0x80000000.
inline LONG VolumeToQ16(SHORT v) {
    return v == static_cast<SHORT>(0x8000) ? static_cast<LONG>(0x80000000u) : static_cast<LONG>(v) * 256;
}
// 1/65536 dB as the i16 the device takes: 0x80000000 is -infinity, values
// beyond the i16 range saturate (never at -infinity), the rest truncate
// towards zero.
SHORT VolumeFromQ16(LONG v);
