// Scenarios of the device exports: identity and mode, sample rate, clock
// source, stream formats, channels, volume and mute, peak meters, stream
// channel lists and DSP properties, each on the first enumerated device.
#include "api_probe.h"

#include <cstring>
#include <string>

#include <nembra_ioctl.h>

using namespace apiprobe;

// Properties, ids, modes and client information of the device.
API_PROBE_SCENARIO("identity") {
    // OpenFirst enumerates and opens position 0. It returns 0 only after saying "open failed", so
    // every scenario here ends with exit code 1 when the first device cannot be opened.
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // The record is value-initialized, so fields that the call leaves alone print as 0 rather than
    // stack leftovers.
    DeviceProperties props{};
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetDeviceProperties)(h, &props);
    Say("properties %s vendor %04X product %04X name %s", Hex(status), props.VendorId, props.ProductId,
        Narrow(props.FriendlyName, 128).c_str());

    WCHAR id[512] = {};
    status = NEMBRA_CALL(NEMBRA_GetDeviceInstanceIdString)(h, id, 512);
    Say("instance %s %s", Hex(status), Narrow(id).c_str());
    // Counts the UTF-16 characters of the returned id up to its terminator. This compiles only
    // because WCHAR is char16_t in this build.
    const std::uint32_t length = static_cast<std::uint32_t>(std::char_traits<char16_t>::length(id));
    WCHAR exact[512] = {};
    // Asks for the same id with a capacity equal to its length, which leaves no room for the
    // terminator, and then with one more. For example, a 40-character id is requested with
    // capacities 40 and 41.
    Say("instance exact %s", Hex(NEMBRA_CALL(NEMBRA_GetDeviceInstanceIdString)(h, exact, length)));
    Say("instance with nul %s", Hex(NEMBRA_CALL(NEMBRA_GetDeviceInstanceIdString)(h, exact, length + 1)));

    WCHAR container[64] = {};
    status = NEMBRA_CALL(NEMBRA_GetDeviceContainerIdString)(h, container, 64);
    // A braced GUID string is 38 characters, so index 0 and index 37 should hold the two braces
    // when the call returns that form.
    Say("container %s length %zu braces %c%c", Hex(status), std::char_traits<char16_t>::length(container),
        static_cast<char>(container[0]), static_cast<char>(container[37]));
    // A capacity of 38 fits the braced text but not its terminator.
    Say("container short %s", Hex(NEMBRA_CALL(NEMBRA_GetDeviceContainerIdString)(h, container, 38)));

    // The output is seeded with 7 so that an output the call never writes stays visible as 7, not
    // as a plausible 0.
    std::uint32_t dfu = 7;
    status = NEMBRA_CALL(NEMBRA_GetDeviceUsbMode)(h, &dfu);
    Say("usb mode %s %u", Hex(status), dfu);

    ControlPanelOptions options;
    // The 0xCD fill shows which bytes the call writes. A Reserved byte still at CD was never
    // touched.
    std::memset(&options, 0xCD, sizeof options);
    status = NEMBRA_CALL(NEMBRA_GetControlPanelOptions)(h, &options);
    Say("panel options %s reserved %02X", Hex(status), options.Reserved[0]);

    std::uint32_t running = 7, ks = 7, asio = 7;
    status = NEMBRA_CALL(NEMBRA_GetClientInfo)(h, &running, &ks, &asio);
    Say("client info %s %u %u %u", Hex(status), running, ks, asio);
    // Only the middle output pointer is given. The status shows whether null outputs may be
    // skipped one by one.
    Say("client info partial %s", Hex(NEMBRA_CALL(NEMBRA_GetClientInfo)(h, nullptr, &ks, nullptr)));

    std::uint32_t mode = 0;
    status = NEMBRA_CALL(NEMBRA_GetDeviceStreamingMode)(h, &mode);
    Say("streaming mode %s %u", Hex(status), mode);
    // The mode is read again afterwards, so the line pair shows whether the set took effect.
    Say("set streaming mode %s", Hex(NEMBRA_CALL(NEMBRA_SetDeviceStreamingMode)(h, 2, 0)));
    status = NEMBRA_CALL(NEMBRA_GetDeviceStreamingMode)(h, &mode);
    Say("streaming mode %s %u", Hex(status), mode);

    WCHAR text[8];
    // Every character is preset to 'x', so "cleared" is 1 only when the call wrote zeros at both
    // the first and the last position for a value that does not exist.
    for (auto& c : text) c = u'x';
    status = NEMBRA_CALL(NEMBRA_GetCustomString)(h, NEMBRA_CUSTOM_STRING_DEVICE, u"NoSuchValue", text, 8);
    Say("custom string %s cleared %d", Hex(status), text[0] == 0 && text[7] == 0);
    return 0;
}

