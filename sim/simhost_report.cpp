// Report sections of the main job (see simhost_report.h).

#include "simhost_report.h"
#include "simhost_api.h"
#include "simhost_asio.h"
#include "simhost_panel.h"
#include "simhost_trace.h"
#include "simhost_audio.h"
#include "simhost_function.h"
#include "simhost_statistics.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "simdevices/descriptors.h"
#include "simdevices/device_model.h"
#include "usbsim/host_controller.h"

namespace sim {

// Formats a 32-bit value as "0x" followed by eight upper-case hex digits. For example, 5 becomes
// "0x00000005" and 0xC0000001 stays "0xC0000001". The 16-byte buffer fits those 10 characters plus
// the terminator. Status codes, problem codes and raw feedback values are all printed this way.
std::string Hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Joins bytes as two-digit upper-case hex, one space between each, so {0x0A, 0xFF} becomes "0A FF"
// and an empty vector becomes "". ShortData relies on this shape: n bytes always take 3n-1
// characters.
std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char text[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof(text), "%02X", bytes[i]);
        if (i != 0) out += ' ';
        out += text;
    }
    return out;
}

namespace {

std::string U8(const std::u16string& s) { return simreg::ToUtf8(s); }

// Only the low byte is printed, so 0x1FF prints as "0xFF". It is used for endpoint addresses and
// request codes, which fit in one byte.
std::string Hex8(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", v & 0xFF);
    return text;
}

// Gives the "op" text of a registry write. "?" covers any value outside the four kinds listed.
const char* WriteKind(simreg::Write::Kind kind) {
    switch (kind) {
    case simreg::Write::SetValue: return "set";
    case simreg::Write::DeleteValue: return "delete-value";
    case simreg::Write::CreateKey: return "create-key";
    case simreg::Write::DeleteKey: return "delete-key";
    }
    return "?";
}

// Returns nullptr for a type not listed here. Collect then stores the type's number instead of a
// name, so an unlisted type 8 appears in the report as 8.
const char* TypeName(ULONG type) {
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    }
    return nullptr;
}

// UTF-16LE code units of a value, when the byte count is even.
bool Units(const std::vector<std::uint8_t>& data, std::u16string* out) {
    // An odd byte count cannot be UTF-16. Returning false sends the caller to the hex fallback.
    if (data.size() % 2 != 0) return false;
    out->clear();
    // Each pair is read little-endian: bytes 41 00 give u'A', and 00 01 give U+0100.
    for (std::size_t i = 0; i < data.size(); i += 2) out->push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    return true;
}

// The data of a value as people read it: a number, text or a list of texts
// when the bytes are well formed for the type, else hex.
Json::Value ValueData(const simreg::Value& v) {
    std::u16string units;
    switch (v.type) {
    case REG_DWORD:
        if (v.data.size() == 4) {
            // The DWORD is read little-endian, so bytes 01 02 00 00 give 0x0201 = 513. The top
            // byte is widened to ULONG before the 24-bit shift. Data that is not exactly 4 bytes
            // falls through to hex.
            return Json::UInt(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<ULONG>(v.data[3]) << 24);
        }
        break;
    case REG_QWORD:
        if (v.data.size() == 8) {
            std::uint64_t q = 0;
            // The loop starts at the last byte and shifts it up, so the first byte ends lowest.
            // For example, 01 00 00 00 00 00 00 00 gives 1.
            for (int i = 7; i >= 0; --i) q = q << 8 | v.data[static_cast<std::size_t>(i)];
            return Json::UInt64(q);
        }
        break;
    case REG_SZ:
    case REG_EXPAND_SZ:
        // Text is shown only when the data ends in exactly one terminator and holds no other NUL.
        // For example, 41 00 00 00 becomes "A". An embedded NUL, a missing terminator or an empty
        // value falls through to hex.
        if (Units(v.data, &units) && !units.empty() && units.back() == 0) {
            units.pop_back();
            if (units.find(char16_t(0)) == std::u16string::npos) return U8(units);
        }
        break;
    case REG_MULTI_SZ:
        // A multi-string must end in two NULs. After the last one is dropped, each remaining NUL
        // closes one item. So "a\0b\0\0" gives ["a", "b"], and a bare "\0\0" gives [""].
        if (Units(v.data, &units) && units.size() >= 2 && units[units.size() - 1] == 0 && units[units.size() - 2] == 0) {
            Json::Value list(Json::arrayValue);
            units.pop_back();
            std::size_t start = 0;
            while (start < units.size()) {
                // After pop_back the units still end in a NUL, so every search from a start inside
                // the string finds one. This means end is never npos here.
                std::size_t end = units.find(char16_t(0), start);
                list.append(U8(units.substr(start, end - start)));
                start = end + 1;
            }
            return list;
        }
        break;
    default:
        break;
    }
    // Data that is malformed for its type, and every unlisted type, is reported as {"hex": "..."}.
    // Its bytes still appear in full.
    Json::Value hex(Json::objectValue);
    hex["hex"] = HexBytes(v.data);
    return hex;
}

const char* HandshakeName(usbsim::Handshake h) {
    switch (h) {
    case usbsim::Handshake::Ack: return "ack";
    case usbsim::Handshake::Nak: return "nak";
    case usbsim::Handshake::Stall: return "stall";
    case usbsim::Handshake::Error: return "error";
    }
    return "?";
}

