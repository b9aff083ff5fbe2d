// simhost's panel section (see simhost_panel.h).

#include "simhost_panel.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process_server.h"
#include "simkernel.h"

namespace sim {
namespace {

// Longest the session may take, in simulated seconds.
constexpr std::uint32_t kSessionSeconds = 120;
// How often the session's output is read while it runs (simulated ms):
// the program waits 100 ms after each "begin" line.
constexpr std::uint32_t kPollMs = 20;
// OUT requests listed per step in the text.
constexpr unsigned kListedOut = 16;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start);
}

// "done NAME | png PATH | seen" split in its parts.
bool ParseDone(const std::string& line, std::string* step, std::string* png, std::string* seen) {
    if (line.rfind("done ", 0) != 0) return false;
    const std::size_t bar1 = line.find(" | png ");
    if (bar1 == std::string::npos) return false;
    const std::size_t bar2 = line.find(" | ", bar1 + 7);
    *step = line.substr(5, bar1 - 5);
    *png = line.substr(bar1 + 7, bar2 == std::string::npos ? std::string::npos : bar2 - bar1 - 7);
    *seen = bar2 == std::string::npos ? std::string() : line.substr(bar2 + 3);
    return true;
}

}  // namespace

std::string VendorRequestText(const simdev::VendorMixer::Request& request) {
    const simdev::SetupPacket& s = request.setup;
    std::ostringstream text;
    text << (request.In() ? "IN " : "OUT ") << s.wIndex << "/" << s.wValue;
    if (request.setup.bRequest != (request.In() ? simdev::VendorMixer::kInRequest : simdev::VendorMixer::kOutRequest))
        text << " (request " << static_cast<unsigned>(s.bRequest) << ")";
    if (!request.data.empty()) {
        text << (request.In() ? " -> " : "=");
        for (std::size_t i = 0; i < request.data.size(); ++i)
            text << (i == 0 ? "" : ",") << static_cast<unsigned>(request.data[i]);
    }
    switch (request.outcome) {
    case simdev::VendorMixer::Outcome::Ack: break;
    case simdev::VendorMixer::Outcome::Stall: text << " stalled"; break;
    case simdev::VendorMixer::Outcome::TimeOut: text << " timed out"; break;
    case simdev::VendorMixer::Outcome::Gone: text << " device gone"; break;
    }
    return text.str();
}

Json::Value PanelSkipped(const std::string& reason) {
    Json::Value section(Json::objectValue);
    section["skipped"] = reason;
    return section;
}