// Rates: the list, the current rate, a change and back, and a list that
// does not fit.
API_PROBE_SCENARIO("rates") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    std::uint32_t rates[32] = {};
    // The count is seeded with 99 so that a call which never sets it is recognisable.
    std::uint32_t count = 99;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetSupportedSampleRates)(h, 32, rates, &count);
    std::string list;
    for (std::uint32_t i = 0; i < count; ++i) {
        char entry[16];
        std::snprintf(entry, sizeof entry, " %u", rates[i]);
        list += entry;
    }
    Say("rates %s %u:%s", Hex(status), count, list.c_str());

    // The capacity passed is exactly the count that the first call reported, so this tests a
    // buffer that fits the list with nothing to spare.
    std::uint32_t exactRates[6] = {};
    status = NEMBRA_CALL(NEMBRA_GetSupportedSampleRates)(h, count, exactRates, &count);
    Say("rates exact %s %u last %u", Hex(status), count, exactRates[count - 1]);
    std::uint32_t one = 0;
    count = 99;
    // A capacity of 1 against a longer list shows the status for a list that does not fit, what
    // count comes back, and what lands in the single slot.
    status = NEMBRA_CALL(NEMBRA_GetSupportedSampleRates)(h, 1, &one, &count);
    Say("rates max 1 %s %u %u", Hex(status), count, one);

    std::uint32_t rate = 0;
    status = NEMBRA_CALL(NEMBRA_GetCurrentSampleRate)(h, &rate);
    Say("current %s %u", Hex(status), rate);
    // The rate is read back after the change, so the following line shows whether the device moved
    // to 96000.
    Say("set 96000 %s", Hex(NEMBRA_CALL(NEMBRA_SetSampleRate)(h, 96000)));
    status = NEMBRA_CALL(NEMBRA_GetCurrentSampleRate)(h, &rate);
    Say("current %s %u", Hex(status), rate);
    // 12345 is an unusual rate, so this line records the driver's status for it.
    Say("set 12345 %s", Hex(NEMBRA_CALL(NEMBRA_SetSampleRate)(h, 12345)));
    return 0;
}

