// Profile files: JSON with hex strings for the descriptor bytes.
#include "simdevices/profile.h"

#include <simtext/utf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cmath>
#include <fstream>
#include <sstream>

namespace simdev {

namespace {

// Returns -1 for a non-hex character, which makes ParseHex reject the text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps only the first error message. Every check returns false through Fail, and callers stop at
// once, so the error names the earliest problem in parse order.
struct Parser {
    std::string error;

    bool Fail(const std::string& message) {
        if (error.empty()) error = message;
        return false;
    }

    // On failure out is left untouched.
    bool Hex(const Json::Value& v, const std::string& key, Bytes* out) {
        if (!v.isString()) return Fail(key + ": expected a hex string");
        auto bytes = ParseHex(v.asString());
        if (!bytes) return Fail(key + ": not a whole number of hex bytes");
        *out = std::move(*bytes);
        return true;
    }

    // A number given as a JSON integer or as a string ("0x0409", "1033").
    bool Number(const Json::Value& v, const std::string& key, std::uint64_t max, std::uint64_t* out) {
        // Accepts a non-negative JSON integer or a string read by strtoull with base 0: "0x1F" is
        // hex, a leading 0 is octal ("010" is 8) and anything else is decimal. Negative JSON
        // integers fail as not a number. A string such as "-1" wraps to a huge value and fails the
        // range check.
        if (v.isUInt64()) {
            *out = v.asUInt64();
        } else if (v.isString()) {
            const std::string s = v.asString();
            char* end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(s.c_str(), &end, 0);
            // The whole string must be consumed, and errno catches values beyond unsigned long
            // long.
            if (s.empty() || end == nullptr || *end != '\0' || errno != 0) return Fail(key + ": not a number");
            *out = n;
        } else {
            return Fail(key + ": expected a number");
        }
        if (*out > max) return Fail(key + ": " + std::to_string(*out) + " is out of range");
        return true;
    }