std::string RequestName(const usbsim::SetupPacket& s) {
    // Type 0 is a standard request, and bRequest indexes the table directly. Codes 2 and 4 have no
    // name and print as their number. Any code past SYNCH_FRAME (12) is printed by Hex8.
    if (s.Type() == 0) {
        static const char* const names[] = {"GET_STATUS",     "CLEAR_FEATURE",     "0x02",
                                            "SET_FEATURE",    "0x04",              "SET_ADDRESS",
                                            "GET_DESCRIPTOR", "SET_DESCRIPTOR",    "GET_CONFIGURATION",
                                            "SET_CONFIGURATION", "GET_INTERFACE", "SET_INTERFACE",
                                            "SYNCH_FRAME"};
        if (s.bRequest < sizeof(names) / sizeof(names[0])) return names[s.bRequest];
        return Hex8(s.bRequest);
    }
    if (s.Type() == 1) {
        // Audio class request codes of both class versions.
        const char* dir = s.In() ? "GET " : "SET ";
        // For codes 0x01 to 0x03, the direction bit picks "SET " or "GET ". Codes 0x81 to 0x85 and
        // 0xFF already mean a read and are named that way whatever the direction bit says.
        switch (s.bRequest) {
        case 0x01: return std::string("class ") + dir + "CUR";
        case 0x02: return std::string("class ") + dir + "RANGE";
        case 0x03: return std::string("class ") + dir + "MEM";
        case 0x81: return "class GET_CUR";
        case 0x82: return "class GET_MIN";
        case 0x83: return "class GET_MAX";
        case 0x84: return "class GET_RES";
        case 0x85: return "class GET_MEM";
        case 0xFF: return "class GET_STAT";
        }
        return "class " + Hex8(s.bRequest);
    }
    // Type 2 is a vendor request. The remaining value, 3, is printed as reserved.
    if (s.Type() == 2) return "vendor " + Hex8(s.bRequest);
    return "reserved " + Hex8(s.bRequest);
}

// Rebuilds the 8 setup bytes in wire order: bmRequestType, bRequest, then wValue, wIndex and
// wLength, each low byte first. For example, wLength 0x0012 gives the bytes 12 00.
std::vector<std::uint8_t> SetupBytes(const usbsim::SetupPacket& s) {
    return {s.bmRequestType,
            s.bRequest,
            static_cast<std::uint8_t>(s.wValue),
            static_cast<std::uint8_t>(s.wValue >> 8),
            static_cast<std::uint8_t>(s.wIndex),
            static_cast<std::uint8_t>(s.wIndex >> 8),
            static_cast<std::uint8_t>(s.wLength),
            static_cast<std::uint8_t>(s.wLength >> 8)};
}


}  // namespace

// Writes JSON with no indentation, giving one line. The text report uses it for registry data and
// the module lists of the pool section.
std::string OneLine(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Every list section starts as an empty array, and usb_log and pool_outstanding start as empty
// objects. The JSON therefore carries these keys even when no step filled them. ReportText tests
// their emptiness to print "(none)" markers.
Report::Report() {
    for (const char* key : {"devices", "interfaces", "event_log", "registry_writes", "verifier", "scenario",
                            "machine_log", "streaming", "streaming_engine", "function", "statistics"}) {
        root_[key] = Json::Value(Json::arrayValue);
    }
    root_["usb_log"] = Json::Value(Json::objectValue);
    root_["pool_outstanding"] = Json::Value(Json::objectValue);
}

// Appends one entry to the scenario list in call order. An empty detail leaves the key out, so the
// text report prints nothing after the outcome.
void Report::Step(const std::string& name, const std::string& outcome, const std::string& detail) {
    Json::Value s(Json::objectValue);
    s["step"] = name;
    s["outcome"] = outcome;
    if (!detail.empty()) s["detail"] = detail;
    root_["scenario"].append(s);
}

namespace {

// The device power state the drivers of a node's stack last reported with
// PoSetPowerState ("D0".."D3"), or "" when none did. Only device objects
// still in the stack are looked at, by address.
std::string DevicePower(PDEVICE_OBJECT pdo, const std::vector<simk::PowerStateCall>& calls) {
    // The stack is the PDO plus every device object reached upward through AttachedDevice. Only
    // calls naming one of these addresses count.
    std::set<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) stack.insert(d);
    std::string state;
    // Calls are scanned in order, so the last matching call sets the result. For example, D0 then
    // D3 gives "D3".
    for (const simk::PowerStateCall& c : calls) {
        if (c.type != DevicePowerState || !stack.count(c.device)) continue;
        // The state is taken as an offset from PowerDeviceD0. Offsets 0 to 3 become "D0" to "D3",
        // and any other state becomes "unspecified".
        const int d = static_cast<int>(c.state.DeviceState) - static_cast<int>(PowerDeviceD0);
        state = d >= 0 && d <= 3 ? std::string("D").append(std::to_string(d)) : std::string("unspecified");
    }
    return state;
}

// The device-parameters key of a registered interface, where its driver
// writes the interface's values: Control\DeviceClasses\{class}\##?#<link
// after "\??\", each backslash as "\#">\Device Parameters.
std::u16string InterfaceParametersKey(const simpnp::InterfaceRecord& r) {
    const std::u16string prefix = u"\\??\\";
    std::u16string tail = r.symbolicLink.rfind(prefix, 0) == 0 ? r.symbolicLink.substr(prefix.size()) : r.symbolicLink;
    std::u16string escaped;
    for (char16_t c : tail) {
        escaped += c;
        if (c == u'\\') escaped += u'#';
    }
    return simreg::kMachineSystem + u"\\Control\\DeviceClasses\\" + simpnp::GuidText(r.classGuid) + u"\\##?#" +
           escaped + u"\\Device Parameters";
}

}  // namespace