// Clock sources: the list with names, each one's status, the current one
// and a change.
API_PROBE_SCENARIO("clocks") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // Only four records fit, so the count printed next is compared against that capacity.
    ClockSourceInfo sources[4] = {};
    std::uint32_t count = 99;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetSupportedClockSources)(h, 4, sources, &count);
    Say("clocks %s %u", Hex(status), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ClockSourceInfo single{};
        // Each source is queried by its UnitId. "same" is 1 when the single record matches the
        // list entry byte for byte.
        std::uint32_t one = NEMBRA_CALL(NEMBRA_GetClockSourceStatus)(h, sources[i].UnitId, &single);
        Say("clock %u name %s status %s same %d", sources[i].UnitId, Narrow(sources[i].Name, 128).c_str(), Hex(one),
            std::memcmp(&single, &sources[i], sizeof single) == 0);
    }
    count = 99;
    status = NEMBRA_CALL(NEMBRA_GetSupportedClockSources)(h, 1, sources, &count);
    Say("clocks max 1 %s %u", Hex(status), count);

    ClockSourceInfo current{};
    status = NEMBRA_CALL(NEMBRA_GetCurrentClockSource)(h, &current);
    Say("current %s %u", Hex(status), current.UnitId);
    // Two changes with a read-back after each show whether the current source follows the requests
    // for 17 and then 16.
    Say("set 17 %s", Hex(NEMBRA_CALL(NEMBRA_SetCurrentClockSource)(h, 17)));
    status = NEMBRA_CALL(NEMBRA_GetCurrentClockSource)(h, &current);
    Say("current %s %u", Hex(status), current.UnitId);
    Say("set 16 %s", Hex(NEMBRA_CALL(NEMBRA_SetCurrentClockSource)(h, 16)));
    status = NEMBRA_CALL(NEMBRA_GetCurrentClockSource)(h, &current);
    Say("current %s %u", Hex(status), current.UnitId);
    return 0;
}

// Stream formats of one direction (argument "in" or "out"): the list, the
// current one, a change to the first one, the selection mode.
API_PROBE_SCENARIO("formats") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // Input (1) is chosen only when the first argument is exactly "in". Any other argument, or
    // none, selects the output direction (0).
    const std::uint32_t input = !Args().empty() && Args()[0] == "in" ? 1 : 0;
    StreamFormatEntry formats[32] = {};
    std::uint32_t count = 99;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetSupportedStreamFormats)(h, input, 32, formats, &count);
    std::string list;
    for (std::uint32_t i = 0; i < count; ++i) {
        char entry[64];
        // Each entry is printed as FormatId in hex, then bits, then channels, for example "
        // 00000001/24/2".
        std::snprintf(entry, sizeof entry, " %08X/%u/%u", formats[i].FormatId, formats[i].BitResolution,
                      formats[i].ChannelCount);
        list += entry;
    }
    Say("formats %s %u:%s", Hex(status), count, list.c_str());
    // With no formats listed there is no first format to switch to, so the scenario ends with exit
    // code 1.
    if (count == 0) return 1;
    // The first FormatId is saved before the capacity-1 call below writes into the same array.
    const std::uint32_t first = formats[0].FormatId;
    count = 99;
    status = NEMBRA_CALL(NEMBRA_GetSupportedStreamFormats)(h, input, 1, formats, &count);
    Say("formats max 1 %s %u", Hex(status), count);

    StreamFormatEntry current{};
    status = NEMBRA_CALL(NEMBRA_GetCurrentStreamFormat)(h, input, &current);
    Say("current %s %08X", Hex(status), current.FormatId);
    // The device switches to the first listed format, and the read that follows shows whether it
    // was applied.
    Say("set first %s", Hex(NEMBRA_CALL(NEMBRA_SetCurrentStreamFormat)(h, input, first)));
    status = NEMBRA_CALL(NEMBRA_GetCurrentStreamFormat)(h, input, &current);
    Say("current %s %08X", Hex(status), current.FormatId);

    std::uint32_t mode = 99;
    status = NEMBRA_CALL(NEMBRA_GetStreamFormatSelectionMode)(h, &mode);
    Say("selection mode %s %u", Hex(status), mode);
    return 0;
}