    bool BehaviourOf(const Json::Value& b, Behaviour& out) {
        if (!b.isObject()) return Fail("behaviour: expected an object");
        // The whole behaviour object is kept, including keys this parser does not read.
        out.extra = b;
        std::uint64_t n = 0;
        if (b.isMember("sampleRate")) {
            if (!Number(b["sampleRate"], "behaviour.sampleRate", 10'000'000, &n)) return false;
            if (n == 0) return Fail("behaviour.sampleRate: must not be 0");
            out.sampleRate = static_cast<std::uint32_t>(n);
        }
        if (b.isMember("clockPpm")) {
            const Json::Value& v = b["clockPpm"];
            if (!v.isNumeric()) return Fail("behaviour.clockPpm: expected a number");
            double ppm = v.asDouble();
            // The negated comparison also rejects NaN. Parts per million become rounded parts per
            // billion: 12.5 ppm gives 12500 and -0.0004 ppm gives 0.
            if (!(std::fabs(ppm) <= 100000.0)) return Fail("behaviour.clockPpm: out of range (+-100000)");
            out.clockPpb = std::llround(ppm * 1000.0);
        }
        if (b.isMember("feedbackFormat")) {
            const Json::Value& v = b["feedbackFormat"];
            if (!v.isString() || (v.asString() != "10.14" && v.asString() != "16.16")) {
                return Fail("behaviour.feedbackFormat: expected \"10.14\" or \"16.16\"");
            }
            out.feedbackFormat = v.asString();
        }
        if (b.isMember("startupEmptyMs")) {
            const Json::Value& v = b["startupEmptyMs"];
            if (!v.isInt64()) return Fail("behaviour.startupEmptyMs: expected a whole number");
            const std::int64_t ms = v.asInt64();
            if (ms < -1 || ms > 3'600'000) return Fail("behaviour.startupEmptyMs: out of range (-1..3600000)");
            out.startupEmptyMs = ms;
        }
        if (b.isMember("feedbackVariant")) {
            const Json::Value& v = b["feedbackVariant"];
            static const char* const kVariants[] = {"correct", "outOfWindow", "wrongLength", "empty", "highBits"};
            bool known = false;
            // A non-string value never matches, so it fails as unknown.
            for (const char* k : kVariants) known = known || (v.isString() && v.asString() == k);
            if (!known) {
                return Fail("behaviour.feedbackVariant: expected \"correct\", \"outOfWindow\", \"wrongLength\", "
                            "\"empty\" or \"highBits\"");
            }
            out.feedbackVariant = v.asString();
        }
        if (b.isMember("loopback")) {
            const Json::Value& v = b["loopback"];
            if (!v.isBool()) return Fail("behaviour.loopback: expected true or false");
            out.loopback = v.asBool();
        }
        if (b.isMember("loopbackLatencyFrames")) {
            if (!Number(b["loopbackLatencyFrames"], "behaviour.loopbackLatencyFrames", kMaxLoopbackLatencyFrames, &n)) {
                return false;
            }
            out.loopbackLatencyFrames = static_cast<std::uint32_t>(n);
        }
        if (b.isMember("outputLoopbacks")) {
            if (!Number(b["outputLoopbacks"], "behaviour.outputLoopbacks", kMaxOutputLoopbacks, &n)) return false;
            out.outputLoopbacks = static_cast<std::uint32_t>(n);
        }
        if (b.isMember("restart")) {
            const Json::Value& r = b["restart"];
            if (!r.isObject()) return Fail("behaviour.restart: expected an object");
            // Each restart field is optional; a missing one keeps RestartBehaviour's default.
            // reconnectMs takes any 64-bit integer.
            RestartBehaviour rb;
            if (r.isMember("bmRequestType")) {
                if (!Number(r["bmRequestType"], "behaviour.restart.bmRequestType", 0xFF, &n)) return false;
                rb.bmRequestType = static_cast<std::uint8_t>(n);
            }
            if (r.isMember("bRequest")) {
                if (!Number(r["bRequest"], "behaviour.restart.bRequest", 0xFF, &n)) return false;
                rb.bRequest = static_cast<std::uint8_t>(n);
            }
            if (r.isMember("wValue")) {
                if (!Number(r["wValue"], "behaviour.restart.wValue", 0xFFFF, &n)) return false;
                rb.wValue = static_cast<std::uint16_t>(n);
            }
            if (r.isMember("wIndex")) {
                if (!Number(r["wIndex"], "behaviour.restart.wIndex", 0xFFFF, &n)) return false;
                rb.wIndex = static_cast<std::uint16_t>(n);
            }
            if (r.isMember("reconnectMs")) {
                const Json::Value& v = r["reconnectMs"];
                if (!v.isInt64()) return Fail("behaviour.restart.reconnectMs: expected an integer");
                rb.reconnectMs = v.asInt64();
            }
            if (r.isMember("productIdAfter")) {
                if (!Number(r["productIdAfter"], "behaviour.restart.productIdAfter", 0xFFFF, &n)) return false;
                rb.productIdAfter = static_cast<std::uint16_t>(n);
            }
            out.restart = rb;
        }
        if (b.isMember("clockSources")) {
            const Json::Value& cs = b["clockSources"];
            if (!cs.isObject()) return Fail("behaviour.clockSources: expected an object of clock ids");
            for (const std::string& id : cs.getMemberNames()) {
                const std::string key = "behaviour.clockSources." + id;
                // JSON keys are strings, so the id goes through Number as text. "10" and "0xA"
                // both name clock 10, and one overwrites the other.
                if (!Number(Json::Value(id), key, 0xFF, &n)) return false;
                const Json::Value& clock = cs[id];
                if (!clock.isObject() || (!clock.isMember("rates") && !clock.isMember("ranges"))) {
                    return Fail(key + ": expected an object with \"rates\" or \"ranges\"");
                }
                const std::uint8_t clockId = static_cast<std::uint8_t>(n);
                std::vector<std::uint32_t> list;
                if (clock.isMember("rates")) {
                    const Json::Value& rates = clock["rates"];
                    if (!rates.isArray()) return Fail(key + ".rates: expected a list of rates");
                    for (Json::ArrayIndex i = 0; i < rates.size(); ++i) {
                        std::uint64_t r = 0;
                        if (!Number(rates[i], key + ".rates[" + std::to_string(i) + "]", 10'000'000, &r)) return false;
                        list.push_back(static_cast<std::uint32_t>(r));
                    }
                }
                // Set even when only "ranges" is given, to an empty list, so such a clock reports
                // no discrete rates instead of ClockRates' defaults.
                out.clockRates[clockId] = list;
                if (clock.isMember("ranges")) {
                    const Json::Value& ranges = clock["ranges"];
                    if (!ranges.isArray()) return Fail(key + ".ranges: expected a list of [minimum, maximum, resolution]");
                    std::vector<RateRange> subranges;
                    for (Json::ArrayIndex i = 0; i < ranges.size(); ++i) {
                        const std::string at = key + ".ranges[" + std::to_string(i) + "]";
                        const Json::Value& r = ranges[i];
                        if (!r.isArray() || r.size() != 3) return Fail(at + ": expected [minimum, maximum, resolution]");
                        std::uint64_t v[3] = {};
                        for (Json::ArrayIndex j = 0; j < 3; ++j) {
                            if (!Number(r[j], at, 10'000'000, &v[j])) return false;
                        }
                        // Each range needs minimum at most maximum; its resolution is not
                        // range-checked beyond 10,000,000.
                        if (v[0] > v[1]) return Fail(at + ": minimum above maximum");
                        subranges.push_back(RateRange{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                                                      static_cast<std::uint32_t>(v[2])});
                    }
                    out.clockRanges[clockId] = subranges;
                }
            }
        }
        if (b.isMember("featureUnits")) {
            const Json::Value& fu = b["featureUnits"];
            if (!fu.isObject()) return Fail("behaviour.featureUnits: expected an object of unit ids");
            for (const std::string& id : fu.getMemberNames()) {
                const std::string key = "behaviour.featureUnits." + id;
                if (!Number(Json::Value(id), key, 0xFF, &n)) return false;
                const Json::Value& v = fu[id]["volume"];
                if (!fu[id].isObject() || !v.isArray() || v.size() != 3 || !v[0].isInt() || !v[1].isInt() ||
                    !v[2].isInt()) {
                    return Fail(key + ".volume: expected [minimum, maximum, resolution] in 1/256 dB");
                }
                // Values in 1/256 dB: [-12800, 0, 256] means -50 dB to 0 dB in 1 dB steps.
                ControlRange range{v[0].asInt(), v[1].asInt(), v[2].asInt()};
                if (range.minimum > range.maximum || range.resolution <= 0) {
                    return Fail(key + ".volume: minimum above maximum or resolution not positive");
                }
                out.volumeRanges[static_cast<std::uint8_t>(n)] = range;
            }
        }
        if (b.isMember("rawDescriptors")) {
            const Json::Value& rd = b["rawDescriptors"];
            if (!rd.isArray()) return Fail("behaviour.rawDescriptors: expected a list");
            for (Json::ArrayIndex i = 0; i < rd.size(); ++i) {
                const std::string key = "behaviour.rawDescriptors[" + std::to_string(i) + "]";
                if (!rd[i].isObject()) return Fail(key + ": expected an object");
                RawDescriptor raw;
                // type and index are required; a missing one reads as null and fails as not a
                // number.
                if (!Number(rd[i]["type"], key + ".type", 0xFF, &n)) return false;
                raw.type = static_cast<std::uint8_t>(n);
                if (!Number(rd[i]["index"], key + ".index", 0xFF, &n)) return false;
                raw.index = static_cast<std::uint8_t>(n);
                if (!Hex(rd[i]["bytes"], key + ".bytes", &raw.bytes)) return false;
                out.rawDescriptors.push_back(std::move(raw));
            }
        }
        // The DFU block, if present, is parsed last, after every other behaviour key.
        if (b.isMember("dfu") && !DfuOf(b["dfu"], out)) return false;
        return true;
    }