// Records the machine's state after one step and can be called after each step. Live nodes are
// merged into devices_, keyed by instance path, and deviceOrder_ keeps first-seen order. Every
// device seen so far then gets one history entry for this step, and interfaces get the same
// treatment. If a model exists, the current configuration and alternate settings are appended to
// selections_. At the end the devices and interfaces arrays of root_ are rebuilt from the maps.
void Report::Observe(const std::string& step, Machine& machine, const simdev::DeviceModel* model) {
    // The power-call list is read once per call, so every node's power comes from the same
    // snapshot.
    const std::vector<simk::PowerStateCall> powerCalls = simk::PowerStateCalls();
    // Device nodes. A node that left the tree is "removed".
    std::set<std::string> present;
    // Two live nodes with one instance path (a child enumerated twice) are
    // kept apart: the second is "<path> (duplicate 2)", and so on.
    std::map<std::string, int> seen;
    for (DeviceNode* n : machine.Nodes()) {
        std::string path = U8(n->instancePath);
        // The count restarts with each call, and the first node keeps the plain path. Which node
        // gets "(duplicate 2)" depends on the order Nodes() returns them in.
        if (const int count = ++seen[path]; count > 1) path += " (duplicate " + std::to_string(count) + ")";
        present.insert(path);
        auto it = devices_.find(path);
        // A path seen for the first time is remembered in order and gets an empty history. On
        // later calls its fields are overwritten in place, so they show the latest sighting.
        if (it == devices_.end()) {
            deviceOrder_.push_back(path);
            Json::Value d(Json::objectValue);
            d["instance_path"] = path;
            d["states"] = Json::Value(Json::arrayValue);
            it = devices_.emplace(path, d).first;
        }
        Json::Value& d = it->second;
        // A node with no parent gets an empty string.
        d["parent"] = n->parent ? U8(n->parent->instancePath) : "";
        Json::Value ids(Json::arrayValue);
        for (const auto& id : n->hardwareIds) ids.append(U8(id));
        d["hardware_ids"] = ids;
        Json::Value compatible(Json::arrayValue);
        for (const auto& id : n->compatibleIds) compatible.append(U8(id));
        d["compatible_ids"] = compatible;
        d["device_id"] = U8(n->deviceId);
        d["instance_id"] = U8(n->instanceId);
        d["description"] = U8(n->description);
        d["location"] = U8(n->location);
        d["driver"] = U8(n->functionService);
        Json::Value filters(Json::arrayValue);
        for (const auto& f : n->filterServices) filters.append(U8(f));
        d["upper_filters"] = filters;
        d["state"] = NodeStateName(n->state);
        // When the node has no problem the key is removed, so a code from an earlier step does not
        // linger.
        if (n->problem != STATUS_SUCCESS) {
            d["problem"] = Hex32(static_cast<ULONG>(n->problem));
        } else {
            d.removeMember("problem");
        }
        d["pnp_device_state"] = Hex32(n->pnpDeviceState);
        d["power"] = DevicePower(n->pdo, powerCalls);
    }
    // Every device ever seen, present or not, gets exactly one history entry per call. Its
    // "states" list therefore lines up with the steps observed since it first appeared.
    for (const std::string& path : deviceOrder_) {
        Json::Value& d = devices_[path];
        // A node no longer in the tree keeps its other fields from its last sighting. Its state
        // becomes Removed and its power becomes empty.
        if (!present.count(path)) {
            d["state"] = NodeStateName(NodeState::Removed);
            d["power"] = "";
        }
        Json::Value s(Json::objectValue);
        s["step"] = step;
        s["state"] = d["state"];
        s["power"] = d["power"];
        d["states"].append(s);
    }

    // Device interfaces. The I/O manager forgets the interfaces of a device
    // that is gone; they are reported disabled from then on.
    std::set<std::string> registered;
    // Interfaces are keyed by symbolic link. Class, reference string and owning device are set
    // only when the link is first seen, while enabled and registered are refreshed on every call.
    for (const auto& r : simpnp::Interfaces()) {
        const std::string link = U8(r.symbolicLink);
        registered.insert(link);
        auto it = interfaces_.find(link);
        if (it == interfaces_.end()) {
            interfaceOrder_.push_back(link);
            Json::Value j(Json::objectValue);
            j["class"] = U8(simpnp::GuidText(r.classGuid));
            j["reference"] = U8(r.referenceString);
            j["link"] = link;
            // If the interface's PDO is not a node of the machine, the device stays "".
            DeviceNode* n = machine.Node(r.pdo);
            j["device"] = n ? U8(n->instancePath) : "";
            j["states"] = Json::Value(Json::arrayValue);
            it = interfaces_.emplace(link, j).first;
        }
        it->second["enabled"] = r.enabled;
        it->second["registered"] = true;
        // The name an endpoint shows, where the driver gave the interface one.
        if (auto name = simreg::GetValue(InterfaceParametersKey(r), u"FriendlyName")) {
            it->second["friendly_name"] = ValueData(*name);
        }
    }
    for (const std::string& link : interfaceOrder_) {
        Json::Value& j = interfaces_[link];
        // A link the I/O manager no longer lists keeps its entry but reads as disabled and
        // unregistered.
        if (!registered.count(link)) {
            j["enabled"] = false;
            j["registered"] = false;
        }
        Json::Value s(Json::objectValue);
        s["step"] = step;
        s["enabled"] = j["enabled"];
        j["states"].append(s);
    }

    // Configuration and alternate settings the device holds.
    if (model != nullptr) {
        Json::Value sel(Json::objectValue);
        sel["step"] = step;
        // Configuration 0 means unconfigured. The check below then skips every block, so
        // alternate_settings stays an empty object.
        const std::uint8_t value = model->Configuration();
        sel["configuration"] = value;
        Json::Value alternates(Json::objectValue);
        for (const simdev::Bytes& block : model->GetProfile().configurations) {
            simdev::ConfigurationModel config = simdev::ReadConfiguration(block);
            // Each stored configuration descriptor is parsed until the one whose value matches the
            // active configuration is found. The loop stops at the first match.
            if (value == 0 || config.value != value) continue;
            for (const auto& [number, settings] : config.interfaces) {
                // Each interface number of that configuration maps to the setting the device
                // currently holds. The numbers are written as text keys, such as "0" and "1".
                alternates[std::to_string(number)] = model->AlternateSetting(number);
            }
            break;
        }
        sel["alternate_settings"] = alternates;
        selections_.append(sel);
    }

    // Both arrays are rebuilt from scratch in first-seen order, so the report always shows every
    // device and interface with its full history.
    Json::Value devices(Json::arrayValue);
    for (const std::string& path : deviceOrder_) devices.append(devices_[path]);
    root_["devices"] = devices;
    Json::Value interfaces(Json::arrayValue);
    for (const std::string& link : interfaceOrder_) interfaces.append(interfaces_[link]);
    root_["interfaces"] = interfaces;
}