// Channels: properties (all, and a short array), info, volume ranges, and
// volume and mute set and read back.
API_PROBE_SCENARIO("channels") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // The loop runs the output direction (0) and then the input direction (1).
    for (std::uint32_t input : {0u, 1u}) {
        ChannelProperties all[64] = {};
        std::uint32_t count = 99;
        // The full-array call passes 7 as the direction in the input round, while the short-array
        // call below passes 1.
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetChannelProperties)(h, input ? 7 : 0, 64, all, &count);
        Say("properties %u %s %u first %u/%u unit %u", input, Hex(status), count, all[0].Channel, all[0].Direction,
            all[0].FeatureUnitId);
        // The array has three entries but only two are allowed. Since two[2] starts at zero, a
        // nonzero third Channel would show a write past the limit.
        ChannelProperties two[3] = {};
        status = NEMBRA_CALL(NEMBRA_GetChannelProperties)(h, input, 2, two, &count);
        Say("properties max 2 %s %u second %u third %u", Hex(status), count, two[1].Channel, two[2].Channel);
    }
    ChannelInfo info;
    std::memset(&info, 0xCD, sizeof info);
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetChannelInfo)(h, 0, 1, &info);
    Say("info %s name %s", Hex(status), Narrow(info.Name, 128).c_str());
    std::memset(&info, 0xCD, sizeof info);
    // Channel 1000 is far beyond any channel list. With the record refilled with 0xCD, "cleared"
    // is 1 only when the call zeroes Reserved and the name on failure.
    status = NEMBRA_CALL(NEMBRA_GetChannelInfo)(h, 0, 1000, &info);
    Say("info 1000 %s cleared %d", Hex(status), info.Reserved == 0 && info.Name[0] == 0);

    VolumeMuteInfo vm{};
    status = NEMBRA_CALL(NEMBRA_GetVolumeMuteInfo)(h, 0, 1, &vm);
    Say("volume info %s %d %d %d unit %u", Hex(status), vm.Minimum, vm.Maximum, vm.Resolution, vm.FeatureUnitId);

    // -10 * 256 = -2560 is passed as a raw value, and the read-back into a volume seeded with 1
    // shows what the driver stored.
    Say("set volume %s", Hex(NEMBRA_CALL(NEMBRA_SetVolume)(h, 0, 1, -10 * 256)));
    std::int16_t volume = 1;
    status = NEMBRA_CALL(NEMBRA_GetVolume)(h, 0, 1, &volume);
    Say("volume %s %d", Hex(status), volume);
    // Mute is a control of the master channel (0) only.
    std::uint32_t mute = 7;
    status = NEMBRA_CALL(NEMBRA_GetMute)(h, 0, 0, &mute);
    Say("mute %s %u", Hex(status), mute);
    Say("set mute %s", Hex(NEMBRA_CALL(NEMBRA_SetMute)(h, 0, 0, 1)));
    status = NEMBRA_CALL(NEMBRA_GetMute)(h, 0, 0, &mute);
    Say("mute %s %u", Hex(status), mute);
    // The seed is reset so that the channel-1 mute query shows whether a refused call leaves its
    // output untouched.
    mute = 7;
    status = NEMBRA_CALL(NEMBRA_GetMute)(h, 0, 1, &mute);
    Say("mute 1 %s %u", Hex(status), mute);
    volume = 1;
    // Channel 1000 again, with the volume seeded with 1, to see how a failed read leaves the
    // output.
    status = NEMBRA_CALL(NEMBRA_GetVolume)(h, 0, 1000, &volume);
    Say("volume 1000 %s %d", Hex(status), volume);
    return 0;
}

// The raw volume and mute values of the arguments, set on output channel 1
// and the output master (the test reads the records the driver received).
API_PROBE_SCENARIO("set-values") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    for (const std::string& arg : Args()) {
        // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. The 64-bit result is cut
        // to 32 bits, so "0x100000001" sends 1. A non-numeric argument throws and is not caught
        // here.
        const auto value = static_cast<std::int32_t>(std::stoll(arg, nullptr, 0));
        Say("set volume %s %s", arg.c_str(), Hex(NEMBRA_CALL(NEMBRA_SetVolume)(h, 0, 1, value)));
        // The same bits go to mute as an unsigned value, so "-1" arrives as 0xFFFFFFFF.
        Say("set mute %s %s", arg.c_str(),
            Hex(NEMBRA_CALL(NEMBRA_SetMute)(h, 0, 0, static_cast<std::uint32_t>(value))));
    }
    return 0;
}