    bool DfuOf(const Json::Value& d, Behaviour& out) {
        if (!d.isObject()) return Fail("behaviour.dfu: expected an object");
        DfuBehaviour dfu;
        std::uint64_t n = 0;
        // productId is the only required DFU key; it becomes the idProduct of the DFU-mode
        // descriptors.
        if (!d.isMember("productId")) return Fail("behaviour.dfu.productId: missing");
        if (!Number(d["productId"], "behaviour.dfu.productId", 0xFFFF, &n)) return false;
        dfu.productId = static_cast<std::uint16_t>(n);
        if (d.isMember("targets")) {
            if (!Number(d["targets"], "behaviour.dfu.targets", 255, &n)) return false;
            if (n == 0) return Fail("behaviour.dfu.targets: must not be 0");
            dfu.targets = static_cast<std::uint8_t>(n);
        }
        if (d.isMember("functionalDescriptor")) {
            Bytes f;
            if (!Hex(d["functionalDescriptor"], "behaviour.dfu.functionalDescriptor", &f)) return false;
            // Any bytes from 1 to 255 are taken without a structure check; the DFU side reads
            // missing fields as 0.
            if (f.empty() || f.size() > 255) return Fail("behaviour.dfu.functionalDescriptor: 1 to 255 bytes");
            dfu.functionalDescriptor = std::move(f);
        }
        for (const char* key : {"vendorRequests", "strict"}) {
            if (!d.isMember(key)) continue;
            if (!d[key].isBool()) return Fail(std::string("behaviour.dfu.") + key + ": expected true or false");
            (std::string(key) == "strict" ? dfu.strict : dfu.vendorRequests) = d[key].asBool();
        }
        if (d.isMember("reattachMs")) {
            const Json::Value& v = d["reattachMs"];
            if (!v.isInt64() || v.asInt64() > 3'600'000) return Fail("behaviour.dfu.reattachMs: expected a whole number up to 3600000");
            // Every negative value collapses to -1.
            dfu.reattachMs = v.asInt64() < 0 ? -1 : v.asInt64();
        }
        // Each field has its own cap. Poll and manifest times must fit the 24-bit poll time-out of
        // a GETSTATUS answer, and capacity is limited to 64 MiB (67,108,864 bytes).
        struct Field {
            const char* key;
            std::uint64_t max;
            std::uint32_t* to;
        } fields[] = {{"pollTimeoutMs", 0xFFFFFF, &dfu.pollTimeoutMs},
                      {"busyPolls", 1000, &dfu.busyPolls},
                      {"manifestMs", 0xFFFFFF, &dfu.manifestMs},
                      {"capacity", 64u << 20, &dfu.capacity}};
        for (const Field& f : fields) {
            if (!d.isMember(f.key)) continue;
            if (!Number(d[f.key], std::string("behaviour.dfu.") + f.key, f.max, &n)) return false;
            *f.to = static_cast<std::uint32_t>(n);
        }
        if (d.isMember("verify")) {
            const Json::Value& v = d["verify"];
            if (!v.isString() || (v.asString() != "suffix" && v.asString() != "none")) {
                return Fail("behaviour.dfu.verify: expected \"suffix\" or \"none\"");
            }
            dfu.verify = v.asString();
        }
        // Any bytes are accepted; an image without a suffix leaves the running version at the
        // device descriptor's bcdDevice.
        if (d.isMember("factoryImage")) {
            Bytes image;
            if (!Hex(d["factoryImage"], "behaviour.dfu.factoryImage", &image)) return false;
            dfu.factoryImage = std::move(image);
        }
        if (d.isMember("faults") && !DfuFaultsOf(d["faults"], dfu.faults)) return false;
        out.dfu = std::move(dfu);
        return true;
    }

