// simhost's `function` section: the device as the driver describes it to a
// user program.
#include "simhost_function.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "nembra_ioctl.h"
#include "simhost_report.h"
#include "simregistry.h"
#include "xstatus.h"

namespace sim {
namespace {

// Converts a UTF-16 field to UTF-8. It stops at the first zero or after capacity units, so a name
// filling all 128 units without a terminator is read only within its array.
std::string Text(const char16_t* text, std::size_t capacity) {
    std::u16string s;
    for (std::size_t i = 0; i < capacity && text[i] != 0; ++i) s += text[i];
    return simreg::ToUtf8(s);
}

// One request from the program's process, in its own memory.
class Requester {
public:
    // The buffer is allocated in the target process's user memory, and every request uses it for
    // both input and output. Each Requester owns its buffer, so copying is deleted to keep it from
    // being freed twice.
    Requester(PEPROCESS process, HANDLE handle) : process_(process), handle_(handle) {
        buffer_ = static_cast<std::uint8_t*>(simk::UserAllocate(process_, kSize));
    }
    ~Requester() { simk::UserFree(process_, buffer_); }
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    // The answer of exactly sizeof(T) bytes, or the status that refused it.
    template <class T>
    ULONG Get(ULONG code, T* answer, const void* input = nullptr, ULONG inLength = 0) {
        static_assert(sizeof(T) <= kSize);
        // The input is copied in first, because the same buffer then receives the answer.
        if (inLength != 0) std::memcpy(buffer_, input, inLength);
        ULONG_PTR bytes = 0;
        // The buffer is passed as input only when there is input, and the output length offered is
        // exactly sizeof(T).
        const NTSTATUS status = simk::UserDeviceIoControl(process_, handle_, code, inLength != 0 ? buffer_ : nullptr,
                                                          inLength, buffer_, sizeof(T), &bytes);
        if (status != STATUS_SUCCESS) return static_cast<ULONG>(status);
        // An answer of any other length is refused with XSTATUS_LENGTH_MISMATCH, so a partly
        // filled T is never copied out. On any nonzero return, answer is left as the caller set
        // it.
        if (bytes != sizeof(T)) return XSTATUS_LENGTH_MISMATCH;
        std::memcpy(answer, buffer_, sizeof(T));
        return 0;
    }
    // An answer of any length up to the buffer's: the bytes the driver
    // reported.
    ULONG GetBytes(ULONG code, const void* input, ULONG inLength, std::vector<std::uint8_t>* answer) {
        // Unlike Get, this always sends the input and offers the whole 16384-byte buffer for the
        // answer.
        std::memcpy(buffer_, input, inLength);
        ULONG_PTR bytes = 0;
        const NTSTATUS status =
            simk::UserDeviceIoControl(process_, handle_, code, buffer_, inLength, buffer_, kSize, &bytes);
        if (status != STATUS_SUCCESS) return static_cast<ULONG>(status);
        // A reported length above the buffer's size is refused rather than read past the buffer.
        if (bytes > kSize) return XSTATUS_LENGTH_MISMATCH;
        answer->assign(buffer_, buffer_ + bytes);
        return 0;
    }

private:
    // The static_assert in Get keeps every fixed-size answer type within this size.
    static constexpr ULONG kSize = 16384;
    PEPROCESS process_;
    HANDLE handle_;
    std::uint8_t* buffer_;
};

// Records a refused request as {"refused": hex status}. FunctionText's refused check looks for
// exactly this shape.
Json::Value Refusal(ULONG status) {
    Json::Value r(Json::objectValue);
    r["refused"] = Hex32(status);
    return r;
}

// Names each set bit found in the table, in table order. Set bits not in the table get no name,
// though the raw flags are kept beside this list as hex.
Json::Value FlagNames(std::uint32_t flags) {
    static const struct {
        std::uint32_t bit;
        const char* name;
    } kNames[] = {
        {NEMBRA_DEVICE_HIGH_SPEED_CAPABLE, "high-speed capable"},
        {NEMBRA_DEVICE_HIGH_SPEED, "high speed"},
        {NEMBRA_DEVICE_AUDIO_STREAMING, "audio streaming"},
        {NEMBRA_DEVICE_MIDI, "MIDI"},
        {NEMBRA_DEVICE_DFU_INTERFACE, "DFU interface"},
        {NEMBRA_DEVICE_DSP_PLUGIN, "DSP plug-in"},
        {NEMBRA_DEVICE_VENDOR_DFU, "vendor DFU commands"},
        {NEMBRA_DEVICE_UAC1, "USB Audio Class 1.0"},
        {NEMBRA_DEVICE_UAC2, "USB Audio Class 2.0"},
        {NEMBRA_DEVICE_ASIO_BOUND, "ASIO instance bound"},
        {NEMBRA_DEVICE_ASIO_PREFERRED, "preferred ASIO device"},
    };
    Json::Value names(Json::arrayValue);
    for (const auto& n : kNames) {
        if ((flags & n.bit) != 0) names.append(n.name);
    }
    return names;
}

// Clock types 1 to 4 get names, and any other value is "unknown".
const char* ClockType(std::uint32_t type) {
    switch (type) {
        case 1: return "external";
        case 2: return "internal fixed";
        case 3: return "internal variable";
        case 4: return "internal programmable";
        default: return "unknown";
    }
}

const char* SampleType(std::uint32_t type) {
    switch (type) {
        case NEMBRA_SAMPLE_TYPE_PCM: return "integer PCM";
        case NEMBRA_SAMPLE_TYPE_FLOAT: return "IEEE float";
        default: return "other";
    }
}

// Volume limits arrive in 1/256 dB steps. For example, a minimum of -32768 gives -128 dB, a
// maximum of 0 gives 0 dB, and a resolution of 128 gives 0.5 dB. Volume appears only when its flag
// is set, while mute is always present as a boolean.
Json::Value ControlOf(std::uint32_t flags, std::uint8_t unit, std::int16_t minimum, std::int16_t maximum,
                      std::int16_t resolution) {
    Json::Value c(Json::objectValue);
    c["feature_unit"] = unit;
    if ((flags & NEMBRA_CONTROL_VOLUME) != 0) {
        Json::Value v(Json::objectValue);
        v["min_db"] = minimum / 256.0;
        v["max_db"] = maximum / 256.0;
        v["resolution_db"] = resolution / 256.0;
        c["volume"] = v;
    }
    c["mute"] = (flags & NEMBRA_CONTROL_MUTE) != 0;
    return c;
}

// What the configuration descriptor the driver read at start says of one
// alternate setting of an audio streaming interface.
struct FormatDescription {
    std::uint32_t code = 0;  // the sample format code, 0 when none applies
    // Bytes per sample slot, taken from the FORMAT_TYPE descriptor.
    std::uint32_t subslot = 0;
    std::vector<std::uint32_t> rates;  // class 1.0: the rates the format lists
    bool continuous = false;           // class 1.0: a range instead of a list
    // Bounds of the class 1.0 continuous range, set only when continuous is true.
    std::uint32_t lowest = 0, highest = 0;
    std::uint32_t bytesPerInterval = 0;  // of the data endpoint, 0 without one
    // Bits 2-3 of the data endpoint's bmAttributes.
    std::uint32_t syncType = 0;
    // Comes from AS_GENERAL in class 2.0 and from FORMAT_TYPE in class 1.0.
    std::uint32_t channels = 0;
};

// The descriptors of the configuration, with every length checked: the
// copy comes from the device, and a format it does not describe is left
// out. Keyed by interface number << 16 | alternate setting.
struct ConfigurationDescription {
    // Becomes true once a class-specific header outside a streaming interface reports a release of
    // 0x0200 or higher, and never goes back to false.
    bool uac2 = false;
    std::map<std::uint32_t, FormatDescription> formats;
};

// Reads bytes least significant first. For example, 80 BB 00 read as 3 bytes gives 0xBB80 = 48000.
std::uint32_t Le(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

// The sample format code by the class's rules for a type I or III format.
std::uint32_t FormatCode(std::uint32_t formatType, std::uint32_t formats, std::uint32_t subslot, std::uint32_t bits,
                         bool uac2) {
    if (formatType == 3) return subslot == 2 || subslot == 4 || subslot == 8 || subslot == 10 ? 1061937 : 0;
    if (formatType != 1) return 0;
    // For class 1.0, PCM rounds the bit resolution up to 8, 16, 24 or 32, so 20 bits gives 24.
    // PCM8 and IEEE float get fixed codes, and any other tag gets 0.
    if (!uac2) {
        // wFormatTag: 1 PCM, 2 PCM8, 3 IEEE float.
        if (formats == 1) return bits <= 8 ? 8 : bits <= 16 ? 16 : bits <= 24 ? 24 : 32;
        if (formats == 2) return 8;
        if (formats == 3) return 754;
        return 0;
    }
    // The class 2.0 bmFormats mask is tested in order: bit 0 as PCM by resolution, then bits 1 and
    // 2 (with bit 1 winning), then bit 5, then bit 31. The first match decides.
    if ((formats & 0x1) != 0) return bits <= 8 ? 8 : bits <= 16 ? 16 : bits <= 24 ? 24 : 32;
    if ((formats & 0x2) != 0 || (formats & 0x4) != 0) return (formats & 0x2) != 0 ? 8 : 754;
    if ((formats & 0x20) != 0) return 1064;
    if ((formats & 0x80000000u) != 0) return 1032;
    return 0;
}

// Walks the descriptors one bLength at a time, so a damaged copy still yields what was described
// before the damage. current points at the entry of the streaming alternate setting being read,
// and any other interface descriptor clears it.
ConfigurationDescription DescribeConfiguration(const std::vector<std::uint8_t>& bytes, bool highSpeed) {
    ConfigurationDescription d;
    FormatDescription* current = nullptr;
    std::uint32_t formatTag = 0, formatType = 0;
    bool streaming = false;
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
        const std::uint8_t* p = bytes.data() + at;
        const std::size_t length = p[0];
        // A length below 2 could never advance, and one past the end would read outside the copy,
        // so either ends the walk.
        if (length < 2 || at + length > bytes.size()) break;
        const std::uint8_t type = p[1];
        // An interface descriptor. Byte 5 is the class and byte 6 the subclass.
        if (type == 0x04 && length >= 9) {
            // Audio class, streaming subclass.
            streaming = p[5] == 0x01 && p[6] == 0x02;
            // The key is interface << 16 | alternate setting, so interface 2, alternate 1 gives
            // 0x20001. The entry is created here, so a streaming alternate setting with no format
            // descriptors still appears, with code 0.
            current = streaming ? &d.formats[static_cast<std::uint32_t>(p[2]) << 16 | p[3]] : nullptr;
            // Format state from an earlier interface must not carry into this one.
            formatTag = formatType = 0;
        } else if (type == 0x24 && length >= 3) {
            // uac2 has to be settled before the streaming interfaces are parsed, because every
            // later branch reads a different layout by it.
            if (!streaming && p[2] == 0x01 && length >= 5) d.uac2 = d.uac2 || Le(p + 3, 2) >= 0x0200;
            if (current != nullptr && p[2] == 0x01) {
                // AS_GENERAL: class 2.0 bFormatType and bmFormats, class 1.0
                // wFormatTag.
                if (d.uac2 && length >= 11) {
                    // Class 2.0 AS_GENERAL layout: bFormatType at byte 5, bmFormats as 4 bytes
                    // from byte 6, and the channel count at byte 10.
                    formatType = p[5];
                    formatTag = Le(p + 6, 4);
                    current->channels = p[10];
                } else if (!d.uac2 && length >= 7) {
                    formatTag = Le(p + 5, 2);
                }
            } else if (current != nullptr && p[2] == 0x02) {
                // FORMAT_TYPE.
                if (d.uac2 && length >= 6) {
                    // In class 2.0, FORMAT_TYPE carries the subslot at byte 4 and the bit
                    // resolution at byte 5. A type III descriptor overrides the type that
                    // AS_GENERAL gave.
                    current->subslot = p[4];
                    current->code = FormatCode(p[3] == 3 ? 3 : formatType, formatTag, p[4], p[5], true);
                } else if (!d.uac2 && length >= 8) {
                    // Class 1.0 layout: format type at byte 3, then channels, subslot, bits and
                    // the rate count at byte 7. wFormatTag is used only for type I.
                    formatType = p[3];
                    current->channels = p[4];
                    current->subslot = p[5];
                    current->code = FormatCode(formatType, formatType == 1 ? formatTag : 0, p[5], p[6], false);
                    const std::uint32_t count = p[7];
                    // A count of 0 means a continuous range. Its lowest and highest rates are
                    // 3-byte values at bytes 8 and 11, read only when the descriptor is at least
                    // 14 bytes long.
                    if (count == 0 && length >= 14) {
                        current->continuous = true;
                        current->lowest = Le(p + 8, 3);
                        current->highest = Le(p + 11, 3);
                    }
                    // Each discrete rate takes 3 bytes from byte 8. The bound stops at the
                    // descriptor's length, so a count larger than the bytes present lists only the
                    // complete rates.
                    for (std::uint32_t i = 0; i < count && 8 + 3 * (i + 1) <= length; ++i) {
                        current->rates.push_back(Le(p + 8 + 3 * i, 3));
                    }
                }
            }
        } else if (type == 0x05 && length >= 7 && current != nullptr && current->bytesPerInterval == 0 &&
                   (p[3] & 0x3) == 0x1 && (((p[3] >> 4) & 0x3) == 0 || ((p[3] >> 4) & 0x3) == 2)) {
            // The isochronous data endpoint: usage data, or implicit feedback
            // data (an IN endpoint whose packets also clock the OUT stream).
            const std::uint32_t size = Le(p + 4, 2);
            // At high speed, bits 11-12 of wMaxPacketSize add transactions per interval, so 0x0988
            // gives 392 × 2 = 784 bytes. Otherwise only the low 11 bits count. Only the first
            // matching endpoint of an alternate setting is used, because of the bytesPerInterval
            // == 0 test.
            current->bytesPerInterval = (size & 0x7FF) * (highSpeed ? 1 + ((size >> 11) & 0x3) : 1);
            current->syncType = (p[3] >> 2) & 0x3;
        }
        at += length;
    }
    return d;
}

// The rates of `rates` the format's data endpoint can carry: per packet one
// sample more than the rate's share when the share is whole and the
// endpoint follows its own clock.
Json::Value CarriedRates(const FormatDescription& f, const Json::Value& rates, bool highSpeed) {
    Json::Value out(Json::arrayValue);
    // High speed gives 8000 packets a second and full speed 1000.
    const std::uint32_t perSecond = highSpeed ? 8000 : 1000;
    for (const Json::Value& v : rates) {
        const std::uint32_t r = v.asUInt();
        // Samples per packet are rounded up. For example, 44100 Hz at full speed needs 45, and
        // 48000 Hz at high speed needs 6, which becomes 7 below when the sync type is 1 or 2.
        std::uint32_t n = (r + perSecond - 1) / perSecond;
        if (r % perSecond == 0 && (f.syncType == 1 || f.syncType == 2)) ++n;
        // A rate is kept when one interval holds n samples of every channel. For example, 7 × 2
        // channels × 3-byte subslots needs at least 42 bytes. The product is taken in 64 bits, and
        // a format without a data endpoint carries no rates.
        if (f.bytesPerInterval != 0 &&
            static_cast<std::uint64_t>(f.bytesPerInterval) >= static_cast<std::uint64_t>(n) * f.channels * f.subslot) {
            out.append(r);
        }
    }
    return out;
}

Json::Value ReadDirection(Requester& r, bool input, const ConfigurationDescription* config,
                          const Json::Value& supportedRates, bool highSpeed) {
    Json::Value d(Json::objectValue);
    // Because the list is static, every call reuses and overwrites the same object. Its fields are
    // all copied into JSON before the next request.
    static StreamFormatList list;  // 10632 bytes: not on the stack
    ULONG status = r.Get(input ? IOCTL_NEMBRA_GET_STREAM_FORMATS_IN : IOCTL_NEMBRA_GET_STREAM_FORMATS_OUT, &list);
    if (status != 0) {
        d["formats"] = Refusal(status);
        return d;
    }
    Json::Value formats(Json::arrayValue);
    static const std::map<std::uint32_t, FormatDescription> noFormats;
    // At most 32 entries are read, whatever Count says.
    for (std::uint32_t i = 0; i < list.Count && i < 32; ++i) {
        const StreamFormatEntry& e = list.Formats[i];
        Json::Value f(Json::objectValue);
        f["format_id"] = Hex32(e.FormatId);
        // The id splits as interface in the high 16 bits and alternate setting in the low 16,
        // matching the key DescribeConfiguration uses, so find can match it.
        f["interface"] = e.FormatId >> 16;
        f["alternate_setting"] = e.FormatId & 0xFFFF;
        f["sample_type"] = SampleType(e.SampleType);
        f["bit_resolution"] = e.BitResolution;
        f["channels"] = e.ChannelCount;
        f["name"] = Text(e.Name, 128);
        f["current"] = i == list.Current;
        // With no configuration, described is the end of noFormats, and the entry keeps only the
        // driver's fields.
        const auto described = config != nullptr ? config->formats.find(e.FormatId) : noFormats.end();
        if (described != noFormats.end() && described != config->formats.end()) {
            const FormatDescription& fd = described->second;
            f["format_code"] = fd.code;
            f["subslot_size"] = fd.subslot;
            // Class 2.0 formats list the clock's supported rates their endpoint can carry. Class
            // 1.0 formats list their own range or rates.
            if (config->uac2) {
                f["sample_rates"] = CarriedRates(fd, supportedRates, highSpeed);
            } else if (fd.continuous) {
                Json::Value range(Json::objectValue);
                range["lowest"] = fd.lowest;
                range["highest"] = fd.highest;
                f["sample_rates"] = range;
            } else {
                Json::Value rates(Json::arrayValue);
                for (std::uint32_t rate : fd.rates) rates.append(rate);
                f["sample_rates"] = rates;
            }
        }
        formats.append(f);
    }
    d["formats"] = formats;

    // 1 selects the input side and 0 the output side, and the same value goes into all three
    // requests below.
    std::uint32_t direction = input ? 1 : 0;
    std::uint32_t count = 0;
    status = r.Get(IOCTL_NEMBRA_GET_CHANNEL_COUNT, &count, &direction, sizeof direction);
    // A refused count ends the direction here, so neither channels nor master is added.
    if (status != 0) {
        d["channels"] = Refusal(status);
        return d;
    }
    Json::Value channels(Json::arrayValue);
    // At most 256 channels are queried, and a refusal for one channel is recorded in that channel
    // alone.
    for (std::uint32_t c = 0; c < count && c < 256; ++c) {
        const ChannelPropertiesRequest request{direction, c};
        ChannelProperties p{};
        Json::Value ch(Json::objectValue);
        ch["index"] = c;
        status = r.Get(IOCTL_NEMBRA_GET_CHANNEL_PROPERTIES, &p, &request, sizeof request);
        if (status != 0) {
            ch["properties"] = Refusal(status);
        } else {
            ch["name"] = Text(p.Name, 128);
            // A feature unit id of 0 means the channel has no control, and no control member is
            // added.
            if (p.FeatureUnitId != 0) {
                ch["control"] = ControlOf(p.Flags, p.FeatureUnitId, p.VolumeMinimum, p.VolumeMaximum, p.VolumeResolution);
                ch["control"]["unit_channel"] = p.UnitChannel;
            }
        }
        channels.append(ch);
    }
    d["channels"] = channels;
    // The master request asks for channel 0 of the direction.
    const VolumeMuteInfoRequest master{direction, 0};
    VolumeMuteInfo info{};
    status = r.Get(IOCTL_NEMBRA_GET_VOLUME_MUTE_INFO, &info, &master, sizeof master);
    if (status != 0) {
        d["master"] = Refusal(status);
    } else if (info.FeatureUnitId != 0) {
        d["master"] = ControlOf(info.Flags, info.FeatureUnitId, info.Minimum, info.Maximum, info.Resolution);
    }
    return d;
}

}  // namespace

// Each step adds its member before the next request. Refused properties or a refused sample rate
// end the read early, while refused rates, clocks or descriptor still let both directions be read.
Json::Value ReadDeviceFunction(PEPROCESS process, HANDLE handle, const std::string& device) {
    Requester r(process, handle);
    Json::Value f(Json::objectValue);
    f["device"] = device;

    DeviceProperties props{};
    ULONG status = r.Get(IOCTL_NEMBRA_GET_DEVICE_PROPERTIES, &props);
    if (status != 0) {
        f["properties"] = Refusal(status);
        return f;
    }
    Json::Value p(Json::objectValue);
    char id[16];
    // Formats each id as zero-padded uppercase hex of at least four digits.
    std::snprintf(id, sizeof id, "%04X", props.VendorId);
    p["vendor_id"] = id;
    std::snprintf(id, sizeof id, "%04X", props.ProductId);
    p["product_id"] = id;
    std::snprintf(id, sizeof id, "%04X", props.BcdDevice);
    p["bcd_device"] = id;
    p["name"] = Text(props.FriendlyName, 128);
    p["manufacturer"] = Text(props.Manufacturer, 128);
    p["serial_number"] = Text(props.SerialNumber, 128);
    p["flags"] = Hex32(props.Flags);
    p["features"] = FlagNames(props.Flags);
    // 0xFFFFFFFF marks the absence of an audio control interface, so the member is left out.
    if (props.AudioControlInterface != 0xFFFFFFFFu) p["audio_control_interface"] = props.AudioControlInterface;
    f["properties"] = p;

    std::uint32_t rate = 0;
    status = r.Get(IOCTL_NEMBRA_GET_CURRENT_SAMPLE_RATE, &rate);
    if (status != 0) {
        // Outside the audio function (DFU mode) every further query is refused
        // the same way.
        f["sample_rate"] = Refusal(status);
        return f;
    }
    // From here on every query belongs to the audio function, which the sample rate request just
    // proved reachable.
    f["sample_rate"] = rate;
    SampleRateList rates{};
    status = r.Get(IOCTL_NEMBRA_GET_SUPPORTED_SAMPLE_RATES, &rates);
    if (status != 0) {
        f["supported_rates"] = Refusal(status);
    } else {
        Json::Value list(Json::arrayValue);
        // At most 32 rates are listed, whatever Count says.
        for (std::uint32_t i = 0; i < rates.Count && i < 32; ++i) list.append(rates.Rates[i]);
        f["supported_rates"] = list;
    }

    ClockSourceList clocks{};
    status = r.Get(IOCTL_NEMBRA_GET_CLOCK_SOURCES, &clocks);
    // XSTATUS_NOT_SUPPORTED is reported as an explanatory string rather than a refusal.
    if (status == XSTATUS_NOT_SUPPORTED) {
        f["clock_sources"] = "none (class 1.0: the streaming endpoints carry the rate)";
    } else if (status != 0) {
        f["clock_sources"] = Refusal(status);
    } else {
        Json::Value list(Json::arrayValue);
        for (std::uint32_t i = 0; i < clocks.Count && i < 32; ++i) {
            Json::Value c(Json::objectValue);
            c["unit"] = clocks.UnitIds[i];
            c["current"] = i == clocks.Current;
            ClockSourceInfo info{};
            const std::uint32_t unit = clocks.UnitIds[i];
            // A refusal here is recorded in this clock source's entry alone, and the loop goes on.
            const ULONG s = r.Get(IOCTL_NEMBRA_GET_CLOCK_SOURCE_INFO, &info, &unit, sizeof unit);
            if (s != 0) {
                c["info"] = Refusal(s);
            } else {
                c["name"] = Text(info.Name, 128);
                c["type"] = ClockType(info.Type);
                c["valid"] = info.Valid != 0;
                // The frequency is shown only for a valid source, and the selector pin only when
                // it is nonzero.
                if (info.Valid != 0) c["frequency"] = info.Frequency;
                if (info.SelectorPin != 0) c["selector_pin"] = info.SelectorPin;
                c["flags"] = Hex32(info.Flags);
            }
            // current_clock_source is set only when Current falls within the first 32 entries
            // read.
            if (i == clocks.Current) f["current_clock_source"] = unit;
            list.append(c);
        }
        f["clock_sources"] = list;
    }
    // Format codes, subslot sizes and each format's rates: from the
    // configuration descriptor as the driver read it at start (class 1.0
    // formats list their rates; a class 2.0 format carries the clock's rates
    // its data endpoint has room for).
    const UsbDescriptorRequest request{100, 0, 0, {}};
    std::vector<std::uint8_t> configuration;
    // GetBytes accepts any answer length up to the buffer's size, because the configuration's
    // length is not fixed.
    status = r.GetBytes(IOCTL_NEMBRA_GET_USB_DESCRIPTOR, &request, sizeof request, &configuration);
    // highSpeed sets both the packets per second and whether extra transactions count in the
    // endpoint's size.
    const bool highSpeed = (props.Flags & NEMBRA_DEVICE_HIGH_SPEED) != 0;
    ConfigurationDescription config;
    // On a refusal, config stays empty and a null pointer is passed below, so formats get no
    // descriptor fields.
    if (status != 0) {
        f["configuration_descriptor"] = Refusal(status);
    } else {
        config = DescribeConfiguration(configuration, highSpeed);
    }
    // When the supported rates were refused, an empty array stands in, so class 2.0 formats then
    // list no rates.
    const Json::Value supported = f["supported_rates"].isArray() ? f["supported_rates"] : Json::Value(Json::arrayValue);
    // Both directions share one Requester, and so one buffer, and are read one after the other.
    f["in"] = ReadDirection(r, true, status == 0 ? &config : nullptr, supported, highSpeed);
    f["out"] = ReadDirection(r, false, status == 0 ? &config : nullptr, supported, highSpeed);
    return f;
}

// Builds the entry for a device whose function was not read, copying each event log entry into an
// array. FunctionText recognizes the entry by its not_read member.
Json::Value RefusedDeviceFunction(const std::string& device, const std::string& state, const Json::Value& eventLog,
                                  const std::string& reason) {
    Json::Value f(Json::objectValue);
    f["device"] = device;
    f["state"] = state;
    f["not_read"] = reason;
    Json::Value entries(Json::arrayValue);
    for (const Json::Value& e : eventLog) entries.append(e);
    f["event_log"] = entries;
    return f;
}

// Appends one block per device entry. Each block stops at the first refusal that ended the read,
// matching where ReadDeviceFunction returned.
void FunctionText(const Json::Value& section, std::string* text) {
    std::ostringstream out;
    // Renders a control, for example "feature unit 5, volume -128 to 0 dB in 0.5 dB steps, mute".
    auto control = [&](const Json::Value& c) {
        std::ostringstream s;
        s << "feature unit " << c["feature_unit"].asUInt();
        if (c.isMember("volume")) {
            const Json::Value& v = c["volume"];
            s << ", volume " << v["min_db"].asDouble() << " to " << v["max_db"].asDouble() << " dB in "
              << v["resolution_db"].asDouble() << " dB steps";
        }
        if (c["mute"].asBool()) s << ", mute";
        return s.str();
    };
    // Matches exactly the object that Refusal builds.
    auto refused = [](const Json::Value& v) { return v.isObject() && v.isMember("refused"); };
    for (const Json::Value& f : section) {
        out << "  " << f["device"].asString() << ", as a user program reads it:\n";
        if (f.isMember("not_read")) {
            out << "    not read: " << f["not_read"].asString() << " (" << f["state"].asString() << ")\n";
            for (const Json::Value& e : f["event_log"]) out << "    event log: " << OneLine(e) << "\n";
            continue;
        }
        const Json::Value& p = f["properties"];
        if (refused(p)) {
            out << "    device properties refused: " << p["refused"].asString() << "\n";
            continue;
        }
        out << "    " << p["name"].asString() << " (" << p["vendor_id"].asString() << ":" << p["product_id"].asString()
            << ", bcdDevice " << p["bcd_device"].asString() << "), " << p["manufacturer"].asString() << ", serial "
            << p["serial_number"].asString() << "\n";
        out << "    features: " << OneLine(p["features"]) << "\n";
        // A refused sample rate means nothing further was read, so the rest of the block is
        // skipped.
        if (refused(f["sample_rate"])) {
            out << "    audio function not read: " << f["sample_rate"]["refused"].asString() << "\n";
            continue;
        }
        out << "    sample rate " << f["sample_rate"].asUInt() << " Hz; supported: " << OneLine(f["supported_rates"])
            << "\n";
        // An array of clock sources lists each one. Otherwise the member is the class 1.0 text or
        // a refusal, printed on one line.
        if (f["clock_sources"].isArray()) {
            for (const Json::Value& c : f["clock_sources"]) {
                out << "    clock source " << c["unit"].asUInt() << (c["current"].asBool() ? " (current)" : "");
                if (c.isMember("name")) {
                    out << ": \"" << c["name"].asString() << "\", " << c["type"].asString() << ", "
                        << (c["valid"].asBool() ? "valid" : "not valid");
                    if (c.isMember("frequency")) out << ", " << c["frequency"].asUInt() << " Hz";
                    if (c.isMember("selector_pin")) out << ", selector pin " << c["selector_pin"].asUInt();
                } else {
                    out << ": " << OneLine(c["info"]);
                }
                out << "\n";
            }
        } else {
            out << "    clock sources: " << OneLine(f["clock_sources"]) << "\n";
        }
        for (const char* dir : {"in", "out"}) {
            const Json::Value& d = f[dir];
            out << "    " << dir << ":\n";
            // Refused formats end that direction, since no channels or master were read for it.
            if (refused(d["formats"])) {
                out << "      formats refused: " << d["formats"]["refused"].asString() << "\n";
                continue;
            }
            for (const Json::Value& e : d["formats"]) {
                out << "      format " << e["format_id"].asString() << " (interface " << e["interface"].asUInt()
                    << ", alternate setting " << e["alternate_setting"].asUInt() << "): " << e["sample_type"].asString();
                if (e.isMember("format_code")) {
                    out << " (code " << e["format_code"].asUInt() << ", " << e["subslot_size"].asUInt()
                        << "-byte subslots)";
                }
                out << ", " << e["bit_resolution"].asUInt() << " bits, " << e["channels"].asUInt() << " channels, \""
                    << e["name"].asString() << "\"" << (e["current"].asBool() ? " (current)" : "") << "\n";
                if (e.isMember("sample_rates")) out << "        rates: " << OneLine(e["sample_rates"]) << "\n";
            }
            // Refused channels likewise end the direction, since no master was read.
            if (refused(d["channels"])) {
                out << "      channels refused: " << d["channels"]["refused"].asString() << "\n";
                continue;
            }
            for (const Json::Value& c : d["channels"]) {
                out << "      channel " << c["index"].asUInt() << " \"" << c["name"].asString() << "\"";
                if (c.isMember("control")) out << ": " << control(c["control"]);
                out << "\n";
            }
            if (d.isMember("master")) {
                // A refused master is printed as its raw refusal object.
                out << "      master: " << (refused(d["master"]) ? OneLine(d["master"]) : control(d["master"])) << "\n";
            }
        }
    }
    *text += out.str();
}

}  // namespace sim