// Channel id strings: output channel 1's id, the exact and one larger
// buffer, and the way back from ids (the arguments are more ids to try).
API_PROBE_SCENARIO("channel-ids") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // Channel ids are narrow char strings, unlike the WCHAR device ids.
    char id[512] = {};
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetChannelIdString)(h, 0, 1, id, sizeof id);
    Say("id %s %s", Hex(status), id);
    const auto length = static_cast<std::uint32_t>(std::strlen(id));
    char exact[512];
    // The capacity equals strlen, so the terminator has no room; the next call adds one byte for
    // it. The exact buffer is never printed.
    Say("id exact %s", Hex(NEMBRA_CALL(NEMBRA_GetChannelIdString)(h, 0, 1, exact, length)));
    Say("id with nul %s", Hex(NEMBRA_CALL(NEMBRA_GetChannelIdString)(h, 0, 1, exact, length + 1)));
    std::uint32_t input = 7, index = 7;
    // Looks up the id just fetched. On success the direction and index should come back as 0 and 1
    // in place of the 7 seeds.
    status = NEMBRA_CALL(NEMBRA_GetChannelIndexForChannelIdString)(h, id, &input, &index);
    Say("lookup %s %u %u", Hex(status), input, index);
    char inputId[512] = {};
    // The status of this fetch is not checked. If it fails, inputId stays all zero and that empty
    // string is what gets looked up.
    NEMBRA_CALL(NEMBRA_GetChannelIdString)(h, 7, 0, inputId, sizeof inputId);
    status = NEMBRA_CALL(NEMBRA_GetChannelIndexForChannelIdString)(h, inputId, &input, &index);
    Say("lookup input %s %u %u", Hex(status), input, index);
    // Each argument is another id to resolve, with both outputs reseeded so that untouched results
    // show as 7.
    for (const std::string& other : Args()) {
        input = 7;
        index = 7;
        status = NEMBRA_CALL(NEMBRA_GetChannelIndexForChannelIdString)(h, other.c_str(), &input, &index);
        Say("lookup %s %s %u %u", other.c_str(), Hex(status), input, index);
    }
    return 0;
}

// Argument and handle checks: pointers before the handle, zeroed outputs,
// a handle that was closed.
API_PROBE_SCENARIO("checks") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // A handle value that no open in this process returned, used to reach the driver's
    // invalid-handle path.
    const NEMBRA_HANDLE stale = 0x12340000;
    std::uint32_t count = 7;
    StreamChannelId ids[4] = {};
    // A null output pointer combined with the bad handle shows which check is made first.
    Say("null out bad handle %s", Hex(NEMBRA_CALL(NEMBRA_GetCurrentSampleRate)(stale, nullptr)));
    Say("null count bad handle %s", Hex(NEMBRA_CALL(NEMBRA_GetStreamChannelIds)(stale, 1, 4, ids, nullptr)));
    // A capacity of 0 with a valid handle and valid pointers.
    Say("max 0 %s", Hex(NEMBRA_CALL(NEMBRA_GetStreamChannelIds)(h, 1, 0, ids, &count)));
    // The count is still 7 from its seed, so the line shows whether a bad-handle failure zeroes
    // it.
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetStreamChannelIds)(stale, 1, 4, ids, &count);
    Say("ids bad handle %s count %u", Hex(status), count);
    std::int16_t volume = 5;
    status = NEMBRA_CALL(NEMBRA_GetVolume)(stale, 0, 1, &volume);
    Say("volume bad handle %s %d", Hex(status), volume);
    std::uint32_t rate = 5;
    status = NEMBRA_CALL(NEMBRA_GetCurrentSampleRate)(stale, &rate);
    Say("rate bad handle %s %u", Hex(status), rate);
    std::uint32_t mode = 5;
    status = NEMBRA_CALL(NEMBRA_GetStreamFormatSelectionMode)(stale, &mode);
    Say("mode bad handle %s %u", Hex(status), mode);
    Say("profiles null %s", Hex(NEMBRA_CALL(NEMBRA_SetSoundDeviceProfile)(h, nullptr, 0)));
    SoundDeviceProfile profile{};
    // One zeroed record is passed with a count of 0x2000000, far past what was supplied, to see
    // whether the count is refused.
    Say("profiles huge %s", Hex(NEMBRA_CALL(NEMBRA_SetSoundDeviceProfile)(h, &profile, 0x2000000)));
    PeakMeterChannel meter{};
    // One meter record is passed with a count of 0x10000000 and a fall time of 10.
    Say("meters huge %s", Hex(NEMBRA_CALL(NEMBRA_EnablePeakMeters)(h, &meter, 0x10000000, 10)));
    WCHAR text[4];
    // A four-character buffer is described with a capacity of 0x80000000.
    Say("custom string huge %s",
        Hex(NEMBRA_CALL(NEMBRA_GetCustomString)(h, 0, u"x", text, 0x80000000u)));
    Say("close %s", Hex(NEMBRA_CALL(NEMBRA_CloseDevice)(h)));
    // h was closed just above, so this shows the status for a handle after its close.
    Say("closed handle %s", Hex(NEMBRA_CALL(NEMBRA_SetSampleRate)(h, 48000)));
    return 0;
}

