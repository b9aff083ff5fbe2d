// simhost's audio section (see simhost_audio.h).

#include "simhost_audio.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "process_server.h"
#include "simkernel.h"

namespace sim {
namespace {

// Longest one run of the client may take, in simulated seconds.
constexpr std::uint32_t kAudioProgramSeconds = 120;
// Seconds of tone played and recorded back.
constexpr const char* kToneSeconds = "1";

// Reads a whole file as bytes. When the file cannot be opened, the stream insertion fails and the
// result is empty, which callers treat as no output.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One run of the client with its JSON result written to C:\<name>.json:
// the result with the run's exit code and simulated time.
Json::Value RunClient(const std::string& program, const std::string& driveRoot, const std::string& directory,
                      const std::string& name, std::vector<std::string> arguments) {
    // Collects one run's report. Members are added only as the run gets far enough to produce
    // them.
    Json::Value run(Json::objectValue);
    ProcessServer server;
    LaunchOptions options;
    // The client's own JSON path comes first and the caller's arguments follow. C:\<name>.json is
    // the same file that is read back from driveRoot/<name>.json below.
    options.arguments = {"--json", "C:\\" + name + ".json"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.driveRoot = driveRoot;
    options.hostFolders = {directory};  // the sound files' folder, on drive Z:
    // stdout and stderr go to host files under driveRoot so that they can be read after the
    // process has ended.
    options.stdoutPath = driveRoot + "/" + name + ".out";
    options.stderrPath = driveRoot + "/" + name + ".err";
    std::string command;
    // Joins the arguments with single spaces, for the report only. For example, {"--json",
    // "C:\t.json", "tone"} gives "--json C:\t.json tone".
    for (const std::string& a : options.arguments) command += (command.empty() ? "" : " ") + a;
    run["arguments"] = command;
    std::string error;
    // Taken before Launch, so simulated_ms covers start-up as well as the run itself.
    const simk::Ticks start = simk::Now();
    const std::uint32_t id = server.Launch(program, options, &error);
    // An id of 0 means the launch failed. The run then holds only arguments and error, with no
    // exit_code or ended.
    if (id == 0) {
        run["error"] = "not started: " + error;
        return run;
    }
    // The 120-second limit is multiplied in Ticks rather than in 32 bits before it is handed to
    // Wait.
    const bool ended = server.Wait(id, static_cast<simk::Ticks>(kAudioProgramSeconds) * simk::kTicksPerSecond);
    // A process still running at the limit is killed so that its result can be collected. The
    // ended member records that it did not finish by itself.
    if (!ended) server.Kill(id);
    const ProcessResult result = server.Result(id);
    run["ended"] = ended;
    run["exit_code"] = result.exitCode;
    // signal and failure are added only when set, so their absence means there was none.
    if (result.signal != 0) run["signal"] = result.signal;
    if (!result.failure.empty()) run["failure"] = result.failure;
    // Elapsed simulated time in whole milliseconds, truncated by the integer division.
    run["simulated_ms"] = static_cast<Json::Int64>((simk::Now() - start) / simk::kTicksPerMs);
    const std::string text = ReadFile(driveRoot + "/" + name + ".json");
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value seen;
    std::string errors;
    // The client's JSON is kept only if it parses to an object. A missing result file reads as
    // empty text and fails to parse, so the run keeps the stdout text instead.
    if (reader->parse(text.data(), text.data() + text.size(), &seen, &errors) && seen.isObject()) {
        run["result"] = seen;
    } else {
        run["output"] = ReadFile(options.stdoutPath);
    }
    // stderr is attached only when the process wrote something to it.
    const std::string messages = ReadFile(options.stderrPath);
    if (!messages.empty()) run["stderr"] = messages;
    return run;
}

}  // namespace

// Makes the path absolute and drops "." and ".." parts before converting, so relative folders work
// too. For example, "/a/b/" becomes "\a\b\", loses its trailing backslash, and is returned as
// "Z:\a\b".
std::string WindowsPathOf(const std::string& hostPath) {
    std::string path = std::filesystem::absolute(hostPath).lexically_normal().string();
    std::replace(path.begin(), path.end(), '/', '\\');
    // The size check keeps the lone backslash of the root, so "/" maps to "Z:\".
    if (path.size() > 1 && path.back() == '\\') path.pop_back();
    return path.insert(0, "Z:");
}

// The only member is skipped, which AudioText checks first and prints as the reason.
Json::Value AudioSkipped(const std::string& reason) {
    Json::Value section(Json::objectValue);
    section["skipped"] = reason;
    return section;
}

Json::Value RunAudioEngine(const std::string& program, const std::string& driveRoot, const std::string& directory) {
    Json::Value section(Json::objectValue);
    section["program"] = program;
    std::error_code made;
    // The error_code form does not throw, so the section is still built when the folder cannot be
    // made.
    std::filesystem::create_directories(directory, made);
    // This normalized absolute folder is the source of the reported paths and the Z: paths, and it
    // is the host folder handed to each run.
    const std::string dir = std::filesystem::absolute(directory).lexically_normal().string();
    section["directory"] = dir;
    // The client is given Z: paths, while the section records the host paths.
    const std::string tone = WindowsPathOf(dir + "/tone.wav");
    const std::string recorded = WindowsPathOf(dir + "/recorded.wav");
    section["tone_file"] = dir + "/tone.wav";
    section["recorded_file"] = dir + "/recorded.wav";
    // The tone run comes first because its tone file is what the loop run is given to play.
    // kToneSeconds sets the tone's length.
    section["tone"] = RunClient(program, driveRoot, dir, "audio_engine_tone", {"tone", tone, "--seconds", kToneSeconds});
    // The loop run happens only if the tone run ended by itself with exit code 0. A run that never
    // started has no ended member, which reads as false, so it also stops here.
    if (section["tone"]["exit_code"].asUInt() != 0 || !section["tone"]["ended"].asBool()) return section;
    // Given the tone file and the path for the recording.
    section["loop"] = RunClient(program, driveRoot, dir, "audio_engine_loop", {"loop", tone, recorded});
    return section;
}

namespace {

// Joins the events as "name N signal(s)" or "name not enabled (text)". For example, render with
// signalled 1 and capture carrying enable_error with enable "E" give "render 1 signal, capture not
// enabled (E)". An empty list gives "(none)".
std::string Events(const Json::Value& events) {
    std::ostringstream text;
    for (const Json::Value& e : events) {
        // A tellp above 0 means an entry was already written, so the separator goes only between
        // entries.
        if (text.tellp() > 0) text << ", ";
        text << e["event"].asString() << " ";
        if (e.isMember("enable_error")) {
            text << "not enabled (" << e["enable"].asString() << ")";
        } else {
            const unsigned n = e["signalled"].asUInt();
            text << n << (n == 1 ? " signal" : " signals");
        }
    }
    return text.tellp() > 0 ? text.str() : "(none)";
}

// Prints nothing for a session that is not an object, so a run without render or capture data adds
// no lines for it.
void SessionText(const char* what, const Json::Value& s, std::ostream& out) {
    if (!s.isObject()) return;
    out << "    " << what << " " << s["endpoint"].asString() << " \"" << s["friendly_name"].asString() << "\"\n";
    const Json::Value& f = s["intersection"]["format"];
    if (f.isObject()) {
        // The format line is built with snprintf into a fixed 160-byte buffer, so a longer line is
        // cut to fit.
        char line[160];
        std::snprintf(line, sizeof line, "      format %u ch, %u-bit container (%u valid), %u Hz, mask %s\n",
                      f["channels"].asUInt(), f["bits"].asUInt(), f["valid_bits"].asUInt(), f["rate"].asUInt(),
                      f["channel_mask"].asCString());
        out << line;
    }
    if (!s["states"].empty()) {
        out << "      states:";
        // Each state transition prints as its target followed by its status, all on one line.
        for (const Json::Value& st : s["states"]) out << " " << st["to"].asString() << " " << st["status"].asString();
        out << "\n";
    }
    if (s.isMember("position")) {
        const Json::Value& p = s["position"];
        // The position line capitalizes NOT when the client reported the position as not
        // monotonic.
        out << "      position: " << p["readings"].asUInt() << " readings, " << (p["monotonic"].asBool() ? "monotonic" : "NOT monotonic")
            << ", last PlayOffset " << p["last_play_offset"].asUInt64() << " of " << p["bytes_played"].asUInt64()
            << " bytes played\n";
    }
    if (s.isMember("position_at_stop")) out << "      position at STOP: " << s["position_at_stop"].asUInt64() << "\n";
    if (s.isMember("bytes_received")) out << "      bytes received: " << s["bytes_received"].asUInt64() << "\n";
    // frames failed and events print for every session object, reading as 0 and "(none)" when
    // absent.
    out << "      frames failed: " << s["frames_failed"].asUInt() << "\n";
    out << "      events: " << Events(s["events"]) << "\n";
}

}  // namespace

// Prints nothing for a null or empty section and only the reason for a skipped one. Otherwise it
// prints the tone run and then the loop run, each if present.
void AudioText(const Json::Value& section, std::ostream& out) {
    if (!section.isObject() || section.empty()) return;
    out << "\naudio (the audio engine client plays a tone and records it back):\n";
    if (section.isMember("skipped")) {
        out << "  not run: " << section["skipped"].asString() << "\n";
        return;
    }
    out << "  program " << section["program"].asString() << "\n";
    out << "  tone file:     " << section["tone_file"].asString() << "\n";
    out << "  recorded file: " << section["recorded_file"].asString() << "\n";
    for (const char* name : {"tone", "loop"}) {
        const Json::Value& run = section[name];
        // loop is absent when the tone run failed or never ran, and is then skipped.
        if (!run.isObject()) continue;
        out << "  " << name << ": " << run["arguments"].asString() << "\n";
        if (run.isMember("error")) out << "    " << run["error"].asString() << "\n";
        // A run that never started has no exit_code or ended, so it shows exit code 0 marked
        // "ended by simhost", after its error line.
        out << "    exit code " << run["exit_code"].asUInt() << (run["ended"].asBool() ? "" : " (ended by simhost)") << ", "
            << run["simulated_ms"].asInt64() << " simulated ms\n";
        if (run.isMember("failure")) out << "    failure: " << run["failure"].asString() << "\n";
        // The stderr text is printed as written, with no newline added.
        if (run.isMember("stderr")) out << "    messages: " << run["stderr"].asString();
        // r is null when the client left no usable JSON. isMember on it is then false for every
        // name, and SessionText prints nothing.
        const Json::Value& r = run["result"];
        if (r.isMember("error")) out << "    error: " << r["error"].asString() << "\n";
        if (r.isMember("endpoints")) {
            out << "    endpoints:\n";
            for (const Json::Value& e : r["endpoints"]) {
                out << "      " << e["direction"].asString() << " " << e["kind"].asString() << " "
                    << e["reference"].asString() << " \"" << e["friendly_name"].asString() << "\"\n";
            }
        }
        if (r.isMember("played")) {
            const Json::Value& p = r["played"];
            out << "    played " << p["frames"].asUInt64() << " frames, " << p["channels"].asUInt() << " ch, "
                << p["bits"].asUInt() << " bit, " << p["rate"].asUInt() << " Hz\n";
        }
        if (r.isMember("recorded")) {
            const Json::Value& p = r["recorded"];
            out << "    recorded " << p["frames"].asUInt64() << " frames, " << p["channels"].asUInt() << " ch, "
                << p["bits"].asUInt() << " bit, " << p["rate"].asUInt() << " Hz\n";
        }
        SessionText("render", r["render"], out);
        SessionText("capture", r["capture"], out);
        if (r.isMember("comparison")) {
            const Json::Value& c = r["comparison"];
            out << "    recording " << (c["bit_exact"].asBool() ? "bit-exact" : "NOT bit-exact") << ": offset "
                << c["offset_frames"].asInt64() << " frames, " << c["frames_compared"].asUInt64() << " compared, "
                << c["frames_differing"].asUInt64() << " differing, " << c["frames_missing"].asUInt64() << " missing";
            // The reason, when present, follows the counts in parentheses on the same line.
            if (c.isMember("reason")) out << " (" << c["reason"].asString() << ")";
            out << "\n";
        }
    }
}

}  // namespace sim