// Builds one entry per isochronous endpoint that carried any traffic. Each entry combines the
// model's device-side statistics with the port's host-side transfer counts. Entries appear in
// address order, since the std::map orders them.
Json::Value StreamingSection(const simdev::DeviceModel& model, const usbsim::Port* port) {
    // Without a port every transfer count reads as zero, so only device-side traffic keeps an
    // endpoint in the list.
    const std::map<std::uint8_t, usbsim::IsoTransferCounts> counts =
        port != nullptr ? port->IsoCounts() : std::map<std::uint8_t, usbsim::IsoTransferCounts>{};
    // Any speed other than Full is treated as high speed. This only matters for decoding 4-byte
    // feedback values.
    const bool highSpeed = model.GetProfile().speed != usbsim::Speed::Full;
    // Every isochronous endpoint of the device's configurations, once, in
    // address order, with what it says about itself (a feedback endpoint).
    std::map<std::uint8_t, bool> endpoints;  // address -> feedback
    for (const simdev::Bytes& block : model.GetProfile().configurations) {
        const simdev::ConfigurationModel config = simdev::ReadConfiguration(block);
        for (const auto& [number, alternates] : config.interfaces) {
            for (const auto& [alternate, setting] : alternates) {
                for (const simdev::EndpointInfo& e : setting.endpoints) {
                    // Type 1 is the isochronous transfer type. emplace keeps the feedback flag
                    // from the first setting that lists an address and ignores the same address in
                    // later settings.
                    if (e.Type() == 1) endpoints.emplace(e.address, e.feedback);
                }
            }
        }
    }
    Json::Value section(Json::arrayValue);
    for (const auto& [address, feedback] : endpoints) {
        const simdev::IsoStatistics s = model.Statistics(address);
        auto c = counts.find(address);
        const usbsim::IsoTransferCounts t = c != counts.end() ? c->second : usbsim::IsoTransferCounts{};
        // An endpoint with no packets, errors, unaccessed slots, transfers or refusals is left out
        // of the section.
        if (s.packets + s.errorPackets + s.notAccessed + t.transfers + t.refused == 0) continue;
        // Bit 7 of an endpoint address marks the IN direction, so 0x81 is IN and 0x01 is OUT.
        const bool in = (address & 0x80) != 0;
        Json::Value j(Json::objectValue);
        j["endpoint"] = Hex8(address);
        j["direction"] = in ? "in" : "out";
        j["kind"] = feedback ? "feedback" : "data";
        j["interface"] = s.interfaceNumber;
        j["alternate_setting"] = s.alternateSetting;
        if (!feedback) {
            Json::Value format(Json::objectValue);
            format["channels"] = s.channels;
            format["subslot_bytes"] = s.subslotBytes;
            format["bit_resolution"] = s.bitResolution;
            format["sample_rate"] = s.sampleRate;
            j["format"] = format;
        }
        j["packets"] = Json::UInt64(s.packets);
        j["bytes"] = Json::UInt64(s.bytes);
        if (!feedback) j["sample_frames"] = Json::UInt64(s.sampleFrames);
        j["empty_packets"] = Json::UInt64(s.emptyPackets);
        j["wrong_length_packets"] = Json::UInt64(s.wrongLengthPackets);
        // Missed: scheduled but not moved (no answer, or an error or stall).
        j["missed_packets"] = Json::UInt64(s.notAccessed + s.errorPackets);
        j["not_accessed_packets"] = Json::UInt64(s.notAccessed);
        j["error_packets"] = Json::UInt64(s.errorPackets);
        // Skipped: packet intervals with nothing scheduled between two
        // packets (a late request the host dropped).
        j["skipped_intervals"] = Json::UInt64(s.gapIntervals);
        Json::Value sizes(Json::objectValue);
        for (const auto& [bytes, n] : s.sizeHistogram) sizes[std::to_string(bytes)] = Json::UInt64(n);
        j["packet_sizes"] = sizes;
        Json::Value transfers(Json::objectValue);
        transfers["completed"] = Json::UInt64(t.transfers);
        transfers["failed"] = Json::UInt64(t.failed);
        transfers["late"] = Json::UInt64(t.late);
        transfers["refused"] = Json::UInt64(t.refused);
        j["transfers"] = transfers;
        if (feedback && in) {
            Json::Value values(Json::arrayValue);
            for (const auto& [key, n] : s.feedbackValues) {
                // Each histogram key packs the packet length into its upper 32 bits and the raw
                // value into its lower 32 bits.
                const std::uint32_t length = static_cast<std::uint32_t>(key >> 32);
                const std::uint32_t raw = static_cast<std::uint32_t>(key);
                Json::Value v(Json::objectValue);
                v["raw"] = Hex32(raw);
                v["bytes"] = length;
                v["packets"] = Json::UInt64(n);
                // Decoded as the packet's length says: 3 bytes 10.14 samples
                // per 1 ms frame, 4 bytes 16.16 samples per (micro)frame.
                if (length == 3 || length == 4) {
                    // Worked examples: a 3-byte value of 0x0B0000 (720896) divided by 16384 gives
                    // 44.0 samples per frame, or 44000 Hz. A 4-byte value of 0x00060000 (393216)
                    // divided by 65536 gives 6.0 samples; at high speed that is per microframe,
                    // giving 48000 Hz.
                    const double perInterval = length == 3 ? raw / 16384.0 : raw / 65536.0;
                    const double intervalsPerSecond = length == 4 && highSpeed ? 8000.0 : 1000.0;
                    v["format"] = length == 3 ? "10.14" : "16.16";
                    v["samples_per_interval"] = perInterval;
                    v["interval"] = length == 4 && highSpeed ? "microframe" : "frame";
                    // A value of any other length keeps only its raw value, byte count and packet
                    // count.
                    v["rate_hz"] = perInterval * intervalsPerSecond;
                }
                values.append(v);
            }
            j["feedback_values"] = values;
            if (s.otherFeedbackValues != 0) j["other_feedback_packets"] = Json::UInt64(s.otherFeedbackValues);
        }
        // The device FIFO is reported only for OUT data endpoints whose FIFO is running.
        if (!feedback && !in && s.fifoRunning) {
            Json::Value fifo(Json::objectValue);
            fifo["min"] = Json::Int64(s.fifoMin);
            fifo["max"] = Json::Int64(s.fifoMax);
            fifo["level"] = Json::Int64(s.fifoLevel);
            j["device_fifo_frames"] = fifo;
        }
        section.append(j);
    }
    return section;
}