Json::Value RunPanelSession(const PanelRun& run, const VendorLog& log) {
    Json::Value section(Json::objectValue);
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string image = run.driveRoot + "/faderdeck";
    fs::copy_file(run.program, image, fs::copy_options::overwrite_existing, error);
    if (error) return PanelSkipped("the program could not be put on drive C: (" + error.message() + ")");
    for (const char* skin : {"res_s.zip", "res_m.zip"}) {
        const std::string from = run.skinDirectory + "/" + skin;
        if (fs::exists(from)) fs::create_symlink(from, run.driveRoot + "/" + skin, error);
    }
    fs::create_directories(run.outDirectory, error);
    const std::string out = fs::absolute(run.outDirectory, error).string();
    section["program"] = "C:\\faderdeck";
    section["session"] = run.program;
    section["pictures"] = out;
    if (run.showSeconds > 0) section["shown_seconds"] = run.showSeconds;

    ProcessServer server;
    LaunchOptions options;
    options.arguments = {out};
    if (run.showSeconds > 0) {
        options.arguments.push_back("--show");
        options.arguments.push_back(std::to_string(run.showSeconds));
    }
    options.driveRoot = run.driveRoot;
    options.stdoutPath = run.driveRoot + "/panel_session.out";
    options.stderrPath = run.driveRoot + "/panel_session.err";
    std::string launchError;
    const simk::Ticks start = simk::Now();
    const std::size_t logStart = log().size();
    const std::uint32_t id = server.Launch(image, options, &launchError);
    if (id == 0) {
        section["error"] = "not started: " + launchError;
        return section;
    }
    // Where each step began in the device's log, read while the session runs.
    std::vector<std::pair<std::string, std::size_t>> begun;
    std::size_t linesSeen = 0;
    bool ended = false;
    const simk::Ticks deadline = start + static_cast<simk::Ticks>(kSessionSeconds) * simk::kTicksPerSecond;
    while (!ended && simk::Now() < deadline) {
        ended = server.Wait(id, static_cast<simk::Ticks>(kPollMs) * simk::kTicksPerMs);
        const std::vector<std::string> lines = Lines(ReadFile(options.stdoutPath));
        for (; linesSeen < lines.size(); ++linesSeen) {
            if (lines[linesSeen].rfind("begin ", 0) == 0) begun.emplace_back(lines[linesSeen].substr(6), log().size());
        }
    }
    if (!ended) server.Kill(id);
    const ProcessResult result = server.Result(id);
    const std::vector<simdev::VendorMixer::Request> requests = log();
    section["ended"] = ended;
    section["exit_code"] = result.exitCode;
    if (result.signal != 0) section["signal"] = result.signal;
    if (!result.failure.empty()) section["failure"] = result.failure;
    section["simulated_ms"] = static_cast<Json::Int64>((simk::Now() - start) / simk::kTicksPerMs);

    Json::Value steps(Json::arrayValue);
    Json::Value notes(Json::arrayValue);
    for (const std::string& line : Lines(ReadFile(options.stdoutPath))) {
        std::string step, png, seen;
        if (ParseDone(line, &step, &png, &seen)) {
            Json::Value s(Json::objectValue);
            s["step"] = step;
            s["seen"] = seen;
            s["png"] = png;
            // From the step's start (the program's start for the first) to the next step's.
            std::size_t from = logStart, to = requests.size();
            for (std::size_t i = 0; i < begun.size(); ++i) {
                if (begun[i].first != step) continue;
                if (i > 0) from = begun[i].second;
                if (i + 1 < begun.size()) to = begun[i + 1].second;
            }
            Json::Value list(Json::arrayValue);
            for (std::size_t i = std::min(from, to); i < to && i < requests.size(); ++i)
                list.append(VendorRequestText(requests[i]));
            s["vendor_requests"] = list;
            steps.append(s);
        } else if (line.rfind("begin ", 0) != 0 && line.rfind("exit", 0) != 0 && !line.empty()) {
            notes.append(line);
        }
    }
    section["steps"] = steps;
    if (!notes.empty()) section["notes"] = notes;
    // Message boxes of the program are recorded on its standard error.
    const std::string messages = Trimmed(ReadFile(options.stderrPath));
    if (!messages.empty()) section["messages"] = messages;
    return section;
}

void PanelText(const Json::Value& section, std::ostream& out) {
    if (!section.isObject() || section.empty()) return;
    out << "\npanel (faderdeck on the machine, driven by a session; a PNG per step):\n";
    if (section.isMember("skipped")) {
        out << "  not run: " << section["skipped"].asString() << "\n";
        return;
    }
    if (section.isMember("error")) {
        out << "  " << section["error"].asString() << "\n";
        return;
    }
    for (const Json::Value& s : section["steps"]) {
        unsigned in = 0, failed = 0;
        std::vector<std::string> outs;
        for (const Json::Value& r : s["vendor_requests"]) {
            const std::string text = r.asString();
            if (text.rfind("IN ", 0) == 0) ++in;
            else outs.push_back(text);
            if (text.find(" stalled") != std::string::npos || text.find(" timed out") != std::string::npos ||
                text.find(" device gone") != std::string::npos)
                ++failed;
        }
        std::ostringstream device;
        for (std::size_t i = 0; i < outs.size() && i < kListedOut; ++i) device << (i == 0 ? "" : ", ") << outs[i];
        if (outs.size() > kListedOut) device << ", ... " << outs.size() - kListedOut << " more OUT";
        if (outs.empty()) device << "no OUT request";
        device << "; " << in << " IN read" << (in == 1 ? "" : "s");
        if (failed != 0) device << "; " << failed << " failed";
        out << "  " << s["step"].asString() << ": " << s["seen"].asString() << "\n"
            << "    device: " << device.str() << "\n"
            << "    picture: " << s["png"].asString() << "\n";
    }
    for (const Json::Value& n : section["notes"]) out << "  " << n.asString() << "\n";
    if (section.isMember("messages")) out << "  messages: " << section["messages"].asString() << "\n";
    out << "  session " << (section["ended"].asBool() ? "ended" : "ended by simhost") << ", exit code "
        << section["exit_code"].asUInt();
    if (section.isMember("signal")) out << ", signal " << section["signal"].asInt();
    if (section.isMember("failure")) out << ", " << section["failure"].asString();
    out << ", " << section["simulated_ms"].asInt64() << " simulated ms\n";
}

}  // namespace sim
