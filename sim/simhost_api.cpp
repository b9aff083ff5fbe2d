// simhost's api section (see simhost_api.h).

#include "simhost_api.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "process_server.h"
#include "simkernel.h"
#include "simregistry.h"

namespace sim {
namespace {

// Longest the section's program may take, in simulated seconds.
constexpr std::uint32_t kApiProgramSeconds = 120;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// Checks the braced form by position. The text must be 38 characters, with braces at 0 and 37 and
// dashes at 9, 14, 19 and 24. The other 32 places (8+4+4+4+12) must be hex digits, in either case.
// Empty text fails the size test at once.
bool IsGuidText(const std::string& text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        // The cast to unsigned char keeps std::isxdigit defined for bytes above 127, which as
        // plain char may be negative.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Reads the value's bytes as UTF-16 text and returns it as UTF-8. A missing value, or one whose
// type is not REG_SZ, gives an empty string, which IsGuidText rejects.
std::string InterfaceGuidOf(const std::u16string& deviceKey) {
    const std::optional<simreg::Value> value = simreg::GetValue(deviceKey, u"InterfaceGUID");
    if (!value || value->type != REG_SZ) return std::string();
    std::u16string text;
    // Takes byte pairs low byte first and stops at the first zero unit or the last whole pair, so
    // an odd trailing byte is dropped. For example, bytes 7B 00 41 00 00 00 give "{A".
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(value->data[i] | value->data[i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return simreg::ToUtf8(text);
}

bool WriteInstalledCustomIni(const std::string& driveRoot, const std::string& interfaceGuid) {
    // trunc replaces any earlier file, and each line ends in CRLF.
    std::ofstream f(driveRoot + "/custom.ini", std::ios::binary | std::ios::trunc);
    f << "[DriverInterface]\r\nInterfaceGUID=" << interfaceGuid << "\r\n";
    // The ASIO identity of the installation (instance 0).
    f << "[ASIO]\r\nAsioDriverGUID={2C4E6A80-91B3-4D5F-A7C9-E1F302B4D6E8}\r\nAsioDisplayName=Nembra ASIO\r\n";
    // Closing before the check lets a failed flush reach the fail bit, so a file that could not be
    // opened, written or flushed returns false.
    f.close();
    return !f.fail();
}

Json::Value ApiSkipped(const std::string& reason) {
    Json::Value section(Json::objectValue);
    section["skipped"] = reason;
    return section;
}

// Records the program and interface class, launches the program elevated with the GUID as its only
// argument, and waits at most kApiProgramSeconds. Then it adds the exit details, the program's
// standard output and its standard error.
Json::Value RunApiProgram(const std::string& program, const std::string& driveRoot, const std::string& interfaceGuid) {
    Json::Value section(Json::objectValue);
    section["program"] = program;
    section["interface_class"] = interfaceGuid;
    ProcessServer server;
    LaunchOptions options;
    options.arguments = {interfaceGuid};
    options.driveRoot = driveRoot;
    options.elevated = true;  // registering writes HKEY_LOCAL_MACHINE, as an installer does
    options.stdoutPath = driveRoot + "/simhost_api.out";
    options.stderrPath = driveRoot + "/simhost_api.err";
    std::string error;
    // The start is taken before Launch, so simulated_ms includes the start of the process.
    const simk::Ticks start = simk::Now();
    const std::uint32_t id = server.Launch(program, options, &error);
    // An id of 0 means the program did not start. The section then holds only program, interface
    // class and error, so ApiText prints no exit code line for it.
    if (id == 0) {
        section["error"] = "not started: " + error;
        return section;
    }
    // The cast comes before the multiply, so 120 seconds times kTicksPerSecond is computed in the
    // width of Ticks.
    const bool ended = server.Wait(id, static_cast<simk::Ticks>(kApiProgramSeconds) * simk::kTicksPerSecond);
    // A program still running at the limit is killed, and ended stays false, so the text marks it
    // as ended by simhost.
    if (!ended) server.Kill(id);
    const ProcessResult result = server.Result(id);
    section["ended"] = ended;
    section["exit_code"] = result.exitCode;
    if (result.signal != 0) section["signal"] = result.signal;
    if (!result.failure.empty()) section["failure"] = result.failure;
    // Whole milliseconds: the integer division drops any remainder of a millisecond.
    section["simulated_ms"] = static_cast<Json::Int64>((simk::Now() - start) / simk::kTicksPerMs);

    const std::string out = ReadFile(options.stdoutPath);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value seen;
    std::string errors;
    // When standard output parses as one JSON object, its members are copied into the section and
    // overwrite same-named keys set above, such as exit_code. Any other output, including an empty
    // file that fails to parse, is kept as text under "output".
    if (reader->parse(out.data(), out.data() + out.size(), &seen, &errors) && seen.isObject()) {
        for (const std::string& key : seen.getMemberNames()) section[key] = seen[key];
    } else {
        section["output"] = out;
    }
    // Message boxes of the library (a failed registration) are recorded on
    // the program's standard error.
    const std::string messages = ReadFile(options.stderrPath);
    if (!messages.empty()) section["stderr"] = messages;
    return section;
}

namespace {

// Renders a value on one line. An object with a status becomes a refusal, a string stays as it is,
// and null or an empty array becomes "(none)". An array is joined with ", " item by item, and
// anything else becomes compact JSON. For example, ["a", null] gives "a, (none)".
std::string Text(const Json::Value& v) {
    if (v.isObject() && v.isMember("status")) {
        return "refused " + v["status"].asString() + " (" + v["status_name"].asString() + ")";
    }
    if (v.isString()) return v.asString();
    if (v.isNull()) return "(none)";
    if (v.isArray()) {
        std::string list;
        for (const Json::Value& item : v) list += (list.empty() ? "" : ", ") + Text(item);
        return list.empty() ? "(none)" : list;
    }
    Json::StreamWriterBuilder b;
    // Empty indentation makes writeString put the whole value on one line.
    b["indentation"] = "";
    return Json::writeString(b, v);
}

}  // namespace

// Prints each part only when its key is present, in a fixed order. A skipped section stops after
// its reason.
void ApiText(const Json::Value& section, std::ostream& out) {
    if (!section.isObject() || section.empty()) return;
    out << "\napi (nembraapi as a user program sees it):\n";
    if (section.isMember("skipped")) {
        out << "  not run: " << section["skipped"].asString() << "\n";
        return;
    }
    out << "  program " << section["program"].asString() << ", interface class "
        << section["interface_class"].asString() << "\n";
    if (section.isMember("error")) out << "  " << section["error"].asString() << "\n";
    if (section.isMember("exit_code")) {
        char line[96];
        // The 96-byte buffer holds the line; snprintf cuts anything longer rather than overrunning
        // it.
        std::snprintf(line, sizeof line, "  exit code %u%s, %lld simulated ms\n", section["exit_code"].asUInt(),
                      section["ended"].asBool() ? "" : " (ended by simhost)",
                      static_cast<long long>(section["simulated_ms"].asInt64()));
        out << line;
    }
    if (section.isMember("failure")) out << "  failure: " << section["failure"].asString() << "\n";
    if (section.isMember("output")) out << "  output: " << section["output"].asString() << "\n";
    if (section.isMember("library")) out << "  library " << section["library"].asString() << "\n";
    if (section.isMember("registration")) {
        const Json::Value& r = section["registration"];
        out << "  DllRegisterServer " << r["result"].asString() << ": " << r["key"].asString() << " = "
            << (r.isMember("inproc_server") ? r["inproc_server"].asString() : "(not readable)") << "\n";
    }
    if (section.isMember("api_version")) {
        out << "  API version " << section["api_version"].asString()
            << (section["api_version_accepted"].asBool() ? " (accepted)" : " (refused)") << "\n";
    }
    if (section.isMember("enumerate")) {
        out << "  enumerate " << section["enumerate"].asString() << ", " << section["device_count"].asUInt()
            << " device(s)\n";
    }
    // A missing "devices" member is null, and a null value has no elements, so the loop then
    // prints nothing.
    for (const Json::Value& d : section["devices"]) {
        out << "  device " << d["index"].asUInt() << ": open " << d["open"].asString() << "\n";
        // A device without an instance id gets only its open line.
        if (!d.isMember("instance_id")) continue;
        out << "    instance id " << Text(d["instance_id"]) << "\n";
        out << "    container id " << Text(d["container_id"]) << "\n";
        out << "    USB mode " << Text(d["usb_mode"]) << "\n";
        out << "    sample rate " << Text(d["sample_rate"]) << " (supported: " << Text(d["supported_rates"]) << ")\n";
        const Json::Value& c = d["clock_source"];
        // A clock source with a unit id prints field by field. Anything else, such as a refusal or
        // plain text, goes through Text.
        if (c.isMember("unit_id")) {
            out << "    clock source " << c["unit_id"].asUInt() << " \"" << c["name"].asString() << "\""
                << (c["valid"].asBool() ? ", valid" : ", not valid") << ", " << c["frequency"].asUInt() << " Hz\n";
        } else {
            out << "    clock source " << Text(c) << "\n";
        }
        for (const char* direction : {"input", "output"}) {
            const Json::Value& formats = d["stream_formats"][direction];
            out << "    " << direction << " formats:";
            // A value that is not a list, such as a refusal or a missing member, prints after the
            // colon on the same line. A list prints one format per following line.
            if (!formats.isArray()) out << " " << Text(formats);
            out << "\n";
            // A refusal is an object: only a list holds formats.
            for (const Json::Value& f : formats.isArray() ? formats : Json::Value(Json::arrayValue)) {
                out << "      " << f["format_id"].asString() << " \"" << f["name"].asString() << "\" "
                    << f["channels"].asUInt() << " ch, " << f["bit_resolution"].asUInt() << " bit "
                    << f["sample_type"].asString() << (f["current"].asBool() ? " (current)" : "") << "\n";
            }
            out << "    " << direction << " channel ids: " << Text(d["channel_ids"][direction]) << "\n";
        }
        out << "    driver information " << Text(d["driver_info"]) << "\n";
        out << "    close " << d["close"].asString() << "\n";
    }
    if (section.isMember("stderr")) out << "  messages: " << section["stderr"].asString() << "\n";
}

}  // namespace sim