// Fills the sections that reflect the whole run: kernel and machine logs, host resource peaks, the
// device's request and transfer log, streaming statistics and registry writes. It uses the
// selections that Observe gathered step by step. The USB parts are filled only when a model is
// given.
void Report::Collect(Machine& machine, const simdev::DeviceModel* model, std::size_t registryMark,
                     const usbsim::Port* port) {
    Json::Value log(Json::arrayValue);
    // Each kernel error-log entry keeps its codes in hex and its text as UTF-8.
    for (const auto& e : simk::ErrorLog()) {
        Json::Value j(Json::objectValue);
        j["code"] = Hex32(static_cast<ULONG>(e.errorCode));
        j["status"] = Hex32(static_cast<ULONG>(e.finalStatus));
        j["unique_value"] = Json::UInt(e.uniqueErrorValue);
        j["text"] = U8(e.text);
        log.append(j);
    }
    root_["event_log"] = log;

    Json::Value machineLog(Json::arrayValue);
    for (const auto& e : machine.EventLog()) machineLog.append(e);
    root_["machine_log"] = machineLog;
    // The most threads the host process ran at once during the run.
    root_["host_threads_peak"] = simk::HostThreadPeak();
    // The most memory it held resident at once (KiB): the kernel's high-water
    // mark of the process's resident set, the machine's own (its programs are
    // processes of their own).
    rusage usage{};
    // ru_maxrss is in kilobytes on Linux. If getrusage fails, the key is left out.
    if (getrusage(RUSAGE_SELF, &usage) == 0) root_["host_memory_peak_kib"] = static_cast<Json::Int64>(usage.ru_maxrss);

    if (model != nullptr) {
        Json::Value usb(Json::objectValue);
        // A short device descriptor reads as zeros past its end, as the hub reads it.
        simdev::Bytes dd = model->GetProfile().device;
        // The descriptor is padded to 18 bytes, the size of a full device descriptor, so reading
        // idVendor (bytes 8 and 9) and idProduct (bytes 10 and 11) stays in bounds. Each ID prints
        // high byte first, so vendor bytes 34 12 give VID_1234.
        dd.resize(std::max<std::size_t>(dd.size(), 18), 0);
        char id[32];
        std::snprintf(id, sizeof(id), "VID_%02X%02X&PID_%02X%02X", dd[9], dd[8], dd[11], dd[10]);
        usb["device"] = id;
        usb["selections"] = selections_;
        Json::Value requests(Json::arrayValue);
        Json::Value transfers(Json::arrayValue);
        // Control entries go to "requests". Isochronous, bulk and interrupt entries go to
        // "transfers". Both keep log order.
        for (const simdev::LogEntry& e : model->Log()) {
            Json::Value j(Json::objectValue);
            if (e.kind == simdev::LogEntry::Kind::Control) {
                j["setup"] = HexBytes(SetupBytes(e.setup));
                j["request"] = RequestName(e.setup);
                j["data"] = HexBytes(e.data);
                j["result"] = HandshakeName(e.result);
                // A USBD status is attached only when the handshake is Error.
                if (e.result == usbsim::Handshake::Error) j["usbd_status"] = Hex32(e.error);
                requests.append(j);
            } else {
                j["endpoint"] = Hex8(e.endpoint);
                j["kind"] = e.kind == simdev::LogEntry::Kind::Isochronous ? "isochronous" : "bulk/interrupt";
                j["data"] = HexBytes(e.data);
                j["result"] = HandshakeName(e.result);
                if (e.result == usbsim::Handshake::Error) j["usbd_status"] = Hex32(e.error);
                transfers.append(j);
            }
        }
        usb["requests"] = requests;
        // An interactive run keeps only the latest reads.
        if (const std::uint64_t dropped = model->ReadsNotKept(); dropped != 0)
            usb["reads_not_kept"] = static_cast<Json::UInt64>(dropped);
        usb["transfers"] = transfers;
        root_["usb_log"] = usb;
        root_["streaming"] = StreamingSection(*model, port);
    }

    Json::Value writes(Json::arrayValue);
    // Only writes after registryMark are listed, so earlier writes are left out. Each write keeps
    // the order the registry recorded it in.
    for (const auto& w : simreg::WritesSince(registryMark)) {
        Json::Value j(Json::objectValue);
        j["op"] = WriteKind(w.kind);
        j["key"] = U8(w.keyPath);
        // Set and delete operations name the value. Only a set also carries its type and data,
        // decoded by ValueData.
        if (w.kind == simreg::Write::SetValue || w.kind == simreg::Write::DeleteValue) j["value"] = U8(w.valueName);
        if (w.kind == simreg::Write::SetValue) {
            const char* type = TypeName(w.value.type);
            j["type"] = type ? Json::Value(type) : Json::Value(Json::UInt(w.value.type));
            j["data"] = ValueData(w.value);
        }
        writes.append(j);
    }
    root_["registry_writes"] = writes;
}