// Stream channels and peak meters on the output list: ids, arming the first
// two with the fall time of the first argument (ms), reading and disarming
// them.
API_PROBE_SCENARIO("meters") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    // The fall time defaults to 1000 ms when no argument is given. A non-numeric argument throws
    // from stoul.
    const std::uint32_t fall = Args().empty() ? 1000 : static_cast<std::uint32_t>(std::stoul(Args()[0]));
    std::uint32_t channels = 0;
    std::uint32_t status = NEMBRA_CALL(NEMBRA_GetStreamChannelCount)(h, NEMBRA_CHANNEL_LIST_OUTPUT, &channels);
    Say("channel count %s %u", Hex(status), channels);
    StreamChannelId ids[64] = {};
    std::uint32_t count = 99;
    status = NEMBRA_CALL(NEMBRA_GetStreamChannelIds)(h, NEMBRA_CHANNEL_LIST_OUTPUT, 64, ids, &count);
    Say("ids %s %u list type %u", Hex(status), count, ids[0].ListType);
    // A capacity of 2 against the full output list, which reuses the ids array; its first two
    // entries are unchanged either way.
    status = NEMBRA_CALL(NEMBRA_GetStreamChannelIds)(h, NEMBRA_CHANNEL_LIST_OUTPUT, 2, ids, &count);
    Say("ids max 2 %s %u", Hex(status), count);
    PeakMeterChannel meters[2] = {};
    for (int i = 0; i < 2; ++i) {
        // The first two ids become the meter records. With fewer than two channels, the
        // zero-initialized ids supply zero entries.
        meters[i].ChannelId = ids[i].ChannelId;
        meters[i].ListType = ids[i].ListType;
    }
    Say("enable %s", Hex(NEMBRA_CALL(NEMBRA_EnablePeakMeters)(h, meters, 2, fall)));
    PeakMeterValue values[2];
    // The 0xCD fill makes unwritten level and peak values print as an obvious non-measurement.
    std::memset(values, 0xCD, sizeof values);
    status = NEMBRA_CALL(NEMBRA_GetPeakMeters)(h, meters, values, 2);
    Say("read %s %g %g", Hex(status), values[0].Level, values[1].Peak);
    // The same meters are read with a count of 0.
    Say("read none %s", Hex(NEMBRA_CALL(NEMBRA_GetPeakMeters)(h, meters, values, 0)));
    Say("disable %s", Hex(NEMBRA_CALL(NEMBRA_DisablePeakMeters)(h, meters, 2)));
    return 0;
}