    bool DfuFaultsOf(const Json::Value& f, DfuFaults& out) {
        if (!f.isObject()) return Fail("behaviour.dfu.faults: expected an object");
        std::uint64_t n = 0;
        // The injected states are raw bytes 0 to 255, later cast straight to DfuState.
        struct State {
            const char* key;
            std::optional<std::uint8_t>* to;
        } states[] = {{"busyState", &out.busyState}, {"manifestState", &out.manifestState},
                     {"manifestedState", &out.manifestedState}, {"startState", &out.startState}};
        for (const State& st : states) {
            if (!f.isMember(st.key)) continue;
            if (!Number(f[st.key], std::string("behaviour.dfu.faults.") + st.key, 0xFF, &n)) return false;
            *st.to = static_cast<std::uint8_t>(n);
        }
        if (f.isMember("statusBytes")) {
            // At most 6, the full length of a GETSTATUS answer; stateBytes is capped at 1 the same
            // way.
            if (!Number(f["statusBytes"], "behaviour.dfu.faults.statusBytes", 6, &n)) return false;
            out.statusBytes = static_cast<std::uint8_t>(n);
        }
        if (f.isMember("stateBytes")) {
            if (!Number(f["stateBytes"], "behaviour.dfu.faults.stateBytes", 1, &n)) return false;
            out.stateBytes = static_cast<std::uint8_t>(n);
        }
        if (f.isMember("resetAfterBlocks")) {
            if (!Number(f["resetAfterBlocks"], "behaviour.dfu.faults.resetAfterBlocks", 0xFFFFFFFF, &n)) return false;
            if (n == 0) return Fail("behaviour.dfu.faults.resetAfterBlocks: must not be 0");
            out.resetAfterBlocks = static_cast<std::uint32_t>(n);
        }
        return true;
    }

