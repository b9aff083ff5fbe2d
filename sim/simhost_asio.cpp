// simhost's asio section (see simhost_asio.h).

#include "simhost_asio.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "process_server.h"
#include "simkernel.h"

namespace sim {
namespace {

// Longest the registration may take, in simulated seconds.
constexpr std::uint32_t kInstallSeconds = 60;

// Returns the whole file as bytes. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Strips only trailing CR and LF, so "ok\r\n\r\n" becomes "ok"; spaces and tabs stay.
std::string TrimmedEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The host's result: its last line as a JSON object.
bool ParseLastLine(const std::string& text, Json::Value* out) {
    // Trimming first keeps a final newline from making the last line empty. For example,
    // "log\n{\"a\":1}\n" yields the line {"a":1}.
    const std::string trimmed = TrimmedEnd(text);
    const std::size_t start = trimmed.rfind('\n');
    const std::string line = start == std::string::npos ? trimmed : trimmed.substr(start + 1);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Only an object counts: a last line holding an array, a number or partial JSON returns false.
    return reader->parse(line.data(), line.data() + line.size(), out, &errors) && out->isObject();
}

}  // namespace

// Compares only the part after the last '/'. So "bin/asio_host" and "asio_host" match, but
// "asio_host.exe" or a path split by backslashes does not.
bool IsAsioHost(const std::string& program) {
    const std::size_t slash = program.rfind('/');
    return (slash == std::string::npos ? program : program.substr(slash + 1)) == "asio_host";
}

Json::Value AsioNotInstalled(const std::string& reason) {
    Json::Value installation(Json::objectValue);
    installation["skipped"] = reason;
    return installation;
}

// Follows the same launch, wait and kill steps as the api section, with the library path as the
// tool's only argument and a limit of kInstallSeconds. Both output files are read back trimmed.
Json::Value InstallAsioDriver(const std::string& tool, const std::string& driveRoot) {
    Json::Value installation(Json::objectValue);
    installation["program"] = tool;
    // Program, library and elevation are recorded before the launch, so AsioText can name them
    // even when the tool did not start.
    installation["library"] = kAsioLibraryPath;
    installation["elevated"] = true;
    ProcessServer server;
    LaunchOptions options;
    options.arguments = {kAsioLibraryPath};
    options.driveRoot = driveRoot;
    options.elevated = true;  // an installer writes HKEY_LOCAL_MACHINE
    options.stdoutPath = driveRoot + "/regsvr32.out";
    options.stderrPath = driveRoot + "/regsvr32.err";
    std::string error;
    const simk::Ticks start = simk::Now();
    const std::uint32_t id = server.Launch(tool, options, &error);
    if (id == 0) {
        installation["error"] = "not started: " + error;
        return installation;
    }
    const bool ended = server.Wait(id, static_cast<simk::Ticks>(kInstallSeconds) * simk::kTicksPerSecond);
    if (!ended) server.Kill(id);
    const ProcessResult result = server.Result(id);
    installation["ended"] = ended;
    installation["exit_code"] = result.exitCode;
    if (result.signal != 0) installation["signal"] = result.signal;
    if (!result.failure.empty()) installation["failure"] = result.failure;
    installation["simulated_ms"] = static_cast<Json::Int64>((simk::Now() - start) / simk::kTicksPerMs);
    // Output is always stored, even when empty, because AsioText prints it on the installed line.
    installation["output"] = TrimmedEnd(ReadFile(options.stdoutPath));
    // Message boxes of the library (a failed registration) are recorded on
    // the program's standard error.
    const std::string messages = TrimmedEnd(ReadFile(options.stderrPath));
    if (!messages.empty()) installation["messages"] = messages;
    return installation;
}

// Puts the installation under "installation" and merges the members of the host's last-line object
// beside it. A host key named "installation" would replace it. When no object is found, the whole
// output is kept, and AsioText prints it and stops.
Json::Value AsioSection(const Json::Value& installation, const std::string& hostOutput) {
    Json::Value section(Json::objectValue);
    section["installation"] = installation;
    Json::Value seen;
    if (ParseLastLine(hostOutput, &seen)) {
        for (const std::string& key : seen.getMemberNames()) section[key] = seen[key];
    } else {
        section["output"] = hostOutput;
    }
    return section;
}

namespace {

// A missing member is null, and asInt64 gives 0 for null, so absent numbers print as 0.
long long Int(const Json::Value& v) { return static_cast<long long>(v.asInt64()); }

}  // namespace

void AsioText(const Json::Value& section, std::ostream& out) {
    if (!section.isObject() || section.empty()) return;
    out << "\nasio (the test ASIO host, a user program, through COM):\n";
    const Json::Value& install = section["installation"];
    // When "installation" is absent it is null, which is neither skipped nor an object, so no
    // installation line is printed.
    if (install.isMember("skipped")) {
        out << "  driver not installed: " << install["skipped"].asString() << "\n";
    } else if (install.isObject()) {
        out << "  installed by " << install["program"].asString() << " " << install["library"].asString()
            << " (elevated): ";
        if (install.isMember("error")) {
            out << install["error"].asString() << "\n";
        } else {
            out << install["output"].asString() << ", exit code " << install["exit_code"].asUInt()
                << (install["ended"].asBool() ? "" : " (ended by simhost)") << "\n";
        }
        if (install.isMember("messages")) out << "    messages: " << install["messages"].asString() << "\n";
    }
    if (section.isMember("output")) {
        out << "  output: " << section["output"].asString() << "\n";
        return;
    }
    out << "  host image " << section["image"].asString() << "\n";
    if (section.isMember("register")) out << "  its own registration: " << section["register"].asString() << "\n";
    std::string drivers;
    for (const Json::Value& d : section["drivers"]) drivers += (drivers.empty() ? "" : ", ") + d.asString();
    out << "  drivers under SOFTWARE\\ASIO: " << (drivers.empty() ? "(none)" : drivers) << "\n";
    if (section.isMember("error")) out << "  error: " << section["error"].asString() << "\n";
    const Json::Value& driver = section["driver"];
    // Without a create result nothing was attempted, so the rest stays unprinted.
    if (!driver.isMember("create")) return;
    out << "  driver \"" << driver["entry"].asString() << "\" " << driver["clsid"].asString() << ": create "
        << driver["create"].asString() << ", init " << (driver["init"].asBool() ? "ok" : "failed");
    if (driver.isMember("name")) {
        out << ", name \"" << driver["name"].asString() << "\", version " << Int(driver["version"]);
        if (!driver["error_message"].asString().empty())
            out << ", message \"" << driver["error_message"].asString() << "\"";
    }
    out << "\n";
    // A failed init ends the text after the driver line, since channels, buffers and streaming
    // depend on it.
    if (!driver["init"].asBool()) return;
    const Json::Value& channels = section["channels"];
    out << "  channels: " << Int(channels["inputs"]) << " in, " << Int(channels["outputs"]) << " out";
    for (const Json::Value& c : channels["list"]) {
        // Channel 0 starts a group labelled by its direction. For example, in0, in1, out0 print as
        // "; in: "a", "b"; out: "c"".
        if (c["channel"].asInt() == 0) out << (c["input"].asBool() ? "; in: " : "; out: ");
        else out << ", ";
        out << "\"" << c["name"].asString() << "\" (" << Int(c["type"]) << ")";
    }
    out << "\n";
    const Json::Value& sizes = section["buffer_size"];
    out << "  buffer sizes: min " << Int(sizes["min"]) << ", max " << Int(sizes["max"]) << ", preferred "
        << Int(sizes["preferred"]) << ", granularity " << Int(sizes["granularity"]) << "; used "
        << Int(section["stream"]["size"]) << "\n";
    std::string rates;
    for (const Json::Value& r : section["sample_rate"]["possible"])
        rates += (rates.empty() ? "" : ", ") + std::to_string(static_cast<long long>(r.asDouble()));
    out << "  sample rate " << static_cast<long long>(section["sample_rate"]["rate"].asDouble()) << " (possible: "
        << (rates.empty() ? "(none)" : rates) << "), clock \"" << section["clocks"]["first"].asString() << "\"\n";
    out << "  latencies: input " << Int(section["latencies"]["input"]) << ", output "
        << Int(section["latencies"]["output"]);
    if (section.isMember("latencies_with_buffers")) {
        out << "; with buffers: input " << Int(section["latencies_with_buffers"]["input"]) << ", output "
            << Int(section["latencies_with_buffers"]["output"]);
    }
    out << "\n";
    const Json::Value& stream = section["stream"];
    out << "  createBuffers " << Int(stream["create_buffers"]);
    if (stream.isMember("start")) out << ", start " << Int(stream["start"]) << ", stop " << Int(stream["stop"]);
    if (stream.isMember("dispose")) out << ", disposeBuffers " << Int(stream["dispose"]);
    out << "\n";
    // Counters missing from the host's output print as 0, since asUInt64 of null is 0.
    out << "  buffers exchanged " << stream["buffers"].asUInt64() << " (" << stream["time_info_calls"].asUInt64()
        << " with time info), lost buffers " << stream["lost_buffers"].asUInt64() << ", position jumps "
        << stream["position_jumps"].asUInt64() << ", index errors " << stream["index_errors"].asUInt64()
        << ", reset requests " << stream["resets"].asUInt64() << ", latency changes "
        << stream["latency_changes"].asUInt64() << "\n";
    const Json::Value& loop = section["loopback"];
    // The loopback line appears only when the host reported it as an object.
    if (loop.isObject()) {
        out << "  loopback recording " << (loop["bit_exact"].asBool() ? "bit-exact" : "NOT bit-exact") << ": "
            << loop["channels_with_pattern"].asUInt() << " of " << loop["channels"].asUInt()
            << " channels brought the pattern back";
        if (loop.isMember("offset_samples")) out << ", offset " << Int(loop["offset_samples"]) << " samples";
        out << ", " << loop["samples_compared"].asUInt64() << " compared, " << loop["samples_differing"].asUInt64()
            << " differing\n";
    }
    // The count Release returned is printed last, only when the host recorded it.
    if (driver.isMember("release")) out << "  Release " << driver["release"].asUInt() << "\n";
}

}  // namespace sim