// Profiles, hidden channels and DSP properties reach the driver and come
// back with its answer.
API_PROBE_SCENARIO("profiles-dsp") {
    NEMBRA_HANDLE h = OpenFirst();
    if (h == 0) return 1;
    SoundDeviceProfile profile{};
    Say("empty profiles %s", Hex(NEMBRA_CALL(NEMBRA_SetSoundDeviceProfile)(h, &profile, 0)));
    Say("empty virtual profiles %s", Hex(NEMBRA_CALL(NEMBRA_SetVirtualSoundDeviceProfile)(h, &profile, 0)));
    // Only the first of the 32 flag bytes is set, to 0x01; the rest are zero.
    const std::uint8_t hidden[32] = {0x01};
    Say("hidden flags %s", Hex(NEMBRA_CALL(NEMBRA_SetHwChannelHiddenFlags)(h, 0x00010001, hidden)));
    std::uint8_t request[16] = {};
    // The same 16 zero bytes serve as the request for both the get and the set.
    Say("dsp get %s", Hex(NEMBRA_CALL(NEMBRA_GetDspProperty)(h, request, sizeof request)));
    Say("dsp set %s", Hex(NEMBRA_CALL(NEMBRA_SetDspProperty)(h, request, sizeof request)));
    return 0;
}

// One export, named by the argument, against whatever the driver answers
// (the test may answer in its place): its status and what it output.
API_PROBE_SCENARIO("one") {
    NEMBRA_HANDLE h = OpenFirst();
    // Opening comes first, so a missing argument still opens the device before the scenario
    // returns 1.
    if (h == 0 || Args().empty()) return 1;
    const std::string& which = Args()[0];
    if (which == "rates") {
        std::uint32_t rates[64] = {};
        std::uint32_t count = 99;
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetSupportedSampleRates)(h, 64, rates, &count);
        // "last" is read only when count is between 1 and 64, so an out-of-range count from the
        // driver prints 0 instead of indexing outside the array.
        Say("rates %s %u last %u", Hex(status), count, count != 0 && count <= 64 ? rates[count - 1] : 0);
    } else if (which == "clocks") {
        ClockSourceInfo sources[64] = {};
        std::uint32_t count = 99;
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetSupportedClockSources)(h, 64, sources, &count);
        Say("clocks %s %u", Hex(status), count);
    } else if (which == "current-clock") {
        ClockSourceInfo info{};
        // The UnitId is seeded with 99 so that a call that never writes it is visible.
        info.UnitId = 99;
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetCurrentClockSource)(h, &info);
        Say("current clock %s %u", Hex(status), info.UnitId);
    } else if (which == "current-format") {
        StreamFormatEntry format{};
        // The FormatId is seeded with 99 so that a call that never writes it is visible.
        format.FormatId = 99;
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetCurrentStreamFormat)(h, 0, &format);
        Say("current format %s %08X", Hex(status), format.FormatId);
    } else if (which == "channel-properties") {
        ChannelProperties properties[8] = {};
        std::uint32_t count = 99;
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetChannelProperties)(h, 0, 8, properties, &count);
        Say("channel properties %s %u", Hex(status), count);
    } else if (which == "stream-ids") {
        StreamChannelId ids[2] = {};
        std::uint32_t count = 99;
        // Direction list 1 with room for only two ids.
        std::uint32_t status = NEMBRA_CALL(NEMBRA_GetStreamChannelIds)(h, 1, 2, ids, &count);
        Say("stream ids %s %u", Hex(status), count);
    } else if (which == "meters") {
        PeakMeterChannel meter{};
        // One zero-initialized meter record is enabled with a fall time of 100.
        Say("enable %s", Hex(NEMBRA_CALL(NEMBRA_EnablePeakMeters)(h, &meter, 1, 100)));
    } else {
        // An unknown export name returns 2, which is distinct from the 92 given for an unknown
        // scenario.
        return 2;
    }
    return 0;
}