// Groups the allocations still outstanding by tag. Each tag records a count, a total byte size and
// the distinct modules that allocated it, in first-seen order.
void Report::CollectPool() {
    Json::Value pool(Json::objectValue);
    for (const auto& a : simk::OutstandingPool()) {
        Json::Value& t = pool[simk::TagText(a.tag)];
        // operator[] adds a null member the first time a tag is seen. That member is turned into a
        // zeroed record before any counting.
        if (t.isNull()) {
            t = Json::Value(Json::objectValue);
            t["count"] = 0;
            t["bytes"] = Json::UInt64(0);
            t["modules"] = Json::Value(Json::arrayValue);
        }
        t["count"] = t["count"].asUInt() + 1;
        t["bytes"] = t["bytes"].asUInt64() + a.size;
        bool known = false;
        // A linear scan keeps each module name once per tag.
        for (const auto& m : t["modules"]) known = known || m.asString() == a.module;
        if (!known) t["modules"].append(a.module);
    }
    root_["pool_outstanding"] = pool;
}

// ---------------------------------------------------------------------------
// Printers

std::string ReportJson(const Json::Value& root) {
    // Indents with two spaces and ends with a newline.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, root) + "\n";
}

namespace {

// Prints one "step: value" pair per history entry, joined by ", ". Booleans print as yes or no and
// empty text prints as "-", for example "start: D0, stop: -".
void TextSteps(std::ostream& out, const Json::Value& states, const char* key) {
    std::string line;
    for (const auto& s : states) {
        if (!line.empty()) line += ", ";
        const Json::Value& v = s[key];
        const std::string text = v.isBool() ? (v.asBool() ? "yes" : "no") : v.asString();
        line += s["step"].asString() + ": " + (text.empty() ? "-" : text);
    }
    out << line;
}

// The first 24 bytes of a data stage; the JSON report holds them all.
std::string ShortData(const std::string& hex) {
    if (hex.empty()) return {};
    constexpr std::size_t kShown = 24;
    // HexBytes uses 3n-1 characters for n bytes, so the byte count is recovered as (length + 1) /
    // 3. For example, "0A FF" is 5 characters, giving 2 bytes.
    const std::size_t bytes = (hex.size() + 1) / 3;
    std::string shown = " ";
    if (bytes <= kShown) return shown.append(hex);
    // 24 * 3 - 1 = 71 characters hold exactly 24 bytes with no trailing space. A 30-byte stage
    // prints its first 24 bytes and then " ... (30 bytes)".
    return shown.append(hex, 0, kShown * 3 - 1).append(" ... (").append(std::to_string(bytes)).append(" bytes)");
}

}  // namespace