    bool Parse(const Json::Value& root, Profile& p) {
        if (!root.isObject()) return Fail("profile: expected a JSON object");
        static const char* const kKeys[] = {"name",      "comment",   "speed",   "device",   "configurations",
                                            "qualifier", "languages", "strings", "behaviour"};
        // Any top-level key outside the list is an error. "comment" is allowed but never read.
        for (const std::string& k : root.getMemberNames()) {
            bool known = false;
            for (const char* allowed : kKeys) known = known || k == allowed;
            if (!known) return Fail("profile: unknown key \"" + k + "\"");
        }
        for (const char* required : {"speed", "device", "configurations"}) {
            if (!root.isMember(required)) return Fail(std::string("profile: missing key \"") + required + "\"");
        }
        if (root.isMember("name")) {
            if (!root["name"].isString()) return Fail("name: expected a string");
            p.name = root["name"].asString();
        }
        const Json::Value& speed = root["speed"];
        if (!speed.isString()) return Fail("speed: expected \"full\", \"high\" or \"super\"");
        if (speed.asString() == "full") {
            p.speed = usbsim::Speed::Full;
        } else if (speed.asString() == "high") {
            p.speed = usbsim::Speed::High;
        } else if (speed.asString() == "super") {
            p.speed = usbsim::Speed::Super;
        } else {
            return Fail("speed: \"" + speed.asString() + "\" is not \"full\", \"high\" or \"super\"");
        }
        if (!Hex(root["device"], "device", &p.device)) return false;
        const Json::Value& configs = root["configurations"];
        // An empty list of configurations is accepted.
        if (!configs.isArray()) return Fail("configurations: expected a list of hex strings");
        for (Json::ArrayIndex i = 0; i < configs.size(); ++i) {
            Bytes c;
            if (!Hex(configs[i], "configurations[" + std::to_string(i) + "]", &c)) return false;
            p.configurations.push_back(std::move(c));
        }
        // A null qualifier counts as absent.
        if (root.isMember("qualifier") && !root["qualifier"].isNull()) {
            Bytes q;
            if (!Hex(root["qualifier"], "qualifier", &q)) return false;
            p.qualifier = std::move(q);
        }
        if (root.isMember("languages")) {
            const Json::Value& l = root["languages"];
            if (!l.isArray()) return Fail("languages: expected a list of language ids");
            for (Json::ArrayIndex i = 0; i < l.size(); ++i) {
                std::uint64_t id = 0;
                if (!Number(l[i], "languages[" + std::to_string(i) + "]", 0xFFFF, &id)) return false;
                p.languages.push_back(static_cast<std::uint16_t>(id));
            }
        }
        if (root.isMember("strings")) {
            const Json::Value& s = root["strings"];
            if (!s.isObject()) return Fail("strings: expected an object of index to text");
            for (const std::string& k : s.getMemberNames()) {
                std::uint64_t index = 0;
                if (!Number(Json::Value(k), "strings." + k, 0xFF, &index)) return false;
                // Index 0 is refused however it is spelled, so "0x00" and "00" fail too.
                if (index == 0) return Fail("strings.0: index 0 is the language list, given by \"languages\"");
                if (!s[k].isString()) return Fail("strings." + k + ": expected text");
                // String text is converted from UTF-8 to UTF-16.
                p.strings[static_cast<std::uint8_t>(index)] = Utf8ToUtf16(s[k].asString());
            }
        }
        if (root.isMember("behaviour") && !BehaviourOf(root["behaviour"], p.behaviour)) return false;
        // The descriptors are taken as the device sends them: a device may
        // send any bytes, and deciding what makes sense is the driver's job.
        return true;
    }
};

}  // namespace

// Separators (whitespace, comma, colon, dash) are allowed only between whole bytes, and a "0x"
// prefix is skipped only at a byte boundary. "0x12 0x34" and "12:34" both give {0x12, 0x34}, while
// "1 2" and "123" fail.
std::optional<Bytes> ParseHex(const std::string& text) {
    Bytes out;
    std::size_t i = 0;
    int pending = -1;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':' || c == '-') {
            if (pending >= 0) return std::nullopt;  // a byte is two digits
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && pending < 0) {
            i += 2;
            continue;
        }
        int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        if (pending < 0) {
            pending = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending << 4 | d));
            pending = -1;
        }
        ++i;
    }
    if (pending >= 0) return std::nullopt;
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    return simtext::Utf8ToUtf16(text);
}