// Renders the report as text in a fixed order. Header lines and the optional parts appear only
// when their keys exist. Several sections go to their own printers. root is const, so reading a
// missing key gives a null value without adding it.
std::string ReportText(const Json::Value& root) {
    std::ostringstream out;
    if (root.isMember("profile")) out << "profile: " << root["profile"].asString() << "\n";
    if (root.isMember("driver")) out << "driver: " << root["driver"].asString() << "\n";
    if (root.isMember("ks_driver")) out << "kernel-streaming driver: " << root["ks_driver"].asString() << "\n";
    if (root.isMember("scenario_name")) out << "scenario: " << root["scenario_name"].asString() << "\n";

    out << "\nsteps:\n";
    for (const auto& s : root["scenario"]) {
        char line[64];
        // The step and outcome are padded to 14 and 8 columns, and any detail follows on the same
        // line.
        std::snprintf(line, sizeof(line), "  %-14s %-8s", s["step"].asCString(), s["outcome"].asCString());
        out << line << (s.isMember("detail") ? s["detail"].asString() : "") << "\n";
    }

    if (root.isMember("program")) {
        const Json::Value& p = root["program"];
        out << "\nprogram: " << p["path"].asString();
        for (const auto& a : p["arguments"]) out << " " << a.asString();
        out << "\n";
        if (p.isMember("error")) out << "  not started: " << p["error"].asString() << "\n";
        // The exit code prints in both decimal and hex. "ended" being false marks a program that
        // simhost ended itself.
        if (p.isMember("exit_code")) {
            char line[96];
            std::snprintf(line, sizeof line, "  exit code %u (0x%08X)%s, %lld simulated ms", p["exit_code"].asUInt(),
                          p["exit_code"].asUInt(), p["ended"].asBool() ? "" : " (ended by simhost)",
                          static_cast<long long>(p["simulated_ms"].asInt64()));
            out << line;
            if (p.isMember("signal")) out << ", killed by signal " << p["signal"].asInt();
            out << "\n";
        }
        if (p.isMember("failure")) out << "  failure: " << p["failure"].asString() << "\n";
    }

    out << "\ndevices:" << (root["devices"].empty() ? " (none)" : "") << "\n";
    for (const auto& d : root["devices"]) {
        out << "  " << d["instance_path"].asString() << "\n";
        std::string ids;
        for (const auto& id : d["hardware_ids"]) ids += (ids.empty() ? "" : ", ") + id.asString();
        out << "    hardware ids: " << (ids.empty() ? "(none)" : ids) << "\n";
        std::string compatible;
        for (const auto& id : d["compatible_ids"]) compatible += (compatible.empty() ? "" : ", ") + id.asString();
        if (!compatible.empty()) out << "    compatible ids: " << compatible << "\n";
        if (!d["description"].asString().empty()) out << "    description: " << d["description"].asString() << "\n";
        if (!d["location"].asString().empty()) out << "    location: " << d["location"].asString() << "\n";
        if (!d["parent"].asString().empty()) out << "    parent: " << d["parent"].asString() << "\n";
        out << "    driver: " << (d["driver"].asString().empty() ? "(none)" : d["driver"].asString())
            << "   state: " << d["state"].asString();
        if (d.isMember("problem")) out << "   problem: " << d["problem"].asString();
        out << "\n    after each step: ";
        TextSteps(out, d["states"], "state");
        // The power line is printed only for a device that has a history.
        if (d["states"].size() > 0) {
            out << "\n    device power after each step: ";
            TextSteps(out, d["states"], "power");
        }
        out << "\n";
    }

    out << "\ninterfaces:" << (root["interfaces"].empty() ? " (none)" : "") << "\n";
    for (const auto& i : root["interfaces"]) {
        out << "  " << i["class"].asString() << "  " << i["link"].asString() << "\n";
        if (i.isMember("friendly_name")) out << "    friendly name: " << i["friendly_name"].asString() << "\n";
        out << "    enabled after each step: ";
        TextSteps(out, i["states"], "enabled");
        out << "\n";
    }

    out << "\nevent log:" << (root["event_log"].empty() ? " (none)" : "") << "\n";
    for (const auto& e : root["event_log"]) {
        out << "  code " << e["code"].asString() << "  status " << e["status"].asString() << "  \""
            << e["text"].asString() << "\"\n";
    }

    const Json::Value& usb = root["usb_log"];
    out << "\nusb log:";
    // usb_log stays the empty object the constructor made unless Collect ran with a device model.
    if (usb.empty()) {
        out << " (no USB device)";
    } else {
        out << " " << usb["device"].asString();
    }
    out << "\n";
    if (!usb.empty()) {
        for (const auto& s : usb["selections"]) {
            out << "  after " << s["step"].asString() << ": configuration " << s["configuration"].asUInt();
            std::string alts;
            // getMemberNames returns the keys sorted as text, so interface "10" is listed before
            // "2".
            for (const auto& n : s["alternate_settings"].getMemberNames()) {
                alts += (alts.empty() ? "" : ", ") + n + "=" + std::to_string(s["alternate_settings"][n].asInt());
            }
            if (!alts.empty()) out << ", alternate settings " << alts;
            out << "\n";
        }
        out << "  control requests: " << usb["requests"].size();
        if (usb.isMember("reads_not_kept")) out << " (and " << usb["reads_not_kept"].asUInt64() << " earlier reads not kept)";
        out << "\n";
        for (const auto& r : usb["requests"]) {
            char line[96];
            std::snprintf(line, sizeof(line), "    %s  %-20s %-5s", r["setup"].asCString(), r["request"].asCString(),
                          r["result"].asCString());
            out << line << ShortData(r["data"].asString()) << "\n";
        }
        out << "  bulk and interrupt transfers: " << usb["transfers"].size() << "\n";
        for (const auto& t : usb["transfers"]) {
            out << "    " << t["endpoint"].asString() << "  " << t["result"].asString() << ShortData(t["data"].asString())
                << "\n";
        }
    }

    out << "\nstreaming:" << (root["streaming"].empty() ? " (no isochronous traffic)" : "") << "\n";
    for (const auto& e : root["streaming"]) {
        out << "  " << e["endpoint"].asString() << " " << e["direction"].asString() << " " << e["kind"].asString()
            << ", interface " << e["interface"].asUInt() << " alternate setting " << e["alternate_setting"].asUInt();
        if (e.isMember("format")) {
            const Json::Value& f = e["format"];
            out << ": " << f["channels"].asUInt() << " ch, " << f["bit_resolution"].asUInt() << " bit in "
                << f["subslot_bytes"].asUInt() << "-byte subslots, " << f["sample_rate"].asUInt() << " Hz";
        }
        out << "\n    packets " << e["packets"].asUInt64() << " (empty " << e["empty_packets"].asUInt64()
            << ", wrong length " << e["wrong_length_packets"].asUInt64() << ", missed "
            << e["missed_packets"].asUInt64() << ", skipped intervals " << e["skipped_intervals"].asUInt64()
            << "), bytes " << e["bytes"].asUInt64();
        if (e.isMember("sample_frames")) out << ", sample frames " << e["sample_frames"].asUInt64();
        const Json::Value& t = e["transfers"];
        out << "\n    transfers " << t["completed"].asUInt64() << " (failed " << t["failed"].asUInt64() << ", late "
            << t["late"].asUInt64() << ", refused " << t["refused"].asUInt64() << ")\n";
        std::map<unsigned long, std::uint64_t> bySize;  // JSON keys are text: order them as numbers
        for (const auto& size : e["packet_sizes"].getMemberNames()) {
            // The keys were written by std::to_string in StreamingSection, so stoul reads them
            // back as numbers.
            bySize[std::stoul(size)] = e["packet_sizes"][size].asUInt64();
        }
        std::string sizes;
        for (const auto& [size, n] : bySize) {
            sizes += (sizes.empty() ? "" : ", ") + std::to_string(size) + " B x " + std::to_string(n);
        }
        if (!sizes.empty()) out << "    packet sizes: " << sizes << "\n";
        for (const auto& v : e["feedback_values"]) {
            out << "    feedback " << v["raw"].asString() << " (" << v["bytes"].asUInt() << " bytes)";
            if (v.isMember("format")) {
                char decoded[96];
                std::snprintf(decoded, sizeof(decoded), " = %.4f samples per %s (%.1f Hz)",
                              v["samples_per_interval"].asDouble(), v["interval"].asCString(), v["rate_hz"].asDouble());
                out << decoded;
            }
            out << " x " << v["packets"].asUInt64() << "\n";
        }
        if (e.isMember("device_fifo_frames")) {
            const Json::Value& f = e["device_fifo_frames"];
            out << "    device FIFO: min " << f["min"].asInt64() << ", max " << f["max"].asInt64() << ", now "
                << f["level"].asInt64() << " sample frames\n";
        }
    }

    // Each streaming_engine entry covers one device's engine as a user program saw it: when it was
    // opened, which running-state changes were read, any notes, and the pump periods.
    for (const auto& d : root["streaming_engine"]) {
        out << "  engine of " << d["device"].asString() << ", as a user program reads it";
        if (d.isMember("interface")) {
            out << " through " << d["interface"].asString();
            if (d.isMember("interface_version")) out << " (interface version " << d["interface_version"].asString() << ")";
        }
        out << ":\n";
        for (const auto& o : d["opened"]) {
            char at[64];
            std::snprintf(at, sizeof(at), "%.4f", o["simulated_ms"].asDouble());
            out << "    opened and registered for running-state changes at " << at << " ms (after "
                << o["step"].asString() << ")";
            if (o.isMember("running")) out << ", engine " << (o["running"].asUInt() ? "running" : "not running");
            out << "\n";
        }
        out << "    running-state changes:" << (d["state_changes"].empty() ? " none read" : "") << "\n";
        for (const auto& c : d["state_changes"]) {
            char at[64];
            std::snprintf(at, sizeof(at), "%.4f", c["simulated_ms"].asDouble());
            out << "      read at " << at << " ms (" << c["step"].asString() << "): category " << c["category"].asUInt()
                << " event " << c["event"].asUInt();
            if (c.isMember("meaning")) out << ", " << c["meaning"].asString();
            if (c.isMember("running")) out << " (now " << (c["running"].asUInt() ? "running" : "not running") << ")";
            out << "\n";
        }
        for (const auto& n : d["notes"]) out << "    " << n.asString() << "\n";
        out << "    pump periods: " << d["pump_periods"].asString() << "\n";
    }
    StatisticsText(root["statistics"], out);

    // The function section is printed only when it is present and not empty.
    if (root.isMember("function") && !root["function"].empty()) {
        out << "\nfunction:\n";
        std::string function;
        FunctionText(root["function"], &function);
        out << function;
    }
    // PanelText writes nothing for an empty section, as its header states. A run without a panel
    // section adds nothing here.
    ApiText(root["api"], out);
    AudioText(root["audio"], out);
    AsioText(root["asio"], out);
    PanelText(root["panel"], out);
    TraceText(root["trace"], out);

    out << "\nregistry writes:" << (root["registry_writes"].empty() ? " (none)" : "") << "\n";
    for (const auto& w : root["registry_writes"]) {
        out << "  " << w["op"].asString() << " " << w["key"].asString();
        if (w.isMember("value")) out << " : " << w["value"].asString();
        if (w.isMember("data")) out << " = " << w["type"].asString() << " " << OneLine(w["data"]);
        out << "\n";
    }

    out << "\npool outstanding after unload:" << (root["pool_outstanding"].empty() ? " (none)" : "") << "\n";
    for (const auto& tag : root["pool_outstanding"].getMemberNames()) {
        const Json::Value& t = root["pool_outstanding"][tag];
        out << "  " << tag << ": " << t["count"].asUInt() << " allocations, " << t["bytes"].asUInt64() << " bytes ("
            << OneLine(t["modules"]) << ")\n";
    }

    if (root.isMember("fault_injection")) {
        const Json::Value& f = root["fault_injection"];
        out << "\nfault injection: pool allocation " << f["allocation"].asUInt() << " from the start of step "
            << f["counted_from"].asString() << ": ";
        // A null "failed" means the counted allocation number was never reached during the run.
        if (f["failed"].isNull()) {
            out << "not reached\n";
        } else {
            const Json::Value& at = f["failed"];
            out << "failed in step " << at["step"].asString() << " (" << at["module"].asString() << ", tag "
                << at["tag"].asString() << ", " << at["size"].asUInt64() << " bytes)\n";
        }
    }

    out << "\nverifier:" << (root["verifier"].empty() ? " (no stop)" : "") << "\n";
    for (const auto& v : root["verifier"]) out << "  *** VERIFIER STOP: " << v.asString() << "\n";

    out << "\nmachine log:" << (root["machine_log"].empty() ? " (none)" : "") << "\n";
    for (const auto& m : root["machine_log"]) out << "  " << m.asString() << "\n";

    // This is printed only when the report records an interruption.
    if (root.isMember("interrupted"))
        out << "\ninterrupted: " << root["interrupted"].asString() << " (the machine's programs were ended)\n";
    out << "\nresult: " << root["result"].asString() << "\n";
    return out.str();
}

}  // namespace sim