// Duplicate keys are a JSON error. The result carries either the parsed profile or one error
// message.
ProfileResult ParseProfile(const std::string& jsonText) {
    ProfileResult result;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &root, &errors)) {
        result.error = "profile: not valid JSON: " + errors;
        return result;
    }
    Parser parser;
    Profile profile;
    if (!parser.Parse(root, profile)) {
        result.error = parser.error;
        return result;
    }
    result.profile = std::move(profile);
    return result;
}

ProfileResult LoadProfileFile(const std::string& path) {
    // The file is read whole in binary mode, and errors are prefixed with its path.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ProfileResult r;
        r.error = path + ": cannot open";
        return r;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    ProfileResult r = ParseProfile(ss.str());
    if (!r) r.error = path + ": " + r.error;
    return r;
}

// The directory is fixed when the program is built.
std::string ProfileDirectory() { return SIMDEVICES_PROFILE_DIR; }

std::vector<std::uint32_t> Profile::ClockRates(std::uint8_t clockId) const {
    auto it = behaviour.clockRates.find(clockId);
    if (it != behaviour.clockRates.end()) return it->second;
    // Used only for clocks without their own entry, including one given an empty list.
    return {44100, 48000, 88200, 96000, 176400, 192000};
}

std::vector<RateRange> Profile::ClockRanges(std::uint8_t clockId) const {
    auto it = behaviour.clockRanges.find(clockId);
    return it == behaviour.clockRanges.end() ? std::vector<RateRange>{} : it->second;
}

// Takes the configured rate when the list or a range offers it. Otherwise it takes the first
// listed rate, then the first range's minimum, then 0. For example, wanted 44100 with rates
// {48000, 96000} and no ranges gives 48000.
std::uint32_t Profile::StartRate(const std::vector<std::uint32_t>& rates, const std::vector<RateRange>& ranges) const {
    if (const std::optional<std::uint32_t>& wanted = behaviour.sampleRate) {
        bool offered = std::find(rates.begin(), rates.end(), *wanted) != rates.end();
        for (const RateRange& r : ranges) offered = offered || r.Offers(*wanted);
        if (offered) return *wanted;
    }
    if (!rates.empty()) return rates.front();
    return ranges.empty() ? 0 : ranges.front().minimum;
}

ControlRange Profile::VolumeRange(std::uint8_t unitId) const {
    auto it = behaviour.volumeRanges.find(unitId);
    if (it != behaviour.volumeRanges.end()) return it->second;
    // The default is -127 dB to 0 dB in 1 dB steps, in 1/256 dB units.
    return ControlRange{-127 * 256, 0, 256};
}

}  // namespace simdev
